// The vision step of a page against a scripted Ollama-compatible server on 127.0.0.1: the chat
// request it sends, the answers it takes, every failure it reports, and the extractor the
// settings choose.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <string>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "services/ingest/smart_ingest_vision.hpp"
#include "support/fake_llm_server.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace vision = zarvo_backend::services::smart_ingest_vision;
using zarvo_backend::error::AppError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// The content goes through the JSON serializer, so quotes and line breaks in a page arrive
// properly escaped. The additional fields around it, a null images among them, show that the
// reader passes over what it does not need.
std::string chat_answer(std::string_view content) {
  return R"({"model":"llava","created_at":"2026-05-15T10:00:00Z","message":{"role":"assistant","content":)" +
         boost::json::serialize(boost::json::value(content)) + R"(,"images":null},"done":true})";
}

TEST(SmartIngestVision, OnePageIsOneChatRequestWithTheImageAndTheTail) {
  FakeLlmServer server;
  // Replies are queued before the calls and used in order: the first for the page with a tail, the
  // second for the page without.
  server.push(Reply::json(200, chat_answer("  # Page two\n\nbody \n")));
  server.push(Reply::json(200, chat_answer("")));
  // The address ends in several slashes on purpose; the request target checked below must still be
  // exactly /api/chat.
  const vision::OllamaVisionExtractor extractor(server.url("/") + "//", "llava:13b");
  // The length is given because the bytes contain a zero. Without it the string would end after 8
  // bytes instead of 17, and the test would not show that binary data survives.
  const std::string image("\x89PNG\r\n\x1a\n\0\xff binary", 17);
  // The page comes back with its spaces and final newline, as nothing is trimmed.
  EXPECT_EQ(extractor.extract_page(image, "Convert this page.", std::string("end of page one")),
            "  # Page two\n\nbody \n");
  // An empty content is a valid page, unlike a missing content field, which is a failure.
  EXPECT_EQ(extractor.extract_page(image, "Convert this page.", std::nullopt), "");

  const auto seen = server.requests();
  // Stops the test here if a request is missing, since the lines below index both.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/chat");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization").has_value());
  const std::string b64 = platform::crypto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
  // Compared as text, so the order of the fields counts as well. The tail of the previous page
  // travels in a system message before the user's prompt, and stream is false so that the answer
  // is one JSON object.
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"llava:13b","messages":[{"role":"system","content":"Previous page ended with the following )"
      R"(text. Continue extraction from this page, but do not repeat content already captured:\n\nend of )"
      R"(page one"},{"role":"user","content":"Convert this page.","images":[")" +
          b64 + R"("]}],"stream":false})");
  // Without a tail no system message is sent, not even an empty one; the user message stands
  // alone.
  const auto second = boost::json::parse(seen[1].body);
  EXPECT_EQ(second.as_object().at("messages").as_array().size(), 1u);
  EXPECT_EQ(extractor.name(), "ollama");
  EXPECT_EQ(extractor.model_id(), "llava:13b");
}

TEST(SmartIngestVision, FailuresAreClassifiedWithTheirTexts) {
  // The status alone does not decide. A 500 whose text says the model was not found counts as
  // ModelNotFound, and a 500 or 503 that speaks of memory counts as OutOfMemory. Upper and lower
  // case make no difference there, as "Not Found" and "CUDA Out Of Memory" show.
  const struct {
    const char* what;
    Reply reply;
    vision::VisionError::Kind kind;
    // Empty where the text carries the JSON parser's own wording, which this test does not pin.
    std::string display;
    AppError::Kind app_kind;
    // Empty means the same text as display(). The two are written out separately because a missing
    // model starts with a capital letter in the application error.
    std::string app_text;
  } cases[] = {
      {"404", Reply::json(404, R"({"error":"no"})"), vision::VisionError::Kind::ModelNotFound,
       "vision model not found: llava", AppError::Kind::BadRequest, "Vision model not found: llava"},
      {"pull advice", Reply::json(500, R"({"error":"model 'llava' Not Found, try pulling it first"})"),
       vision::VisionError::Kind::ModelNotFound, "vision model not found: llava", AppError::Kind::BadRequest,
       "Vision model not found: llava"},
      {"memory", Reply::json(500, R"({"error":"CUDA Out Of Memory"})"),
       vision::VisionError::Kind::OutOfMemory, R"(vision LLM out of memory: {"error":"CUDA Out Of Memory"})",
       AppError::Kind::Internal, R"(vision LLM out of memory: {"error":"CUDA Out Of Memory"})"},
      {"vram", Reply::json(503, "not enough VRAM"), vision::VisionError::Kind::OutOfMemory,
       "vision LLM out of memory: not enough VRAM", AppError::Kind::Internal,
       "vision LLM out of memory: not enough VRAM"},
      {"other status", Reply::json(500, "boom"), vision::VisionError::Kind::Other,
       "vision LLM error: HTTP 500 Internal Server Error: boom", AppError::Kind::Internal,
       "vision LLM error: HTTP 500 Internal Server Error: boom"},
      {"unknown status", Reply::json(599, "odd"), vision::VisionError::Kind::Other,
       "vision LLM error: HTTP 599 <unknown status code>: odd", AppError::Kind::Internal,
       "vision LLM error: HTTP 599 <unknown status code>: odd"},
      {"not json", Reply::json(200, "<html>"), vision::VisionError::Kind::Other, "", AppError::Kind::Internal,
       ""},
      {"no content", Reply::json(200, R"({"message":{"role":"assistant"}})"),
       vision::VisionError::Kind::Other,
       "vision LLM error: response did not parse as JSON: missing string field `message.content`",
       AppError::Kind::Internal, ""},
      {"silent", Reply::silence(), vision::VisionError::Kind::Timeout, "vision LLM request timed out",
       AppError::Kind::Internal, "vision LLM request timed out"},
  };
  for (const auto& c : cases) {
    // A server of its own for each case, so no reply or request is carried over to the next.
    FakeLlmServer server;
    server.push(c.reply);
    // The short limit is there for the silent case, which has to wait it out in full.
    const vision::OllamaVisionExtractor extractor(server.url(), "llava", std::chrono::milliseconds(400));
    try {
      extractor.extract_page("img", "p", std::nullopt);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const vision::VisionError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      if (!c.display.empty()) EXPECT_EQ(e.display(), c.display) << c.what;
      // rfind with position 0 tests for a prefix. It also covers the case without a fixed text:
      // Other must still begin with "vision LLM error: ".
      EXPECT_EQ(
          e.display().rfind(c.kind == vision::VisionError::Kind::Other ? "vision LLM error: " : "vision", 0),
          0u)
          << c.what;
      const auto app = e.to_app_error();
      EXPECT_EQ(app.kind(), c.app_kind) << c.what;
      // A missing model is the user's to correct and becomes BadRequest, while the other kinds in
      // the table become Internal.
      EXPECT_EQ(app.text(), c.app_text.empty() ? e.display() : c.app_text) << c.what;
    }
  }
}

