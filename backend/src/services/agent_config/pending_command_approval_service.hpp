#pragma once
// The queue of shell commands the agent may not run on its own (`pending_command_approvals`):
// the user lists and reads them, rejects one with a reason, or approves one, which runs it
// (automation/agent_config/command_approval_run).
//
// Every statement is scoped by the caller's user id: another user's approval behaves as one
// that does not exist. An approval runs its command at most once: the move from 'pending'
// to 'approved' is one conditional UPDATE, and only the request that made it runs.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/workflows/workflow.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::pending_command_approval_service {

using models::workflow::PendingCommandApproval;

// The most of each output stream an executed approval stores.
inline constexpr std::size_t kStoredOutputBytes = 16384;

// The user's approvals, newest first; only those of `status` when given.
std::vector<PendingCommandApproval> list_pending(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                 const std::optional<std::string>& status);

// The user's approval; AppError not found "not found" when there is none.
PendingCommandApproval get(platform::pg::Pool& pool, const platform::Uuid& approval_id,
                           const platform::Uuid& user_id);

// Sets the approval 'failed' with `error`.
void mark_failed(platform::pg::Pool& pool, const platform::Uuid& approval_id, std::string_view error);

// Rejects the user's pending approval, keeping `reason` as its execution_error; not found
// "not found" when no pending approval of the user has that id.
PendingCommandApproval reject(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const platform::Uuid& approval_id, const std::optional<std::string>& reason);

// At most `limit` bytes of `text`, cut on a character boundary and followed by
// "… [truncated to N bytes]" when it was longer.
std::string truncate_for_storage(std::string_view text, std::size_t limit);

// The most roots known_roots returns: each is one empty mount in every sandbox.
inline constexpr std::size_t kMaxKnownRoots = 4096;

// Every root the program knows, of any user: conversations' primary and write folders,
// default and project roots, workflows' roots, bound folders and the roots stored with
// queued commands. No command sees another's roots, whoever owns them, so this is the one
// read that is not scoped by a user. At most kMaxKnownRoots, shortest first (an outer root
// hides what lies inside it).
std::vector<std::string> known_roots(platform::pg::Pool& pool);

// At start-up: approvals an earlier process left 'approved' (it stopped while the command
// ran) become 'failed' with "Interrupted: the backend stopped while the command ran".
// Returns their number; a failure is logged.
std::int64_t sweep_interrupted(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::pending_command_approval_service
