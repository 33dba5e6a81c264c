#include "agent/tools/protocols/protocol_cursor.hpp"

#include "platform/log.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace zarvo_backend::agent::tools::protocols {

namespace walk = services::protocol_session_service;

std::optional<std::string> SessionProtocolCursor::cursor_reminder(const platform::Uuid& user_id,
                                                                  const platform::Uuid& session_id) const {
  try {
    return walk::build_cursor_reminder(walk::get_active_session_view(*pool_, session_id, user_id));
  } catch (const std::exception& e) {
    // The turn goes on without the reminder.
    platform::log::warn("zarvo_backend::agent::tools::protocols", "protocol cursor reminder failed: {}",
                        e.what());
    return std::nullopt;
  }
}

std::optional<std::string> SessionProtocolCursor::submit_answer(const platform::Uuid&, const platform::Uuid&,
                                                                const boost::json::value&) const {
  // Answers reach the walk through the protocol run tools.
  return std::nullopt;
}

}  // namespace zarvo_backend::agent::tools::protocols
