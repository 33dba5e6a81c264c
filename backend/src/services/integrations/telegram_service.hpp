#pragma once
// Telegram: one text message sent through the user's bot, whose token is the vault's "telegram"
// credential (its metadata's `chat_id` is the user's default chat). What the sending reads of a
// Bot API reply: ok decides; on success the sent message's id, on failure the API's
// description. The token is part of the request path only: no failure text holds it.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/integrations/integration_records.hpp"
#include "platform/uuid.hpp"
#include "services/integrations/provider_endpoints.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::telegram_service {

using models::integrations::TelegramResponse;

inline constexpr std::string_view kServiceName = "telegram";
inline constexpr std::string_view kNotConnected =
    "Telegram not connected. Please add your bot token in Automation > Integrations.";
inline constexpr std::string_view kNoDefaultChat =
    "No chat_id provided and no default chat ID configured. Please provide a chat_id or set one in "
    "Automation > Integrations.";

// The default chat of a "telegram" credential's metadata: its string member chat_id.
std::optional<std::string> default_chat(const boost::json::value& metadata);

// The message_id of a successful reply (0 when missing or not an integer). A failure is
// AppError::Internal "Telegram API error: " and the description (else "HTTP " and the status);
// a body that is no TelegramResponse "Failed to parse Telegram response: " and the reason.
std::int64_t read_reply(int status, std::string_view body);

// The request body: chat_id, text and, when given, parse_mode, each unchanged.
std::string message_body(const std::string& chat_id, const std::string& text,
                         const std::optional<std::string>& parse_mode);

// Sends one message to `chat_id` with the user's bot: {"chat_id", "message_id", "success"}.
// No credential: AppError::BadRequest kNotConnected; a request that cannot be sent or answered
// within the endpoints' time-outs: AppError::Internal "Telegram request failed: " and the reason;
// otherwise the failures of read_reply.
boost::json::object send_message(platform::pg::Pool& pool, const integrations::ProviderEndpoints& endpoints,
                                 const platform::Uuid& user_id, const std::string& chat_id,
                                 const std::string& text, const std::optional<std::string>& parse_mode);

}  // namespace zarvo_backend::services::telegram_service
