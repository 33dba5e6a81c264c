/*
 * Drives the shared agent loop for workflow runs and sub-agents, turning its events into stored
 * steps. The turn runs on the calling thread and sends events into a bounded channel, while a
 * forwarder thread drains it and writes to the database. Joining the forwarder after the turn
 * makes every received event handled before a result is returned. Workflow runs go through the
 * turn entry, which builds their tool registry; sub-agents bring their own registry and also have
 * their new messages saved here.
 */
#include "agent/loop/workflow_turn.hpp"

#include <fmt/format.h>

#include <thread>

#include "agent/loop/agentic_loop.hpp"
#include "agent/loop/recorder.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::workflow_turn {

namespace json = boost::json;
namespace session_store = services::agent_session_service;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::workflow_turn";

// Both integer kinds are checked because Boost.JSON parses a whole number as signed when it fits
// and as unsigned above that range. So 5000 gives 5000, while -1, 5000.0, "5000", a missing key
// and a configuration that is not an object all give 0.
std::uint64_t cap_of(const json::value& config, std::string_view key) {
  const auto* object = config.if_object();
  const json::value* v = object ? object->if_contains(key) : nullptr;
  if (!v) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->get_int64());
  return 0;
}

// Stores one event as a step of the run's session: the steps and follow-up columns of the
// recorder's table, with failures logged here.
void store_workflow_step(platform::pg::Pool& pool, const types::AgentEvent& event, recorder::ToolTimer& timer,
                         const platform::Uuid& session_id) {
  // Events that mark no step end here, before any database work.
  auto step = recorder::step_for_event(event, timer);
  if (!step) return;
  // The follow-up columns need the id of the stored row, so they come second; if the first of them
  // throws, the other is skipped. Errors are caught here because this runs on the forwarder
  // thread, where an escaping exception would end the process.
  try {
    auto stored = session_store::record_step(pool, session_id, step->step_type, step->fields);
    if (step->tool_use_id) session_store::attach_tool_use_id(pool, stored.step_id, *step->tool_use_id);
    if (step->stop_reason) session_store::attach_stop_reason(pool, stored.step_id, *step->stop_reason);
  } catch (const std::exception& e) {
    platform::log::emit(platform::log::Level::Warn, kTarget,
                        fmt::format("workflow step not stored: {} session={} err={}", step->step_type,
                                    session_id.str(), e.what()));
  }
}

}  // namespace

tool::ToolContext workflow_tool_context(std::shared_ptr<platform::pg::Pool> db, const platform::Uuid& user_id,
                                        const platform::Uuid& session_id, bool require_approval,
                                        std::vector<json::value> row_write_constraints) {
  tool::ToolContext ctx;
  ctx.db = std::move(db);
  ctx.user_id = user_id;
  ctx.session_id = session_id;
  ctx.is_local = false;
  ctx.auto_approve = false;
  ctx.require_approval = require_approval;
  ctx.row_write_constraints = std::move(row_write_constraints);
  return ctx;
}

loop_limits::LoopConfig workflow_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const json::value& workflow_config,
                                             loop_limits::LoopConfig seed) {
  // The three caps are overwritten even when the key is missing, so a cap already in `seed` does
  // not survive. resolve_loop_config then sets other fields and leaves these as they are.
  seed.max_input_tokens = cap_of(workflow_config, "max_input_tokens");
  seed.max_total_tokens = cap_of(workflow_config, "max_total_tokens");
  seed.max_cost_micro_usd = cap_of(workflow_config, "max_cost_micro_usd");
  return loop_limits::resolve_loop_config(pool, user_id, seed, /*is_cloud=*/true, /*is_workflow=*/true);
}

