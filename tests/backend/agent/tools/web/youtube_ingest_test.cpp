// The agent tool ingest_youtube_url with the real database, a fake Gemini server and a fake
// oEmbed server on 127.0.0.1: the files and lineage rows of two videos, the progress lines and
// usage events in order before the result, a failing video among good ones, the checks that
// end a call before any video is touched, and a stop during the first video.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/tools/web/youtube_ingest.hpp"
#include "platform/channel.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_key_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace web = zarvo_backend::agent::tools::web;
namespace gw = zarvo_test::gemini_wire;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tools::ingest_youtube::IngestYoutubeUrlTool;
using zarvo_backend::agent::tools::ingest_youtube::label_for_step;
using zarvo_backend::agent::types::AgentEvent;
using zarvo_test::FakeLlmServer;
using zarvo_test::RecordedRequest;
using zarvo_test::Reply;

// The two links have different shapes, a watch page and a short link, and ids that differ in every
// letter. The ids reappear in the oEmbed requests and at the end of the file names, so either can
// be traced to its video by a plain text search.
const std::string kFirst = "https://www.youtube.com/watch?v=aaaaaaaaaaa";
const std::string kSecond = "https://youtu.be/bbbbbbbbbbb";

// Builds a streamed Gemini answer of two events: the text comes first, then an event without parts
// that carries the finish reason STOP and the token counts. The counts come back in the usage
// event, so a test that checks usage passes its own numbers and the others keep 100 and 20.
Reply summary(std::string text, unsigned in = 100, unsigned out = 20) {
  return Reply::sse({gw::candidate({gw::text_part(text)}), gw::candidate({}, "STOP", gw::Usage{in, out})});
}

// What the turn would see of the call: progress lines and usage events as they came.
struct Seen {
  // Both lists are filled by the reader thread in run(), which is joined before run() returns, so
  // a test may read them without a lock.
  std::vector<std::string> progress;
  std::vector<AgentEvent::SubagentModelUsage> usage;
};

