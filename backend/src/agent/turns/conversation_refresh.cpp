/*
 * Keeps the cached working state of a conversation in line with its stored row. A refresh takes a
 * ticket from the conversation store, reads the row, builds the system prompt outside the store's
 * lock and then hands the store a short function that swaps in scope and prompt. The same prompt
 * builder also serves callers that hold a state themselves.
 */
#include "agent/turns/conversation_refresh.hpp"

#include "agent/context/prompt.hpp"
#include "agent/turns/conversation_store.hpp"
#include "platform/log.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/review/outbox/action_context.hpp"

namespace zarvo_backend::agent::turns {

namespace pg = platform::pg;
namespace log = platform::log;
using platform::Uuid;

namespace {

constexpr std::string_view kRefreshTarget = "zarvo_backend::agent::turns";

// Holds no state of its own: it reaches the cache through the process-wide store, so separate
// instances act on the same conversations.
class StoreRefresh final : public services::outbox::LiveConversationRefresh {
 public:
  void refresh(pg::Pool& session_pool, pg::Pool& request_pool, const Uuid& user_id, const Uuid& session_id,
               bool include_local_only) override {
    refresh_live_prompt(session_pool, request_pool, user_id, session_id, include_local_only);
  }
};

}  // namespace

types::AgentContextScope scope_of_session(const models::agent::AgentSession& session) {
  types::AgentContextScope scope;
  scope.input_entity_type_ids = session.input_entity_type_ids;
  scope.output_entity_type_ids = session.output_entity_type_ids;
  scope.input_row_ids = session.input_row_ids;
  scope.path_id = session.path_id;
  scope.input_files = session.input_files;
  scope.input_folders = session.input_folders;
  scope.scope_to_paths = session.scope_to_paths;
  scope.write_files = session.write_files;
  scope.write_folders = session.write_folders;
  scope.primary_folder = session.primary_folder;
  return scope;
}

// Catches its errors and returns none, so that callers can tell a failed build from an empty
// prompt and keep the one they have.
std::optional<std::string> build_live_prompt(pg::Pool& pool, const Uuid& user_id,
                                             const types::AgentContextScope& scope,
                                             const std::optional<std::vector<std::string>>& enabled_tools,
                                             bool include_local_only) {
  try {
    auto tools = prompt::available_tool_names(enabled_tools, include_local_only);
    auto base = services::persona_service::resolve_persona_body(pool, user_id, std::nullopt);
    return prompt::build_system_prompt(pool, user_id, scope, base, tools);
  } catch (const std::exception& e) {
    log::warn(kRefreshTarget, "live prompt of a conversation of user {} kept: {}", user_id.str(), e.what());
    return std::nullopt;
  }
}

// Takes no lock, so the caller must be the sole user of `live` during the call.
void rebuild_live_prompt(pg::Pool& pool, const Uuid& user_id, types::ConversationState& live,
                         bool include_local_only) {
  if (auto built = build_live_prompt(pool, user_id, live.scope, live.enabled_tools, include_local_only))
    live.system_prompt = std::move(*built);
}

void refresh_live_prompt(pg::Pool& session_pool, pg::Pool& request_pool, const Uuid& user_id,
                         const Uuid& session_id, bool include_local_only) {
  auto store = get_conversation_store();
  // The ticket is taken after the caller's edit committed, so the row read below holds that edit
  // and every edit whose refresh took an earlier ticket.
  const auto ticket = store->begin_refresh(session_id);
  // A conversation whose state a running turn has taken out counts as not cached too. Leaving here
  // or by an exception needs no clean-up, since tickets are only compared.
  if (!ticket) return;
  try {
    auto session = services::agent_session_service::get_session(session_pool, session_id, user_id);
    auto scope = scope_of_session(session);
    auto built = build_live_prompt(request_pool, user_id, scope, session.enabled_tools, include_local_only);
    // The function runs under the store's lock, which is not recursive, so it must stay short and
    // not call the store. It is skipped when a newer refresh came first: if ticket 5 is applied
    // before ticket 4, 4 is dropped. The moves are sound because it runs at most once.
    store->finish_refresh(session_id, *ticket, [&](types::ConversationState& live) {
      live.scope = std::move(scope);
      if (built) live.system_prompt = std::move(*built);
    });
  } catch (const std::exception& e) {
    log::warn(kRefreshTarget, "live state of conversation {} not refreshed: {}", session_id.str(), e.what());
  }
}

std::shared_ptr<services::outbox::LiveConversationRefresh> new_live_refresh() {
  return std::make_shared<StoreRefresh>();
}

}  // namespace zarvo_backend::agent::turns
