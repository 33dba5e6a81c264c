/*
 * Carries a user's LLM calls to the gateway over HTTP and turns the answers back into typed items.
 * A RemoteLlmProvider builds the JSON body and spawns a stream whose worker runs stream_ndjson;
 * there the answer's blocks are cut into lines, read_line turns a line into an item or an error,
 * and the outcome goes into the channel. Plain requests go through call and call_json, which throw
 * GatewayError, while the streaming path reports an HTTP failure as an LlmError in the channel.
 * The client is a shared const handle; parser, line buffer and status are local to one stream.
 */
#include "llm/remote.hpp"

#include <boost/json/serialize.hpp>
#include <chrono>
#include <utility>

#include "llm_core/http.hpp"
#include "llm_core/streaming.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::llm::remote {

ZARVO_JSON_RECORD_IMPL(ErrorEventCheck)
ZARVO_JSON_RECORD_IMPL(ErrorEvent)

namespace {

namespace http_client = platform::http_client;
namespace json = platform::json;
namespace log = platform::log;
using provider::LlmError;
using provider::LlmResult;
using zarvo_llm_core::types::LlmChunk;
using zarvo_llm_core::types::StreamEvent;

constexpr std::string_view kTarget = "zarvo_backend::llm::remote";
constexpr std::string_view kParseErrorPrefix = "Failed to parse gateway event: ";

// Whole milliseconds, rounded down: 1999 microseconds give "1".
std::string elapsed_ms(http_client::Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(http_client::Clock::now() - start);
  return std::to_string(ms.count());
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// The failure of an answer whose status is an error, worded with the status line.
GatewayError status_error(const http_client::ResponseHead& head, const std::string& url) {
  // The reason phrase may be empty, so a 503 reads either "HTTP status 503 Service Unavailable for
  // url (...)" or "HTTP status 503 for url (...)".
  std::string text = "HTTP status " + std::to_string(head.status);
  if (!head.reason.empty()) text += " " + head.reason;
  return GatewayError(text + " for url (" + url + ")");
}

// A "type" that is missing or not a string makes the probe throw, which here only means "not an
// error line": the caller then reads the value as an item. Values that are not objects are turned
// away before the probe.
bool is_error_line(const boost::json::value& value) {
  if (!value.is_object()) return false;
  try {
    return json::read<ErrorEventCheck>(value).type == "error";
  } catch (const json::ReadError&) {
    return false;
  }
}

LlmError error_of_line(const boost::json::value& value) {
  // These values survive when the read below throws, because the assignment happens only after a
  // complete read. An error line that lacks its message therefore still ends the stream as an
  // ApiError with status 502.
  ErrorEvent event{"Unknown gateway error", 502, std::nullopt};
  try {
    event = json::read<ErrorEvent>(value);
  } catch (const json::ReadError&) {
  }
  std::string provider = event.provider ? *event.provider : std::string("gateway");
  // Status 429 becomes its own kind so that callers can tell a rate limit from other failures;
  // status 500 from provider "x" gives ApiError{"x", 500, message}.
  if (event.status == 429) return LlmError::RateLimited{std::move(provider), std::move(event.message)};
  return LlmError::ApiError{std::move(provider), event.status, std::move(event.message)};
}

// Takes the base exception so that invalid JSON (ParseError) and JSON of the wrong shape
// (ReadError) get the same wording.
LlmError parse_error(const std::exception& e) {
  return LlmError::ParseError{std::string(kParseErrorPrefix) + e.what()};
}

}  // namespace

GatewayClient::GatewayClient(std::string base_url, std::string token, http_client::Client client)
    : base_url_(std::move(base_url)), token_(std::move(token)), client_(std::move(client)) {}

// The constructor is private, so std::make_shared could not reach it and the object is made with
// new. Going through make also guarantees a shared_ptr owner, which for_user needs for
// shared_from_this.
std::shared_ptr<const GatewayClient> GatewayClient::make(std::string base_url, std::string token,
                                                         http_client::Client client) {
  return std::shared_ptr<const GatewayClient>(
      new GatewayClient(std::move(base_url), std::move(token), std::move(client)));
}

std::shared_ptr<const GatewayClient> GatewayClient::make(std::string base_url, std::string token) {
  auto client = zarvo_llm_core::http::build_client({std::chrono::seconds(300), std::chrono::seconds(300)});
  return make(std::move(base_url), std::move(token), std::move(client));
}

// The provider holds a shared handle to this client, so it stays usable after the caller drops its
// own.
std::shared_ptr<const provider::LlmProvider> GatewayClient::for_user(const platform::Uuid& user_id) const {
  return std::make_shared<const RemoteLlmProvider>(shared_from_this(), user_id);
}

http_client::Request GatewayClient::request(std::string_view method, std::string_view path) const {
  http_client::Request out;
  out.method = std::string(method);
  out.url = base_url_ + std::string(path);
  out.headers.emplace_back("authorization", "Bearer " + token_);
  return out;
}

std::string GatewayClient::call(std::string_view method, std::string_view path,
                                const std::optional<boost::json::value>& body, std::stop_token stop) const {
  auto req = request(method, path);
  // The content type is set only together with a body; a call without one carries just the
  // authorization header.
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = boost::json::serialize(*body);
  }
  http_client::Response answer;
  try {
    answer = client_.send(req, std::chrono::milliseconds(0), stop);
  } catch (const http_client::Error& e) {
    // Transport failures are rethrown as GatewayError, so callers handle one exception type for
    // both a broken transfer and a bad status.
    throw GatewayError(e.what());
  }
  if (!is_success(answer.head.status)) throw status_error(answer.head, req.url);
  // The body is a member of a local, which a plain return would copy; the move avoids that.
  return std::move(answer.body);
}

