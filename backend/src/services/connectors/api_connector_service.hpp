#pragma once
// API connectors as the runs use them: loading one, the run records both connector kinds share,
// the origin stamp of the rows a run writes, and the failure count that takes a connector out of
// service after three failed runs in a row. Each operation is one statement.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/integrations/api_connector.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::api_connector_service {

// Failed runs in a row that put a connector into the error status.
inline constexpr std::int32_t kFailureThreshold = 3;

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

// At start-up: runs that a previous process left 'running' can never finish; they are closed as
// 'failed' with "interrupted". Returns how many.
std::int64_t sweep_interrupted_runs(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::api_connector_service
