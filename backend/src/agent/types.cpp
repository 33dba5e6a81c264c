/*
 * Implements the wire form of agent events and the small rules around a conversation's state. An
 * event is a variant: its index picks the tag from a table, a visitor adds the members, and the
 * object is serialized to a string. The scope methods answer from their lists alone, and the
 * outcome and stop-reason functions are fixed mappings. The conversation methods keep three
 * parallel lists in step, so messages should be added through the push methods and the lists
 * repaired at the start of a turn.
 */
#include "agent/types.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>

namespace zarvo_backend::agent::types {

namespace json = boost::json;

namespace {

// Merges several lambdas into one visitor whose call operator is chosen by argument type. As no
// catch-all lambda is passed below, a new event type without a handler fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

json::value uuid_value(const platform::Uuid& id) {
  return json::value(id.str());
}

// Keeps the key in the object with a null value when the optional is empty, so readers can tell a
// known but unset field by its presence.
template <class T>
json::value optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::value(*v);
}

// Members of each event in their wire order; "type" is put first by the caller.
void write_members(const AgentEvent::Variant& event, json::object& o) {
  // A Boost.JSON object keeps insertion order, so the order of the assignments in each handler is
  // the order of the output. Moving a line changes the serialized text.
  std::visit(Overloaded{
                 [&](const AgentEvent::TextDelta& e) {
                   o["text"] = e.text;
                   o["iteration"] = e.iteration;
                 },
                 [&](const AgentEvent::ThinkingDelta& e) {
                   o["text"] = e.text;
                   o["iteration"] = e.iteration;
                 },
                 [&](const AgentEvent::ToolCall& e) {
                   o["id"] = e.id;
                   o["name"] = e.name;
                   o["input"] = e.input;
                   o["iteration"] = e.iteration;
                   o["estimated_input_tokens"] = e.estimated_input_tokens;
                 },
                 [&](const AgentEvent::ToolResult& e) {
                   o["tool_use_id"] = e.tool_use_id;
                   o["content"] = e.content;
                   o["is_error"] = e.is_error;
                   o["iteration"] = e.iteration;
                   o["estimated_output_tokens"] = e.estimated_output_tokens;
                   // Unlike the optional members written through optional_value, this key is left
                   // out entirely when there is no hint.
                   if (e.recovery) o["recovery"] = e.recovery->to_json();
                 },
                 [&](const AgentEvent::TurnComplete& e) {
                   o["iteration"] = e.iteration;
                   o["input_tokens"] = e.input_tokens;
                   o["output_tokens"] = e.output_tokens;
                   o["cache_creation_input_tokens"] = e.cache_creation_input_tokens;
                   o["cache_read_input_tokens"] = e.cache_read_input_tokens;
                 },
                 [&](const AgentEvent::Done& e) {
                   o["total_input_tokens"] = e.total_input_tokens;
                   o["total_output_tokens"] = e.total_output_tokens;
                   o["total_cache_creation_tokens"] = e.total_cache_creation_tokens;
                   o["total_cache_read_tokens"] = e.total_cache_read_tokens;
                   o["last_stop_reason"] = optional_value(e.last_stop_reason);
                 },
                 [&](const AgentEvent::Error& e) { o["message"] = e.message; },
                 [&](const AgentEvent::Compaction& e) {
                   o["messages_before"] = e.messages_before;
                   o["messages_after"] = e.messages_after;
                   o["estimated_tokens_saved"] = e.estimated_tokens_saved;
                 },
                 [&](const AgentEvent::ContextSnapshot& e) {
                   o["snapshot_id"] = uuid_value(e.snapshot_id);
                   o["turn_id"] = uuid_value(e.turn_id);
                   o["iteration"] = e.iteration;
                   o["est_total_tokens"] = e.est_total_tokens;
                   o["est_system_tokens"] = e.est_system_tokens;
                   o["est_tools_tokens"] = e.est_tools_tokens;
                   o["est_messages_tokens"] = e.est_messages_tokens;
                   o["message_count"] = e.message_count;
                   o["collapsed_blocks"] = e.collapsed_blocks;
                   o["cache_checkpoint_index"] = optional_value(e.cache_checkpoint_index);
                   o["within_turn_cache_index"] = optional_value(e.within_turn_cache_index);
                 },
                 [&](const AgentEvent::NextTurnContextChanged& e) { o["reason"] = e.reason; },
                 [&](const AgentEvent::ContextSnapshotComplete& e) {
                   o["snapshot_id"] = uuid_value(e.snapshot_id);
                   o["iteration"] = e.iteration;
                   o["actual_input_tokens"] = e.actual_input_tokens;
                   o["actual_output_tokens"] = e.actual_output_tokens;
                   o["actual_cache_creation_tokens"] = e.actual_cache_creation_tokens;
                   o["actual_cache_read_tokens"] = e.actual_cache_read_tokens;
                   o["stop_reason"] = e.stop_reason;
                 },
                 [&](const AgentEvent::DelegationStarted& e) {
                   o["tool_use_id"] = e.tool_use_id;
                   o["worker_session_id"] = uuid_value(e.worker_session_id);
                   o["worker_process_id"] = uuid_value(e.worker_process_id);
                   o["task_description"] = e.task_description;
                 },
                 [&](const AgentEvent::DelegationEnded& e) {
                   o["tool_use_id"] = e.tool_use_id;
                   o["worker_session_id"] = uuid_value(e.worker_session_id);
                   o["status"] = e.status;
                 },
                 [&](const AgentEvent::ToolProgress& e) {
                   o["tool_use_id"] = e.tool_use_id;
                   o["message"] = e.message;
                 },
                 [&](const AgentEvent::InterjectionQueued& e) {
                   o["message_id"] = uuid_value(e.message_id);
                   o["text"] = e.text;
                 },
                 [&](const AgentEvent::InterjectionDelivered& e) {
                   o["message_id"] = uuid_value(e.message_id);
                   o["iteration"] = e.iteration;
                 },
                 [&](const AgentEvent::SideTaskCompleted& e) {
                   o["child_session_id"] = uuid_value(e.child_session_id);
                   o["summary"] = e.summary;
                 },
                 [&](const AgentEvent::ChecklistChanged&) {},
                 [&](const AgentEvent::SubagentModelUsage& e) {
                   o["tool_use_id"] = e.tool_use_id;
                   o["tool_name"] = e.tool_name;
                   o["model"] = e.model;
                   o["input_tokens"] = e.input_tokens;
                   o["output_tokens"] = e.output_tokens;
                 },
             },
             event);
}

// Indexed by the variant's alternative index, so the entries must stand in the order of
// AgentEvent::Variant. For example, ToolCall is alternative 2 and reads "tool_call". A new event
// needs its tag at the same position here.
constexpr std::string_view kTags[] = {
    "text_delta",
    "thinking_delta",
    "tool_call",
    "tool_result",
    "turn_complete",
    "done",
    "error",
    "compaction",
    "context_snapshot",
    "next_turn_context_changed",
    "context_snapshot_complete",
    "delegation_started",
    "delegation_ended",
    "tool_progress",
    "interjection_queued",
    "interjection_delivered",
    "side_task_completed",
    "checklist_changed",
    "subagent_model_usage",
};
// Catches a missing or surplus tag at compile time. It compares only the counts, so two swapped
// entries would still compile and mislabel both events.
static_assert(std::size(kTags) == std::variant_size_v<AgentEvent::Variant>);

}  // namespace