// Gives a test its own user with a stored Gemini key, a temporary write root and two fake servers.
// Tests queue Gemini's answers, call run() with the tool's arguments, then compare the returned
// text, the files under root_, the database rows and the requests the servers recorded.
class IngestYoutubeTest : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    auto tx = pool().begin();
    // save_key writes inside the transaction, and the tool later reads through the pool in
    // ctx_.db. Without the commit below, the key would stay invisible to any other connection.
    zarvo_backend::services::llm_key_service::save_key(tx, user_, "gemini", "gm-key-0123456789", std::nullopt,
                                                       std::nullopt);
    tx.commit();
    // The comparison's result is written to each row, so 'default-summary' becomes the default and
    // a flag set on another template is cleared. The first test relies on this when it looks for
    // the default prompt in Gemini's request body.
    pool().exec("UPDATE smart_ingest_prompt_templates SET is_default = (name = 'default-summary')");
    // The temporary folder's path may itself run through a symbolic link. Resolving it here lets
    // the paths built by the tests match, character for character, the canonical paths that the
    // tool reports. root_ lies one level below dir_, which leaves room for a folder beside it that
    // is outside the write roots.
    root_ = fs::canonical(dir_.path) / "root";
    fs::create_directories(root_ / "out");
    // Answers by the video id in the request target, so the order of the title requests doesn't
    // matter. The titles hold a colon, a comma and a slash on purpose: those characters must not
    // reach the file names.
    oembed_.set_responder([](const RecordedRequest& r) -> std::optional<Reply> {
      if (r.target.find("aaaaaaaaaaa") != std::string::npos)
        return Reply::json(200, R"({"title":"First Talk: Intro, Part 1","author_name":"x"})");
      if (r.target.find("bbbbbbbbbbb") != std::string::npos)
        return Reply::json(200, R"({"title":"Second/Talk"})");
      return Reply::json(404, "{}");
    });
    ctx_.db = shared_pool();
    ctx_.user_id = user_;
    ctx_.write_roots = {(root_).string()};
  }
  // Points both services at the fakes. It is evaluated again for each tool built, after the
  // servers have their addresses.
  web::WebToolSettings settings() const {
    web::WebToolSettings s;
    s.gemini_base_url = gemini_.url();
    s.oembed_base_url = oembed_.url();
    return s;
  }
  // Runs the call with an event channel drained by a reader thread (as the turn drains it).
  std::string run(bj::object args, Seen* seen = nullptr, std::stop_token stop = {}) {
    // The two-video test expects ten progress lines and two usage events, three times this
    // capacity. That is why the reader has to run alongside the call and not after it.
    auto [tx, rx] = platform::channel<AgentEvent>(4);
    // Works on a copy, so the stop token, the tool use id and the sender of one call don't carry
    // over to the next call of the same test.
    ToolContext ctx = ctx_;
    ctx.stop = stop;
    // Without `seen` the call has no event sender: the reader ends at once.
    ctx.events = std::make_shared<zarvo_backend::agent::types::EventSender>(std::move(tx));
    if (seen) {
      ctx.tool_use_id = "toolu_yt";
    } else {
      ctx.events.reset();
    }
    // The receiving end moves into the thread and the rest is captured by reference. `seen` may be
    // null here, but then the sender is already gone, no event arrives and the pointer is not
    // dereferenced.
    std::jthread reader([&, rx = std::move(rx)]() mutable {
      while (auto event = rx.receive()) {
        if (auto* p = event->get_if<AgentEvent::ToolProgress>()) {
          EXPECT_EQ(p->tool_use_id, "toolu_yt");
          seen->progress.push_back(p->message);
        } else if (auto* u = event->get_if<AgentEvent::SubagentModelUsage>()) {
          seen->usage.push_back(*u);
        }
      }
    });
    std::string out;
    // A ToolError is turned into its display text, so refusals and successful results reach the
    // test through the same string. A refusal is recognised by its prefix, such as "Invalid input:
    // ".
    try {
      out = IngestYoutubeUrlTool(settings()).call(std::move(args), ctx).content;
    } catch (const ToolError& e) {
      out = e.display();
    }
    ctx.events.reset();  // the reader ends once it took everything
    // The join must come after the reset above: with a live sender the reader would go on waiting
    // for events and the join would not return.
    reader.join();
    return out;
  }
  // Lists folders as well as files, relative to root_. Sorting is needed because directory
  // iteration has no defined order. A symbolic link to a folder is listed but not entered, so what
  // it points to doesn't appear.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      names.push_back(e.path().lexically_relative(root_));
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the bytes unchanged, white space included. A missing file gives an empty string, which
  // is why tests for absence use fs::exists instead.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // As a member it is set before SetUp saves the key and lasts until the fixture is destroyed, so
  // saving the key and the tool's later reading of it see the same value.
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  zarvo_test::TempDir dir_;
  fs::path root_;
  FakeLlmServer gemini_;
  FakeLlmServer oembed_;
  Uuid user_;
  // The base context that run() copies. A test may change its write_roots between calls, and the
  // change holds for the calls that follow.
  ToolContext ctx_;
};

// Progress lines without their seconds ("Waiting for Gemini · 0s" to "Waiting for Gemini").
std::vector<std::string> without_seconds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // The separator is four bytes long: a space, the two UTF-8 bytes of the middle dot, and a
    // space. In "Waiting for Gemini · 0s" it is found at 18, so the seconds start at 22 and read
    // "0s".
    const auto dot = line.find(" \xC2\xB7 ");
    if (dot != std::string::npos) {
      const std::string seconds = line.substr(dot + 4);
      // The order of the conditions matters: ends_with proves the text is not empty before end() -
      // 1 is formed. Together they ask for at least one digit followed by "s".
      EXPECT_TRUE(seconds.ends_with("s") && seconds.size() >= 2 &&
                  std::all_of(seconds.begin(), seconds.end() - 1, ::isdigit))
          << line;
    }
    // For a line without the separator `dot` is npos, and substr(0, npos) keeps the whole line.
    out.push_back(line.substr(0, dot));
  }
  return out;
}

