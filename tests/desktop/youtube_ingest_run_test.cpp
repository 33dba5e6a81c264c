// The built program driven over HTTP as a user drives it: a local provider pointed at a
// scripted OpenAI-compatible server whose model calls ingest_youtube_url, with the Gemini API
// and the video site's oEmbed endpoint faked on 127.0.0.1. Two videos become two files and two
// lineage rows while the turn's stream shows the progress lines and the usage; a failing
// video, the checks that write nothing, and a stop during the first video.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/program_database.hpp"
#include "platform/pg.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/http_client.hpp"
#include "support/openai_scripts.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace sse = zarvo_test::openai_sse;
namespace gw = zarvo_test::gemini_wire;
using zarvo_test::FakeLlmServer;
using zarvo_test::program_database;
using zarvo_test::RecordedRequest;
using zarvo_test::Reply;

// The two links use the long and the short URL form. Their ids also steer the oEmbed fake and show
// up in the expected file names.
const std::string kFirst = "https://www.youtube.com/watch?v=aaaaaaaaaaa";
const std::string kSecond = "https://youtu.be/bbbbbbbbbbb";

// Builds a streamed answer in two chunks: the text first, then an empty candidate that carries the
// stop reason and the token counts.
Reply summary(const std::string& text, unsigned in, unsigned out) {
  return Reply::sse({gw::candidate({gw::text_part(text)}), gw::candidate({}, "STOP", gw::Usage{in, out})});
}

// The events of a turn's stream, in order.
std::vector<bj::object> events_of(const std::string& stream) {
  std::vector<bj::object> out;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    // The prefix is six characters long, which is why parsing starts at offset 6. Other lines of
    // the stream, and data that is not a JSON object, are skipped rather than failing the test.
    if (!line.starts_with("data: ")) continue;
    boost::system::error_code ec;
    bj::value event = bj::parse(line.substr(6), ec);
    if (!ec && event.is_object()) out.push_back(event.as_object());
  }
  return out;
}

// Returns the first tool result. The fallback text makes a comparison fail with a readable message
// when the turn produced none.
std::string tool_result_of(const std::vector<bj::object>& events) {
  for (const auto& e : events)
    if (e.at("type") == "tool_result") return std::string(e.at("content").as_string());
  return "(no tool result)";
}

