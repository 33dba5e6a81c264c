/*
 * Stores agent events as steps and conversation messages as transcript rows. For an event,
 * step_for_event builds the step and record_event_step saves it, then attaches the tool-use id or
 * stop reason to the saved row. For messages, answered_prefix_end finds how far a run can be
 * stored without an open tool call, and persist_new_session_messages writes a range and copies the
 * new ids into the state. Database exceptions are caught and logged; the message path also returns
 * the error text.
 */
#include "agent/loop/recorder.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <set>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::agent::recorder {

namespace json = boost::json;
namespace session_store = services::agent_session_service;
using types::AgentEvent;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::recorder";

// Measured on the steady clock, so adjusting the system time does not distort a tool's duration.
std::int32_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  return static_cast<std::int32_t>(ms);
}

std::int32_t tokens(std::uint32_t n) {
  return static_cast<std::int32_t>(n);
}

}  // namespace

// The timer is the one piece of state kept between events, so the events of a stream must be
// passed in order with the same timer.
std::optional<EventStep> step_for_event(const AgentEvent& event, ToolTimer& timer) {
  EventStep step;
  if (const auto* call = event.get_if<AgentEvent::ToolCall>()) {
    // A further call before any result restarts the clock; the next result is then measured from
    // the latest call.
    timer = std::chrono::steady_clock::now();
    step.step_type = "tool_call";
    step.fields.tool_name = call->name;
    step.fields.tool_input = call->input;
    step.tool_use_id = call->id;
  } else if (const auto* result = event.get_if<AgentEvent::ToolResult>()) {
    step.step_type = "tool_result";
    json::object output;
    output["content"] = result->content;
    output["is_error"] = result->is_error;
    step.fields.tool_output = std::move(output);
    // Without a preceding call the duration stays unset instead of becoming 0. The reset
    // afterwards keeps a later result from reusing this start time.
    if (timer) step.fields.duration_ms = elapsed_ms(*timer);
    timer.reset();
    step.tool_use_id = result->tool_use_id;
  } else if (const auto* done = event.get_if<AgentEvent::Done>()) {
    step.step_type = "assistant_message";
    step.fields.input_tokens = tokens(done->total_input_tokens);
    step.fields.output_tokens = tokens(done->total_output_tokens);
    step.stop_reason = done->last_stop_reason;
  } else if (const auto* error = event.get_if<AgentEvent::Error>()) {
    step.step_type = "error";
    step.fields.content = error->message;
  } else if (const auto* compaction = event.get_if<AgentEvent::Compaction>()) {
    step.step_type = "compaction";
    json::object output;
    output["messages_before"] = compaction->messages_before;
    output["messages_after"] = compaction->messages_after;
    output["estimated_tokens_saved"] = compaction->estimated_tokens_saved;
    step.fields.tool_output = std::move(output);
    // The same numbers go into tool_output as fields and into content as a readable line, for
    // example "Compacted 40→12 messages (~9000 tokens saved)".
    step.fields.content =
        fmt::format("Compacted {}→{} messages (~{} tokens saved)", compaction->messages_before,
                    compaction->messages_after, compaction->estimated_tokens_saved);
  } else if (const auto* usage = event.get_if<AgentEvent::SubagentModelUsage>()) {
    step.step_type = "subagent_model_usage";
    step.fields.tool_name = usage->tool_name;
    json::object output;
    output["model"] = usage->model;
    output["tool_use_id"] = usage->tool_use_id;
    step.fields.tool_output = std::move(output);
    step.fields.input_tokens = tokens(usage->input_tokens);
    step.fields.output_tokens = tokens(usage->output_tokens);
  } else {
    return std::nullopt;
  }
  return step;
}

