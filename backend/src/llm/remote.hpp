#pragma once
// The maker's cloud gateway: every LLM call of a user can go through it instead of to a
// model service directly. The gateway keeps the users' keys and choices; the backend sends
// it the request with the user's id and reads the answer as NDJSON, one JSON object per
// line: an item of the provider contract, or an error.
//
// A GatewayClient is made only where a start-up provides the gateway's address and token
// (the desktop makes none); it is shared by handle and never changed after it is made.
//
// Answer lines: blank lines are skipped; an object whose "type" is "error" is an error
// line (read as ErrorEvent: 429 gives RateLimited, any other status ApiError; provider
// "gateway" when it names none; a line that does not read as ErrorEvent gives ApiError
// 502 "Unknown gateway error"); anything else must read as the call's item, else
// ParseError "Failed to parse gateway event: …". An error ends the stream. A last line
// without "\n" is read like the others when the body ends.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "llm_core/provider.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_llm_core::streaming {
class PayloadParser;
}

namespace zarvo_backend::llm::remote {

namespace provider = zarvo_llm_core::provider;

// The probe read from every answer line first: only `type` matters.
struct ErrorEventCheck {
  std::string type;
};
BOOST_DESCRIBE_STRUCT(ErrorEventCheck, (), (type))
ZARVO_JSON_RECORD(ErrorEventCheck)

// An error line of a gateway answer.
struct ErrorEvent {
  std::string message;
  std::uint16_t status = 0;
  // The model service the gateway was talking to.
  std::optional<std::string> provider;
};
BOOST_DESCRIBE_STRUCT(ErrorEvent, (), (message, status, provider))
ZARVO_JSON_RECORD(ErrorEvent)

// A failed gateway request: the HTTP client's error, a status from 400 to 599, or an
// answer that is not the JSON asked for. Never holds the token.
class GatewayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GatewayClient : public std::enable_shared_from_this<GatewayClient> {
 public:
  // Request paths, each beginning with "/", are appended to `base_url` as they stand; the
  // token goes as a bearer token with every request.
  static std::shared_ptr<const GatewayClient> make(std::string base_url, std::string token,
                                                   platform::http_client::Client client);
  // The same with a client for long streamed answers: connect timeout 10 s, 300 s for
  // each wait for data.
  static std::shared_ptr<const GatewayClient> make(std::string base_url, std::string token);

  const std::string& base_url() const { return base_url_; }
  const platform::http_client::Client& client() const { return client_; }

  // The provider of one user at the gateway. Makes no request.
  std::shared_ptr<const provider::LlmProvider> for_user(const platform::Uuid& user_id) const;

  // Tells the gateway the user's active provider (the name as given; none clears it):
  // PUT /v1/keys/{user}/active with {"provider": name or null}. Throws GatewayError for a
  // failed request or a status from 400 to 599; the answer's body is not read.
  void set_active_provider(const platform::Uuid& user_id, const std::optional<std::string>& provider,
                           std::stop_token stop = {}) const;

  // One request with the bearer token and, when given, a JSON body; returns the answer's
  // body. Throws GatewayError for a failed transfer or a status outside 200 to 299.
  std::string call(std::string_view method, std::string_view path,
                   const std::optional<boost::json::value>& body = std::nullopt,
                   std::stop_token stop = {}) const;
  // call() of an answer that must be JSON; throws GatewayError when it is not.
  boost::json::value call_json(std::string_view method, std::string_view path,
                               const std::optional<boost::json::value>& body = std::nullopt,
                               std::stop_token stop = {}) const;

  // Sends `body` to `path` and feeds the NDJSON answer to `tx`, item by item, until the
  // body ends, an error is sent or the receiver is gone. Instantiated for LlmChunk and
  // StreamEvent.
  template <class T>
  void stream_ndjson(std::string_view path, const boost::json::value& body,
                     platform::Sender<provider::LlmResult<T>>& tx, std::stop_token stop) const;

 private:
  GatewayClient(std::string base_url, std::string token, platform::http_client::Client client);
  platform::http_client::Request request(std::string_view method, std::string_view path) const;

  std::string base_url_;
  std::string token_;
  platform::http_client::Client client_;
};

// The LlmProvider of one user: every call goes to the gateway in that user's name.
class RemoteLlmProvider : public provider::LlmProvider {
 public:
  RemoteLlmProvider(std::shared_ptr<const GatewayClient> gateway, platform::Uuid user_id)
      : gateway_(std::move(gateway)), user_id_(user_id) {}

  // POST /v1/stream-completion with {"json_schema"?, "prompt", "user_id"}.
  provider::CompletionStream stream_completion(
      std::string_view prompt, const std::optional<boost::json::value>& json_schema) const override;
  // POST /v1/stream-conversation with {"request", "user_id"}.
  provider::ConversationStream stream_conversation(provider::CompletionRequest request) const override;

 private:
  std::shared_ptr<const GatewayClient> gateway_;
  platform::Uuid user_id_;
};

// The bodies of the two calls, members ordered by name at every level.
boost::json::value completion_body(const platform::Uuid& user_id, std::string_view prompt,
                                   const std::optional<boost::json::value>& json_schema);
boost::json::value conversation_body(const platform::Uuid& user_id,
                                     const provider::CompletionRequest& request);

// What one answer line says: none for a blank line, the item, or the error that ends the
// stream. `parser` is reused from line to line. Instantiated for LlmChunk and StreamEvent.
template <class T>
std::optional<provider::LlmResult<T>> read_line(std::string_view line,
                                                zarvo_llm_core::streaming::PayloadParser& parser);

}  // namespace zarvo_backend::llm::remote
