#include "services/integrations/telegram_service.hpp"

#include <string>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/integrations/oauth_common.hpp"

namespace zarvo_backend::services::telegram_service {

using error::AppError;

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
  if (reply.result && reply.result->is_object())
    if (const auto* id = reply.result->as_object().if_contains("message_id"); id != nullptr) {
      if (id->is_int64()) return id->as_int64();
      if (id->is_uint64() && id->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(id->as_uint64());
    }
  return 0;
}

}  // namespace zarvo_backend::services::telegram_service
