#pragma once
// The refresh of a cached conversation after its stored row changed (a scope or path edit, an
// approved scope extension): the scope is read from the committed row and the system prompt
// rebuilt for it without holding the conversation store's lock, then swapped in under it. Of
// refreshes of one conversation that overlap, one built from an older row never replaces one
// built from a newer (the store's refresh tickets).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.hpp"
#include "models/agent.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::outbox {
class LiveConversationRefresh;
}

namespace zarvo_backend::agent::turns {

// The scope a stored conversation grants, as stored.
types::AgentContextScope scope_of_session(const models::agent::AgentSession& session);

// The system prompt of a conversation's working state for `scope`: the default identity text,
// the enabled tools (none: the default set, the desktop-only tools when `include_local_only`).
// None when the build fails (logged).
std::optional<std::string> build_live_prompt(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const types::AgentContextScope& scope,
                                             const std::optional<std::vector<std::string>>& enabled_tools,
                                             bool include_local_only);

// Rebuilds `live`'s prompt for its own scope; a failing build keeps the previous prompt. Never
// fails.
void rebuild_live_prompt(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         types::ConversationState& live, bool include_local_only);

// After a committed edit of the conversation's row (read from `session_pool`, the prompt built
// from `request_pool`): the cached working state, if any, takes the row's scope and a prompt
// built for it and the row's enabled tools. Nothing happens when the conversation is not cached; a
// failing prompt build keeps the previous prompt (the scope change stays). Never fails.
void refresh_live_prompt(platform::pg::Pool& session_pool, platform::pg::Pool& request_pool,
                         const platform::Uuid& user_id, const platform::Uuid& session_id,
                         bool include_local_only);

// refresh_live_prompt behind the interface the outbox's actions are handed.
std::shared_ptr<services::outbox::LiveConversationRefresh> new_live_refresh();

}  // namespace zarvo_backend::agent::turns