boost::json::value GatewayClient::call_json(std::string_view method, std::string_view path,
                                            const std::optional<boost::json::value>& body,
                                            std::stop_token stop) const {
  // Stays outside the try block: a GatewayError from call passes through unchanged, and only a
  // failure to parse gets the decoding message.
  auto text = call(method, path, body, stop);
  try {
    return json::parse_value(text);
  } catch (const json::ParseError& e) {
    throw GatewayError(std::string("error decoding response body: ") + e.what());
  }
}

void GatewayClient::set_active_provider(const platform::Uuid& user_id,
                                        const std::optional<std::string>& provider,
                                        std::stop_token stop) const {
  auto req = request("PUT", "/v1/keys/" + user_id.str() + "/active");
  req.headers.emplace_back("content-type", "application/json");
  boost::json::object body;
  if (provider) {
    body["provider"] = *provider;
  } else {
    // An explicit null is sent instead of leaving the member out, since null is what clears the
    // choice.
    body["provider"] = nullptr;
  }
  req.body = boost::json::serialize(body);
  http_client::Response answer;
  try {
    answer = client_.send(req, std::chrono::milliseconds(0), stop);
  } catch (const http_client::Error& e) {
    throw GatewayError(e.what());
  }
  // Looser than call: a status such as 304 is accepted here, whereas call throws for anything
  // outside 200 to 299.
  if (answer.head.status >= 400 && answer.head.status <= 599) throw status_error(answer.head, req.url);
}

// Works in a fixed order: trim, skip a blank line, parse, probe for an error line, then read the
// item. Failures come back as the LlmError alternative instead of being thrown.
template <class T>
std::optional<LlmResult<T>> read_line(std::string_view raw,
                                      zarvo_llm_core::streaming::PayloadParser& parser) {
  auto line = platform::text::trim(raw);
  if (line.empty()) return std::nullopt;
  const boost::json::value* value = parser.parse(line);
  if (!value) {
    // The text of the failure comes from our own reader's wording.
    try {
      json::parse_value(line);
    } catch (const json::ParseError& e) {
      return LlmResult<T>(parse_error(e));
    }
    // Reached when the second reader accepts a text that the stream's parser refused; the line
    // still counts as a parse error.
    return LlmResult<T>(LlmError::ParseError{std::string(kParseErrorPrefix) + "invalid JSON"});
  }
  // Must come before the item is read, or the gateway's own error would be reported as an item of
  // the wrong shape.
  if (is_error_line(*value)) return LlmResult<T>(error_of_line(*value));
  try {
    return LlmResult<T>(json::read<T>(*value));
  } catch (const json::ReadError& e) {
    return LlmResult<T>(parse_error(e));
  }
}

