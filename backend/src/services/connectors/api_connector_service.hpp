#pragma once
// API connectors as stored: create, update, list and delete; loading one, the run records both
// connector kinds share, the origin stamp of the rows a run writes, and the failure count that
// takes a connector out of service after three failed runs in a row. Every statement is scoped
// by the caller; each operation is one statement or one transaction.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/integrations/api_connector.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::api_connector_service {

// Failed runs in a row that put a connector into the error status.
inline constexpr std::int32_t kFailureThreshold = 3;
// The bounds of a run list's `limit`.
inline constexpr std::int64_t kDefaultRunLimit = 50;
inline constexpr std::int64_t kMaxRunLimit = 500;

// In this order, each exact: the method GET or POST, the authentication none, api_key, bearer or
// basic, the write mode append or upsert. Throws AppError bad request with the setting's message.
void validate_enums(std::string_view http_method, std::string_view auth_type, std::string_view write_mode);

// Stores a new connector of the caller under `connector_id` (a fresh one when none). Throws
// AppError: validate_enums' bad request; bad request "Target entity type is required"; not found
// "Target entity type not found" for a type that is missing or another user's; database (a
// duplicate id).
models::api_connector::ApiConnector create_connector_with_id(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const std::optional<platform::Uuid>& connector_id,
    const models::api_connector::CreateConnectorRequest& request);
models::api_connector::ApiConnector create_connector(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::api_connector::CreateConnectorRequest& request);

// Merges the request's present members into the caller's connector (under its row lock) and
// writes it back. Throws AppError: not found "not found"; validate_enums' bad request on the
// merged settings; bad request "status may only be set to enabled or paused (error is
// worker-managed)"; not found "Target entity type not found" for a new target that is not the
// caller's.
models::api_connector::ApiConnector update_connector(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& connector_id,
    const models::api_connector::UpdateConnectorRequest& request);

// The caller's connectors, newest first.
std::vector<models::api_connector::ApiConnector> list_connectors(platform::pg::Pool& pool,
                                                                 const platform::Uuid& user_id);

// Deletes the caller's connector; its schedules, runs and origins go with it in the same
// statement (the table's trigger). Throws AppError not found "not found".
void delete_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                      const platform::Uuid& connector_id);

// The connector's runs, newest first; `limit` is clamped to 1..kMaxRunLimit. Another user's or
// an unknown connector has none.
std::vector<models::api_connector::ConnectorRun> list_runs(platform::pg::Pool& pool,
                                                           const platform::Uuid& user_id,
                                                           const platform::Uuid& connector_id,
                                                           std::int64_t limit);

// The cursor set to the start of the latest run that did not fail.
void set_cursor(platform::pg::Pool& pool, const platform::Uuid& connector_id, const std::string& cursor);

// Whether the connector's authentication has its secret: true for a connector without one
// ("none" or another text), else only when the referenced vault entry of the user exists. A
// failed look-up gives false.
bool auth_credential_resolved(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const models::api_connector::ApiConnector& connector);

// The caller's connector; another user's or a missing one is not found ("not found").
models::api_connector::ApiConnector get_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                  const platform::Uuid& connector_id);

// Opens the run record of a connector of `kind` ("api" or "browser"), status 'running'.
models::api_connector::ConnectorRun start_run(platform::pg::Pool& pool, const platform::Uuid& connector_id,
                                              std::string_view kind, const platform::Uuid& user_id);

struct RunClose {
  models::api_connector::RunOutcome status = models::api_connector::RunOutcome::Completed;
  std::optional<std::int32_t> http_status;
  std::optional<std::int32_t> duration_ms;
  std::int32_t rows_created = 0;
  std::int32_t rows_updated = 0;
  std::int32_t rows_skipped_verified = 0;
  std::int32_t rows_skipped_invalid = 0;
  std::optional<std::string> error_message;
  const boost::json::value* raw_response = nullptr;  // kept only when the connector asks for it
};

// Closes a run record: every closing column is overwritten, `finished_at` by the database's clock.
// A run id that matches nothing is not an error.
void finish_run(platform::pg::Pool& pool, const platform::Uuid& run_id, const RunClose& close);

// Marks `row_id` as last written by the connector (of `kind`) now; a row that has an origin is
// moved to this connector, its owner kept from the first stamp.
void stamp_connector_origin(platform::pg::Pool& pool, const platform::Uuid& row_id,
                            const platform::Uuid& user_id, const platform::Uuid& connector_id,
                            std::string_view kind = "api");

// The outcome of a closed run on the connector's life-cycle columns: a failure counts and, at the
// threshold, turns an enabled connector to 'error'; a success resets the count and turns 'error'
// back to 'enabled'. 'paused' is never changed.
void record_connector_outcome(platform::pg::Pool& pool, const platform::Uuid& connector_id, bool failed,
                              const std::optional<std::string>& error_text);

// Which API connector last wrote the caller's row; none when no API connector did.
std::optional<models::api_connector::ConnectorOriginInfo> row_origin(platform::pg::Pool& pool,
                                                                     const platform::Uuid& user_id,
                                                                     const platform::Uuid& row_id);
inline std::optional<models::api_connector::ConnectorOriginInfo> get_row_origin(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& row_id) {
  return row_origin(pool, user_id, row_id);
}

// At start-up: runs that a previous process left 'running' can never finish; they are closed as
// 'failed' with "interrupted". Returns how many.
std::int64_t sweep_interrupted_runs(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::api_connector_service
