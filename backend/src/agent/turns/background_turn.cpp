/*
 * Builds the parts of a background turn, queues it and runs it on a detached thread. One helper
 * makes the conversation state and another the tool context; the caller puts both into a turn and
 * hands it to the spawn function. That function writes the queue row, registers a stop source and
 * moves everything into the thread, which from then on owns the turn. The thread waits for
 * admission, runs the agentic loop, stores the outcome and publishes the state. The stop source is
 * shared between the registry and the thread, so a stop request reaches the turn while it waits
 * and while it runs.
 */
#include "agent/turns/background_turn.hpp"

#include <optional>
#include <stop_token>
#include <thread>

#include "abort_handles.hpp"
#include "agent/loop/agentic_loop.hpp"
#include "agent/loop/error_log.hpp"
#include "agent/loop/recorder.hpp"
#include "agent/tools/protocols/protocol_cursor.hpp"
#include "agent/turns/conversation_store.hpp"
#include "models/agent.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/task.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::agent::turns {

namespace pg = platform::pg;
namespace gate = services::process_gate;
using platform::Uuid;

namespace {

constexpr std::string_view kBackgroundTarget = "zarvo_backend::agent::turns";
constexpr std::size_t kBackgroundEventChannel = 256;

// Owns all that the detached thread needs, because the spawning call has returned by then. The
// process id stays nil when there is no gate.
struct BackgroundTask {
  BackgroundTurn turn;
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<gate::ProcessGate> process_gate;
  std::shared_ptr<AbortHandles> abort_handles;
  std::stop_source abort;
  Uuid process_id;
};

void run_background_turn(BackgroundTask t) {
  auto& turn = t.turn;
  // Copied, because the conversation is moved into the loop below while the id is needed until the
  // end.
  const Uuid id = turn.conversation.session_id;
  const std::stop_token stop = t.abort.get_token();
  // Takes the stop source out of the registry on every way out, early returns and exceptions
  // included. Declared before the permit, it is destroyed after it, so the turn stays registered
  // until its permit is gone.
  struct Unregister {
    BackgroundTask& t;
    const Uuid& id;
    ~Unregister() { t.abort_handles->remove_if_same(id, t.abort); }
  } unregister{t, id};

  std::optional<gate::ProcessPermit> permit;
  if (t.process_gate) {
    try {
      permit.emplace(t.process_gate->acquire_or_fail_unstarted(*t.pool, t.process_id, stop));
    } catch (const gate::AcquireCancelled&) {
      // Cancelled while queued: neither hook runs and no message is stored.
      return;
    } catch (const std::exception& e) {
      // Other gate errors are only logged; the turn then goes on without a permit.
      platform::log::warn(kBackgroundTarget, "ProcessGate acquire failed for conversation {}: {}", id.str(),
                          e.what());
    }
  }
  // Catches a stop that came without a gate wait or just after admission, before the first hook
  // has any effect.
  if (stop.stop_requested()) return;
  if (turn.before) turn.before();

  // Nobody reads the turn's events: the receiving end goes as soon as the channel exists.
  auto channel = platform::channel<types::AgentEvent>(kBackgroundEventChannel);
  types::EventSender events = std::move(channel.first);
  { auto dropped = std::move(channel.second); }
  turn.ctx.stop = stop;
  // The totals are read before the state is moved away, since only the turn's own share is added
  // to the session: 1200 before and 1500 after adds 300.
  const auto input_before = turn.conversation.total_input_tokens;
  const auto output_before = turn.conversation.total_output_tokens;
  auto [state, interjections] = agentic_loop::run_turn_owned(
      std::move(turn.conversation), std::move(turn.ctx), std::move(turn.user_text), turn.config,
      turn.provider, std::move(events), std::nullopt, stop);
  interjections.reset();
  // Read once, so the cut below and the flag given to the last hook agree even if a stop arrives
  // in between.
  const bool stopped = stop.stop_requested();

  // A stopped turn keeps what it finished, up to its last answered tool call, in the store and
  // in the cached state alike: a call left unanswered would break every later request.
  const std::size_t store_to =
      stopped ? recorder::answered_prefix_end(state, turn.store_from) : state.messages.size();
  // The three vectors run parallel by message index and must keep one length. With 7 messages and
  // an answered prefix ending at 5, messages 5 and 6 go from all three.
  if (store_to < state.messages.size()) {
    state.messages.resize(store_to);
    state.message_iterations.resize(store_to);
    state.message_ids.resize(store_to);
  }
  recorder::persist_new_session_messages(*t.pool, state, id, turn.store_from);
  // A failed token update is swallowed so that the hook and the store still get the finished
  // state.
  try {
    services::agent_session_service::update_session_tokens(
        *t.pool, id, static_cast<std::int32_t>(state.total_input_tokens - input_before),
        static_cast<std::int32_t>(state.total_output_tokens - output_before));
  } catch (const std::exception&) {
  }
  // The hook gets the state by reference, so what it changes is what the conversation store
  // receives.
  if (turn.after) turn.after(state, stopped);
  get_conversation_store()->put(id, std::move(state));
}

}  // namespace