class YoutubeIngestRun : public ::testing::Test {
 protected:
  // Both responders are installed before the program starts. The later requests depend on each
  // other: the conversation needs the id of the provider just created, and turns need the session
  // id from the conversation.
  void SetUp() override {
    // The canonical path resolves symbolic links in the temporary folder's own path, so the tests
    // compare against one settled spelling of the root.
    root_ = fs::canonical(dir_.path) / "notes";
    fs::create_directories(root_ / "videos");
    // Picks the title by looking for the video id in the request target, so it works however the
    // rest of the query is encoded.
    oembed_.set_responder([](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.target.find("aaaaaaaaaaa") != std::string::npos)
        return Reply::json(200, R"({"title":"First Talk"})");
      if (r.target.find("bbbbbbbbbbb") != std::string::npos)
        return Reply::json(200, R"({"title":"Second Talk"})");
      return Reply::json(404, "{}");
    });
    // Decides from the request body alone. If the last message is a tool result, or no tools are
    // offered, the model answers with plain text; otherwise nullopt leaves the request to the tool
    // call queued by turn().
    llm_.set_responder([](const RecordedRequest& r) -> std::optional<Reply> {
      boost::system::error_code ec;
      bj::value body = bj::parse(r.body, ec);
      const bj::value* messages =
          !ec && body.is_object() ? body.as_object().if_contains("messages") : nullptr;
      // The checks run left to right, so back() is reached only on a non-empty array. In the next
      // condition a non-null messages pointer likewise implies that the body parsed as an object.
      const bool closing = messages && messages->is_array() && !messages->as_array().empty() &&
                           messages->as_array().back().at("role") == "tool";
      if (closing || (messages && !body.as_object().contains("tools")))
        return Reply::sse({sse::text("done"), sse::finish("stop"), std::string(sse::kDone)});
      return std::nullopt;
    });
    // The fakes listen on loopback, which the program refuses by default, so the allow-list has to
    // open that one address. The two URL variables redirect the Gemini and oEmbed calls to the
    // fakes.
    desktop_ = std::make_unique<zarvo_test::DesktopProcess>(
        zarvo_test::headless_env(dir_.path, {{"ZARVO_OUTBOUND_ALLOW_CIDRS", "127.0.0.1/32"},
                                             {"ZARVO_GEMINI_URL", gemini_.url()},
                                             {"ZARVO_OEMBED_URL", oembed_.url()}}));
    ASSERT_TRUE(desktop_->wait_for_health(3min)) << desktop_->output();
    // The key is stored through the settings API, as a user would do it; the first test later
    // looks for it in the header of the Gemini request.
    auto key = zarvo_test::http_request("PATCH", desktop_->url("/api/settings/llm"),
                                        {{"Content-Type", "application/json"}},
                                        R"({"provider":"gemini","api_key":"gm-key-0123456789"})");
    ASSERT_EQ(key.status, 200) << key.body;
    auto provider = zarvo_test::http_request(
        "POST", desktop_->url("/api/llm/local-providers"), {{"Content-Type", "application/json"}},
        bj::serialize(
            bj::object{{"name", "fake"}, {"kind", "custom"}, {"base_url", llm_.url("/v1")}, {"model", "m"}}));
    ASSERT_EQ(provider.status, 200) << provider.body;
    auto conversation = zarvo_test::http_request(
        "POST", desktop_->url("/api/agent/conversations"), {{"Content-Type", "application/json"}},
        bj::serialize(bj::object{{"provider_kind", "local"},
                                 {"local_provider_id", bj::parse(provider.body).at("id")},
                                 {"model", "m"}}));
    ASSERT_EQ(conversation.status, 200) << conversation.body;
    session_ = std::string(bj::parse(conversation.body).at("session_id").as_string());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp ended early, so the process may not exist yet.
    if (desktop_) desktop_->kill9();
  }
  // One chat turn whose model calls ingest_youtube_url with `args`, the write root allowed.
  std::vector<bj::object> turn(const bj::object& args) {
    // The call has to be queued before the message is posted, because the model is asked while
    // that POST is still running. The POST returns only once the turn's stream has ended, so this
    // method blocks for the whole turn.
    llm_.push(Reply::sse({sse::tool_calls({{0, "call_yt", "ingest_youtube_url", bj::serialize(args)}}),
                          sse::finish("tool_calls"), std::string(sse::kDone)}));
    auto answer =
        zarvo_test::http_request("POST", desktop_->url("/api/agent/conversations/" + session_ + "/message"),
                                 {{"Content-Type", "application/json"}},
                                 bj::serialize(bj::object{{"message", "summarise these"},
                                                          {"fs_write_roots", bj::array{root_.string()}}}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return events_of(answer.body);
  }
  // What the folder holds, without the agent's own notes of the folder (.qelmar).
  std::vector<std::string> files() const {
    // Lists folders as well as files, relative to the root. The iterator does not follow links to
    // folders, so a link appears as a single entry.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      std::string name = e.path().lexically_relative(root_);
      if (!name.starts_with(".qelmar")) names.push_back(std::move(name));
    }
    // Directory iteration has no defined order, so sorting is what makes the exact comparisons
    // possible.
    std::sort(names.begin(), names.end());
    return names;
  }

  zarvo_test::TempDir dir_{zarvo_test::TempDir::InMemory{}};
  fs::path root_;
  // The fakes are declared before the process and so are destroyed after it, which keeps their
  // ports served for as long as the program may call them.
  FakeLlmServer llm_;
  FakeLlmServer gemini_;
  FakeLlmServer oembed_;
  std::unique_ptr<zarvo_test::DesktopProcess> desktop_;
  std::string session_;
};

