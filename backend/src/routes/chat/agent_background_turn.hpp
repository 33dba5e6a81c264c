#pragma once
// Turns of new conversations that run in the background with nobody waiting and no event
// stream: a side task's, a recorded workflow run's. Each turn is queued as a processes row
// (kind "conversation", the conversation's id, priority 10) and runs on its own thread once
// the process gate admits it; the conversation's stop source is registered among the abort
// handles for the turn's life, so POST …/stop ends it, queued or running. The turn's events
// are dropped. When the turn ends, the conversation's messages from a given index on are
// stored, its tokens added, and its final state put into the conversation store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/loop/loop_limits.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "services/llm/llm_resolution.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend {
struct AppState;
}
namespace zarvo_backend::models::agent {
struct AgentSession;
}

namespace zarvo_backend::routes::agent {

// Background turns queue behind the user's own conversations (priority 1).
inline constexpr std::int32_t kBackgroundTurnPriority = 10;

struct BackgroundTurn {
  zarvo_backend::agent::types::ConversationState conversation;  // its session_id names the conversation
  zarvo_backend::agent::tool::ToolContext ctx;
  zarvo_backend::agent::loop_limits::LoopConfig config;
  services::llm_resolution::ProviderHandle provider;
  std::string user_text;
  // The first message stored after the turn (earlier ones are stored by the caller or not at all).
  std::size_t store_from = 0;
  // The processes row's label.
  std::string label;
  // On the task's thread, once admitted, before the turn.
  std::function<void()> before;
  // On the task's thread after the turn and the storing, before the state goes into the
  // conversation store; `stopped` when the turn was stopped.
  std::function<void(zarvo_backend::agent::types::ConversationState&, bool stopped)> after;
};

// The working state of a conversation just created for a background turn: its row's
// prompt, model, tools and MCP servers, with the scope the row was made from.
zarvo_backend::agent::types::ConversationState background_conversation(
    const models::agent::AgentSession& session, zarvo_backend::agent::types::AgentContextScope scope);

// The tool context of a background turn: the request's pool and caller, no auto-approval,
// no folder roots and no agent shell, the desktop flag exactly when no cloud gateway is
// configured, and the shared state's stream and background-process registries.
zarvo_backend::agent::tool::ToolContext background_tool_context(
    const AppState& state, std::shared_ptr<platform::pg::Pool> pool, const platform::Uuid& user_id,
    const zarvo_backend::agent::types::AgentContextScope& scope, const platform::Uuid& conversation_id,
    services::llm_resolution::ProviderHandle provider, bool require_approval);

// Queues the turn and starts its thread; returns at once. Throws the AppError of the queue
// insert (nothing is started then).
void spawn_background_turn(const AppState& state, std::shared_ptr<platform::pg::Pool> pool,
                           BackgroundTurn turn);

}  // namespace zarvo_backend::routes::agent
