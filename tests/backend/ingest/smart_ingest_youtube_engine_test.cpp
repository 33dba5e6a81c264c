// The video engine against a fake Gemini and a fake oEmbed server on 127.0.0.1, with the
// user's key stored encrypted in the real database: the request it sends, the file and row it
// leaves, each failure with its kind and step, the ownership refusals, and the id, slug and
// file-name helpers.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"
#include "services/llm/llm_key_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/pg_harness.hpp"
#include "support/refusing_port.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace yt = zarvo_backend::services::smart_ingest_youtube_engine;
namespace wire = zarvo_test::gemini_wire;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

TEST(YoutubeVideoId, ReadsTheKnownFormsAndNothingElse) {
  // Blanks around the link are dropped, and the id ends where a query, fragment or slash begins:
  // "AbC_dEf-123?t=42" gives "AbC_dEf-123". Scheme and host may be in capitals, but path and
  // parameter name may not. A link without a scheme is refused. An id with a foreign character
  // such as "a.b" is refused whole, not cut to "a", and so are bytes that are not valid UTF-8.
  const struct {
    std::string input;
    std::optional<std::string> id;
  } cases[] = {
      {"https://youtu.be/AbC_dEf-123?t=42", "AbC_dEf-123"},
      {" https://www.youtube.com/watch?v=abc_DEF-1&list=x ", "abc_DEF-1"},
      {"https://m.youtube.com/watch?feature=share&v=Xy1", "Xy1"},
      {"https://youtube.com/shorts/Xy1/", "Xy1"},
      {"https://www.youtube.com/embed/Xy1#t", "Xy1"},
      {"HTTPS://YOUTU.BE/Xy1", "Xy1"},
      {"http://youtu.be/Xy1", "Xy1"},
      {"HTTPS://YOUTUBE.COM/WATCH?V=Xy1", std::nullopt},
      {"youtube.com/watch?v=Xy1", std::nullopt},
      {"https://youtube.com/watch?v=", std::nullopt},
      {"https://youtu.be/", std::nullopt},
      {"https://youtube.com/watch?v=a.b", std::nullopt},
      {"https://youtube.com/watch?dev=1&v=Xy1", "1"},
      {"https://youtube.com/watch?feature=x", std::nullopt},
      {"https://vimeo.com/12345", std::nullopt},
      {"ftp://youtu.be/Xy1", std::nullopt},
      {"", std::nullopt},
      {"https://youtu.be/\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the link in a failure message, as the loop runs the same check for each.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(yt::parse_video_id(c.input), c.id);
  }
}

TEST(YoutubeFileName, SlugsAreShortLowerCaseAndNeverEmpty) {
  // Longer than the limit of 80 characters, so the slug is cut to exactly 80.
  const std::string hundred(100, 'a');
  // The space becomes a hyphen at place 80, just inside the limit, and the c falls outside. The
  // cut leaves a hyphen at the end, which is taken off too, so 79 characters remain.
  const std::string hyphen_at_80 = std::string(79, 'b') + " c";
  // A run of other characters becomes a single hyphen: the space, dash and space in the second
  // title give one. Quotes vanish without a hyphen, so quote"s turns into quotes. A title that
  // leaves nothing over, like the Japanese one or "!!!", falls back to "video".
  const struct {
    std::string title;
    std::string slug;
  } cases[] = {
      {"Hello, World!", "hello-world"},
      {"Top 10 \u2014 Best", "top-10-best"},
      {"\u65e5\u672c\u8a9e\u306e\u30bf\u30a4\u30c8\u30eb", "video"},
      {"  --Lead and trail--  ", "lead-and-trail"},
      {"a/b\\c:d|e_f.g", "a-b-c-d-e-f-g"},
      {"quote\"s and 'apostrophes'", "quotes-and-apostrophes"},
      {hundred, std::string(80, 'a')},
      {hyphen_at_80, std::string(79, 'b')},
      {"!!!", "video"},
      {"", "video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(yt::slugify(c.title), c.slug);
  }
  // The id follows the slug, so two videos with the same title still get different files.
  EXPECT_EQ(yt::filename_for(std::string("Hello, World!"), "abc"), "hello-world-abc.md");
  // A missing title ends in the same name as one whose slug comes out empty.
  EXPECT_EQ(yt::filename_for(std::nullopt, "abc"), "video-abc.md");
  EXPECT_EQ(yt::filename_for(std::string("!!!"), "abc"), "video-abc.md");
  // A space becomes %20, not a plus sign, and the accented letter is encoded as its two UTF-8
  // bytes. Dot and tilde stay as they are.
  EXPECT_EQ(yt::percent_encode("https://youtu.be/a b~\u00e9"), "https%3A%2F%2Fyoutu.be%2Fa%20b~%C3%A9");
  EXPECT_TRUE(yt::is_valid_model_name("gemini-2.5-flash_x"));
  // The model name becomes part of the request path, so a slash or a space in it has to be
  // refused.
  EXPECT_FALSE(yt::is_valid_model_name("models/../x"));
  EXPECT_FALSE(yt::is_valid_model_name("a b"));
  EXPECT_FALSE(yt::is_valid_model_name(""));
}

// Both outside services are replaced by scripted local servers, while the key store, the document
// table and the output file are real. One output path is used throughout a test, so repeated runs
// meet the row and file of the run before.
class SmartIngestYoutubeEngine : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // The refusal test counts the rows of the whole table, so leftovers from elsewhere would spoil
    // it.
    pool().exec("DELETE FROM extracted_documents");
    // A fresh user has no stored key, which the test without a key relies on; the others call
    // store_key first.
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    endpoints_.gemini_base_url = gemini_.url();
    endpoints_.oembed_base_url = oembed_.url();
    // Keeps the case of a title server that never answers down to half a second.
    endpoints_.oembed_limit = std::chrono::milliseconds(500);
    out_ = (dir_.path / "hello-abc123.md").string();
  }
  // The key is sealed and saved within a transaction. The commit is needed because the engine
  // reads through the pool and would not see an uncommitted key.
  void store_key(const std::string& key = "gm-key-1") {
    auto tx = pool().begin();
    zarvo_backend::services::llm_key_service::save_key(tx, user_, "gemini", key, std::nullopt, std::nullopt);
    tx.commit();
  }
  // The id also serves for the fallback title: without a real one the prompt names the video
  // "video-abc123".
  yt::YoutubeJob job() const {
    return {user_, "https://youtu.be/abc123", "abc123", out_, "Summarise as Markdown.", "gemini-2.5-flash"};
  }
  // Without a steps list the sink stays empty, so the engine must cope with having nobody to
  // report to. The default token can never ask for a stop.
  yt::YoutubeExtractionOutcome run(const yt::YoutubeJob& j, std::vector<std::string>* steps = nullptr,
                                   std::stop_token stop = {}) {
    yt::ProgressSink sink;
    if (steps) sink = [steps](std::string_view s) { steps->emplace_back(s); };
    return yt::extract_one_youtube_url(pool(), j, endpoints_, sink, stop);
  }
  AppError run_failing(const yt::YoutubeJob& j) {
    try {
      run(j);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the run succeeded";
    return AppError::internal("none");
  }
  // Looks the row up by its output path and takes exactly one, so it also relies on repeated runs
  // not adding rows.
  pg::Row row() {
    return pool().exec("SELECT * FROM extracted_documents WHERE extracted_path = $1", {pg::text(out_)}).one();
  }
  // Serialized instead of pasted together, because one title used here contains quotes.
  void push_title(const std::string& title) {
    oembed_.push(Reply::json(200, bj::serialize(bj::object{{"title", title}, {"author_name", "x"}})));
  }

  // Set for the whole test, since the key is sealed when it is stored and opened again when the
  // engine runs.
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  FakeLlmServer gemini_;
  FakeLlmServer oembed_;
  zarvo_test::TempDir dir_;
  Uuid user_;
  yt::Endpoints endpoints_;
  std::string out_;
};

TEST_F(SmartIngestYoutubeEngine, WritesTheAnswerAsItCameAndRecordsTheRun) {
  store_key();
  push_title("Hello \"there\"");
  // The text arrives in two events and is joined as it comes. Both report usage; the counts are
  // running totals, so the last ones, 12 and 7, are kept and not added to the first.
  gemini_.push(
      Reply::sse({wire::candidate({wire::text_part("\n\n# Hello\n")}, std::nullopt, wire::Usage{10, 3}),
                  wire::candidate({wire::text_part("Body \u00e9.")}, "STOP", wire::Usage{12, 7})}));
  std::vector<std::string> steps;
  const auto outcome = run(job(), &steps);
  // The blank lines at the start belong to the answer and must reach the file.
  const std::string expected = "\n\n# Hello\nBody \u00e9.";
  EXPECT_EQ(zarvo_test::read_file(out_), expected);
  EXPECT_FALSE(fs::exists(out_ + ".partial"));
  EXPECT_EQ(outcome.video_title, "Hello \"there\"");
  // Counted in bytes: the accented letter takes two, so the length is 18 for 17 characters.
  EXPECT_EQ(outcome.content_length, expected.size());
  EXPECT_EQ(outcome.input_tokens, 12u);
  EXPECT_EQ(outcome.output_tokens, 7u);
  // The whole list is compared, so a step that is missing, repeated or out of order fails.
  EXPECT_EQ(steps,
            (std::vector<std::string>{"loading_api_key", "requesting_gemini", "streaming", "writing_file"}));

  auto r = row();
  EXPECT_EQ(r.get<Uuid>("id"), outcome.document_id);
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "succeeded");
  // Success does not clear the step; it keeps the last one reached.
  EXPECT_EQ(r.get<std::string>("current_step"), "writing_file");
  // The hash of what was written is kept because a later run compares the file with it to notice
  // edits made by hand.
  EXPECT_EQ(r.get<std::string>("content_hash"), platform::crypto::sha256_hex(expected));
  EXPECT_EQ(r.get<std::string>("model_used"), "gemini-2.5-flash");
  EXPECT_EQ(r.get<std::string>("provider_used"), "gemini");
  EXPECT_EQ(r.get<std::string>("video_title"), "Hello \"there\"");
  EXPECT_EQ(r.get<std::string>("video_url"), "https://youtu.be/abc123");
  EXPECT_EQ(r.get<std::int32_t>("attempt_count"), 1);

  const auto titles = oembed_.requests();
  ASSERT_EQ(titles.size(), 1u);
  // The video link is encoded as a whole, so its own slashes and colon cannot be taken for parts
  // of the outer address.
  EXPECT_EQ(titles[0].target, "/oembed?url=https%3A%2F%2Fyoutu.be%2Fabc123&format=json");
  const auto calls = gemini_.requests();
  ASSERT_EQ(calls.size(), 1u);
  // Comparing the full target also shows that the key is not in the address; it travels in the
  // header checked next.
  EXPECT_EQ(calls[0].target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(calls[0].header("x-goog-api-key"), "gm-key-1");
  const auto body = bj::parse(calls[0].body);
  EXPECT_EQ(body.at("systemInstruction"), bj::parse(R"({"parts":[{"text":"Summarise as Markdown."}]})"));
  EXPECT_EQ(body.at("generationConfig").at("maxOutputTokens"), 32768);
  // Compared after parsing, so the order of fields does not matter. The title stands in the prompt
  // with its own quotes, as the model reads it as text.
  EXPECT_EQ(body.at("contents"), bj::parse(R"([{"role":"user","parts":[
    {"fileData":{"fileUri":"https://youtu.be/abc123","mimeType":"video/mp4"}},
    {"text":"Produce the markdown summary for the video above (\"Hello \"there\"\") now.\nUse only the system prompt's structure. Output the markdown directly, no preamble."}]}])"));

  // A second run of the same file counts a new attempt and replaces a stale partial file.
  zarvo_test::write_file(out_ + ".partial", "left by a killed run");
  // No title this time, which brings in the fallback for the prompt and the check that the stored
  // title survives.
  oembed_.push(Reply::json(500, "{}"));
  // This answer reports no usage, so the outcome's token counts must be 0 and not those of the
  // first run.
  gemini_.push(Reply::sse({wire::candidate({wire::text_part("Second.")}, "STOP")}));
  const auto again = run(job());
  // The same path means the same row: the run updates it and raises the attempt count to 2.
  EXPECT_EQ(again.document_id, outcome.document_id);
  EXPECT_FALSE(again.video_title);
  EXPECT_EQ(zarvo_test::read_file(out_), "Second.");
  EXPECT_FALSE(fs::exists(out_ + ".partial"));
  r = row();
  EXPECT_EQ(r.get<std::int32_t>("attempt_count"), 2);
  EXPECT_EQ(r.get<std::string>("video_title"), "Hello \"there\"")
      << "a failed look-up keeps the stored title";
  EXPECT_EQ(again.input_tokens, 0u);
  const auto second = bj::parse(gemini_.requests().at(1).body);
  // The serialized body escapes the quotes around the title, which is why the searched text
  // contains backslashes.
  EXPECT_NE(bj::serialize(second).find("(\\\"video-abc123\\\")"), std::string::npos) << second;
}