TEST(SmartIngestVision, AnUnreachableServerIsANetworkError) {
  std::string url;
  {
    // The server lives just long enough to lend its address. Once the block ends nothing listens
    // there, so the connection itself fails.
    FakeLlmServer gone;
    url = gone.url();
  }
  const vision::OllamaVisionExtractor extractor(url, "llava", std::chrono::milliseconds(2000));
  try {
    extractor.extract_page("img", "p", std::nullopt);
    ADD_FAILURE() << "no failure";
  } catch (const vision::VisionError& e) {
    EXPECT_EQ(e.kind(), vision::VisionError::Kind::Network);
    // Only the start is compared, because the reason after it comes from the system and differs
    // between platforms.
    EXPECT_EQ(e.display().rfind("vision LLM network error: could not reach vision LLM (model 'llava'): ", 0),
              0u)
        << e.display();
  }
}

// A separate name is needed because GoogleTest does not let TEST and TEST_F share one suite, and
// the tests above need no database.
class SmartIngestVisionSettings : public zarvo_test::DatabaseSuite {};

TEST_F(SmartIngestVisionSettings, TheSettingsChooseTheExtractor) {
  auto settings = vision::get_settings(pool());
  EXPECT_EQ(settings.provider, "ollama");
  // Gives the refusal's text, or "built" when nothing was thrown, so an unexpected success shows
  // up as a plain difference between two strings.
  auto refused = [](const vision::SmartIngestSettings& s) -> std::string {
    try {
      vision::build_extractor(s);
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      return e.text();
    }
    return "built";
  };
  EXPECT_EQ(refused(settings),
            "Smart Ingestion model not configured. Pick a vision model in Settings \u2192 Smart Ingestion.");
  // The provider is now unknown as well, yet the message stays the same: a missing model is
  // reported first.
  settings.provider = "Ollama";
  EXPECT_EQ(refused(settings),
            "Smart Ingestion model not configured. Pick a vision model in Settings \u2192 Smart Ingestion.");
  // An empty model counts as one that was set, so the check moves on to the provider. "Ollama" is
  // refused there, which shows that the name is compared with its case.
  settings.model = "";
  EXPECT_EQ(refused(settings), "Unknown Smart Ingestion provider: 'Ollama'. Supported in v1: ollama.");
  pool().exec("UPDATE smart_ingest_settings SET model = 'llava:7b', endpoint_url = 'http://127.0.0.1:9'");
  // Settings are read again from the row, so this covers the whole way from the stored values to
  // the extractor.
  const auto extractor = vision::build_extractor(vision::get_settings(pool()));
  EXPECT_EQ(extractor->name(), "ollama");
  EXPECT_EQ(extractor->model_id(), "llava:7b");

  // Without its row the read is an internal error; no default settings are made up in its place.
  pool().exec("DELETE FROM smart_ingest_settings");
  try {
    vision::get_settings(pool());
    ADD_FAILURE() << "read a missing row";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_EQ(e.text().rfind("smart_ingest_settings read failed: ", 0), 0u) << e.text();
  }
}

}  // namespace
