/*
 * Answers the turn loop's questions about the protocol walk of a conversation by passing them to
 * the session service over a shared pool. The two lookups are best effort, so a failure is logged
 * and reads as no value. Submitting is stricter: two known refusals become an empty result, and
 * other errors reach the caller. A recorded answer comes back as the next turn, rendered by
 * format_turn.
 */
#include "agent/tools/protocols/protocol_cursor.hpp"

#include "agent/tools/protocols/protocol_tools.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace zarvo_backend::agent::tools::protocols {

namespace walk = services::protocol_session_service;

// The service takes the conversation id before the user id, the reverse of this signature. Both
// are Uuids, so a swap would still compile.
std::optional<std::string> SessionProtocolCursor::cursor_reminder(const platform::Uuid& user_id,
                                                                  const platform::Uuid& session_id) const {
  try {
    // The acquire sits inside the try, so failing to get a connection also ends in a warning and
    // no reminder.
    return walk::active_cursor_reminder(*pool_->acquire(), session_id, user_id);
  } catch (const std::exception& e) {
    // The turn goes on without the reminder.
    platform::log::warn("zarvo_backend::agent::tools::protocols", "protocol cursor reminder failed: {}",
                        e.what());
    return std::nullopt;
  }
}

std::optional<platform::Uuid> SessionProtocolCursor::current_prompt(const platform::Uuid& user_id,
                                                                    const platform::Uuid& session_id) const {
  try {
    // The acquired handle is a temporary that lives until this return expression is done, which
    // covers the whole lookup.
    return walk::current_prompt(*pool_->acquire(), session_id, user_id);
  } catch (const std::exception& e) {
    // Nothing counts as on show: the turn answers nothing on the model's behalf.
    platform::log::warn("zarvo_backend::agent::tools::protocols", "protocol prompt lookup failed: {}",
                        e.what());
    return std::nullopt;
  }
}

std::optional<std::string> SessionProtocolCursor::submit_answer(const platform::Uuid& user_id,
                                                                const platform::Uuid& session_id,
                                                                const platform::Uuid& prompt_id,
                                                                const boost::json::value& answer) const {
  try {
    // Passing prompt_id ties the answer to the prompt the caller saw, so a walk that has since
    // moved on refuses it.
    return format_turn(walk::submit_answer(*pool_, user_id, session_id, answer, prompt_id));
  } catch (const error::AppError& e) {
    // Without a walk in progress, or on another prompt, nothing is recorded; every other refusal
    // is the caller's to see.
    if (e.kind() == error::AppError::Kind::BadRequest && e.text() == walk::kNoActiveSessionText)
      return std::nullopt;
    // Kind and text must both match, because another conflict has to reach the rethrow below.
    if (e.kind() == error::AppError::Kind::Conflict && e.text() == walk::kPromptMovedText)
      return std::nullopt;
    throw;
  }
}

}  // namespace zarvo_backend::agent::tools::protocols