TEST_F(YoutubeIngestRun, TwoVideosAreWrittenWithProgressAndUsageInTheTurnsStream) {
  // The first answer's head is held back for 1.2 seconds, yet the expected list below still has
  // "Waiting for Gemini" only once for that video.
  gemini_.push(summary("# First Talk\n\nWhat was said.", 1500, 300).pause_head(1200ms));
  gemini_.push(summary("# Second Talk\n\nMore.", 900, 120));
  const auto events =
      turn({{"urls", bj::array{kFirst, kSecond}}, {"output_folder", (root_ / "videos").string()}});

  // The stream: progress lines in order, both usage events, and all of them before the result.
  std::vector<std::string> progress;
  // Records the types of the three kinds of event in arrival order, so that the position of the
  // result can be checked against the others.
  std::vector<std::string> order;
  std::vector<bj::object> usage;
  for (const auto& e : events) {
    const std::string type(e.at("type").as_string());
    if (type == "tool_progress") {
      EXPECT_EQ(e.at("tool_use_id"), "call_yt");
      std::string message(e.at("message").as_string());
      // Keeps only the part before the separator, dropping a variable tail. Without a separator
      // find gives npos and the whole message is kept.
      progress.push_back(message.substr(0, message.find(" \xC2\xB7 ")));
      order.push_back(type);
    } else if (type == "subagent_model_usage") {
      usage.push_back(e);
      order.push_back(type);
    } else if (type == "tool_result") {
      order.push_back(type);
    }
  }
  const std::vector<std::string> steps = {"Loading API key", "Waiting for Gemini", "Streaming response",
                                          "Writing markdown"};
  // Builds ten entries: for both jobs a starting line followed by the four steps. The jobs
  // therefore have to run one after the other, since interleaved steps would break the comparison.
  std::vector<std::string> expected = {"Starting job 1/2"};
  expected.insert(expected.end(), steps.begin(), steps.end());
  expected.push_back("Starting job 2/2");
  expected.insert(expected.end(), steps.begin(), steps.end());
  EXPECT_EQ(progress, expected);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "tool_result");
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].at("tool_name"), "ingest_youtube_url");
  EXPECT_EQ(usage[0].at("model"), "gemini-2.5-flash");
  EXPECT_EQ(usage[0].at("input_tokens"), 1500);
  EXPECT_EQ(usage[0].at("output_tokens"), 300);
  EXPECT_EQ(usage[1].at("input_tokens"), 900);

  // The files and their rows; no .partial file is left.
  const auto result = bj::parse(tool_result_of(events)).as_object();
  EXPECT_EQ(result.at("all_succeeded"), true) << result;
  // The listing is compared as a whole, so a stray or temporary file would fail it. The names join
  // the lowercased, hyphenated title and the video id: "First Talk" gives
  // "first-talk-aaaaaaaaaaa.md".
  EXPECT_EQ(files(), (std::vector<std::string>{"videos", "videos/first-talk-aaaaaaaaaaa.md",
                                               "videos/second-talk-bbbbbbbbbbb.md"}));
  std::ifstream first(root_ / "videos" / "first-talk-aaaaaaaaaaa.md");
  // The file holds the model's text byte for byte, with no line feed added at the end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "# First Talk\n\nWhat was said.");
  auto db = program_database(dir_.path / "home");
  // The pattern limits the rows to this output folder, and ordering by video id puts the
  // "aaaaaaaaaaa" row first, which the index checks below rely on.
  auto rows = db->exec(
      "SELECT id::text, last_extraction_status, video_title FROM extracted_documents WHERE extracted_path "
      "LIKE "
      "$1 "
      "ORDER BY video_id",
      {pg::text((root_ / "videos").string() + "/%")});
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].get<std::string>(1), "succeeded");
  EXPECT_EQ(rows[1].get<std::string>(1), "succeeded");
  EXPECT_EQ(rows[0].get<std::string>(2), "First Talk");
  // Ties the tool's answer to the database: the id reported to the model is the id of the stored
  // row.
  EXPECT_EQ(rows[0].get<std::string>(0), result.at("jobs").as_array()[0].at("document_id").as_string());
  EXPECT_EQ(gemini_.requests().at(0).header("x-goog-api-key"), "gm-key-0123456789");
}

