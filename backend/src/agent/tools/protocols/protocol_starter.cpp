/*
 * Lets a chat message start a protocol through the same start_walk as the tool, and reads the
 * reminder of a walk in progress. Tool failures are turned back into service errors on the way
 * out, keeping their payload as the text.
 */
#include "agent/tools/protocols/protocol_starter.hpp"

#include <boost/json/value.hpp>

#include "agent/tools/protocols/protocol_tools.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace zarvo_backend::agent::tools::protocols {

namespace walk = services::protocol_session_service;
using error::AppError;

std::string SessionProtocolStarter::start(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& conversation_id,
                                          const std::string& name) const {
  // Errors that are not ToolError pass through this try unchanged.
  try {
    return start_walk(pool, user_id, conversation_id, boost::json::value(name));
  } catch (const tool::ToolError& e) {
    // The message context words its refusals as the service errors they came from.
    if (e.kind() == tool::ToolError::Kind::InvalidInput) throw AppError::bad_request(e.payload());
    if (e.kind() == tool::ToolError::Kind::NotFound) throw AppError::not_found(e.payload());
    // Remaining kinds, such as a failed query that start_walk reported as internal, end up here.
    throw AppError::internal(e.payload());
  }
}

std::optional<std::string> SessionProtocolStarter::active_reminder(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& conversation_id) const {
  // Failures are not caught here, unlike in SessionProtocolCursor::cursor_reminder.
  return walk::active_cursor_reminder(*pool.acquire(), conversation_id, user_id);
}

}  // namespace zarvo_backend::agent::tools::protocols
