/*
 * Defines the JSON conversion that the header declares for the snapshot records, each with the
 * macro's default options.
 */
#include "models/sync/snapshot_records.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::services::snapshot_service {
ZARVO_JSON_RECORD_IMPL(Snapshot)
ZARVO_JSON_RECORD_IMPL(SnapshotConfig)
ZARVO_JSON_RECORD_IMPL(SnapshotListResponse)
ZARVO_JSON_RECORD_IMPL(UpdateSnapshotConfigRequest)
}  // namespace zarvo_backend::services::snapshot_service