TEST_F(SmartIngestYoutubeEngine, EachFailureEndsTheRowWithItsKindAndStep) {
  store_key();
  // The step tells how far the run came. An answer with usage alone never leaves
  // requesting_gemini, while white space counts as text that arrived and moves it to streaming,
  // though the result is still empty. The no-break space is white space here too. A stream cut
  // after "# Half" fails instead of leaving half a page.
  const struct {
    const char* what;
    Reply reply;
    AppError::Kind kind;
    std::string message_start;
    std::string error_kind;
    std::string step;
  } cases[] = {
      {"only usage", Reply::sse({wire::candidate({}, "STOP", wire::Usage{5, 0})}), AppError::Kind::Llm,
       "Gemini returned empty content.", "empty_response", "requesting_gemini"},
      {"white space only", Reply::sse({wire::candidate({wire::text_part(" \n\u00a0\t")}, "STOP")}),
       AppError::Kind::Llm, "Gemini returned empty content.", "empty_response", "streaming"},
      {"cut after text", Reply::sse({wire::candidate({wire::text_part("# Half")})}).cut(),
       AppError::Kind::Llm, "Gemini call failed: ", "gemini_call", "streaming"},
      {"error status", wire::error_reply(403, "PERMISSION_DENIED", "Video not public"), AppError::Kind::Llm,
       "Gemini call failed: API error from gemini: status 403", "gemini_call", "requesting_gemini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    oembed_.push(Reply::json(404, "{}"));
    gemini_.push(c.reply);
    // All cases share one row and path. A failed run leaves no file, so the next one is not
    // refused and simply takes the row over.
    const auto e = run_failing(job());
    EXPECT_EQ(e.kind(), c.kind) << e.display();
    auto r = row();
    EXPECT_EQ(r.get<std::string>("last_extraction_status"), "failed");
    EXPECT_EQ(r.get<std::string>("error_kind"), c.error_kind);
    // Just the start is compared, since the text after it depends on the error that was met.
    EXPECT_EQ(r.get<std::string>("error_message").rfind(c.message_start, 0), 0u)
        << r.get<std::string>("error_message");
    EXPECT_EQ(r.get<std::string>("current_step"), c.step);
    // Neither the result nor its partial file may remain, for a reader could take a half page for
    // a whole one.
    EXPECT_FALSE(fs::exists(out_));
    EXPECT_FALSE(fs::exists(out_ + ".partial"));
  }
}

TEST_F(SmartIngestYoutubeEngine, WithoutAKeyNothingIsAsked) {
  oembed_.push(Reply::json(404, "{}"));
  const auto e = run_failing(job());
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  // The message is for the user and names the place to put the key, hence BadRequest.
  EXPECT_EQ(e.text(), "Set your Gemini API key in Settings \u2192 LLM before running YouTube ingestion.");
  auto r = row();
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "failed");
  EXPECT_EQ(r.get<std::string>("error_kind"), "missing_api_key");
  // The row exists although nothing was produced: the run is recorded first and then failed at the
  // step that looks for the key.
  EXPECT_EQ(r.get<std::string>("current_step"), "loading_api_key");
  EXPECT_TRUE(r.is_null("video_title"));
  EXPECT_TRUE(gemini_.requests().empty());

  // A key that no longer opens is a failed read, told apart from a missing one.
  store_key();
  {
    // Puts a different encryption key in place for this block, so what store_key sealed can no
    // longer be opened.
    zarvo_test::ScopedEnv other{"ENCRYPTION_KEY", "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA="};
    oembed_.push(Reply::json(404, "{}"));
    const auto unreadable = run_failing(job());
    EXPECT_EQ(unreadable.kind(), AppError::Kind::Internal);
    EXPECT_EQ(unreadable.text().rfind("Failed to read Gemini API key: Internal error: ", 0), 0u)
        << unreadable.text();
    // Two different error kinds let a reader of the row tell a key to be entered from one that is
    // there but cannot be read.
    EXPECT_EQ(row().get<std::string>("error_kind"), "key_lookup_failed");
  }
}

