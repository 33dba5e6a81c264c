#pragma once
// What the Telegram sending reads of a Bot API reply: ok decides; on success the sent message's
// id, on failure the API's description.

#include <cstdint>
#include <string_view>

#include "models/integrations/integration_records.hpp"

namespace zarvo_backend::services::telegram_service {

using models::integrations::TelegramResponse;

// The message_id of a successful reply (0 when missing or not an integer). A failure is
// AppError::Internal "Telegram API error: " and the description (else "HTTP " and the status);
// a body that is no TelegramResponse "Failed to parse Telegram response: " and the reason.
std::int64_t read_reply(int status, std::string_view body);

}  // namespace zarvo_backend::services::telegram_service
