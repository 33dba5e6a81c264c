/*
 * Sends one text message through the user's bot and turns the Bot API's answer into a message id
 * or an AppError. send_message reads the bot token from the vault, builds the request path with
 * it, posts the JSON from message_body and hands the answer to read_reply. The reply's own ok
 * member decides success; the HTTP status only serves as error text. default_chat is not part of
 * that path: send_message uses the chat id it is given, so a caller that wants the stored default
 * must look it up first.
 */
#include "services/integrations/telegram_service.hpp"

#include <boost/json/serialize.hpp>
#include <string>

#include "error.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "services/integrations/oauth_common.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::telegram_service {

namespace json = boost::json;
namespace http_client = platform::http_client;
using error::AppError;

namespace {

// `text` with every occurrence of `secret` replaced: a client's error text never carries the
// request path, and this makes sure of it.
std::string without_secret(std::string text, const std::string& secret) {
  // An empty string is found at every position, so without this return the loop below would insert
  // the marker forever.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "<bot token>");
  return text;
}

}  // namespace

std::int64_t read_reply(int status, std::string_view body) {
  TelegramResponse reply;
  try {
    reply = platform::json::parse<TelegramResponse>(body);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("Failed to parse Telegram response: ") + e.what());
  }
  if (!reply.ok)
    throw AppError::internal("Telegram API error: " +
                             reply.description.value_or("HTTP " + oauth_common::status_text(status)));
  // From here on the message counts as sent. A missing or odd id therefore gives 0 instead of an
  // error, which would report a delivered message as failed.
  if (reply.result && reply.result->is_object())
    if (const auto* id = reply.result->as_object().if_contains("message_id"); id != nullptr) {
      if (id->is_int64()) return id->as_int64();
      // An id above INT64_MAX, such as 9223372036854775808, does not fit the return type and falls
      // through to 0.
      if (id->is_uint64() && id->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(id->as_uint64());
    }
  return 0;
}

std::optional<std::string> default_chat(const json::value& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const json::value* chat = metadata.get_object().if_contains("chat_id");
  if (!chat || !chat->is_string()) return std::nullopt;
  return std::string(chat->get_string());
}

std::string message_body(const std::string& chat_id, const std::string& text,
                         const std::optional<std::string>& parse_mode) {
  json::object body;
  body["chat_id"] = chat_id;
  body["text"] = text;
  // Without a parse mode the member is left out altogether, not sent as null.
  if (parse_mode) body["parse_mode"] = *parse_mode;
  return json::serialize(body);
}

json::object send_message(platform::pg::Pool& pool, const integrations::ProviderEndpoints& endpoints,
                          const platform::Uuid& user_id, const std::string& chat_id, const std::string& text,
                          const std::optional<std::string>& parse_mode) {
  auto credential = credential_service::get_credential(pool, user_id, kServiceName);
  if (!credential) throw AppError::bad_request(std::string(kNotConnected));
  // A reference into `credential`, which lives to the end of the function, so the catch block
  // below can still use it after the request has been moved away.
  const std::string& token = credential->secret;

  http_client::Request request;
  request.method = "POST";
  request.url = endpoints.telegram_api_url + "/bot" + token + "/sendMessage";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = message_body(chat_id, text, parse_mode);
  http_client::Response answer;
  try {
    answer = oauth_common::send(oauth_common::provider_client(endpoints), endpoints, std::move(request));
  } catch (const http_client::Error& e) {
    throw AppError::internal("Telegram request failed: " + without_secret(e.what(), token));
  }
  const std::int64_t message_id = read_reply(answer.head.status, answer.body);
  json::object sent;
  sent["chat_id"] = chat_id;
  sent["message_id"] = message_id;
  sent["success"] = true;
  return sent;
}

}  // namespace zarvo_backend::services::telegram_service
