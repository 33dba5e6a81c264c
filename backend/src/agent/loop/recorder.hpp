#pragma once
// Turns what happens during an agent turn into stored records: one step per event that
// marks a step (tool call, tool result, the end of the answer, an error, a compaction, a
// sub-agent's model usage), and the messages of a worker's turn. Never fails its caller:
// a database failure is logged and the caller goes on.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "agent/types.hpp"
#include "platform/uuid.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::recorder {

// The caller's timer, one per event stream: set by a tool call, taken by the next tool
// result, which is stored with the time between them.
using ToolTimer = std::optional<std::chrono::steady_clock::time_point>;

// The step an event marks, with the columns written after the step exists.
struct EventStep {
  std::string step_type;
  services::agent_session_service::StepFields fields;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> stop_reason;
};

// The step of `event`, or none for events that mark no step (deltas, snapshots, …). Sets or
// takes the timer for tool calls and results.
std::optional<EventStep> step_for_event(const types::AgentEvent& event, ToolTimer& timer);

// Stores the step of `event` for the conversation and its follow-up column. Events that
// mark no step touch nothing.
void record_event_step(platform::pg::Pool& pool, const types::AgentEvent& event, ToolTimer& timer,
                       const platform::Uuid& session_id);

// Stores the state's messages from `start_index` up to `end_index` in order, each numbered
// after the conversation's highest `seq` as it is saved: a message without a stored id is
// appended and its id written into the state; a stored one (an interjection the turn took in)
// is numbered in its place. All of them are stored in one transaction or none: on a failure no
// message of the range takes an id (a later call retries them) and the database's error text is
// returned; none when all were stored.
std::optional<std::string> persist_new_session_messages(platform::pg::Pool& pool,
                                                        types::ConversationState& state,
                                                        const platform::Uuid& session_id,
                                                        std::size_t start_index,
                                                        std::size_t end_index = static_cast<std::size_t>(-1));

// The end of the longest run of messages from `start_index` on after which every tool call is
// answered: what a stopped turn can store without leaving a call unanswered.
std::size_t answered_prefix_end(const types::ConversationState& state, std::size_t start_index);

}  // namespace zarvo_backend::agent::recorder
