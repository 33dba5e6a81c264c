#pragma once
// The records cloud sync exchanges between two installations: row changes and their
// per-change outcomes, entity type changes and theirs, and the notification the row push
// sends to the sync WebSocket's sessions.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::sync_service {

// One pushed row change. "created_at" and "updated_at" are kept as the sender wrote them.
struct SyncChange {
  std::optional<platform::Uuid> source_history_id;
  platform::Uuid entity_type_id;
  platform::Uuid row_id;
  std::string change_type;
  std::optional<boost::json::value> data;
  std::optional<boost::json::value> field_metadata;
  std::optional<std::string> document;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};
BOOST_DESCRIBE_STRUCT(SyncChange, (),
                      (source_history_id, entity_type_id, row_id, change_type, data, field_metadata, document,
                       created_at, updated_at))
ZARVO_JSON_RECORD(SyncChange)

// Body of the row push.
struct SyncPushRequest {
  std::vector<SyncChange> changes;
};
BOOST_DESCRIBE_STRUCT(SyncPushRequest, (), (changes))
ZARVO_JSON_RECORD(SyncPushRequest)

// One field an update holds back: both values and the two "updated_at" texts compared.
struct FieldConflict {
  std::string field_name;
  boost::json::value local_value;
  boost::json::value remote_value;
  std::optional<std::string> local_updated_at;
  std::optional<std::string> remote_updated_at;

  bool operator==(const FieldConflict&) const = default;
};
BOOST_DESCRIBE_STRUCT(FieldConflict, (),
                      (field_name, local_value, remote_value, local_updated_at, remote_updated_at))
ZARVO_JSON_RECORD(FieldConflict)

// The outcome of one change: "synced", "skipped", "conflict" or "error". `conflicts` only for
// an update held back by its fields, `error` only with a reason.
struct SyncChangeResult {
  platform::Uuid row_id;
  std::string status;
  std::optional<std::vector<FieldConflict>> conflicts;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(SyncChangeResult, (), (row_id, status, conflicts, error))
ZARVO_JSON_RECORD(SyncChangeResult)

// One result per change, in the order received.
struct SyncPushResponse {
  std::vector<SyncChangeResult> results;
};
BOOST_DESCRIBE_STRUCT(SyncPushResponse, (), (results))
ZARVO_JSON_RECORD(SyncPushResponse)

}  // namespace zarvo_backend::services::sync_service

namespace zarvo_backend::routes::sync {

// One pushed entity type change; "data" is required and may be null.
struct SchemaChange {
  platform::Uuid entity_type_id;
  std::string change_type;
  boost::json::value data;
};
BOOST_DESCRIBE_STRUCT(SchemaChange, (), (entity_type_id, change_type, data))
ZARVO_JSON_RECORD(SchemaChange)

// Body of the schema push.
struct SchemaPushRequest {
  std::vector<SchemaChange> changes;
};
BOOST_DESCRIBE_STRUCT(SchemaPushRequest, (), (changes))
ZARVO_JSON_RECORD(SchemaPushRequest)

// The outcome of one type change; its members are written in byte order of their keys.
struct SchemaChangeResult {
  platform::Uuid entity_type_id;
  std::string status;  // "synced", "skipped" or "error"
  std::optional<std::string> reason;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(SchemaChangeResult, (), (entity_type_id, error, reason, status))
ZARVO_JSON_RECORD(SchemaChangeResult)

struct SchemaPushResponse {
  std::vector<SchemaChangeResult> results;
};
BOOST_DESCRIBE_STRUCT(SchemaPushResponse, (), (results))
ZARVO_JSON_RECORD(SchemaPushResponse)

}  // namespace zarvo_backend::routes::sync