// Follows two good videos through every trace they leave: the result JSON, the files, the database
// rows, Gemini's requests, the progress lines, the usage events and the summary.
TEST_F(IngestYoutubeTest, TwoVideosBecomeTwoFilesWithTheirRowsProgressAndUsage) {
  // The queued answers are handed out in order, so the first belongs to the first link. Different
  // token counts let the usage checks below notice a swap.
  gemini_.push(summary("# First\n\nBody one.", 1200, 340));
  gemini_.push(summary("# Second\n\nBody two.", 800, 90));
  Seen seen;
  // The list mixes two links with a number and a blank string, which are skipped without an error,
  // so the total is 2. `url` holds text that is no link: the call would be refused if it were read
  // while `urls` has links. The spaces around the first link and the model's name must be trimmed.
  const std::string out = run({{"urls", bj::array{" " + kFirst + " ", 7, "  ", kSecond}},
                               {"url", "ignored"},
                               {"output_folder", (root_ / "out").string()},
                               {"model", " gemini-2.5-pro "}},
                              &seen);
  const auto result = bj::parse(out).as_object();
  EXPECT_EQ(result.at("all_succeeded"), true);
  EXPECT_EQ(result.at("succeeded"), 2);
  EXPECT_EQ(result.at("failed"), 0);
  EXPECT_EQ(result.at("total"), 2);
  const auto& jobs = result.at("jobs").as_array();
  ASSERT_EQ(jobs.size(), 2u);
  // The name is the title in lower case, with each run of other characters turned into one hyphen,
  // followed by the video id: ": " and ", " in the first title each become a single "-".
  const fs::path first = root_ / "out" / "first-talk-intro-part-1-aaaaaaaaaaa.md";
  const fs::path second = root_ / "out" / "second-talk-bbbbbbbbbbb.md";
  EXPECT_EQ(jobs[0].at("output_path").as_string(), first.string());
  EXPECT_EQ(jobs[0].at("status"), "succeeded");
  EXPECT_EQ(jobs[0].at("url").as_string(), kFirst);
  EXPECT_EQ(jobs[0].at("video_id"), "aaaaaaaaaaa");
  EXPECT_EQ(jobs[0].at("video_title"), "First Talk: Intro, Part 1");
  // The text has 18 bytes: 7 for the heading, 2 line breaks and 9 for the body.
  EXPECT_EQ(jobs[0].at("content_length"), std::string("# First\n\nBody one.").size());
  EXPECT_EQ(jobs[1].at("output_path").as_string(), second.string());
  EXPECT_EQ(read(first), "# First\n\nBody one.");
  EXPECT_EQ(read(second), "# Second\n\nBody two.");
  // Comparing the whole tree, and not just the two names, also proves that no temporary file stays
  // behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"out", "out/first-talk-intro-part-1-aaaaaaaaaaa.md",
                                               "out/second-talk-bbbbbbbbbbb.md"}));
  // Pretty-printed with sorted members.
  EXPECT_TRUE(out.starts_with("{\n  \"all_succeeded\": true,\n  \"failed\": 0,\n  \"jobs\": [")) << out;

  // Sorting by video id puts the a's before the b's, the same order as the jobs, so row i can be
  // compared with job i below.
  auto rows = pool().exec(
      "SELECT id, last_extraction_status, video_id, model_used, provider_used, video_url FROM "
      "extracted_documents WHERE extracted_path = ANY($1) ORDER BY video_id",
      {pg::text_array({first.string(), second.string()})});
  ASSERT_EQ(rows.size(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].get<std::string>(1), "succeeded");
    EXPECT_EQ(rows[i].get<std::string>(3), "gemini-2.5-pro");
    EXPECT_EQ(rows[i].get<std::string>(4), "gemini");
    EXPECT_EQ(rows[i].get<Uuid>(0).str(), jobs[static_cast<std::size_t>(i)].at("document_id").as_string());
  }
  // The link is stored as it was given: the short form is not rewritten to a watch link.
  EXPECT_EQ(rows[1].get<std::string>(5), kSecond);

  // The model's name is in Gemini's path; the video goes as file data.
  auto calls = gemini_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  EXPECT_NE(calls[0].body.find(kFirst), std::string::npos);
  // The call names neither a template nor an override, so the prompt has to come from the default
  // chosen in SetUp.
  EXPECT_NE(calls[0].body.find("You summarise a video as one Markdown document."), std::string::npos);

  const std::vector<std::string> steps = {"Loading API key", "Waiting for Gemini", "Streaming response",
                                          "Writing markdown"};
  // With two videos the step labels come after a "Starting job" line for each. The comparison is
  // exact, so an additional, missing or reordered line fails.
  std::vector<std::string> expected = {"Starting job 1/2"};
  expected.insert(expected.end(), steps.begin(), steps.end());
  expected.push_back("Starting job 2/2");
  expected.insert(expected.end(), steps.begin(), steps.end());
  EXPECT_EQ(without_seconds(seen.progress), expected);
  // There is one usage event per video, under the id of the tool call that caused it, so the
  // tokens can be charged to that call.
  ASSERT_EQ(seen.usage.size(), 2u);
  EXPECT_EQ(seen.usage[0].tool_use_id, "toolu_yt");
  EXPECT_EQ(seen.usage[0].tool_name, "ingest_youtube_url");
  EXPECT_EQ(seen.usage[0].model, "gemini-2.5-pro");
  EXPECT_EQ(seen.usage[0].input_tokens, 1200u);
  EXPECT_EQ(seen.usage[0].output_tokens, 340u);
  EXPECT_EQ(seen.usage[1].input_tokens, 800u);

  EXPECT_EQ(IngestYoutubeUrlTool(settings()).summarize(out),
            "ingest_youtube_url: 2 job(s) — 2 succeeded, 0 failed, 0 pending. Call `read_tool_result` for "
            "per-URL output paths.");
}

