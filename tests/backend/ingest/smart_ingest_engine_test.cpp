// A source file becoming its Markdown file against a scripted vision server on 127.0.0.1 and
// the test run's database: the pages and their separator, the lineage row on every path, a
// resume from the partial file, a stop, the refusals, and the queued job. The PDFs are drawn
// with cairo's PDF surface.

#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/ingest/documents/smart_ingest_scan_service.hpp"
#include "services/ingest/pdf_render.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "services/ingest/smart_ingest_worker.hpp"
#include "services/processes/process_gate.hpp"
#include "support/fake_llm_server.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace engine = zarvo_backend::services::smart_ingest_engine;
namespace pdf = zarvo_backend::services::pdf_render;
namespace sw = zarvo_backend::services::smart_ingest_worker;
namespace gate_ns = zarvo_backend::services::process_gate;
namespace worker_ns = zarvo_backend::services::gated_job_worker;
namespace pg = platform::pg;
namespace fs = std::filesystem;
using zarvo_backend::error::AppError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Converts small drawn PDFs and image files through the engine while a scripted server plays the
// vision model, then checks the Markdown, the document row and the requests the server recorded.
// cairo passes its PDF bytes to a callback that appends them to a string, so documents are built
// in memory. Scripted replies are used up in the order of the page requests, and a fallback
// answers once none is left. Hooks on a reply let a test stop a run while a page is being handled.
// The worker fixture takes the same conversions through queued jobs, retries and start-up repair.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Pages of a small size; a page with text gets `text` in lines of 60 characters, one without
// a black square (an image page). Each page is only as tall as what it holds, so an image page
// renders at the full width in a fifth of the pixels of a square one.
std::string make_pdf(const std::vector<std::string>& pages) {
  std::string out;
  // The surface keeps a pointer to the string as its closure, so the string must live until the
  // surface is finished. The size given here is replaced for each page below.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &out, 300, 70);
  cairo_t* cr = cairo_create(surface);
  for (const auto& text : pages) {
    // Rounds up to whole lines: 250 characters give (250 + 59) / 60 = 5 lines and a height of 30 +
    // 40 = 70 points, which is also the minimum.
    const double lines = static_cast<double>((text.size() + 59) / 60);
    // cairo takes a new size just for a page that has no drawing on it yet, so this comes before
    // the text or the square.
    cairo_pdf_surface_set_size(surface, 300, std::max(70.0, 30 + 8 * lines));
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (text.empty()) {
      cairo_rectangle(cr, 10, 10, 50, 50);
      cairo_fill(cr);
    }
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 6);
    double y = 20;
    // The last piece may be shorter than 60; a page without text does not enter the loop.
    for (std::size_t at = 0; at < text.size(); at += 60) {
      cairo_move_to(cr, 10, y);
      cairo_show_text(cr, text.substr(at, 60).c_str());
      y += 8;
    }
    // Ends the current page; what is drawn next goes on a new one.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the end of the PDF through the callback, so the string is complete only after
  // this call.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

// One image page of `width` × `height` points.
std::string make_sized_pdf(double width, double height) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &out, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  // The square is sized from the width alone, so it fits even on a page of extreme height.
  cairo_rectangle(cr, 1, 1, width / 2, width / 2);
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string chat_answer(std::string_view content) {
  // The content goes through the JSON serializer because page text holds line breaks and may hold
  // quotes.
  return R"({"model":"llava","message":{"role":"assistant","content":)" +
         boost::json::serialize(boost::json::value(content)) + R"(},"done":true})";
}

// The system message of a recorded vision request, or "" when it has none.
std::string system_message(const zarvo_test::RecordedRequest& r) {
  const auto body = boost::json::parse(r.body);
  // A request with context has the system message first and the user's second. With fewer than two
  // messages there is no context, and "" reports that.
  const auto& messages = body.at("messages").as_array();
  if (messages.size() < 2) return "";
  return std::string(messages[0].at("content").as_string());
}

// Nine letters and then a space, repeated, cut at exactly the given length: one character is added
// per step, and a space falls where the length so far ends in 9.
std::string words(std::size_t chars, char letter) {
  std::string s;
  while (s.size() < chars) s += (s.size() % 10 == 9) ? ' ' : letter;
  return s;
}

class SmartIngestEngine : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    // The engine reads its provider, model and address from this settings row, so pointing it at
    // the fake server is what keeps the tests off a real model.
    pool().exec("UPDATE smart_ingest_settings SET provider = 'ollama', model = 'llava', endpoint_url = $1",
                {pg::text(server.url(""))});
  }
  std::string path(const std::string& name) const { return (dir.path / name).string(); }
  // Returns the full path, so that a file can be written and named in one expression.
  std::string write(const std::string& name, const std::string& bytes) const {
    zarvo_test::write_file(dir.path / name, bytes);
    return path(name);
  }
  pg::Row row(const std::string& output) {
    return pool()
        .exec("SELECT * FROM extracted_documents WHERE extracted_path = $1", {pg::text(output)})
        .one();
  }
  // Hands back the error of a conversion that is expected to fail, so that its kind and text can
  // be checked. Another type of exception passes through. If the conversion succeeds, a failure is
  // recorded and a filler error is returned so that the caller can go on.
  AppError refusal(const std::string& source, const std::string& output, engine::Options options = {}) {
    try {
      engine::extract_one_file(pool(), source, output, false, {}, options);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "converted " << source;
    return AppError::internal("");
  }

  // Recorded requests pile up over a whole test, so tests with several runs take the count before
  // a run and compare the difference.
  FakeLlmServer server;
  zarvo_test::TempDir dir;
};

