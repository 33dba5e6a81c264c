#include "services/connectors/api_connector_service.hpp"

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::api_connector_service {

namespace pg = platform::pg;
using error::AppError;
using models::api_connector::ApiConnector;
using models::api_connector::ConnectorOriginInfo;
using models::api_connector::ConnectorRun;
using platform::Uuid;

namespace {

constexpr const char* kTarget = "zarvo_backend::services::api_connector_service";

template <class Fn>
auto connector_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

pg::Param optional_int4(const std::optional<std::int32_t>& v) {
  return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
}

}  // namespace

ApiConnector get_connector(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id) {
  auto result = connector_db([&] {
    return pool.exec("SELECT * FROM api_connectors WHERE connector_id = $1 AND user_id = $2",
                     {pg::uuid(connector_id), pg::uuid(user_id)});
  });
  if (result.empty()) throw AppError::not_found("not found");
  return connector_db([&] { return ApiConnector::from_row(result.one()); });
}

ConnectorRun start_run(pg::Pool& pool, const Uuid& connector_id, std::string_view kind, const Uuid& user_id) {
  return connector_db([&] {
    return ConnectorRun::from_row(
        pool.exec("INSERT INTO connector_runs (connector_id, connector_kind, user_id, status) "
                  "VALUES ($1, $2, $3, 'running') RETURNING *",
                  {pg::uuid(connector_id), pg::text(kind), pg::uuid(user_id)})
            .one());
  });
}

void finish_run(pg::Pool& pool, const Uuid& run_id, const RunClose& close) {
  connector_db([&] {
    pool.exec(
        "UPDATE connector_runs SET status = $2, http_status = $3, rows_created = $4, rows_updated = $5, "
        "rows_skipped_verified = $6, rows_skipped_invalid = $7, error_message = $8, duration_ms = $9, "
        "raw_response = $10, finished_at = now() WHERE run_id = $1",
        {pg::uuid(run_id), pg::text(models::api_connector::outcome_text(close.status)),
         optional_int4(close.http_status), pg::int4(close.rows_created), pg::int4(close.rows_updated),
         pg::int4(close.rows_skipped_verified), pg::int4(close.rows_skipped_invalid),
         pg::text(close.error_message), optional_int4(close.duration_ms),
         close.raw_response ? pg::jsonb(boost::json::serialize(*close.raw_response))
                            : pg::null(pg::oid::kJsonb)});
    return 0;
  });
}

void stamp_connector_origin(pg::Pool& pool, const Uuid& row_id, const Uuid& user_id, const Uuid& connector_id,
                            std::string_view kind) {
  connector_db([&] {
    pool.exec(
        "INSERT INTO connector_row_origins (row_id, user_id, connector_id, connector_kind, last_synced_at) "
        "VALUES ($1, $2, $3, $4, now()) ON CONFLICT (row_id) DO UPDATE SET connector_id = "
        "EXCLUDED.connector_id, "
        "connector_kind = EXCLUDED.connector_kind, last_synced_at = EXCLUDED.last_synced_at",
        {pg::uuid(row_id), pg::uuid(user_id), pg::uuid(connector_id), pg::text(kind)});
    return 0;
  });
}

void record_connector_outcome(pg::Pool& pool, const Uuid& connector_id, bool failed,
                              const std::optional<std::string>& error_text) {
  connector_db([&] {
    if (failed) {
      pool.exec(
          "UPDATE api_connectors SET last_run_at = now(), last_error = $2, "
          "consecutive_failures = consecutive_failures + 1, updated_at = now(), "
          "status = CASE WHEN status <> 'paused' AND consecutive_failures + 1 >= $3 THEN 'error' ELSE status "
          "END "
          "WHERE connector_id = $1",
          {pg::uuid(connector_id), pg::text(error_text), pg::int4(kFailureThreshold)});
    } else {
      pool.exec(
          "UPDATE api_connectors SET last_run_at = now(), last_error = NULL, consecutive_failures = 0, "
          "updated_at = now(), status = CASE WHEN status = 'error' THEN 'enabled' ELSE status END "
          "WHERE connector_id = $1",
          {pg::uuid(connector_id)});
    }
    return 0;
  });
}

std::optional<ConnectorOriginInfo> row_origin(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  auto result = connector_db([&] {
    return pool.exec(
        "SELECT o.connector_id, c.name AS connector_name, o.last_synced_at FROM connector_row_origins o "
        "JOIN api_connectors c ON c.connector_id = o.connector_id AND o.connector_kind = 'api' "
        "WHERE o.row_id = $1 AND o.user_id = $2",
        {pg::uuid(row_id), pg::uuid(user_id)});
  });
  if (result.empty()) return std::nullopt;
  return connector_db([&] { return ConnectorOriginInfo::from_row(result.one()); });
}

std::int64_t sweep_interrupted_runs(pg::Pool& pool) {
  try {
    const auto n = pool.exec(
                           "WITH closed AS (UPDATE connector_runs SET status = 'failed', "
                           "error_message = COALESCE(error_message, 'interrupted'), "
                           "finished_at = COALESCE(finished_at, now()) "
                           "WHERE status = 'running' RETURNING 1) SELECT count(*) FROM closed")
                       .one()
                       .get<std::int64_t>(0);
    if (n > 0)
      platform::log::info(kTarget, "Closed {} connector run(s) left running by an earlier process", n);
    return n;
  } catch (const pg::Error& e) {
    // A sweep never stops the start-up; the runs stay as they are until the next one.
    platform::log::warn(kTarget, "Sweep of interrupted connector runs failed: {}", e.what());
    return 0;
  }
}

}  // namespace zarvo_backend::services::api_connector_service