void record_event_step(platform::pg::Pool& pool, const AgentEvent& event, ToolTimer& timer,
                       const platform::Uuid& session_id) {
  // Runs before any database work, so the timer is updated even if storing the step then fails.
  auto step = step_for_event(event, timer);
  if (!step) return;
  const std::string session = session_id.str();
  models::agent::AgentStep stored;
  // The step has to be stored first because both attachments need its step_id; if that fails there
  // is no row to attach to, and the function returns.
  try {
    stored = session_store::record_step(pool, session_id, step->step_type, step->fields);
  } catch (const std::exception& e) {
    platform::log::emit(
        platform::log::Level::Error, kTarget,
        fmt::format("STEP_RECORD_FAIL {} session={} err={}", step->step_type, session, e.what()));
    return;
  }
  // Each attachment has its own try block: a failure is logged as a warning, the stored step
  // remains, and the other attachment is still attempted.
  if (step->tool_use_id) {
    try {
      session_store::attach_tool_use_id(pool, stored.step_id, *step->tool_use_id);
    } catch (const std::exception& e) {
      platform::log::emit(platform::log::Level::Warn, kTarget,
                          fmt::format("STEP_ATTACH_TOOL_USE_ID_FAIL {} session={} err={}", step->step_type,
                                      session, e.what()));
    }
  }
  if (step->stop_reason) {
    try {
      session_store::attach_stop_reason(pool, stored.step_id, *step->stop_reason);
    } catch (const std::exception& e) {
      platform::log::emit(platform::log::Level::Warn, kTarget,
                          fmt::format("STEP_ATTACH_STOP_REASON_FAIL session={} err={}", session, e.what()));
    }
  }
}

std::optional<std::string> persist_new_session_messages(platform::pg::Pool& pool,
                                                        types::ConversationState& state,
                                                        const platform::Uuid& session_id,
                                                        std::size_t start_index, std::size_t end_index) {
  // The default end_index is the largest size_t, so the clamp turns it into "up to the last
  // message". An empty or reversed range counts as success.
  const std::size_t end = std::min(end_index, state.messages.size());
  if (start_index >= end) return std::nullopt;
  // One transaction for the whole run: a failure (or a kill) half-way stores none of it, so the
  // transcript never holds a tool call without its result, nor a result without its call.
  std::vector<session_store::RunMessage> run;
  // Covers serialization as well as the database call, so an exception from either is logged and
  // returned as text.
  try {
    for (std::size_t i = start_index; i < end; ++i) {
      const auto& message = state.messages[i];
      session_store::RunMessage m;
      // message_ids may be shorter than messages; a position beyond its end counts as not stored
      // yet.
      m.stored = i < state.message_ids.size() ? state.message_ids[i] : std::nullopt;
      // A message that already has an id goes into the run with that id and no content, but keeps
      // its place in the order.
      if (!m.stored) {
        m.content = platform::json::write(message.content);
        json::array uses;
        // Tool uses are written a second time, apart from the full content; tool_calls stays unset
        // when the message has none.
        for (const auto& block : message.content)
          if (std::holds_alternative<zarvo_llm_core::types::ContentBlock::ToolUse>(block.value))
            uses.push_back(platform::json::write(block));
        if (!uses.empty()) m.tool_calls = json::value(std::move(uses));
        m.role = message.role == zarvo_llm_core::types::Role::User ? "user" : "assistant";
      }
      run.push_back(std::move(m));
    }
    auto ids = session_store::append_run(pool, session_id, run);
    // ids is indexed from the start of the run, not of the conversation: with start_index 5,
    // message 7 takes ids[2]. Ids are assigned only after append_run has returned, so a throw from
    // it leaves the state as it was.
    for (std::size_t i = start_index; i < end && i < state.message_ids.size(); ++i)
      state.message_ids[i] = ids[i - start_index];
  } catch (const std::exception& e) {
    platform::log::emit(platform::log::Level::Error, kTarget,
                        fmt::format("save_message failed for session={} idx={}..{}: {}", session_id.str(),
                                    start_index, end - 1, e.what()));
    return std::string(e.what());
  }
  return std::nullopt;
}

// Returns an exclusive end that fits persist_new_session_messages. Starting at 4 with text (4),
// call A (5), result A (6) and call B (7), end becomes 5, stays there while A is open, becomes 7
// after its result and stays 7 because B is open.
std::size_t answered_prefix_end(const types::ConversationState& state, std::size_t start_index) {
  // The result when no message closes a run: the start itself, limited to the message count, which
  // makes an empty range.
  std::size_t end = std::min(start_index, state.messages.size());
  std::set<std::string> open;
  for (std::size_t i = start_index; i < state.messages.size(); ++i) {
    for (const auto& block : state.messages[i].content) {
      if (const auto* use = block.get_if<zarvo_llm_core::types::ContentBlock::ToolUse>())
        open.insert(use->id);
      // Erasing an id that is not open does nothing, so a result whose call lies before
      // start_index does not disturb the count.
      if (const auto* result = block.get_if<zarvo_llm_core::types::ContentBlock::ToolResult>())
        open.erase(result->tool_use_id);
    }
    if (open.empty()) end = i + 1;
  }
  return end;
}

}  // namespace zarvo_backend::agent::recorder
