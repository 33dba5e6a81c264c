#pragma once
// Read-only views over the caller's row change history: the pull a peer pages through, and the
// counts of the sync page.

#include <cstdint>
#include <optional>

#include "models/sync/outgoing_records.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// The caller's entries after `since` (strictly later; none: from the oldest), source 'sync' left
// out, in (created_at, history_id) order, each with its row's current content read from where
// its type keeps rows ({} and null for a row that is gone). A full page never ends inside a run
// of entries of one created_at: it ends before the run, or, when the run fills the whole page,
// runs on to the run's end past the limit; so a peer that passes `latest_timestamp` back as
// `since` sees every entry exactly once. `has_more` is true when entries after the page exist. Throws
// AppError (database).
routes::sync::SyncPullResponse pull_changes(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            std::optional<platform::Timestamp> since, std::uint32_t limit);

// The counts by sync status (a "conflict" and a "resolved" entry both count as conflicts) and
// the 20 newest entries. Throws AppError (database).
routes::sync::SyncStatusResponse sync_status(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::sync_service
