#pragma once
// The session's unapplied file changes as a context block ("pending_changes_state"): what
// the agent proposed and the user has not yet approved, so that it does not mistake the
// files on disk for its own edits.

#include <vector>

#include "agent/context/context_blocks.hpp"
#include "models/filesystem.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::pending_changes_block {

inline constexpr const char* kToolName = "pending_changes_state";

// The pair: the call {"pending_count"} with the id "pending_changes_state_" + session id,
// and the result listing every change in the given order.
context_blocks::BlockPair build_block(const platform::Uuid& session_id,
                                      const std::vector<models::filesystem::PendingFilesystemChange>& changes,
                                      std::size_t count);

// Inserts the block when the user has pending changes of this session (newest first).
// Throws the database's error.
void inject(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& session_id,
            context_assembly::NextTurnContext& context);

}  // namespace zarvo_backend::agent::pending_changes_block