WorkflowTurnResult run_workflow_turn(types::ConversationState state, tool::ToolContext ctx,
                                     std::string prompt, loop_limits::LoopConfig config,
                                     std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
                                     std::stop_token stop) {
  // Set again whatever context the caller built, because the turn entry reads this flag when it
  // picks the tools.
  ctx.is_local = false;
  auto [tx, rx] = platform::channel<types::AgentEvent>(kEventChannelSlots);
  // The pool and session id are taken out now because `ctx` and `state` are moved into the turn
  // below.
  std::shared_ptr<platform::pg::Pool> pool = ctx.db;
  const auto session_id = ctx.session_id.value_or(state.session_id);
  std::optional<std::string> last_error;  // written by the forwarder only, read after its join
  // Started before the turn because the turn occupies this thread: without a running reader, its
  // sends would wait for good once the 256 slots were full.
  std::thread forwarder([rx = std::move(rx), pool, session_id, &last_error]() mutable {
    recorder::ToolTimer timer;
    while (auto event = rx.receive()) {
      // Noted before and apart from storing, so the error is reported even without a pool. A later
      // error replaces an earlier one.
      if (const auto* error = event->get_if<types::AgentEvent::Error>()) last_error = error->message;
      if (pool) store_workflow_step(*pool, *event, timer, session_id);
    }
  });
  // The sender is moved in and no copy is kept here, since the forwarder's loop ends only when
  // receive() has nothing more to give. The second result is the interjection receiver handed
  // back, empty here.
  auto [after, unused] =
      agentic_loop::run_turn_owned(std::move(state), std::move(ctx), std::move(prompt), config,
                                   std::move(provider), std::move(tx), std::nullopt, stop);
  // Must come before `last_error` is read: the forwarder writes it by reference, and the join
  // orders those writes before the read.
  forwarder.join();
  return {std::move(after), std::move(last_error)};
}

loop_limits::LoopConfig subagent_loop_config(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             bool local_provider) {
  // The empty base sets no spend caps of its own. A local provider selects the local workflow
  // profile, whose built-in limits are 8, 6, 6 and 2.
  return loop_limits::resolve_loop_config(pool, user_id, {}, !local_provider, /*is_workflow=*/true);
}

types::ConversationState run_subagent_turn(
    types::ConversationState state, tool::ToolContext ctx, const platform::Uuid& worker_session_id,
    std::string task, const registry::ToolRegistry& registry, loop_limits::LoopConfig config,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider,
    std::function<void(const types::AgentEvent&)> on_event, std::stop_token stop) {
  ctx.error_log.reset();
  auto [tx, rx] = platform::channel<types::AgentEvent>(kEventChannelSlots);
  std::shared_ptr<platform::pg::Pool> pool = ctx.db;
  std::thread forwarder(
      [rx = std::move(rx), pool, worker_session_id, on_event = std::move(on_event)]() mutable {
        recorder::ToolTimer timer;
        while (auto event = rx.receive()) {
          // Recording comes first, so a step is attempted before the live stream sees its event.
          // `on_event` runs on this thread, not the caller's; a slow one delays the draining and
          // can in the end hold up the turn.
          if (pool) recorder::record_event_step(*pool, *event, timer, worker_session_id);
          if (on_event) on_event(*event);
        }
      });
  // Taken before the turn appends to the state, so that the messages from this index on are the
  // ones to save.
  const std::size_t before = state.messages.size();
  // The state is passed by reference and stays here, as it is needed below for saving and for the
  // result.
  agentic_loop::run_turn(std::move(task), std::move(provider), registry, state, config, ctx, std::move(tx),
                         nullptr, stop);
  forwarder.join();
  // A stopped turn keeps only what leaves no tool call unanswered.
  const std::size_t end =
      stop.stop_requested() ? recorder::answered_prefix_end(state, before) : state.messages.size();
  // Saves the range from `before` up to but not including `end`. After a stop this function
  // shortens only that range, not the returned state.
  if (pool) recorder::persist_new_session_messages(*pool, state, worker_session_id, before, end);
  return state;
}

}  // namespace zarvo_backend::agent::workflow_turn
