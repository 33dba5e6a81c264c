#pragma once
// The session checklist as a context block ("checklist_state"), and the automatic
// exclusion of past checklist tool traffic from the assembled context, which the block
// already sums up.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "agent/context/context_blocks.hpp"
#include "platform/uuid.hpp"
#include "services/conversations/checklist_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::checklist_block {

inline constexpr const char* kToolName = "checklist_state";

// The pair: the call {"active_count","completed_count","skipped_count"} with the id
// "checklist_state_" + session id, and the result listing the active items.
context_blocks::BlockPair build_block(const platform::Uuid& session_id,
                                      const std::vector<services::checklist_service::ChecklistItem>& active,
                                      std::int64_t completed, std::int64_t skipped);

// Inserts the block when the session has an active item. Throws the database's error.
void inject(platform::pg::Pool& pool, const platform::Uuid& session_id,
            context_assembly::NextTurnContext& context);

// The overrides, with every stored message that has none of its own and holds nothing but
// calls of the checklist tools and their results marked not included.
std::map<platform::Uuid, bool> auto_exclude_overrides(
    std::span<const zarvo_llm_core::types::Message> messages,
    std::span<const std::optional<platform::Uuid>> ids, const std::map<platform::Uuid, bool>& overrides);

}  // namespace zarvo_backend::agent::checklist_block