TEST_F(SmartIngestYoutubeEngine, ATitleServerThatFailsOrNeverAnswersLeavesTheFallbackTitle) {
  store_key();
  zarvo_test::RefusingPort refusing;
  const struct {
    const char* what;
    // Run once per case, so each can prepare either the address or the reply. The captures refer
    // to the fixture and the local port, which outlive the loop.
    std::function<void()> arrange;
  } cases[] = {
      {"refused", [&] { endpoints_.oembed_base_url = refusing.url(); }},
      {"silent", [&] { oembed_.push(Reply::silence()); }},
      {"not json", [&] { oembed_.push(Reply::text(200, "<html>")); }},
      {"title not a text", [&] { oembed_.push(Reply::json(200, R"({"title":7})")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before arrange(), because the first case points the address elsewhere and the
    // later ones need the fake server again.
    endpoints_.oembed_base_url = oembed_.url();
    c.arrange();
    gemini_.push(Reply::sse({wire::candidate({wire::text_part("ok")}, "STOP")}));
    const auto outcome = run(job());
    // A missing title is no error: the run ends well, and the outcome and the row both stay
    // without one.
    EXPECT_FALSE(outcome.video_title);
    EXPECT_TRUE(row().is_null("video_title"));
    // The fake server keeps the requests of all cases, so the last one belongs to this run.
    const auto body = gemini_.requests().back().body;
    EXPECT_NE(body.find("(\\\"video-abc123\\\")"), std::string::npos) << body;
  }
  // An empty title is a title.
  oembed_.push(Reply::json(200, R"({"title":""})"));
  // The empty text is compared with an optional, so this passes only if a value came back; no
  // title at all would not be equal to it.
  EXPECT_EQ(yt::fetch_oembed_title("https://youtu.be/x", oembed_.url()), "");
}

TEST_F(SmartIngestYoutubeEngine, RefusesFilesItDoesNotOwnLockedRowsAndEditedOutputs) {
  store_key();
  // Every refusal here is a BadRequest, and its text is compared in full because it tells the user
  // what to do next.
  const auto refused = [&](const std::string& message) {
    const auto e = run_failing(job());
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(e.text(), message);
  };
  // Nothing owns what is there, a folder included.
  fs::create_directory(out_);
  refused("output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
          out_ + ").");
  // The folder has to go first, as the file is written to the same path.
  fs::remove(out_);
  zarvo_test::write_file(out_, "mine");
  refused("output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
          out_ + ").");
  // The ownership check comes before the run is recorded, so a refused path leaves no row behind.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM extracted_documents").one().get<std::int64_t>(0), 0);

  // A locked row.
  const Uuid id = Uuid::v4();
  // The stored hash matches the file that lies there, and the row owns the path. The lock is then
  // the one reason left to refuse.
  pool().exec(
      "INSERT INTO extracted_documents (id, source_path, extracted_path, last_extraction_status, locked_at, "
      "content_hash) VALUES ($1, 'u', $2, 'succeeded', now(), $3)",
      {pg::uuid(id), pg::text(out_), pg::text(platform::crypto::sha256_hex("mine"))});
  refused("Lineage row " + id.str() + " is locked; unlock before re-extracting.");
  // A locked row is left as it is; not even the status is changed.
  EXPECT_EQ(row().get<std::string>("last_extraction_status"), "succeeded");

  // Unlocked, but the file was edited since it was written: blocked, file untouched.
  pool().exec("UPDATE extracted_documents SET locked_at = NULL");
  // The content no longer matches the hash in the row, which is how the engine sees the edit.
  zarvo_test::write_file(out_, "mine, edited by hand");
  refused(
      "External edits detected on extracted .md; lock to preserve, or delete the file to force re-extract.");
  // Unlike the lock, this refusal is written to the row, so the document shows why it was not
  // renewed.
  EXPECT_EQ(row().get<std::string>("last_extraction_status"), "blocked_unsaved_edits");
  EXPECT_EQ(zarvo_test::read_file(out_), "mine, edited by hand");

  // A model name that would change Gemini's path.
  auto bad = job();
  bad.model = "../x";
  const auto e = run_failing(bad);
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  // The fake servers remember the whole test, so this covers the refusals above as well: each
  // happened before either server was asked.
  EXPECT_TRUE(gemini_.requests().empty());
  EXPECT_TRUE(oembed_.requests().empty());
}

TEST_F(SmartIngestYoutubeEngine, AStopWhileGeminiAnswersLeavesTheRowRunningAndNoFile) {
  store_key();
  oembed_.push(Reply::json(404, "{}"));
  std::stop_source stop;
  // The hook runs before each event is sent. Before the second one, at index 1, it asks for the
  // stop and waits 200 ms, so the engine can notice the stop before the closing text arrives.
  gemini_.push(Reply::sse({wire::candidate({wire::text_part("# Start")}),
                           wire::candidate({wire::text_part("never")}, "STOP")})
                   .before_each([&](std::size_t i) {
                     if (i == 1) {
                       stop.request_stop();
                       std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     }
                   }));
  // A stop has its own exception type, not an AppError, so callers can tell it from a failed run.
  EXPECT_THROW(run(job(), nullptr, stop.get_token()),
               zarvo_backend::services::smart_ingest_engine::Interrupted);
  auto r = row();
  // The interrupted run leaves its row unfinished instead of marking it failed, and the text
  // received so far does not reach the disk.
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "running");
  EXPECT_FALSE(fs::exists(out_));
  EXPECT_FALSE(fs::exists(out_ + ".partial"));
}

}  // namespace
