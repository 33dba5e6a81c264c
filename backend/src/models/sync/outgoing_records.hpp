#pragma once
// The records of the sending side of cloud sync and of the views over the local change history:
// the remote check, the initial push, the pull and the status, the conflicts and their
// resolution, and the per-connection sync settings.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::routes::sync {

struct CheckRemoteParams {
  std::optional<std::string> url;
};
BOOST_DESCRIBE_STRUCT(CheckRemoteParams, (), (url))
ZARVO_JSON_RECORD(CheckRemoteParams)

struct RemoteCheckResponse {
  bool reachable = false;
  std::int64_t entity_type_count = 0;
  std::int64_t row_count = 0;
  bool has_data = false;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(RemoteCheckResponse, (), (reachable, entity_type_count, row_count, has_data, error))
ZARVO_JSON_RECORD(RemoteCheckResponse)

struct InitialSyncRequest {
  std::string remote_url;
};
BOOST_DESCRIBE_STRUCT(InitialSyncRequest, (), (remote_url))
ZARVO_JSON_RECORD(InitialSyncRequest)

// `errors`: one text per remote request that failed or was refused, in the order sent.
struct InitialSyncResponse {
  std::uint64_t types_pushed = 0;
  std::uint64_t rows_pushed = 0;
  std::string status = "completed";
  std::vector<std::string> errors;
};
BOOST_DESCRIBE_STRUCT(InitialSyncResponse, (), (types_pushed, rows_pushed, status, errors))
ZARVO_JSON_RECORD(InitialSyncResponse)

// `cursor` (the `cursor` of the previous page) pages in commit order; `since` alone pages by the
// entries' times.
struct PullParams {
  std::optional<std::string> since;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(PullParams, (), (since, limit, cursor))
ZARVO_JSON_RECORD(PullParams)

struct PullChange {
  platform::Uuid history_id;
  platform::Uuid entity_type_id;
  platform::Uuid row_id;
  std::string change_type;
  boost::json::value data;
  boost::json::value field_metadata;
  std::optional<std::string> document;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(PullChange, (),
                      (history_id, entity_type_id, row_id, change_type, data, field_metadata, document,
                       created_at))
ZARVO_JSON_RECORD(PullChange)

// `cursor`: where the next commit-ordered page starts (opaque; null on a page read by `since`).
struct SyncPullResponse {
  std::vector<PullChange> changes;
  bool has_more = false;
  std::optional<std::string> latest_timestamp;
  std::optional<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(SyncPullResponse, (), (changes, has_more, latest_timestamp, cursor))
ZARVO_JSON_RECORD(SyncPullResponse)

struct RecentChange {
  platform::Uuid history_id;
  platform::Uuid entity_row_id;
  platform::Uuid entity_type_id;
  std::string change_type;
  std::string sync_status;
  std::string source;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(RecentChange, (),
                      (history_id, entity_row_id, entity_type_id, change_type, sync_status, source,
                       created_at))
ZARVO_JSON_RECORD(RecentChange)

struct SyncStatusResponse {
  std::int64_t pending_count = 0;
  std::int64_t synced_count = 0;
  std::int64_t conflict_count = 0;
  bool queue_warning = false;
  std::vector<RecentChange> recent_changes;
};
BOOST_DESCRIBE_STRUCT(SyncStatusResponse, (),
                      (pending_count, synced_count, conflict_count, queue_warning, recent_changes))
ZARVO_JSON_RECORD(SyncStatusResponse)

struct SyncConflictDetail {
  platform::Uuid conflict_id;
  std::string connection_id;
  platform::Uuid entity_type_id;
  platform::Uuid row_id;
  std::string conflict_type;
  boost::json::value local_data;
  boost::json::value remote_data;
  boost::json::value local_field_metadata;
  boost::json::value remote_field_metadata;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(SyncConflictDetail, (),
                      (conflict_id, connection_id, entity_type_id, row_id, conflict_type, local_data,
                       remote_data, local_field_metadata, remote_field_metadata, created_at))
ZARVO_JSON_RECORD(SyncConflictDetail)

struct SyncConflictsResponse {
  std::vector<SyncConflictDetail> conflicts;
};
BOOST_DESCRIBE_STRUCT(SyncConflictsResponse, (), (conflicts))
ZARVO_JSON_RECORD(SyncConflictsResponse)

struct ResolveConflictRequest {
  std::string conflict_id;
  std::string resolution;
  std::optional<std::map<std::string, std::string>> field_resolutions;
};
BOOST_DESCRIBE_STRUCT(ResolveConflictRequest, (), (conflict_id, resolution, field_resolutions))
ZARVO_JSON_RECORD(ResolveConflictRequest)

struct ResolveConflictResponse {
  std::string conflict_id;
  std::string status = "resolved";
};
BOOST_DESCRIBE_STRUCT(ResolveConflictResponse, (), (conflict_id, status))
ZARVO_JSON_RECORD(ResolveConflictResponse)

// `sync_secret_set`: whether a peer secret is set for the connection (the secret itself is never
// answered).
struct SyncConnectionConfig {
  std::string connection_id;
  std::string connection_name;
  bool sync_enabled = false;
  std::string sync_url;
  std::uint64_t sync_interval_secs = 5;
  bool sync_secret_set = false;
};
BOOST_DESCRIBE_STRUCT(SyncConnectionConfig, (),
                      (connection_id, connection_name, sync_enabled, sync_url, sync_interval_secs,
                       sync_secret_set))
ZARVO_JSON_RECORD(SyncConnectionConfig)

struct SyncConfigResponse {
  std::vector<SyncConnectionConfig> connections;
};
BOOST_DESCRIBE_STRUCT(SyncConfigResponse, (), (connections))
ZARVO_JSON_RECORD(SyncConfigResponse)

// One connection's settings as saved: the five members, and optionally the peer secret (absent:
// the saved one stays; empty: it is removed).
struct SyncConnectionUpdate {
  std::string connection_id;
  std::string connection_name;
  bool sync_enabled = false;
  std::string sync_url;
  std::uint64_t sync_interval_secs = 5;
  std::optional<std::string> sync_secret;
};
BOOST_DESCRIBE_STRUCT(SyncConnectionUpdate, (),
                      (connection_id, connection_name, sync_enabled, sync_url, sync_interval_secs,
                       sync_secret))
ZARVO_JSON_RECORD(SyncConnectionUpdate)

struct UpdateSyncConfigRequest {
  std::vector<SyncConnectionUpdate> connections;
};
BOOST_DESCRIBE_STRUCT(UpdateSyncConfigRequest, (), (connections))
ZARVO_JSON_RECORD(UpdateSyncConfigRequest)

}  // namespace zarvo_backend::routes::sync