// An error of the second video must not escape as a ToolError: run() would then return plain text
// and the parse below would throw. The counts become one and one.
TEST_F(IngestYoutubeTest, AFailingVideoBecomesAFailedEntryAndTheOthersStay) {
  gemini_.push(summary("# First"));
  gemini_.push(gw::error_reply(500, "INTERNAL", "backend exploded"));
  Seen seen;
  const auto result =
      bj::parse(
          run({{"urls", bj::array{kFirst, kSecond}}, {"output_folder", (root_ / "out").string()}}, &seen))
          .as_object();
  EXPECT_EQ(result.at("all_succeeded"), false);
  EXPECT_EQ(result.at("succeeded"), 1);
  EXPECT_EQ(result.at("failed"), 1);
  // Jobs keep the order of the links, so the failed one is second. Its title was already resolved,
  // so the entry names the path it would have had, though no file exists there.
  const auto& failed = result.at("jobs").as_array().at(1).as_object();
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_TRUE(failed.at("error").as_string().starts_with("LLM error: ")) << failed.at("error");
  EXPECT_EQ(failed.at("output_path").as_string(), (root_ / "out" / "second-talk-bbbbbbbbbbb.md").string());
  // The entry has no document_id even though the database does hold a row for the failed path, as
  // the query below shows.
  EXPECT_FALSE(failed.contains("document_id"));
  EXPECT_EQ(read(root_ / "out" / "first-talk-intro-part-1-aaaaaaaaaaa.md"), "# First");
  EXPECT_FALSE(fs::exists(root_ / "out" / "second-talk-bbbbbbbbbbb.md"));
  // The failed video adds no usage event.
  EXPECT_EQ(seen.usage.size(), 1u);
  auto status = pool().exec(
      "SELECT last_extraction_status, error_kind FROM extracted_documents WHERE extracted_path = $1",
      {pg::text((root_ / "out" / "second-talk-bbbbbbbbbbb.md").string())});
  ASSERT_EQ(status.size(), 1);
  EXPECT_EQ(status[0].get<std::string>(0), "failed");
  EXPECT_EQ(status[0].get<std::string>(1), "gemini_call");
  // The model comes from the video settings when the call names none.
  EXPECT_EQ(gemini_.requests().at(0).target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
}

TEST_F(IngestYoutubeTest, TheChecksEndTheCallBeforeAnyVideo) {
  const std::string out = (root_ / "out").string();
  // This folder lies beside root_, and the link made next points to it from inside. A check of the
  // text of the path alone would accept the link, so the case passes only if the folder is
  // resolved before it is compared with the write roots.
  fs::create_directories(dir_.path / "outside");
  fs::create_symlink(dir_.path / "outside", root_ / "link");
  fs::create_directories(root_ / ".git");
  std::ofstream(root_ / "file.txt") << "x";
  // Holds 51 copies of one link, one more than the cap. The refusal counts 51, so duplicates are
  // not merged first.
  bj::array fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back(bj::value(kFirst));
  // Unlike the links and the model's name, the folder is not trimmed: the trailing space stays
  // part of the path, which then names a folder that doesn't exist.
  const std::string with_space = out + " ";
  struct Case {
    bj::object args;
    std::string expected;
  };
  // Some rows depend on order or on a detail. A list with no usable text falls back to `url`,
  // which is blank too. With two foreign links the first is the one reported. The model's name
  // becomes part of the request path, so characters such as "/" and "?" are refused. A well-formed
  // template id that matches no row is an internal error, not invalid input.
  const Case cases[] = {
      {{{"output_folder", out}},
       "Invalid input: Either `urls` (array of YouTube URLs) or `url` (single URL) must be provided."},
      {{{"urls", bj::array{"", 3}}, {"url", "  "}, {"output_folder", out}},
       "Invalid input: Either `urls` (array of YouTube URLs) or `url` (single URL) must be provided."},
      {{{"urls", fifty_one}, {"output_folder", out}},
       "Invalid input: too many URLs in a single call (51); cap is 50."},
      {{{"url", kFirst}}, "Invalid input: output_folder is required"},
      {{{"url", kFirst}, {"output_folder", 5}}, "Invalid input: output_folder is required"},
      {{{"url", kFirst}, {"output_folder", " \t"}}, "Invalid input: output_folder cannot be blank"},
      {{{"url", kFirst}, {"output_folder", with_space}},
       "Invalid input: output_folder cannot be canonicalized (No such file or directory); does the folder "
       "exist?"},
      {{{"url", kFirst}, {"output_folder", (root_ / "file.txt").string()}},
       "Invalid input: output_folder must be a directory"},
      {{{"url", kFirst}, {"output_folder", (dir_.path / "outside").string()}},
       "Invalid input: output_folder is outside the Write Allowlist"},
      {{{"url", kFirst}, {"output_folder", (root_ / "link").string()}},
       "Invalid input: output_folder is outside the Write Allowlist"},
      {{{"url", kFirst}, {"output_folder", out}, {"model", "../x?key="}},
       "Invalid input: model must be made of ASCII letters, digits, '.', '_' and '-' only ([A-Za-z0-9._-]+)"},
      {{{"urls", bj::array{kFirst, "https://vimeo.com/1", "https://x.org/"}}, {"output_folder", out}},
       "Invalid input: Not a recognisable YouTube URL: https://vimeo.com/1"},
      {{{"url", kFirst}, {"output_folder", out}, {"template_id", Uuid::v4().str()}},
       "Internal error: Not found: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(run(c.args), c.expected);
  }
  // A folder inside .git is refused by the write target check.
  const std::string in_git = run({{"url", kFirst}, {"output_folder", (root_ / ".git").string()}});
  EXPECT_TRUE(in_git.starts_with("Invalid input: output_folder rejected: ")) << in_git;
  // No write roots at all.
  ctx_.write_roots.clear();
  EXPECT_EQ(run({{"url", kFirst}, {"output_folder", out}}),
            "Invalid input: No Write Allowlist configured. Enable write access for the output folder under "
            "Settings → File access before calling ingest_youtube_url.");
  // Restores the root, or the remaining calls would stop at the missing write roots.
  ctx_.write_roots = {root_.string()};
  // No default template, no override, no template id.
  pool().exec("UPDATE smart_ingest_prompt_templates SET is_default = false");
  // A template id that is no UUID counts as absent, so the tool looks for a default, which was
  // just switched off. Compare the unknown but valid UUID in the table, which ends in "not found".
  EXPECT_EQ(
      run({{"url", kFirst}, {"output_folder", out}, {"template_id", "not-a-uuid"}}),
      "Invalid input: No default prompt template configured. Pass `system_prompt_override` (recommended — "
      "translate the user's requested output shape into a system prompt) or `template_id`, or set a default "
      "in Settings → Smart Ingestion → Templates.");
  // These checks come after the refusals and before the first successful call, so they cover all
  // of the calls above: not even a title was requested.
  EXPECT_TRUE(gemini_.requests().empty());
  EXPECT_TRUE(oembed_.requests().empty());
  EXPECT_EQ(files(), (std::vector<std::string>{".git", "file.txt", "link", "out"}));
  EXPECT_EQ(pool()
                .exec("SELECT 1 FROM extracted_documents WHERE extracted_path LIKE $1",
                      {pg::text(root_.string() + "/%")})
                .size(),
            0);

  // The override needs no template; a chosen template wins over the default.
  gemini_.push(summary("# Override"));
  Seen seen;
  // No template is the default at this point, so success shows that the override is enough by
  // itself. The prompt arrives trimmed, as the quotes in the body check prove.
  const auto one =
      bj::parse(
          run({{"url", kFirst}, {"output_folder", out}, {"system_prompt_override", " Just list "}}, &seen))
          .as_object();
  EXPECT_EQ(one.at("succeeded"), 1);
  EXPECT_NE(gemini_.requests().at(0).body.find("\"Just list\""), std::string::npos);
  // A call with a single link begins with the title line, where the two-video call begins with
  // "Starting job 1/2".
  EXPECT_EQ(without_seconds(seen.progress).front(), "Resolving video title\xE2\x80\xA6");
  auto meeting = pool().exec("SELECT id FROM smart_ingest_prompt_templates WHERE name = 'meeting-summary'");
  gemini_.push(summary("# Meeting"));
  run({{"url", kFirst}, {"output_folder", out}, {"template_id", meeting[0].get<Uuid>(0).str()}});
  // Index 1 is the second Gemini request of the test, so the same video and folder asked for again
  // lead to a new request.
  EXPECT_NE(gemini_.requests().at(1).body.find("You turn a recorded meeting"), std::string::npos);
}

TEST_F(IngestYoutubeTest, AStopDuringTheFirstVideoStartsNoFurtherVideo) {
  // Gemini answers the first video slowly; the turn is stopped while it does.
  gemini_.push(summary("# First").pause_head(30s));
  gemini_.push(summary("# Second"));
  std::stop_source stop;
  // Waiting for the first request makes the stop arrive while the tool waits for Gemini, not
  // before it starts. If no request comes within 20 seconds the stop is sent anyway, so the test
  // cannot hang here.
  std::jthread stopper([&] {
    gemini_.wait_for_requests(1, 20s);
    stop.request_stop();
  });
  Seen seen;
  // A stop is not reported as a ToolError: the call still returns its JSON result, with the videos
  // it didn't complete counted apart from failures.
  const auto result =
      bj::parse(run({{"urls", bj::array{kFirst, kSecond}}, {"output_folder", (root_ / "out").string()}},
                    &seen, stop.get_token()))
          .as_object();
  EXPECT_EQ(result.at("all_succeeded"), false);
  EXPECT_EQ(result.at("succeeded"), 0);
  // Counts both the interrupted video and the one that never started. Neither gets an entry in
  // jobs, and neither counts as failed.
  EXPECT_EQ(result.at("not_finished"), 2);
  EXPECT_TRUE(result.at("jobs").as_array().empty());
  // The second queued answer stays unused.
  EXPECT_EQ(gemini_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / "out" / "first-talk-intro-part-1-aaaaaaaaaaa.md"));
  EXPECT_FALSE(fs::exists(root_ / "out" / "second-talk-bbbbbbbbbbb.md"));
  for (const auto& line : seen.progress) EXPECT_NE(line, "Starting job 2/2");
  EXPECT_TRUE(seen.usage.empty());
}

// Needs neither the database nor a server: the tool is built with default settings and call() is
// not used.
TEST(IngestYoutubeContract, LabelsEffectsAndSummaries) {
  EXPECT_EQ(label_for_step("loading_api_key"), "Loading API key");
  EXPECT_EQ(label_for_step("requesting_gemini"), "Waiting for Gemini");
  EXPECT_EQ(label_for_step("streaming"), "Streaming response");
  EXPECT_EQ(label_for_step("writing_file"), "Writing markdown");
  // A step without its own label is shown with its underscores turned into spaces and no capital
  // letter.
  EXPECT_EQ(label_for_step("checking_the_cache"), "checking the cache");
  IngestYoutubeUrlTool tool{web::WebToolSettings{}};
  // The write effect points at the call's output_folder argument, so the path is taken from the
  // input of the call. The comparison is on the serialized text, so the order of effects and
  // members counts too.
  EXPECT_EQ(bj::serialize(zarvo_backend::agent::effects::effects_to_json(tool.effect_schema())),
            R"([{"effect":"write_path","glob":{"kind":"from_input","pointer":"/output_folder"}},)"
            R"({"effect":"outbound_http","method":{"kind":"literal","value":"POST"},)"
            R"("domain":{"kind":"literal","value":"generativelanguage.googleapis.com"}},)"
            R"({"effect":"outbound_http","method":{"kind":"literal","value":"GET"},)"
            R"("domain":{"kind":"literal","value":"youtube.com"}}])");
  EXPECT_EQ(tool.result_size_threshold(), 4096u);
  const auto def = tool.definition();
  // The schema can't require a link, since either `urls` or `url` will do. call() checks that
  // itself, with the first refusal of the table above.
  EXPECT_EQ(bj::serialize(def.input_schema.at("required")), R"(["output_folder"])");
  EXPECT_TRUE(def.description.ends_with(
      "the default template when the user gave no shape guidance at all. \n\nRequires a Gemini API key "
      "configured in Settings → LLM."));
  const std::string tail = " pending. Call `read_tool_result` for per-URL output paths.";
  // The numbers are copied and not reconciled: 2, 1 and 4 don't add up to the total of 3, and the
  // summary still shows them as they are.
  EXPECT_EQ(tool.summarize(R"({"total":3,"succeeded":2,"failed":1,"pending":4})"),
            "ingest_youtube_url: 3 job(s) — 2 succeeded, 1 failed, 4" + tail);
  // A negative number, a string and a fraction count as 0, and so does the absent `pending`. Text
  // that isn't JSON gives the same zeros below, so a summary is produced without an exception.
  EXPECT_EQ(tool.summarize(R"({"total":-1,"succeeded":"2","failed":1.5})"),
            "ingest_youtube_url: 0 job(s) — 0 succeeded, 0 failed, 0" + tail);
  EXPECT_EQ(tool.summarize("not json"), "ingest_youtube_url: 0 job(s) — 0 succeeded, 0 failed, 0" + tail);
}

}  // namespace