std::string_view RecoveryHint::kind_text() const {
  return kind == Kind::AddReadScope ? "add_read_scope" : "add_write_scope";
}

json::value RecoveryHint::to_json() const {
  json::object o;
  o["kind"] = kind_text();
  o["path"] = path;
  return o;
}

// The fallback is all or nothing: one entry in either write list switches off both input lists.
// With write_files {"a"} and input_folders {"d"} the result is {"a"} and no folders, so "d" is not
// writable. The lists are returned as copies.
std::pair<std::vector<std::string>, std::vector<std::string>> AgentContextScope::effective_write_paths()
    const {
  if (!write_files.empty() || !write_folders.empty()) return {write_files, write_folders};
  return {input_files, input_folders};
}

bool AgentContextScope::is_entity_type_allowed(const platform::Uuid& id) const {
  // No restriction exists only when both lists are empty. Once one has an entry, the other being
  // empty grants nothing: with input {A} and output {}, A passes and B is refused. Without this
  // early return, an unrestricted scope would refuse every id.
  if (input_entity_type_ids.empty() && output_entity_type_ids.empty()) return true;
  auto in = [&](const std::vector<platform::Uuid>& list) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  return in(input_entity_type_ids) || in(output_entity_type_ids);
}

std::string_view AgentEvent::type() const {
  return kTags[value.index()];
}