types::ConversationState background_conversation(const models::agent::AgentSession& session,
                                                 types::AgentContextScope scope) {
  types::ConversationState conversation(session.user_id, session.system_prompt, std::move(scope),
                                        session.model);
  conversation.session_id = session.session_id;
  conversation.created_at = session.created_at;
  conversation.enabled_tools = session.enabled_tools;
  conversation.active_mcp_servers = session.active_mcp_servers;
  return conversation;
}

// The stop token is not set here; the turn's thread sets it just before the loop starts.
tool::ToolContext background_tool_context(const BackgroundTurnServices& services,
                                          std::shared_ptr<pg::Pool> pool, const Uuid& user_id,
                                          const types::AgentContextScope& scope, const Uuid& conversation_id,
                                          services::llm_resolution::ProviderHandle provider,
                                          bool require_approval) {
  tool::ToolContext ctx;
  ctx.db = std::move(pool);
  ctx.user_id = user_id;
  ctx.require_approval = require_approval;
  ctx.auto_approve = false;
  ctx.llm = std::move(provider);
  ctx.scope = scope;
  ctx.session_id = conversation_id;
  ctx.is_local = services.is_local;
  ctx.error_log = error_log::new_error_log();
  ctx.streams = services.streams;
  ctx.background_processes = services.background_processes;
  ctx.browser_sessions = services.browser_sessions;
  ctx.abort_handles = services.abort_handles;
  // Uses the context's pool, as the parameter was moved from above.
  ctx.protocols = std::make_shared<tools::protocols::SessionProtocolCursor>(ctx.db);
  return ctx;
}

void spawn_background_turn(const BackgroundTurnServices& services, std::shared_ptr<pg::Pool> pool,
                           BackgroundTurn turn) {
  const Uuid id = turn.conversation.session_id;
  BackgroundTask task{
      std::move(turn), std::move(pool), services.process_gate, services.abort_handles, {}, {}};
  if (task.process_gate) {
    // Reads from the task because the turn has already been moved into it. An empty model name is
    // passed as no model.
    task.process_id = task.process_gate->enqueue(
        *task.pool, task.turn.conversation.user_id, gate::ProcessKind::Conversation, id, task.turn.label,
        task.turn.conversation.model.empty() ? std::nullopt : std::optional(task.turn.conversation.model),
        std::nullopt, kBackgroundTurnPriority);
  }
  // After the queue insert, which may throw, so a failed insert leaves no entry behind; before the
  // thread starts, so its removal cannot come ahead of this insertion.
  task.abort_handles->insert(id, task.abort);
  platform::spawn_detached([t = std::move(task)]() mutable { run_background_turn(std::move(t)); });
}

}  // namespace zarvo_backend::agent::turns