// Runs the whole exchange on the calling thread's time: send, split and deliver while data
// arrives, then settle how it ended. An http_client::Error never leaves this method; it is sent to
// the reader or, once the stream is finished, dropped.
template <class T>
void GatewayClient::stream_ndjson(std::string_view path, const boost::json::value& body,
                                  platform::Sender<LlmResult<T>>& tx, std::stop_token stop) const {
  auto req = request("POST", path);
  req.headers.emplace_back("content-type", "application/json");
  req.body = boost::json::serialize(body);
  const auto start = http_client::Clock::now();
  log::emit(log::Level::Info, kTarget, "gateway_post_start",
            {log::str("url", req.url), log::display("body_len", std::to_string(req.body.size()))});

  // Empty until the response head arrives. The data callback and the code after the transfer
  // dereference it, so they rely on on_head having run first.
  std::optional<int> status;
  std::string failure_text;  // the body of an answer outside 200 to 299
  // Blocks can end in the middle of a line. After the block {"a":1}\n{"b" the first line is handed
  // out and {"b" waits for the next block.
  platform::text::LineSplitter lines;
  zarvo_llm_core::streaming::PayloadParser parser;
  std::uint64_t total_bytes = 0;
  bool finished = false;  // an error was sent or the reader is gone: read nothing more

  // Hands one line to the reader; false once the stream must end.
  auto deliver = [&](std::string_view line) {
    auto result = read_line<T>(line, parser);
    // A blank line yields nothing to send, and the stream goes on.
    if (!result) return true;
    bool is_error = std::holds_alternative<LlmError>(*result);
    // The send comes first in the condition, so an error still reaches the reader before it ends
    // the stream. A refused send ends it as well.
    if (!tx.send(std::move(*result), stop) || is_error) {
      finished = true;
      return false;
    }
    return true;
  };

  http_client::StreamCallbacks callbacks;
  callbacks.on_head = [&](const http_client::ResponseHead& head) {
    status = head.status;
    log::emit(
        log::Level::Info, kTarget, "gateway_post_response",
        {log::display("status", std::to_string(head.status)), log::display("elapsed_ms", elapsed_ms(start))});
    return true;
  };
  callbacks.on_data = [&](std::string_view block) {
    // The body of a failed answer is not NDJSON items, so it is gathered whole for the error
    // message and never reaches the line splitter.
    if (!is_success(*status)) {
      failure_text.append(block);
      return true;
    }
    total_bytes += block.size();
    lines.feed(block);
    // One block may complete several lines; all of them are delivered before more data is taken,
    // unless one ends the stream.
    while (auto line = lines.next_line()) {
      if (!deliver(*line)) return false;
    }
    return true;
  };

  try {
    client_.stream(req, callbacks, stop);
  } catch (const http_client::Error& e) {
    // The transfer may fail after deliver has stopped it; the reader then already has its final
    // error or is gone, so nothing more is sent.
    if (finished) return;
    if (!status) {
      log::emit(log::Level::Error, kTarget, "gateway_post_failed", {log::str("error", e.what())});
      tx.send(LlmError::http(e), stop);
      return;
    }
    // The connection broke during a good answer: items already sent stand, the error follows them,
    // and an incomplete last line is not delivered.
    if (is_success(*status)) {
      log::emit(log::Level::Error, kTarget, "gateway_stream_chunk_error", {log::str("error", e.what())});
      tx.send(LlmError::http(e), stop);
      return;
    }
    // The text of a failed answer that could not be read whole is the empty text.
    failure_text.clear();
  }

  // Also reached after a failed answer broke off, so the reader learns the status and not the
  // transport error. A 503 with body "busy" gives ApiError{"gateway", 503, "busy"}. A 429 status
  // here is an ApiError too; RateLimited comes only from an error line.
  if (!is_success(*status)) {
    std::string message = platform::text::from_utf8_lossy(failure_text);
    log::emit(log::Level::Warn, kTarget, "gateway_non_2xx",
              {log::display("status", std::to_string(*status)), log::str("message", message)});
    tx.send(LlmError::ApiError{"gateway", static_cast<std::uint16_t>(*status), std::move(message)}, stop);
    return;
  }

  // A last line without its "\n" is a line all the same: it may be the final item.
  if (!lines.tail().empty()) deliver(platform::text::from_utf8_lossy(lines.tail()));
  log::emit(log::Level::Info, kTarget, "gateway_stream_end",
            {log::display("total_bytes", std::to_string(total_bytes)),
             log::display("elapsed_ms", elapsed_ms(start))});
}