TEST_F(YoutubeIngestRun, AFailingSecondVideoKeepsTheFirstAndTheChecksWriteNothing) {
  gemini_.push(summary("# First Talk", 10, 2));
  gemini_.push(gw::error_reply(400, "INVALID_ARGUMENT", "video is private"));
  const auto events =
      turn({{"urls", bj::array{kFirst, kSecond}}, {"output_folder", (root_ / "videos").string()}});
  const auto result = bj::parse(tool_result_of(events)).as_object();
  EXPECT_EQ(result.at("all_succeeded"), false);
  // Jobs are reported in the order of the URLs, so index 1 is the second video.
  const auto& failed = result.at("jobs").as_array().at(1).as_object();
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_TRUE(failed.at("error").as_string().starts_with("LLM error: ")) << failed;
  EXPECT_EQ(files(), (std::vector<std::string>{"videos", "videos/first-talk-aaaaaaaaaaa.md"}));

  fs::create_directories(dir_.path / "elsewhere");
  // The link lies inside the allowed root but leads outside it, so a check that compared only the
  // path text would let it through.
  fs::create_symlink(dir_.path / "elsewhere", root_ / "escape");
  bj::array fifty_one;
  // One more than the cap of 50. The URL is the same each time, so the count is taken before
  // duplicates could be merged.
  for (int i = 0; i < 51; ++i) fifty_one.push_back(bj::value(kFirst));
  const std::string videos = (root_ / "videos").string();
  const std::pair<bj::object, std::string> checks[] = {
      {{{"urls", fifty_one}, {"output_folder", videos}},
       "Invalid input: too many URLs in a single call (51); cap is 50."},
      {{{"url", kFirst}, {"output_folder", "  "}}, "Invalid input: output_folder cannot be blank"},
      {{{"url", kFirst}, {"output_folder", (dir_.path / "elsewhere").string()}},
       "Invalid input: output_folder is outside the Write Allowlist"},
      {{{"url", kFirst}, {"output_folder", (root_ / "escape").string()}},
       "Invalid input: output_folder is outside the Write Allowlist"},
  };
  // These are full turns in the same conversation; the refusal reaches the model as the tool
  // result.
  for (const auto& [args, text] : checks) EXPECT_EQ(tool_result_of(turn(args)), text);
  auto db = program_database(dir_.path / "home");
  // This comes last because the change stays in the database and would affect later calls that
  // need a template.
  db->exec("UPDATE smart_ingest_prompt_templates SET is_default = false");
  EXPECT_TRUE(tool_result_of(turn({{"url", kSecond}, {"output_folder", videos}}))
                  .starts_with("Invalid input: No default prompt template configured."));
  // Still the two requests from the first turn: the refused calls never reached Gemini, and the
  // failed video was not tried again.
  EXPECT_EQ(gemini_.requests().size(), 2u);
  EXPECT_EQ(files(), (std::vector<std::string>{"escape", "videos", "videos/first-talk-aaaaaaaaaaa.md"}));
}

TEST_F(YoutubeIngestRun, AStopDuringTheFirstVideoEndsTheCallWithoutTheSecond) {
  // The pause keeps the first video in progress long enough for the stop to arrive. The second
  // answer is queued so that a wrongly started second video would succeed and be noticed.
  gemini_.push(summary("# First Talk", 10, 2).pause_head(60s));
  gemini_.push(summary("# Second Talk", 10, 2));
  // turn() blocks this thread until the stream ends, so the stop has to come from another one.
  // Waiting for the first Gemini request makes sure the video is under way; on a timeout no stop
  // is sent and the checks below fail.
  std::jthread stopper([&] {
    if (!gemini_.wait_for_requests(1, 60s)) return;
    auto stopped =
        zarvo_test::http_request("POST", desktop_->url("/api/agent/conversations/" + session_ + "/stop"));
    EXPECT_EQ(stopped.status, 204) << stopped.body;
  });
  const auto events =
      turn({{"urls", bj::array{kFirst, kSecond}}, {"output_folder", (root_ / "videos").string()}});
  // Joined before the checks, so the stop request and its own expectation are complete by then.
  stopper.join();
  // Without the stop the first answer would come after its pause and the second video would start.
  EXPECT_EQ(gemini_.requests().size(), 1u);
  for (const auto& e : events)
    if (e.at("type") == "tool_progress") EXPECT_NE(e.at("message"), "Starting job 2/2");
  // Only the empty output folder remains, so the interrupted video left neither a finished nor a
  // partial file.
  EXPECT_EQ(files(), (std::vector<std::string>{"videos"}));
}

}  // namespace
