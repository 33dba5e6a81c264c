#pragma once
// The one turn loop as workflow runs and sub-agent tools drive it: what they hand it and
// how they consume its events. There is no second loop: the loop's features that need an
// argument these callers do not give (interjections, an error log, local-only tools, a
// live stream) are idle.

#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/loop/loop_limits.hpp"
#include "agent/registry.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "llm_core/provider.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::workflow_turn {

// Events a workflow turn may hold before its sends wait for the forwarder.
inline constexpr std::size_t kEventChannelSlots = 256;

// The tool context of one input of a workflow run: its user and agent session, never local
// (so no local-only or MCP tools, and no verify-edits gate), never auto-approving, with the
// run's approval choice and the workflow's row-write guardrails.
tool::ToolContext workflow_tool_context(std::shared_ptr<platform::pg::Pool> db, const platform::Uuid& user_id,
                                        const platform::Uuid& session_id, bool require_approval,
                                        std::vector<boost::json::value> row_write_constraints);

// The spend caps of a workflow configuration: its "max_input_tokens", "max_total_tokens"
// and "max_cost_micro_usd" when they are integers (negative ones and any other value count
// as 0, no cap), on `seed`, with the four limits of the user's ("cloud", "workflow")
// profile whatever provider the run uses. Throws the database's error.
loop_limits::LoopConfig workflow_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const boost::json::value& workflow_config,
                                             loop_limits::LoopConfig seed = {});

// What a workflow turn left: the state, and the message of the last "error" event the turn
// sent (none when it sent none).
struct WorkflowTurnResult {
  types::ConversationState state;
  std::optional<std::string> last_error;
};

// Runs one workflow turn on `state` through the turn entry, with `prompt` as the opening
// user message and no interjection receiver. A forwarder thread stores every event that
// marks a step as a step of `ctx.session_id` itself, in order, and feeds no stream; the
// turn waits only when all slots are taken. Returns once the forwarder has drained the
// channel, with the state as the turn left it. A stop ends the turn where it is; the events
// it sent before are still stored.
WorkflowTurnResult run_workflow_turn(types::ConversationState state, tool::ToolContext ctx,
                                     std::string prompt, loop_limits::LoopConfig config,
                                     std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
                                     std::stop_token stop = {});

// The loop configuration of a sub-agent: the worker provider's model kind and the class
// "workflow".
loop_limits::LoopConfig subagent_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             bool local_provider);

// Runs a worker's turn directly on the loop with `task` as its opening message: no
// interjection receiver, no error log (the context's is cleared). A forwarder thread
// records each event as a step of `worker_session_id` through the step recorder, then
// hands it to `on_event` (the worker's live stream; may be empty). Afterwards the messages
// the turn added are saved once to the worker session (after a stop, those up to the last
// answered tool call). Returns the state.
types::ConversationState run_subagent_turn(
    types::ConversationState state, tool::ToolContext ctx, const platform::Uuid& worker_session_id,
    std::string task, const registry::ToolRegistry& registry, loop_limits::LoopConfig config,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
    std::function<void(const types::AgentEvent&)> on_event, std::stop_token stop = {});

}  // namespace zarvo_backend::agent::workflow_turn