std::string AgentEvent::to_json() const {
  json::object o;
  // Must come before write_members, since insertion order decides that the tag leads the object.
  // An event without members, such as ChecklistChanged, gives {"type":"checklist_changed"}.
  o["type"] = type();
  write_members(value, o);
  return json::serialize(o);
}

// The match is exact and case-sensitive, so "Pre" or an empty text gives Merged. "merged" itself
// has no branch and arrives at the same fallback.
FinalSummaryMode final_summary_mode_from_text(std::string_view text) {
  if (text == "pre") return FinalSummaryMode::Pre;
  if (text == "user") return FinalSummaryMode::User;
  if (text == "manual") return FinalSummaryMode::Manual;
  return FinalSummaryMode::Merged;
}

// The five outcomes map to five different reasons, so they stay distinguishable after the mapping.
// Some reasons are used in a wider sense: a spend cap is recorded as Timeout and a repeated
// identical tool call as Error, though neither needs a clock or a failed call.
StopReason stop_reason_of(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed:
      return StopReason::EndTurn;
    case TurnOutcome::Unfinished:
      return StopReason::ToolUse;
    case TurnOutcome::StuckTurn:
      return StopReason::MaxTokens;
    case TurnOutcome::SameToolSameInput:
      return StopReason::Error;
    case TurnOutcome::SpendCap:
      return StopReason::Timeout;
  }
  // Reached only by a value outside the named enumerators, for example one cast from an integer;
  // it is then treated like an unfinished turn.
  return StopReason::ToolUse;
}

std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "end_turn";
    case StopReason::ToolUse:
      return "tool_use";
    case StopReason::MaxTokens:
      return "max_tokens";
    case StopReason::Error:
      return "error";
    case StopReason::Timeout:
      return "timeout";
  }
  return "unknown";
}

// Starts a conversation with empty message lists and a fresh random session id, so two objects
// built from the same arguments are still different sessions. The creation time is cut to whole
// microseconds.
ConversationState::ConversationState(platform::Uuid user, std::string prompt, AgentContextScope s,
                                     std::string m)
    : system_prompt(std::move(prompt)),
      scope(std::move(s)),
      model(std::move(m)),
      session_id(platform::Uuid::v4()),
      user_id(user),
      created_at(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())) {}

// The only place here that appends to the three lists. Each call adds one entry to each, with an
// absent value where iteration or id is unknown, so index i keeps meaning the same message in all
// of them.
void ConversationState::push_message_with_id(Message message, std::optional<std::uint32_t> iteration,
                                             std::optional<platform::Uuid> id) {
  messages.push_back(std::move(message));
  message_iterations.push_back(iteration);
  message_ids.push_back(id);
}

void ConversationState::push_message(Message message, std::optional<std::uint32_t> iteration) {
  push_message_with_id(std::move(message), iteration, std::nullopt);
}

void ConversationState::mark_turn_start() {
  // With differing lengths there is no telling which entry belongs to which message, so all
  // iterations are dropped, zeros included.
  if (message_iterations.size() != messages.size()) {
    message_iterations.assign(messages.size(), std::nullopt);
  } else {
    // Numbers left from an earlier turn would otherwise look like iterations of the new one. Zero
    // survives because it marks what the caller injected for this turn: [absent, 0, 3] becomes
    // [absent, 0, absent]. Such injections must therefore be pushed with iteration 0 to keep their
    // mark.
    for (auto& it : message_iterations)
      if (it && *it != 0) it.reset();
  }
  // Checked apart from the iterations, so ids of the right length are kept even when the iteration
  // list had to be rebuilt.
  if (message_ids.size() != messages.size()) message_ids.assign(messages.size(), std::nullopt);
}

}  // namespace zarvo_backend::agent::types
