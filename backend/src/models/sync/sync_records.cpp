/*
 * Defines the JSON conversion of the row and schema sync records, in the two namespaces that
 * declare them.
 */
#include "models/sync/sync_records.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::services::sync_service {
// A "synced" result without conflicts or error is written as row_id and status alone.
ZARVO_JSON_RECORD_IMPL(SyncChange)
ZARVO_JSON_RECORD_IMPL(SyncPushRequest)
ZARVO_JSON_RECORD_IMPL(FieldConflict)
ZARVO_JSON_RECORD_IMPL(SyncChangeResult, .skip_if_none = {"conflicts", "error"})
ZARVO_JSON_RECORD_IMPL(SyncPushResponse)
}  // namespace zarvo_backend::services::sync_service

namespace zarvo_backend::routes::sync {
// Likewise, reason and error appear only when set.
ZARVO_JSON_RECORD_IMPL(SchemaChange)
ZARVO_JSON_RECORD_IMPL(SchemaPushRequest)
ZARVO_JSON_RECORD_IMPL(SchemaChangeResult, .skip_if_none = {"reason", "error"})
ZARVO_JSON_RECORD_IMPL(SchemaPushResponse)
}  // namespace zarvo_backend::routes::sync
