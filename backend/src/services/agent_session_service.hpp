#pragma once
// The agent's conversation store: sessions, their transcripts (messages and interjections), the
// structured steps of their turns, and the reads behind the conversation routes. Every function
// runs on the shared pool and throws platform::pg::Error on a database failure (the router and
// the callers turn it into the database error); the few other failures are AppErrors.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::agent_session_service {

using models::agent::AgentMessage;
using models::agent::AgentStep;
using platform::Uuid;

// ---- Messages ----

// Stores one message and returns it; `content` must be a JSON array of content blocks (anything
// else fails and stores nothing). A save of the same role and equal content (as JSON values) in
// the same conversation within five seconds of an earlier row stores nothing and returns that
// earlier row instead (the newest, an interjection included), so the caller always gets a
// stored message id. Absent optionals are stored as NULL.
AgentMessage save_message(platform::pg::Pool& pool, const Uuid& session_id, std::string_view role,
                          const boost::json::value& content,
                          const std::optional<boost::json::value>& tool_calls = std::nullopt,
                          const std::optional<std::vector<Uuid>>& pending_change_ids = std::nullopt,
                          std::optional<std::int32_t> input_tokens = std::nullopt,
                          std::optional<std::int32_t> output_tokens = std::nullopt);

// The largest `seq` of the conversation's messages; none when no message has one.
std::optional<std::int64_t> max_message_seq(platform::pg::Pool& pool, const Uuid& session_id);
// Stamps one message's logical position. An unknown id changes nothing and is no error.
void set_message_seq(platform::pg::Pool& pool, const Uuid& message_id, std::int64_t seq);

// The message if it exists and is an interjection; none for an ordinary message or an unknown id.
std::optional<AgentMessage> fetch_interjection_by_id(platform::pg::Pool& pool, const Uuid& message_id);
// Records the loop iteration that consumed an interjection (0: drained at the end of a turn to
// seed the next one). A second mark overwrites the first; an ordinary message or an unknown id
// changes nothing and is no error.
void mark_interjection_delivered(platform::pg::Pool& pool, const Uuid& message_id, std::int32_t iteration);
// Marks a queued interjection as consumed by `iteration` only while it is still undelivered;
// true when this call marked it (false: delivered already, or not an interjection).
bool claim_interjection_delivery(platform::pg::Pool& pool, const Uuid& message_id, std::int32_t iteration);

// Stores the automatic summary of a conversation with the latest message it covers (none: NULL)
// and stamps `pre_summary_generated_at` and `updated_at`. An unknown session changes nothing.
void update_pre_summary(platform::pg::Pool& pool, const Uuid& session_id, std::string_view summary,
                        const std::optional<Uuid>& anchor_message_id);

// ---- Steps ----

// The optional columns of a step; absent ones are stored as NULL.
struct StepFields {
  std::optional<std::string> tool_name;
  std::optional<boost::json::value> tool_input;
  std::optional<boost::json::value> tool_output;
  std::optional<std::string> content;
  std::optional<std::int32_t> duration_ms;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::vector<Uuid>> pending_change_ids;
};

// Appends one step with the next `step_order` of the conversation (1 for its first) and returns
// the stored row. Concurrent writers of one conversation get distinct, increasing numbers: the
// number is assigned under the conversation's lock (see lock_conversation). A session id without
// a session row fails on its foreign key and stores nothing.
AgentStep record_step(platform::pg::Pool& pool, const Uuid& session_id, std::string_view step_type,
                      const StepFields& fields = {});

// Fill in one column of a recorded step; an unknown step id changes nothing and is no error, a
// second call overwrites the first.
void attach_stop_reason(platform::pg::Pool& pool, const Uuid& step_id, std::string_view stop_reason);
void attach_tool_use_id(platform::pg::Pool& pool, const Uuid& step_id, std::string_view tool_use_id);

// Takes the conversation's write lock for the rest of the transaction: writes that number rows
// within one conversation (steps, checklist items) take it before they read the current highest
// number, so two writers never pick the same one.
void lock_conversation(platform::pg::Transaction& tx, const Uuid& session_id);

}  // namespace zarvo_backend::services::agent_session_service
