/*
 * Sends a page image to the model server as one chat request and returns the text of the answer.
 * build_extractor picks the extractor from the row that get_settings reads, and extract_page
 * builds the JSON body, waits for the reply and sorts failures into the kinds of VisionError.
 * Transport errors, unreadable answers and HTTP error statuses are handled in separate steps, in
 * that order. An extractor's members do not change during a call, and the HTTP client is local to
 * it.
 */
#include "services/ingest/smart_ingest_vision.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <span>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::smart_ingest_vision {

namespace bj = boost::json;
namespace hc = platform::http_client;
using error::AppError;

namespace {

// Timeout ignores its payload, which extract_page leaves empty. Other leaves the switch for the
// general text at the end.
std::string display_of(VisionError::Kind kind, const std::string& payload) {
  switch (kind) {
    case VisionError::Kind::Timeout:
      return "vision LLM request timed out";
    case VisionError::Kind::OutOfMemory:
      return "vision LLM out of memory: " + payload;
    case VisionError::Kind::ModelNotFound:
      return "vision model not found: " + payload;
    case VisionError::Kind::Network:
      return "vision LLM network error: " + payload;
    case VisionError::Kind::Other:
      break;
  }
  return "vision LLM error: " + payload;
}

// Changes only the bytes A to Z, whatever the locale, so UTF-8 sequences pass intact. The result
// serves for matching; error texts carry the answer as received.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}

bj::object message(std::string_view role, std::string_view content) {
  bj::object m;
  m["role"] = role;
  m["content"] = content;
  return m;
}

}  // namespace

// display_ is built from the two members before it, so kind_ and payload_ must stay declared ahead
// of display_ in the class.
VisionError::VisionError(Kind kind, std::string payload)
    : kind_(kind), payload_(std::move(payload)), display_(display_of(kind_, payload_)) {}

AppError VisionError::to_app_error() const {
  if (kind_ == Kind::ModelNotFound) return AppError::bad_request("Vision model not found: " + payload_);
  return AppError::internal(display_);
}

OllamaVisionExtractor::OllamaVisionExtractor(std::string endpoint_url, std::string model,
                                             std::chrono::milliseconds limit)
    : endpoint_url_(std::move(endpoint_url)), model_(std::move(model)), limit_(limit) {}

