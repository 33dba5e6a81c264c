#pragma once
// The receiving side of cloud sync: the row changes another installation pushes, applied one
// after another, each in one transaction of its own (the local row read with its lock, the
// write or the held-back conflict, the history entry), so a change lands whole or not at all
// and a failed change never stops the ones after it. History entries written here say source
// 'sync' and sync_status 'synced', so a received change is never sent back.

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/sync/sync_records.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// The fields of an update that are held back: for each key of the received data (in key order)
// whose value differs from the local one (JSON equality: 1, 1.0 and "1" differ), when both
// sides' field metadata date the field with an "updated_at" that reads as an RFC 3339
// date-time and the local one is not earlier than the received one. Every other field lets the
// received value win.
std::vector<FieldConflict> detect_field_conflicts(const boost::json::value& local_data,
                                                  const boost::json::value& local_metadata,
                                                  const boost::json::value& remote_data,
                                                  const boost::json::value& remote_metadata);

// Applies the changes in list order for `user_id` and answers one result per change; a failed
// change is its result ("error" with the failure's display text), and later changes go on.
// Conflicts are stored under `connection_id`.
SyncPushResponse push_changes(platform::pg::Pool& pool, std::string_view connection_id,
                              const std::vector<SyncChange>& changes, const platform::Uuid& user_id);

// One change each, in a transaction of its own. Throw AppError for a change that fails (nothing
// of it stays); the result otherwise.
SyncChangeResult apply_create(platform::pg::Pool& pool, const SyncChange& change,
                              std::string_view connection_id, const platform::Uuid& user_id);
SyncChangeResult apply_update(platform::pg::Pool& pool, const SyncChange& change,
                              std::string_view connection_id, const platform::Uuid& user_id);
SyncChangeResult apply_delete(platform::pg::Pool& pool, const SyncChange& change,
                              std::string_view connection_id, const platform::Uuid& user_id);

// The history entry of a received change inside its transaction: 'create' lists every member of
// the data as {"old": null, "new": value}, 'delete' as {"old": value, "new": null}, 'update'
// carries the data as received. Throws AppError (database): the change is not applied without it.
void log_sync_change(platform::pg::Transaction& tx, std::string_view change_type,
                     const boost::json::value& data, const platform::Uuid& row_id,
                     const platform::Uuid& entity_type_id, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::sync_service