// The template bodies live in this source file, so other files can link only against the types
// listed here. A new item type needs an instantiation of both read_line and stream_ndjson.
template std::optional<LlmResult<LlmChunk>> read_line<LlmChunk>(std::string_view,
                                                                zarvo_llm_core::streaming::PayloadParser&);
template std::optional<LlmResult<StreamEvent>> read_line<StreamEvent>(
    std::string_view, zarvo_llm_core::streaming::PayloadParser&);
template void GatewayClient::stream_ndjson<LlmChunk>(std::string_view, const boost::json::value&,
                                                     platform::Sender<LlmResult<LlmChunk>>&,
                                                     std::stop_token) const;
template void GatewayClient::stream_ndjson<StreamEvent>(std::string_view, const boost::json::value&,
                                                        platform::Sender<LlmResult<StreamEvent>>&,
                                                        std::stop_token) const;

boost::json::value completion_body(const platform::Uuid& user_id, std::string_view prompt,
                                   const std::optional<boost::json::value>& json_schema) {
  boost::json::value body = boost::json::object();
  auto& object = body.get_object();
  if (json_schema) object["json_schema"] = *json_schema;
  object["prompt"] = prompt;
  object["user_id"] = user_id.str();
  // The members above are already added in name order; the sort matters for the nested schema,
  // whose keys come in the caller's order.
  json::sort_keys(body);
  return body;
}

boost::json::value conversation_body(const platform::Uuid& user_id,
                                     const provider::CompletionRequest& request) {
  boost::json::value body = boost::json::object();
  auto& object = body.get_object();
  object["request"] = json::write(request);
  object["user_id"] = user_id.str();
  json::sort_keys(body);
  return body;
}

provider::CompletionStream RemoteLlmProvider::stream_completion(
    std::string_view prompt, const std::optional<boost::json::value>& json_schema) const {
  // Built before the stream is spawned, because prompt is only a view and may not outlive this
  // call. The worker owns the body and a gateway handle, so it does not depend on this provider
  // staying alive.
  auto body = completion_body(user_id_, prompt, json_schema);
  return provider::spawn_stream<LlmChunk>(
      provider::kConversationCapacity, [gateway = gateway_, body = std::move(body)](
                                           platform::Sender<LlmResult<LlmChunk>>& tx, std::stop_token stop) {
        gateway->stream_ndjson<LlmChunk>("/v1/stream-completion", body, tx, stop);
      });
}

provider::ConversationStream RemoteLlmProvider::stream_conversation(
    provider::CompletionRequest request) const {
  auto body = conversation_body(user_id_, request);
  // The body now carries the request as JSON, so the original is released before the stream
  // starts.
  request = {};
  return provider::spawn_stream<StreamEvent>(
      provider::kConversationCapacity,
      [gateway = gateway_, body = std::move(body)](platform::Sender<LlmResult<StreamEvent>>& tx,
                                                   std::stop_token stop) {
        gateway->stream_ndjson<StreamEvent>("/v1/stream-conversation", body, tx, stop);
      });
}

}  // namespace zarvo_backend::llm::remote
