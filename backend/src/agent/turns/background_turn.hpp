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
class AbortHandles;
}
namespace zarvo_backend::models::agent {
struct AgentSession;
}
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}

namespace zarvo_backend::agent::turns {

// Background turns queue behind the user's own conversations (priority 1).
inline constexpr std::int32_t kBackgroundTurnPriority = 10;

// What background turns share with the rest of the process: the gate that admits them, the
// abort handles that stop them, the registries their tools reach, and whether the process runs
// on the desktop (no cloud gateway configured).
struct BackgroundTurnServices {
  std::shared_ptr<services::process_gate::ProcessGate> process_gate;
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<streams::ConversationStreamRegistry> streams;
  std::shared_ptr<background_process::BackgroundProcessRegistry> background_processes;
  bool is_local = true;
  std::shared_ptr<services::browser::BrowserSessionRegistry> browser_sessions;
};

struct BackgroundTurn {
  types::ConversationState conversation;  // its session_id names the conversation
  tool::ToolContext ctx;
  loop_limits::LoopConfig config;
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
  std::function<void(types::ConversationState&, bool stopped)> after;
};

// The working state of a conversation just created for a background turn: its row's
// prompt, model, tools and MCP servers, with the scope the row was made from.
types::ConversationState background_conversation(const models::agent::AgentSession& session,
                                                 types::AgentContextScope scope);

// The tool context of a background turn: the request's pool and caller, no auto-approval,
// no folder roots and no agent shell, the desktop flag exactly when no cloud gateway is
// configured, and the shared stream and background-process registries.
tool::ToolContext background_tool_context(const BackgroundTurnServices& services,
                                          std::shared_ptr<platform::pg::Pool> pool,
                                          const platform::Uuid& user_id,
                                          const types::AgentContextScope& scope,
                                          const platform::Uuid& conversation_id,
                                          services::llm_resolution::ProviderHandle provider,
                                          bool require_approval);

// Queues the turn and starts its thread; returns at once. Throws the AppError of the queue
// insert (nothing is started then).
void spawn_background_turn(const BackgroundTurnServices& services, std::shared_ptr<platform::pg::Pool> pool,
                           BackgroundTurn turn);

}  // namespace zarvo_backend::agent::turns
