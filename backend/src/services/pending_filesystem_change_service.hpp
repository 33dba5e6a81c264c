#pragma once
// The store of pending file changes (`pending_filesystem_changes`): reads, the
// per-conversation summary, the duplicate-path conflict and marking a change failed.
//
// Every operation is scoped by the caller's user id; another user's change behaves as a
// change that does not exist. Database failures come out as platform::pg::Error (the
// router answers them as the database error), refusals as error::AppError.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/filesystem.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Error;
}  // namespace platform::pg
namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::pending_filesystem_change_service {

using models::filesystem::PendingFilesystemChange;
using models::filesystem::SessionChangeSummary;

// The user's changes, newest proposal first (equal times in no set order), optionally only
// those with exactly this `status` and only those whose `source_id` is `source_id` (a
// conversation, or a workflow run). Unpaged; every change carries its content fields.
std::vector<PendingFilesystemChange> list(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const std::optional<std::string>& status = std::nullopt,
                                          const std::optional<platform::Uuid>& source_id = std::nullopt);

// One line per `source_id` of the user's changes (any status), with the conversation's
// title and entry point when a conversation has that id; the most recently active first.
std::vector<SessionChangeSummary> list_sessions_with_changes(platform::pg::Pool& pool,
                                                             const platform::Uuid& user_id);

// The user's change; AppError not found "not found" when there is none.
PendingFilesystemChange get(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const platform::Uuid& change_id);

// The id of the user's pending change on exactly this path (compared as stored text).
std::optional<platform::Uuid> find_pending_by_path(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   std::string_view path);

// The error to report for a failed insert or update of the table: the conflict "A pending
// change already exists for this path. ..." when the server refused it by the one-pending-
// change-per-path index, else the database error unchanged.
error::AppError map_unique_violation(const platform::pg::Error& e);

// Sets the change "failed" with `reason`, whatever its status, and returns it; the review
// fields keep their values. A missing change is the database's row-not-found error.
PendingFilesystemChange mark_failed(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& change_id, std::string_view reason);

}  // namespace zarvo_backend::services::pending_filesystem_change_service
