#pragma once
// The conflicts the push receiver held back, as their user sees and settles them.

#include "models/sync/outgoing_records.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// The caller's pending conflicts, newest first. Throws AppError (database).
routes::sync::SyncConflictsResponse list_conflicts(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Settles one of the caller's pending conflicts in one transaction: the conflict is locked and
// claimed, the chosen data written to the row (or the row deleted, for a deletion taken from the
// remote), the resolution stored on the conflict and logged in the row's history (source
// 'sync_resolve', status 'synced'). Of two resolutions of one conflict, one wins; the other
// answers not found. A row write that fails answers its error and leaves the conflict pending.
// Throws AppError: bad request "Invalid conflict_id"; not found "not found"; bad request
// "Invalid resolution. Use: keep_local, keep_cloud, or merge"; the type lookup's and the row
// write's errors; database.
routes::sync::ResolveConflictResponse resolve_conflict(platform::pg::Pool& pool,
                                                       const platform::Uuid& user_id,
                                                       const routes::sync::ResolveConflictRequest& request);

}  // namespace zarvo_backend::services::sync_service