TEST_F(SmartIngestEngine, TextAndImagePagesAreJoinedAndTheRowSucceeds) {
  const std::string first = words(250, 'a');
  const std::string source = write("two.pdf", make_pdf({first, ""}));
  // One reply is enough for two pages, because the text page is taken from the PDF itself.
  server.push(Reply::json(200, chat_answer("# Drawn square")));
  // Neither out nor out/sub exists, so the conversion has to create them.
  const std::string output = path("out/sub/two.md");

  const auto outcome = engine::extract_one_file(pool(), source, output, false);

  // The expected first page is built with the engine's own classifier and text conversion. The
  // test thus pins how pages are joined, not how the PDF library spaces the words.
  const auto classified = pdf::classify_pdf_pages(zarvo_test::read_file(source));
  ASSERT_EQ(classified.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<pdf::PageText>(classified[0]));
  ASSERT_TRUE(std::holds_alternative<pdf::PageImage>(classified[1]));
  const std::string page_one = pdf::text_layer_to_markdown(std::get<pdf::PageText>(classified[0]).text);
  ASSERT_FALSE(page_one.empty());
  const std::string expected = page_one + "\n\n---\n\n# Drawn square";
  EXPECT_EQ(zarvo_test::read_file(output), expected);
  // The partial file is a working copy and must be gone once the output is in place.
  EXPECT_FALSE(fs::exists(output + ".partial"));
  EXPECT_EQ(outcome.page_count, 2);
  EXPECT_EQ(outcome.pages_via_fast_path, 1);
  EXPECT_EQ(outcome.content_length, expected.size());
  EXPECT_EQ(outcome.model_used, "llava");
  EXPECT_EQ(outcome.provider_used, "ollama");

  const auto r = row(output);
  EXPECT_EQ(r.get<platform::Uuid>("id"), outcome.document_id);
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "succeeded");
  EXPECT_EQ(r.get<std::string>("source_path"), source);
  EXPECT_EQ(r.get<std::string>("source_hash"), platform::crypto::sha256_hex(zarvo_test::read_file(source)));
  // This hash of the written text is what a later run compares with the file on disk to notice
  // edits made from outside.
  EXPECT_EQ(r.get<std::string>("content_hash"), platform::crypto::sha256_hex(expected));
  EXPECT_EQ(r.get<std::int32_t>("pages_via_fast_path"), 1);
  EXPECT_EQ(r.get<std::int32_t>("extracted_pages_count"), 2);
  EXPECT_EQ(r.get<std::int32_t>("attempt_count"), 1);
  EXPECT_TRUE(r.is_null("partial_extracted_path"));

  // The image page carried the last 200 characters of the text page.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The context is a fixed instruction followed by the end of the previous page, here a page that
  // did not itself go through the model.
  EXPECT_EQ(system_message(seen[0]),
            std::string(zarvo_backend::services::smart_ingest_vision::kContinuationInstruction) +
                engine::tail_chars(page_one));
  EXPECT_EQ(engine::tail_chars(page_one).size(), 200u);

  // A second run over its own unchanged output converts again and counts the attempt.
  server.push(Reply::json(200, chat_answer("# Drawn again")));
  // The file still matches the hash in the row, so the engine may overwrite it. The finished row
  // starts a new attempt, hence the count of 2.
  engine::extract_one_file(pool(), source, output, false);
  EXPECT_EQ(zarvo_test::read_file(output), page_one + "\n\n---\n\n# Drawn again");
  EXPECT_EQ(row(output).get<std::int32_t>("attempt_count"), 2);

  // Edited outside the system: blocked, the edit kept.
  zarvo_test::write_file(output, "my own words");
  // The file no longer matches the stored hash, and overwriting it would lose the user's text.
  const auto blocked = refusal(source, output);
  EXPECT_EQ(
      blocked.text(),
      "External edits detected on extracted .md; lock to preserve, or delete the file to force re-extract.");
  // Unlike a plain refusal, this outcome is written to the row, so it shows up in the document's
  // status.
  EXPECT_EQ(row(output).get<std::string>("last_extraction_status"), "blocked_unsaved_edits");
  EXPECT_EQ(row(output).get<std::string>("error_kind"), "blocked_unsaved_edits");
  EXPECT_EQ(zarvo_test::read_file(output), "my own words");

  // Locked: refused before anything is read.
  pool().exec("UPDATE extracted_documents SET locked_at = now() WHERE extracted_path = $1",
              {pg::text(output)});
  // The source does not exist, yet the answer is about the lock and not about a failed read, which
  // shows that the lock is checked first.
  EXPECT_EQ(refusal(path("missing.pdf"), output).text(),
            "Lineage row " + outcome.document_id.str() + " is locked; unlock before re-extracting.");
  // One request for each of the two successful runs; the blocked and the locked run sent none.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SmartIngestEngine, ImageSourceIsOnePageOfItsOwnBytesWithoutTail) {
  // The length is given because of the zero byte: 8 signature bytes, 12 of text, then two more
  // make 22. The bytes are no decodable picture, so a step that tried to decode them would fail.
  const std::string bytes("\x89PNG\r\n\x1a\nnot decoded \0\xff", 22);
  // The extension is in capitals and disagrees with the signature, and the file must still be
  // taken as an image.
  const std::string source = write("Scan.JPEG", bytes);
  server.push(Reply::json(200, chat_answer("text of the scan")));
  const auto outcome = engine::extract_one_file(pool(), source, path("scan.md"), false);
  EXPECT_EQ(outcome.page_count, 1);
  EXPECT_EQ(outcome.pages_via_fast_path, 0);
  EXPECT_EQ(zarvo_test::read_file(path("scan.md")), "text of the scan");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // There is no earlier page to continue from, so the request carries no system message and the
  // user's message comes first.
  EXPECT_EQ(system_message(seen[0]), "");
  const auto body = boost::json::parse(seen[0].body);
  const auto& user = body.at("messages").as_array()[0].as_object();
  EXPECT_EQ(user.at("content").as_string(), engine::kPagePrompt);
  // The image must reach the model byte for byte, without being rendered or encoded anew.
  EXPECT_EQ(user.at("images").as_array()[0].as_string(),
            platform::crypto::base64_encode(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// A row left running at page 3 of 10, with partial files of several shapes.
TEST_F(SmartIngestEngine, ResumeTakesOnlyTheCountedSegmentsOfThePartialFile) {
  // Ten image pages, so the number of requests tells exactly how many pages were converted.
  const std::string source = write("ten.pdf", make_pdf(std::vector<std::string>(10, "")));
  // counted is the row's number of finished pages. With 3 counted and at least 3 segments on disk,
  // 3 pages are kept and 10 - 3 = 7 requested; a fourth segment is dropped because the row does
  // not vouch for it. Too few segments, bytes that are not UTF-8, or a count of 10 beside a single
  // segment make the run start over with 10 requests.
  const struct {
    const char* what;
    std::string partial;
    int counted;
    std::size_t requests;
    std::string kept;  // the start of the final text
  } cases[] = {
      {"three segments", "p1\n\n---\n\np2\n\n---\n\np3", 3, 7, "p1\n\n---\n\np2\n\n---\n\np3\n\n---\n\nv"},
      {"four segments, the fourth count lost", "p1\n\n---\n\np2\n\n---\n\np3\n\n---\n\np4", 3, 7,
       "p1\n\n---\n\np2\n\n---\n\np3\n\n---\n\nv"},
      {"two segments", "p1\n\n---\n\np2", 3, 10, "v"},
      {"not UTF-8", "p1\n\n---\n\np2\n\n---\n\n\xff\xfe", 3, 10, "v"},
      {"every page counted", "p1", 10, 10, "v"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = path("resume" + std::to_string(n++) + ".md");
    const std::string partial = write(fs::path(output).filename().string() + ".partial", c.partial);
    // The stored hash matches the source, so the partial file and the count alone decide whether
    // each case resumes.
    pool().exec(
        "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, page_count, "
        "extracted_pages_count, partial_extracted_path, attempt_count, source_hash) VALUES ($1, $2, "
        "'running', "
        "10, $3, $4, 1, $5)",
        {pg::text(source), pg::text(output), pg::int4(c.counted), pg::text(partial),
         pg::text(platform::crypto::sha256_hex(zarvo_test::read_file(source)))});
    const std::size_t before = server.requests().size();
    server.set_fallback(Reply::json(200, chat_answer("v")));
    const auto outcome = engine::extract_one_file(pool(), source, output, false);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    const std::string text = zarvo_test::read_file(output);
    // Checks the beginning: the kept pages, or "v" at once when the run started over.
    EXPECT_EQ(text.rfind(c.kept, 0), 0u) << text;
    // Ten segments in the end, so no page was lost or doubled where old and new text meet.
    EXPECT_EQ(engine::split_pages(text).size(), 10u);
    EXPECT_EQ(outcome.page_count, 10);
    EXPECT_EQ(row(output).get<std::int32_t>("attempt_count"), 1);  // it was running: the same attempt
  }
}

TEST_F(SmartIngestEngine, VisionFailureOnPageFiveKeepsFourPages) {
  const std::string source = write("six.pdf", make_pdf(std::vector<std::string>(6, "")));
  // Four good pages and then an error, so the run breaks on the fifth.
  for (int i = 1; i <= 4; ++i) server.push(Reply::json(200, chat_answer("page " + std::to_string(i))));
  server.push(Reply::json(500, "boom"));
  const std::string output = path("six.md");
  const auto e = refusal(source, output);
  EXPECT_EQ(e.kind(), AppError::Kind::Internal);
  // text() leaves out the kind of error, while the row's error_message below stores the form with
  // its "Internal error: " prefix.
  EXPECT_EQ(e.text(), "vision LLM error: HTTP 500 Internal Server Error: boom");
  const auto r = row(output);
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "failed");
  EXPECT_EQ(r.get<std::string>("error_kind"), "other");
  EXPECT_EQ(r.get<std::string>("error_message"),
            "Internal error: vision LLM error: HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(r.get<std::int32_t>("extracted_pages_count"), 4);
  // The partial file stays after a failure and agrees with the count of 4, and the output itself
  // was not created.
  EXPECT_EQ(zarvo_test::read_file(output + ".partial"),
            "page 1\n\n---\n\npage 2\n\n---\n\npage 3\n\n---\n\npage 4");
  EXPECT_FALSE(fs::exists(output));

  // The next attempt starts from page 1 and counts itself.
  server.set_fallback(Reply::json(200, chat_answer("again")));
  const std::size_t before = server.requests().size();
  engine::extract_one_file(pool(), source, output, false);
  // Six requests, although four pages were saved: a failed row is not resumed, unlike one left
  // running.
  EXPECT_EQ(server.requests().size() - before, 6u);
  EXPECT_EQ(row(output).get<std::int32_t>("attempt_count"), 2);

  // A model the server does not have is a bad request.
  const std::string other = path("other.md");
  // A reply pushed now is used before the fallback that is still set.
  server.push(Reply::json(404, R"({"error":"model 'llava' not found"})"));
  const auto missing = refusal(source, other);
  // Told apart from the 500 above, because a missing model is a matter of settings and the message
  // can name it.
  EXPECT_EQ(missing.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(missing.text(), "Vision model not found: llava");
}

TEST_F(SmartIngestEngine, StopDuringPageThreeEndsStoppedWithoutPartialFile) {
  const std::string source = write("stop.pdf", make_pdf(std::vector<std::string>(5, "")));
  const std::string output = path("stop.md");
  server.push(Reply::json(200, chat_answer("one")));
  server.push(Reply::json(200, chat_answer("two")));
  // While page 3 is at the model, the user asks to stop.
  server.push(Reply::json(200, chat_answer("three")).before_each([&](std::size_t) {
    pool().exec(
        "UPDATE extracted_documents SET last_extraction_status = 'stopping' WHERE extracted_path = $1",
        {pg::text(output)});
  }));
  const auto e = refusal(source, output);
  EXPECT_TRUE(engine::is_user_stop(e));
  EXPECT_EQ(e.display(), "Bad request: Extraction stopped by user.");
  // The stop is noticed after page 3, so pages 4 and 5 are not sent to the model.
  EXPECT_EQ(server.requests().size(), 3u);
  const auto r = row(output);
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "stopped");
  EXPECT_TRUE(r.is_null("partial_extracted_path"));
  // A stop removes the partial file, where a failure or a shutdown leaves it.
  EXPECT_FALSE(fs::exists(output + ".partial"));
  EXPECT_FALSE(fs::exists(output));

  // A row left "stopping" from before is a stop too: the next run does not turn it back into a
  // running one, and converts nothing.
  pool().exec("UPDATE extracted_documents SET last_extraction_status = 'stopping' WHERE extracted_path = $1",
              {pg::text(output)});
  // The model would answer if asked, so the unchanged count of 3 below shows that it was not
  // asked.
  server.set_fallback(Reply::json(200, chat_answer("x")));
  EXPECT_TRUE(engine::is_user_stop(refusal(source, output)));
  EXPECT_EQ(row(output).get<std::string>("last_extraction_status"), "stopped");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(SmartIngestEngine, ShutdownDuringAPageLeavesTheRowRunningForAResume) {
  const std::string source = write("cut.pdf", make_pdf(std::vector<std::string>(4, "")));
  const std::string output = path("cut.md");
  std::stop_source stop;
  server.push(Reply::json(200, chat_answer("one")));
  // The stop is requested while page 2 is with the server, so it lands in the middle of a request
  // and not between pages.
  server.push(Reply::json(200, chat_answer("two")).before_each([&](std::size_t) { stop.request_stop(); }));
  // A shutdown raises its own exception type, so that it is not recorded as a failure of the
  // document.
  EXPECT_THROW(engine::extract_one_file(pool(), source, output, false, stop.get_token()),
               engine::Interrupted);
  auto r = row(output);
  // The status "running", together with the count and the partial file, is what lets a later run
  // resume.
  EXPECT_EQ(r.get<std::string>("last_extraction_status"), "running");
  // The request under way when the stop came is abandoned: only page 1 counts.
  EXPECT_EQ(r.get<std::int32_t>("extracted_pages_count"), 1);
  EXPECT_EQ(zarvo_test::read_file(output + ".partial"), "one");

  server.set_fallback(Reply::json(200, chat_answer("rest")));
  const std::size_t before = server.requests().size();
  engine::extract_one_file(pool(), source, output, false);
  // Four pages less the one saved leaves three requests.
  EXPECT_EQ(server.requests().size() - before, 3u);
  EXPECT_EQ(zarvo_test::read_file(output), "one\n\n---\n\nrest\n\n---\n\nrest\n\n---\n\nrest");
}

TEST_F(SmartIngestEngine, RefusalsWriteNothing) {
  const std::string pdf = make_pdf({words(150, 'b')});
  const std::string source = write("a.pdf", pdf);
  write("taken.md", "someone else's");
  // A pipe with a .pdf name: a plain open for reading would hang, as nobody writes to it.
  ASSERT_EQ(::mkfifo(path("fifo.pdf").c_str(), 0600), 0);
  fs::create_symlink(source, path("link.pdf"));
  // A PDF's cross-reference table stands at its end, so the first third of the file starts
  // correctly but cannot be read as a whole.
  write("broken.pdf", pdf.substr(0, pdf.size() / 3));

  // In each case the conversion is refused before a row is made. Error 40 is the system refusing
  // to follow a link, error 2 a missing file. The limit of 100 bytes is set far below the size of
  // this PDF, so no large file is needed.
  const struct {
    const char* what;
    std::string source;
    std::string output;
    std::uint64_t limit;
    AppError::Kind kind;
    std::string text;
  } cases[] = {
      {"foreign file", source, path("taken.md"), engine::kMaxSourceBytes, AppError::Kind::BadRequest,
       "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
           path("taken.md") + ")."},
      {"a named pipe", path("fifo.pdf"), path("fifo.md"), engine::kMaxSourceBytes, AppError::Kind::Internal,
       "failed to read source_path: not a regular file (a pipe, socket or device)"},
      {"a link", path("link.pdf"), path("link.md"), engine::kMaxSourceBytes, AppError::Kind::Internal,
       "failed to read source_path: Too many levels of symbolic links (os error 40)"},
      {"missing", path("none.pdf"), path("none.md"), engine::kMaxSourceBytes, AppError::Kind::Internal,
       "failed to read source_path: No such file or directory (os error 2)"},
      {"too large", source, path("large.md"), 100, AppError::Kind::BadRequest,
       "source too large: " + std::to_string(pdf.size()) + " bytes (max 100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine::Options options;
    options.max_source_bytes = c.limit;
    const auto e = refusal(c.source, c.output, options);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
    // A refused conversion must not leave a row behind, since a row would claim the output path as
    // the engine's own.
    EXPECT_TRUE(pool()
                    .exec("SELECT 1 FROM extracted_documents WHERE extracted_path = $1", {pg::text(c.output)})
                    .empty());
  }
  // Checked apart from the table because just the start of the message is fixed; the rest is the
  // reason the file could not be read.
  const auto broken = refusal(path("broken.pdf"), path("broken.md"));
  EXPECT_EQ(broken.text().rfind("invalid or unreadable PDF: ", 0), 0u) << broken.text();
  EXPECT_EQ(zarvo_test::read_file(path("taken.md")), "someone else's");
  EXPECT_TRUE(server.requests().empty());

  // Capitals in the extension still make a PDF; all text pages need no model.
  const std::string upper = write("B.PDF", pdf);
  const auto outcome = engine::extract_one_file(pool(), upper, path("b.md"), false);
  EXPECT_EQ(outcome.pages_via_fast_path, 1);
  // The configured model is reported even when, as here, no page was sent to it.
  EXPECT_EQ(outcome.model_used, "llava");
}

TEST(SmartIngestEngineText, TailsAndSeparators) {
  // 199 letters and two accented ones of two bytes each: 201 characters in 203 bytes. The tail of
  // 200 characters drops one x and is 202 bytes long, so a cut counted in bytes would give another
  // result.
  const std::string accents = std::string(199, 'x') + "\xc3\xa9\xc3\xa9";  // 201 characters
  const struct {
    std::string text;
    std::string tail;
  } tails[] = {
      {"", ""},
      {std::string(150, 'a'), std::string(150, 'a')},
      {std::string(800, 'a') + std::string(200, 'b'), std::string(200, 'b')},
      {accents, accents.substr(1)},
  };
  for (const auto& t : tails) EXPECT_EQ(engine::tail_chars(t.text), t.tail);

  // The separator is the rule with a blank line on both sides. Text without one is a single page,
  // even when empty; two separators in a row give three empty pages; a rule with single line
  // breaks stays part of its page.
  const struct {
    std::string text;
    std::vector<std::string> pages;
  } splits[] = {
      {"", {""}},
      {"one", {"one"}},
      {"a\n\n---\n\nb", {"a", "b"}},
      {"\n\n---\n\n\n\n---\n\n", {"", "", ""}},
      {"a\n---\nb", {"a\n---\nb"}},
  };
  for (const auto& s : splits) EXPECT_EQ(engine::split_pages(s.text), s.pages) << s.text;
  EXPECT_EQ(engine::with_partial_path_str("/a/b/doc.md"), "/a/b/doc.md.partial");
}

TEST_F(SmartIngestEngine, EnqueueQueuesOneJobPerCall) {
  // The quotes in the path have to survive being put into JSON and read back.
  const auto a = engine::enqueue_extract_file(pool(), "/d/a \"q\".pdf", "/d/a.md", true);
  const auto b = engine::enqueue_extract_file(pool(), "/d/a \"q\".pdf", "/d/a.md", false);
  // The same source and output twice still make two jobs; nothing is merged at this step.
  EXPECT_NE(a, b);
  const auto r =
      pool()
          .exec("SELECT status, target_ref::text FROM smart_ingest_jobs WHERE id = $1", {pg::uuid(a)})
          .one();
  EXPECT_EQ(r.get<std::string>(0), "queued");
  EXPECT_EQ(
      boost::json::parse(r.get<std::string>(1)),
      boost::json::parse(R"({"kind":"extract_file","source_path":"/d/a \"q\".pdf","output_path":"/d/a.md",)"
                         R"("force_vision":true})"));
}

// A source whose path holds a link now (swapped in after the job was queued) is never read,
// wherever the link stands; nothing is written.
TEST_F(SmartIngestEngine, ASourceReachedThroughASwappedLinkIsNeverRead) {
  // The link stands at each depth in turn. Refusing to follow a link at the last name alone would
  // catch the third case but not the two folders, so each part of the path has to be checked.
  const struct {
    const char* what;
    std::string swapped;  // below the tree's root
  } cases[] = {{"first folder", "sub"}, {"middle folder", "sub/deep"}, {"last name", "sub/deep/a.png"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two trees of the same shape, so after the swap the old path still leads to a readable file,
    // but one with other content.
    const fs::path root = dir.path / ("t" + std::to_string(n)),
                   outside = dir.path / ("o" + std::to_string(n));
    ++n;
    for (const auto& top : {root, outside}) fs::create_directories(top / "sub/deep");
    zarvo_test::write_file(root / "sub/deep/a.png", "inside");
    zarvo_test::write_file(outside / "sub/deep/a.png", "outside");
    // The real entry is moved aside first to free its name for the link.
    fs::rename(root / c.swapped, root / (c.swapped + ".real"));
    fs::create_symlink(outside / c.swapped, root / c.swapped);
    // An answer is ready, so a source that was read would show as one more request and as an
    // output file.
    server.set_fallback(Reply::json(200, chat_answer("read")));
    const std::size_t before = server.requests().size();
    const std::string output = (root / "a.md").string();
    const auto e = refusal((root / "sub/deep/a.png").string(), output);
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_EQ(e.text().rfind("failed to read source_path: ", 0), 0u) << e.text();
    // The system's own error number is looked for, so a file that failed to open for another
    // reason would not pass as a refused link.
    EXPECT_NE(e.text().find("(os error 40)"), std::string::npos) << e.text();  // ELOOP
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_FALSE(fs::exists(output));
  }
}

// A run left at page 3 of 10 resumes only over the same bytes; a replaced source is converted
// whole, so its Markdown holds only its own pages.
TEST_F(SmartIngestEngine, AResumeNeedsTheSameSourceBytes) {
  // The first scan: ten image pages, three of them recorded as done in the partial file below.
  const std::string source = write("scan.pdf", make_pdf(std::vector<std::string>(10, "")));
  const std::string output = path("scan.md");
  const std::string partial = write("scan.md.partial", "old1\n\n---\n\nold2\n\n---\n\nold3");
  pool().exec(
      "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status, page_count, "
      "extracted_pages_count, partial_extracted_path, attempt_count, source_hash) VALUES ($1, $2, 'running', "
      "10, 3, $3, 1, $4)",
      {pg::text(source), pg::text(output), pg::text(partial),
       pg::text(platform::crypto::sha256_hex(zarvo_test::read_file(source)))});
  // The file is replaced by another scan of ten pages.
  write("scan.pdf", make_pdf({"", "", "", "", "", "", "", "", "", words(250, 't')}));
  // Set after the replacement, which has ten pages as well, so the page count alone cannot give
  // the change away. Its last page is text and needs no request.
  server.set_fallback(Reply::json(200, chat_answer("new")));
  const std::size_t before = server.requests().size();
  engine::extract_one_file(pool(), source, output, false);
  // Nine image pages and one text page make ten. A resume after page 3 would have sent just the
  // six image pages 4 to 9.
  EXPECT_EQ(server.requests().size() - before, 9u);  // every image page, none kept
  const std::string text = zarvo_test::read_file(output);
  EXPECT_EQ(text.find("old"), std::string::npos) << text;
  EXPECT_EQ(engine::split_pages(text).size(), 10u);
  // The row now describes the bytes that were converted, not the ones the earlier run had started
  // on.
  EXPECT_EQ(row(output).get<std::string>("source_hash"),
            platform::crypto::sha256_hex(zarvo_test::read_file(source)));
}

TEST(SmartIngestEngineNames, AnOutputWhosePartialFileCannotBeNamedIsRefused) {
  EXPECT_FALSE(engine::output_name_refusal("/d/" + std::string(240, 'n') + ".md"));
  // 244 letters, 3 for ".md" and 8 for ".partial" make exactly 255. One letter more gives the 256
  // in the message below. The limit applies to the file name alone, so "/d/" does not count.
  EXPECT_FALSE(engine::output_name_refusal("/d/" + std::string(244, 'n') + ".md"));  // 255 with .partial
  EXPECT_EQ(
      engine::output_name_refusal("/d/" + std::string(245, 'n') + ".md"),
      "output_path file name is too long: its partial file would be 256 bytes, more than the 255 a file "
      "name may have.");
}

// The worker's side: the jobs it claims, the process rows it runs them under, and what it
// records for each outcome.
class SmartIngestWorker : public SmartIngestEngine {
 protected:
  // The base class sets up the model first. Jobs and process rows are then cleared, because a
  // worker claims whatever is in the queue and another test's job could come first.
  void SetUp() override {
    SmartIngestEngine::SetUp();
    pool().exec("DELETE FROM processes");
    pool().exec("DELETE FROM smart_ingest_jobs");
    // One conversion at a time. This is written before the gate is loaded below, so that the gate
    // starts with it.
    pool().exec("UPDATE process_gate_settings SET concurrency_limit = 1");
    gate_ns::GateOptions options;
    options.tick = std::chrono::milliseconds(50);
    options.unloading.llm_endpoint = [](pg::Pool&) { return std::optional<std::string>(); };
    options.unloading.embedding_settings = [](pg::Pool&) { return gate_ns::EmbeddingSettings{}; };
    options.unloading.post = [](const std::string&, const std::string&, std::chrono::milliseconds,
                                std::stop_token) {};
    gate_ = gate_ns::ProcessGate::load(shared_pool(), options);
    config_ = sw::SmartIngestWorkerConfig::defaults();
    // Retry waits are counted in this unit, so waits of several units pass within milliseconds.
    config_.retry_unit = std::chrono::milliseconds(1);
  }
  // Built on request and not in SetUp, so a test can change the settings before it asks for a
  // worker.
  worker_ns::Worker worker() {
    auto w = sw::make_worker(shared_pool(), config_, gate_);
    w.error_pause = std::chrono::milliseconds(10);
    return w;
  }
  // Callers read these columns by position: 0 is the status, 1 the attempts, 2 the error.
  pg::Row job(const platform::Uuid& id) {
    return pool()
        .exec("SELECT status, attempts, error FROM smart_ingest_jobs WHERE id = $1", {pg::uuid(id)})
        .one();
  }
  // Writes the target as given, past the enqueue function, so that a test can queue jobs with
  // missing or malformed members.
  platform::Uuid raw_job(const std::string& target) {
    return pool()
        .exec("INSERT INTO smart_ingest_jobs (target_ref) VALUES ($1::jsonb) RETURNING id",
              {pg::text(target)})
        .one()
        .get<platform::Uuid>(0);
  }
  std::shared_ptr<gate_ns::ProcessGate> gate_;
  sw::SmartIngestWorkerConfig config_;
};

TEST_F(SmartIngestWorker, AJobRunsUnderAProcessRowAndSucceeds) {
  const std::string source = write("scan.png", "png bytes");
  server.set_fallback(Reply::json(200, chat_answer("scanned")));
  const auto first = engine::enqueue_extract_file(pool(), source, path("scan.md"), false);
  const auto second = engine::enqueue_extract_file(pool(), source, path("scan2.md"), false);
  const auto w = worker();
  // One pass runs one job, which is why the second is still queued afterwards.
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  EXPECT_EQ(job(first).get<std::string>(0), "succeeded");
  EXPECT_EQ(job(second).get<std::string>(0), "queued");  // oldest first
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Empty);
  EXPECT_EQ(zarvo_test::read_file(path("scan.md")), "scanned");
  EXPECT_EQ(row(path("scan.md")).get<std::string>("last_extraction_status"), "succeeded");
  // The process row is updated in the background after the pass returns, so reading it at once
  // could still show an earlier status.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the gate's writer records outcomes
  const auto rows =
      pool().exec("SELECT kind, status, label, detail::text FROM processes ORDER BY enqueued_at");
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].get<std::string>(0), "smart_ingest");
  EXPECT_EQ(rows[0].get<std::string>(1), "done");
  // The label counts the jobs left behind this one: 1 for the first, 0 for the second.
  EXPECT_EQ(rows[0].get<std::string>(2), "Smart Ingest \u00b7 1 jobs remaining");
  EXPECT_EQ(boost::json::parse(rows[0].get<std::string>(3)),
            boost::json::parse(R"({"job_kind":"extract_file","target_kind":"file","target_label":"scan.png",)"
                               R"("target_id":)" +
                               boost::json::serialize(boost::json::value(source)) + "}"));
  EXPECT_EQ(rows[1].get<std::string>(2), "Smart Ingest \u00b7 0 jobs remaining");
}

TEST_F(SmartIngestWorker, FailuresAreRetriedWithGrowingWaitsUntilTheLastAttempt) {
  // Each target lacks something a job needs. The last is an array and not an object; its kind is
  // read as empty, so it ends as an unknown kind and does not break the worker.
  const struct {
    const char* what;
    std::string target;
    std::string error;
  } cases[] = {
      {"no source", R"({"kind":"extract_file","output_path":"/x.md"})",
       "Internal error: extract_file: missing source_path"},
      {"no output", R"({"kind":"extract_file","source_path":"/x.pdf"})",
       "Internal error: extract_file: missing output_path"},
      {"unknown kind", R"({"kind":"extract_audio"})",
       "Internal error: [smart-ingest] unknown job kind: extract_audio"},
      {"video without url", R"({"kind":"extract_youtube_url","video_id":"abc"})",
       "Internal error: extract_youtube_url: missing url"},
      {"no kind", R"([1])", "Internal error: [smart-ingest] unknown job kind: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto id = raw_job(c.target);
    for (int attempt = 1; attempt <= 5; ++attempt) {
      // A job is handed out just when its wait is over, so this also shows that the retry came
      // due.
      const auto claimed = sw::dequeue_next_job(pool());
      ASSERT_TRUE(claimed);
      ASSERT_EQ(claimed->id, id);
      const auto result = sw::run_dequeued_job(pool(), config_, *claimed);
      const auto r = job(id);
      EXPECT_EQ(r.get<std::int32_t>(1), attempt);
      EXPECT_EQ(r.get<std::string>(2), c.error);
      // The first four failures put the job back in the queue; the fifth is final.
      if (attempt < 5) {
        // The pause is the job's own: the worker waits for nothing, the job is not due yet.
        EXPECT_EQ(result.kind, sw::JobResult::Kind::Retry);
        EXPECT_EQ(result.retry_wait, std::chrono::milliseconds(0));
        EXPECT_EQ(r.get<std::string>(0), "queued");
        const auto due = pool()
                             .exec(
                                 "SELECT EXTRACT(EPOCH FROM run_after - now()) * 1000 FROM smart_ingest_jobs "
                                 "WHERE id = $1",
                                 {pg::uuid(id)})
                             .one()
                             .get<double>(0);
        // The wait doubles with each attempt: 2, 4, 8 and 16 units of 1 ms. Time has passed since
        // it was set, so what remains is at most that much.
        EXPECT_LE(due, 1 << attempt);
        // Allows 50 ms between setting the wait and reading it. For waits this short the bound is
        // below zero, so a wait that has already run out passes too.
        EXPECT_GT(due, (1 << attempt) - 50);
        // Sleeps a little past the wait, so that the next claim finds the job due.
        std::this_thread::sleep_for(std::chrono::milliseconds((1 << attempt) + 5));
      } else {
        EXPECT_EQ(result.kind, sw::JobResult::Kind::Failed);
        EXPECT_EQ(r.get<std::string>(0), "failed");
      }
    }
    // A failed job is not handed out again, and the queue is empty for the next case.
    EXPECT_FALSE(sw::dequeue_next_job(pool()));
  }
  // Without a video id, the address serves as both the label and the id.
  EXPECT_EQ(
      sw::build_process_detail(boost::json::parse(R"({"kind":"extract_youtube_url","url":"u"})")),
      boost::json::parse(
          R"({"job_kind":"extract_youtube_url","target_kind":"youtube_video","target_label":"u","target_id":"u"})"));
  // No detail is built when the source is not a string or the kind is unknown, and neither case
  // throws.
  EXPECT_FALSE(sw::build_process_detail(boost::json::parse(R"({"kind":"extract_file","source_path":1})")));
  EXPECT_FALSE(sw::build_process_detail(boost::json::parse(R"({"kind":"other","source_path":"/a"})")));
}

TEST_F(SmartIngestWorker, AUserStopEndsTheJobAfterOneAttempt) {
  const std::string source = write("three.pdf", make_pdf(std::vector<std::string>(3, "")));
  const std::string output = path("three.md");
  const auto id = engine::enqueue_extract_file(pool(), source, output, false);
  // The row exists by the time the first page is at the model, so the hook has something to
  // update.
  server.push(Reply::json(200, chat_answer("one")).before_each([&](std::size_t) {
    pool().exec(
        "UPDATE extracted_documents SET last_extraction_status = 'stopping' WHERE extracted_path = $1",
        {pg::text(output)});
  }));
  const auto w = worker();
  // The pass counts as run even though the job failed: the result says that a job was handled, not
  // how it ended.
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  const auto r = job(id);
  EXPECT_EQ(r.get<std::string>(0), "failed");
  // A stop is the user's decision, so the job ends with attempts to spare, where other errors are
  // tried five times.
  EXPECT_EQ(r.get<std::int32_t>(1), 1);
  EXPECT_EQ(r.get<std::string>(2), "Bad request: Extraction stopped by user.");
  EXPECT_EQ(row(output).get<std::string>("last_extraction_status"), "stopped");
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Empty);
  // The stop took effect after page 1, and the empty pass that followed sent nothing either.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SmartIngestWorker, JobsLeftRunningAreQueuedAgainAtStart) {
  const auto id = raw_job(R"({"kind":"extract_file"})");
  // Imitates a job that was being worked on when the process died.
  pool().exec("UPDATE smart_ingest_jobs SET status = 'running', attempts = 2 WHERE id = $1", {pg::uuid(id)});
  EXPECT_EQ(sw::reset_orphan_running_jobs(pool()), 1);
  EXPECT_EQ(job(id).get<std::string>(0), "queued");
  // The attempts are kept, so a job that brings the process down on each try still uses up its
  // limit.
  EXPECT_EQ(job(id).get<std::int32_t>(1), 2);
  EXPECT_EQ(sw::reset_orphan_running_jobs(pool()), 0);
}

TEST_F(SmartIngestWorker, ASilentVisionServerFailsTheAttemptAtItsLimitAndOtherJobsRunDuringItsPause) {
  const std::string source = write("silent.png", "png");
  // The server takes the request and does not answer, so only the engine's own time limit can end
  // it.
  server.set_fallback(Reply::silence());
  config_.engine.vision_limit = std::chrono::milliseconds(300);
  config_.retry_unit = std::chrono::milliseconds(1000);  // the first retry waits 2 s
  const auto id = engine::enqueue_extract_file(pool(), source, path("silent.md"), false);
  const auto w = worker();
  const auto started = std::chrono::steady_clock::now();
  // Less than 1.5 s is allowed below: enough for the 300 ms limit, too little if the worker sat
  // through the 2 s pause.
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  // The pass ends with the attempt: the pause is the job's, not the worker's.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  const auto r = job(id);
  EXPECT_EQ(r.get<std::string>(0), "queued");
  EXPECT_EQ(r.get<std::int32_t>(1), 1);
  EXPECT_EQ(r.get<std::string>(2).rfind("Internal error: ", 0), 0u) << r.get<std::string>(2);
  // The document says "failed" between attempts although its job is queued to try again.
  EXPECT_EQ(row(path("silent.md")).get<std::string>("last_extraction_status"), "failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the gate's writer records outcomes
  // The process row tells that the run is over, not that it went well; the failure is recorded in
  // the job and in the document.
  EXPECT_EQ(pool().exec("SELECT status FROM processes WHERE kind = 'smart_ingest'").one().get<std::string>(0),
            "done");

  // A file queued behind it converts during its pause.
  server.set_fallback(Reply::json(200, chat_answer("behind")));
  const auto behind =
      engine::enqueue_extract_file(pool(), write("behind.png", "png"), path("behind.md"), false);
  // The first job is older but not yet due, so the claim passes over it and takes this one.
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Ran);
  EXPECT_EQ(job(behind).get<std::string>(0), "succeeded");
  EXPECT_EQ(job(id).get<std::string>(0), "queued");
  EXPECT_EQ(worker_ns::run_pass(w, {}), worker_ns::PassResult::Empty);  // not due yet
}

// Each way a conversion ends for good leaves its row saying so, with the error and the
// source's hash, so an unchanged broken file is not queued again and can be deleted.
TEST_F(SmartIngestWorker, AJobsFinalFailureEndsItsRowFailed) {
  // The first failure is then the last, with no retry in between.
  config_.max_attempts = 1;
  // 200 bytes are too few for a readable PDF, and a page 100,000 points high fails when it is
  // rendered, not when it is opened. The second case has a row before the job starts, which must
  // be ended and not left pending.
  const struct {
    const char* what;
    std::string file;
    std::string bytes;
    std::optional<std::string> row_status;  // a row before the job, as the extract route leaves it
    std::string error_start;
  } cases[] = {
      {"a truncated PDF, no row yet", "cut.pdf", make_pdf({""}).substr(0, 200), std::nullopt,
       "Bad request: invalid or unreadable PDF"},
      {"a truncated PDF queued by the route", "cut2.pdf", make_pdf({""}).substr(0, 200), "pending",
       "Bad request: invalid or unreadable PDF"},
      {"a page too tall to render", "tall.pdf", make_sized_pdf(10, 100000), std::nullopt, "Internal error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = write(c.file, c.bytes);
    const std::string output = path(c.file + ".md");
    if (c.row_status)
      pool().exec(
          "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status) VALUES ($1, "
          "$2, "
          "$3)",
          {pg::text(source), pg::text(output), pg::text(*c.row_status)});
    const auto id = engine::enqueue_extract_file(pool(), source, output, false);
    EXPECT_EQ(worker_ns::run_pass(worker(), {}), worker_ns::PassResult::Ran);
    EXPECT_EQ(job(id).get<std::string>(0), "failed");
    const auto r = row(output);
    EXPECT_EQ(r.get<std::string>("last_extraction_status"), "failed");
    const auto error = r.get<std::string>("error_message");
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    // The row and the job carry the same text, so both tell the user the same reason.
    EXPECT_EQ(error, job(id).get<std::string>(2));
    // The hash is stored on failure too; the scan below compares it with the file to see whether
    // anything has changed.
    EXPECT_EQ(r.get<std::string>("source_hash"), platform::crypto::sha256_hex(c.bytes));
    // An unchanged broken file is not queued again; a changed one is.
    EXPECT_FALSE(zarvo_backend::services::smart_ingest_scan_service::enqueue_if_new(pool(), source, output));
    // One added byte changes the hash, and that alone makes the file worth another try.
    write(c.file, c.bytes + "x");
    EXPECT_TRUE(zarvo_backend::services::smart_ingest_scan_service::enqueue_if_new(pool(), source, output));
    // The scan has just queued a job; left there, it would be claimed in the next case.
    pool().exec("DELETE FROM smart_ingest_jobs");
  }
}

// At start-up a row that waits for a job that is gone ends: "failed" (or "stopped" when a stop
// was asked for); one whose job is still queued waits on.
TEST_F(SmartIngestWorker, RowsLeftWithoutAJobEndAtStart) {
  // Rows from other tests would be counted by the repair as well, so the table is emptied first.
  pool().exec("DELETE FROM extracted_documents");
  // Each status gets its own output path, and none of these four rows has a job.
  for (const char* status : {"pending", "running", "stopping", "succeeded"})
    pool().exec(
        "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status) VALUES ('/s', "
        "$1, "
        "$2)",
        {pg::text(std::string("/o/") + status + ".md"), pg::text(status)});
  pool().exec(
      "INSERT INTO extracted_documents (source_path, extracted_path, last_extraction_status) VALUES ('/s', "
      "'/o/queued.md', 'pending')");
  // The job is matched to its row by the output path, so this one keeps the pending row alive.
  raw_job(R"({"kind":"extract_file","source_path":"/s","output_path":"/o/queued.md"})");
  // Three rows were waiting for nothing: pending, running and stopping. The succeeded row is
  // finished, and the one with a job is left alone.
  EXPECT_EQ(sw::fail_rows_without_jobs(pool()), 3);
  EXPECT_EQ(row("/o/pending.md").get<std::string>("last_extraction_status"), "failed");
  EXPECT_EQ(row("/o/pending.md").get<std::string>("error_message"), sw::kNoJobLeftText);
  EXPECT_EQ(row("/o/running.md").get<std::string>("last_extraction_status"), "failed");
  EXPECT_EQ(row("/o/stopping.md").get<std::string>("last_extraction_status"), "stopped");
  EXPECT_EQ(row("/o/succeeded.md").get<std::string>("last_extraction_status"), "succeeded");
  EXPECT_EQ(row("/o/queued.md").get<std::string>("last_extraction_status"), "pending");
  // A second call finds nothing more to end, so repeating the step does no harm.
  EXPECT_EQ(sw::fail_rows_without_jobs(pool()), 0);
}

}  // namespace