std::string OllamaVisionExtractor::extract_page(std::string_view image, std::string_view prompt,
                                                const std::optional<std::string>& tail,
                                                std::stop_token stop) const {
  // Trailing slashes are dropped first, so a base ending in "//" still gives a single slash before
  // "api/chat".
  std::string url = endpoint_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/chat";

  bj::array messages;
  // The continuation text goes in as a system message ahead of the user's, so the model reads the
  // end of the previous page before this one. Without a tail the user message stands alone.
  if (tail) messages.push_back(message("system", std::string(kContinuationInstruction) + *tail));
  auto user = message("user", prompt);
  // The image travels as base64 inside the JSON. Its length comes from the view, so zero bytes in
  // the image do not cut it short.
  user["images"] = bj::array{bj::string(platform::crypto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(image.data()), image.size())))};
  messages.push_back(std::move(user));
  bj::object body;
  body["model"] = model_;
  body["messages"] = std::move(messages);
  // Without this the server answers with a series of JSON objects, and the single parse below
  // would fail.
  body["stream"] = false;

  // One client per extractor call: no connection is kept from one page to the next.
  hc::Client client({.connect_timeout = limit_});
  hc::Response answer;
  try {
    answer = client.send({.method = "POST",
                          .url = url,
                          .headers = {{"content-type", "application/json"}},
                          .body = bj::serialize(body)},
                         limit_, stop);
  } catch (const hc::Error& e) {
    // The client's failures become VisionError here, so callers handle one type for transport and
    // model trouble alike. The model's name is added to network errors because the client's own
    // text does not know it.
    switch (e.kind()) {
      case hc::Error::Kind::Timeout:
        throw VisionError(VisionError::Kind::Timeout, "");
      case hc::Error::Kind::Connect:
      case hc::Error::Kind::Transfer:
        throw VisionError(VisionError::Kind::Network,
                          "could not reach vision LLM (model '" + model_ + "'): " + e.what());
      default:
        throw VisionError(VisionError::Kind::Other, e.what());
    }
  }

  const int status = answer.head.status;
  if (status >= 200 && status <= 299) {
    bj::error_code ec;
    // The error_code form reports bad JSON without throwing. Each pointer below is null when the
    // step before it failed, so a wrong shape at any depth ends in the one check on content.
    const auto parsed = bj::parse(answer.body, ec);
    const bj::object* root = ec ? nullptr : parsed.if_object();
    const bj::value* msg = root ? root->if_contains("message") : nullptr;
    const bj::value* content = msg && msg->is_object() ? msg->as_object().if_contains("content") : nullptr;
    if (!content || !content->is_string()) {
      // The tests repeat the order of the lookups and name the first that failed: {"message":"x"}
      // gives the missing `message` text, {"message":{}} the one for `message.content`.
      const std::string why = ec                          ? ec.message()
                              : !root                     ? "the body is not a JSON object"
                              : !msg || !msg->is_object() ? "missing field `message`"
                                                          : "missing string field `message.content`";
      throw VisionError(VisionError::Kind::Other, "response did not parse as JSON: " + why);
    }
    // Copied out because content points into parsed, which ends with this block. An empty string
    // is accepted as the page's text.
    return std::string(content->as_string());
  }
  const std::string lower = ascii_lower(answer.body);
  // A 404 counts whatever its body says; with another error status, such as 500, the wording
  // decides. This runs before the memory test, so a body matching both is reported as a missing
  // model.
  if (status == 404 || lower.find("model not found") != std::string::npos ||
      lower.find("not found, try pulling") != std::string::npos)
    throw VisionError(VisionError::Kind::ModelNotFound, model_);
  if (lower.find("out of memory") != std::string::npos || lower.find("vram") != std::string::npos)
    throw VisionError(VisionError::Kind::OutOfMemory, answer.body);
  // A status without a known phrase gets the placeholder; 503 reads "HTTP 503 Service Unavailable:
  // " and then the body.
  const auto phrase = hc::reason_phrase(status);
  throw VisionError(VisionError::Kind::Other,
                    "HTTP " + std::to_string(status) + " " +
                        (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) + ": " +
                        answer.body);
}

SmartIngestSettings get_settings(platform::pg::Pool& pool) {
  try {
    auto rows = pool.exec(
        "SELECT id, provider, model, endpoint_url, api_key, staleness_scan_interval_seconds, created_at, "
        "updated_at FROM smart_ingest_settings WHERE id = 1");
    // A missing row gets the same opening words as a failed read, so both look alike to the caller
    // apart from the reason.
    if (rows.empty()) throw AppError::internal("smart_ingest_settings read failed: no settings row");
    return models::smart_ingest::settings_from_row(rows.one());
  } catch (const platform::pg::Error& e) {
    throw AppError::internal(std::string("smart_ingest_settings read failed: ") + e.what());
  }
}

std::unique_ptr<VisionExtractor> build_extractor(const SmartIngestSettings& settings,
                                                 std::chrono::milliseconds limit) {
  // The model is checked before the provider, so settings lacking both a model and a known
  // provider report the model first. Nothing is sent to the server here; a wrong address or model
  // shows up at the first page.
  if (!settings.model)
    throw AppError::bad_request(
        "Smart Ingestion model not configured. Pick a vision model in Settings \u2192 Smart Ingestion.");
  // The comparison is exact, so "Ollama" with a capital is refused as unknown.
  if (settings.provider == "ollama")
    return std::make_unique<OllamaVisionExtractor>(settings.endpoint_url, *settings.model, limit);
  throw AppError::bad_request("Unknown Smart Ingestion provider: '" + settings.provider +
                              "'. Supported in v1: ollama.");
}

}  // namespace zarvo_backend::services::smart_ingest_vision
