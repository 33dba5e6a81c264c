#pragma once
// Read-only views over the caller's row change history: the pull a peer pages through, and the
// counts of the sync page.

#include <cstdint>
#include <optional>
#include <string>

#include "models/sync/outgoing_records.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// One page of the caller's entries, source 'sync' left out, each with its row's current content
// read from where its type keeps rows ({} and null for a row that is gone).
//
// In commit order (with a `cursor`; an empty one starts from the oldest entry): only entries of
// transactions that had ended when the page was read (transaction id below the snapshot's xmin:
// no transaction still running can add an entry before them), ordered by (transaction id,
// history id), after `cursor`. A transaction that commits late delays the entries after its own;
// none is skipped. `cursor` names the page's last entry (the given one for an empty page);
// `has_more` is true when ended entries after the page exist.
//
// By time (no cursor: as peers that keep `latest_timestamp` read): entries strictly later than
// `since` (none: from the oldest), in (created_at, history_id) order. A full page never ends inside
// a run of entries of one created_at: it ends before the run, or, when the run fills the whole
// page, runs on to the run's end past the limit. `cursor` is null then.
//
// Throws AppError: bad request "Invalid cursor" for a cursor this pull did not write; database.
routes::sync::SyncPullResponse pull_changes(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            std::optional<platform::Timestamp> since, std::uint32_t limit,
                                            const std::optional<std::string>& cursor = std::nullopt);

// The counts by sync status (a "conflict" and a "resolved" entry both count as conflicts) and
// the 20 newest entries. Throws AppError (database).
routes::sync::SyncStatusResponse sync_status(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::sync_service
