#pragma once
// The records of database snapshots: one archive's row, a user's snapshot settings, the list
// answer and the settings update body.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::snapshot_service {

// One row of `snapshots`: status "completed" (with its size) or "failed" (with its reason).
struct Snapshot {
  platform::Uuid snapshot_id;
  platform::Uuid user_id;
  std::string file_name;
  std::optional<std::int64_t> file_size_bytes;
  std::string status;
  std::optional<std::string> error_message;
  platform::json::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(Snapshot, (),
                      (snapshot_id, user_id, file_name, file_size_bytes, status, error_message, created_at))
ZARVO_JSON_RECORD(Snapshot)

// One row of `snapshot_config`.
struct SnapshotConfig {
  platform::Uuid user_id;
  bool enabled = false;
  std::int32_t frequency_hours = 24;
  std::int32_t retention_days = 7;
  std::optional<std::string> seed_export_dir;
  platform::json::Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(SnapshotConfig, (),
                      (user_id, enabled, frequency_hours, retention_days, seed_export_dir, updated_at))
ZARVO_JSON_RECORD(SnapshotConfig)

struct SnapshotListResponse {
  std::vector<Snapshot> data;
};
BOOST_DESCRIBE_STRUCT(SnapshotListResponse, (), (data))
ZARVO_JSON_RECORD(SnapshotListResponse)

// The settings update: an absent or null member keeps the stored value.
struct UpdateSnapshotConfigRequest {
  std::optional<bool> enabled;
  std::optional<std::int32_t> frequency_hours;
  std::optional<std::int32_t> retention_days;
  std::optional<std::string> seed_export_dir;
};
BOOST_DESCRIBE_STRUCT(UpdateSnapshotConfigRequest, (),
                      (enabled, frequency_hours, retention_days, seed_export_dir))
ZARVO_JSON_RECORD(UpdateSnapshotConfigRequest)

}  // namespace zarvo_backend::services::snapshot_service
