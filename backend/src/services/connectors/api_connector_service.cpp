/*
 * Keeps connector settings, run records, row origins and failure counts in the database, with SQL
 * sent through a pool and rows turned back into model objects. A run passes through here in steps:
 * start_run opens its record, finish_run closes it, and record_connector_outcome and set_cursor
 * then move the connector itself on. Settings edits and run outcomes meet in the same connector
 * row, so update_connector holds a row lock while it merges. Database errors leave as AppError
 * through connector_db, except in the start-up sweep, which logs them and carries on.
 */
#include "services/connectors/api_connector_service.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/connectors/connector_row_lock.hpp"
#include "services/vault/credential_service.hpp"

namespace zarvo_backend::services::api_connector_service {

namespace pg = platform::pg;
using error::AppError;
using models::api_connector::ApiConnector;
using models::api_connector::ConnectorOriginInfo;
using models::api_connector::ConnectorRun;
using models::api_connector::CreateConnectorRequest;
using models::api_connector::UpdateConnectorRequest;
using platform::Uuid;

namespace {

constexpr const char* kTarget = "zarvo_backend::services::api_connector_service";

// Runs a piece of database work and turns a pg::Error into the service's AppError. Other
// exceptions pass through unchanged. Reading rows with from_row is wrapped as well as the
// statement, so a column that can't be decoded surfaces as the same kind of error as a failed
// query.
template <class Fn>
auto connector_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// An absent number is sent as a NULL that still carries its type, so the parameter is int4 in both
// cases.
pg::Param optional_int4(const std::optional<std::int32_t>& v) {
  return v ? pg::int4(*v) : pg::null(pg::oid::kInt4);
}

pg::Param json_param(const boost::json::value& v) {
  return pg::jsonb(boost::json::serialize(v));
}

// Absent becomes SQL NULL. A present value that is itself JSON null is serialized as the JSON text
// null, which is a different thing in a jsonb column.
pg::Param optional_json(const std::optional<boost::json::value>& v) {
  return v ? json_param(*v) : pg::null(pg::oid::kJsonb);
}

// Whether the type is the caller's; a connector may only write into the caller's own types.
template <class Exec>
void require_own_type(Exec& exec, const Uuid& user_id, const Uuid& entity_type_id) {
  const auto found = connector_db([&] {
    return exec.exec("SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2",
                     {pg::uuid(entity_type_id), pg::uuid(user_id)});
  });
  if (found.empty()) throw AppError::not_found("Target entity type not found");
}

}  // namespace

// The comparison is case-sensitive, so "get" is refused. Only the first wrong setting is reported,
// method before authentication before write mode. A new authentication type has to be added in
// auth_credential_resolved too, which otherwise takes it as needing no credential.
void validate_enums(std::string_view http_method, std::string_view auth_type, std::string_view write_mode) {
  if (http_method != "GET" && http_method != "POST")
    throw AppError::bad_request("http_method must be GET or POST, got '" + std::string(http_method) + "'");
  if (auth_type != "none" && auth_type != "api_key" && auth_type != "bearer" && auth_type != "basic")
    throw AppError::bad_request("auth_type must be one of none|api_key|bearer|basic, got '" +
                                std::string(auth_type) + "'");
  if (write_mode != "append" && write_mode != "upsert")
    throw AppError::bad_request("write_mode must be append or upsert, got '" + std::string(write_mode) + "'");
}

ApiConnector create_connector_with_id(pg::Pool& pool, const Uuid& user_id,
                                      const std::optional<Uuid>& connector_id,
                                      const CreateConnectorRequest& request) {
  validate_enums(request.http_method, request.auth_type, request.write_mode);
  // Must come before the parameter list below, which dereferences this optional.
  if (!request.target_entity_type_id) throw AppError::bad_request("Target entity type is required");
  // Stand in for settings the request leaves out: headers and auth_config are stored as {},
  // parameters and field_mapping as []. body_template and match_keys have no such default and are
  // stored as NULL.
  const boost::json::value empty_object = boost::json::object{};
  const boost::json::value empty_array = boost::json::array{};
  // The type check and the insert are one statement: the type cannot change owner in between.
  auto result = connector_db([&] {
    // $1 is NULL when the caller gave no id, and COALESCE then draws a fresh one. $14 serves
    // twice, as the stored target and in the ownership test, so the type that is checked is the
    // type that is written.
    return pool.exec(
        "INSERT INTO api_connectors (connector_id, user_id, name, description, http_method, url, headers, "
        "body_template, auth_type, auth_credential_ref, auth_config, parameters, response_parser, "
        "target_entity_type_id, field_mapping, write_mode, match_keys, cursor_enabled, "
        "rate_limit_per_minute, "
        "store_raw_response) "
        "SELECT COALESCE($1, gen_random_uuid()), $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
        "$15, "
        "$16, $17, $18, $19, $20 "
        "WHERE EXISTS (SELECT 1 FROM custom_entity_types WHERE entity_type_id = $14 AND user_id = $2) "
        "RETURNING *",
        {pg::uuid(connector_id),
         pg::uuid(user_id),
         pg::text(request.name),
         pg::text(request.description),
         pg::text(request.http_method),
         pg::text(request.url),
         json_param(request.headers.value_or(empty_object)),
         optional_json(request.body_template),
         pg::text(request.auth_type),
         pg::text(request.auth_credential_ref),
         json_param(request.auth_config.value_or(empty_object)),
         json_param(request.parameters.value_or(empty_array)),
         pg::text(request.response_parser),
         pg::uuid(*request.target_entity_type_id),
         json_param(request.field_mapping.value_or(empty_array)),
         pg::text(request.write_mode),
         optional_json(request.match_keys),
         pg::boolean(request.cursor_enabled),
         optional_int4(request.rate_limit_per_minute),
         pg::boolean(request.store_raw_response)});
  });
  // No row comes back only when the EXISTS test failed. A duplicate id doesn't reach this line,
  // since the insert itself raises it.
  if (result.empty()) throw AppError::not_found("Target entity type not found");
  return connector_db([&] { return ApiConnector::from_row(result.one()); });
}

ApiConnector create_connector(pg::Pool& pool, const Uuid& user_id, const CreateConnectorRequest& request) {
  return create_connector_with_id(pool, user_id, std::nullopt, request);
}

// Reads the row, merges in memory, checks the result and writes the row back in one transaction.
// Commit is the last step, so an exception on the way leaves without committing.
ApiConnector update_connector(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id,
                              const UpdateConnectorRequest& request) {
  auto tx = connector_db([&] { return pool.begin(); });
  auto current = connector_db([&] {
    // FOR UPDATE makes a second update of this connector wait until the first has committed and
    // then merge into its result. Without the lock, both could start from the same old row and the
    // later write would undo the earlier one's settings. It also holds off a run outcome that
    // would change the status in between.
    return tx.exec("SELECT * FROM api_connectors WHERE connector_id = $1 AND user_id = $2 FOR UPDATE",
                   {pg::uuid(connector_id), pg::uuid(user_id)});
  });
  if (current.empty()) throw AppError::not_found("not found");
  ApiConnector c = connector_db([&] { return ApiConnector::from_row(current.one()); });
  // Copies a request member over a plain stored member when it is given. Stored members that are
  // optional themselves are assigned as a whole with an if instead. In both forms an absent member
  // means keep, not clear.
  auto take = [](auto& stored, const auto& given) {
    if (given) stored = *given;
  };
  take(c.name, request.name);
  if (request.description) c.description = request.description;
  take(c.http_method, request.http_method);
  take(c.url, request.url);
  take(c.headers, request.headers);
  if (request.body_template) c.body_template = request.body_template;
  take(c.auth_type, request.auth_type);
  if (request.auth_credential_ref) c.auth_credential_ref = request.auth_credential_ref;
  take(c.auth_config, request.auth_config);
  take(c.parameters, request.parameters);
  take(c.response_parser, request.response_parser);
  take(c.target_entity_type_id, request.target_entity_type_id);
  take(c.field_mapping, request.field_mapping);
  take(c.write_mode, request.write_mode);
  if (request.match_keys) c.match_keys = request.match_keys;
  take(c.cursor_enabled, request.cursor_enabled);
  if (request.rate_limit_per_minute) c.rate_limit_per_minute = request.rate_limit_per_minute;
  take(c.store_raw_response, request.store_raw_response);
  // Checks the merged settings rather than the request, so a stored value the request didn't touch
  // has to pass as well.
  validate_enums(c.http_method, c.auth_type, c.write_mode);
  // Checked only when the request brings a status, so a connector in 'error' can have its other
  // settings edited and stays in 'error'.
  if (request.status) {
    if (*request.status != "enabled" && *request.status != "paused")
      throw AppError::bad_request("status may only be set to enabled or paused (error is worker-managed)");
    c.status = *request.status;
  }
  // Needed only for a target given in this request; an unchanged one is written back as it was.
  if (request.target_entity_type_id) require_own_type(tx, user_id, c.target_entity_type_id);
  auto updated = connector_db([&] {
    // Parameters are matched by number, not by column order: parameters and description come last,
    // as $20 and $21. The cursor, the failure count and the last run's time and error are left
    // out, so an edit doesn't reset what runs have recorded.
    return tx.exec(
        "UPDATE api_connectors SET name = $3, http_method = $4, url = $5, headers = $6, body_template = $7, "
        "auth_type = $8, auth_credential_ref = $9, auth_config = $10, response_parser = $11, "
        "target_entity_type_id = $12, field_mapping = $13, write_mode = $14, match_keys = $15, "
        "cursor_enabled = $16, rate_limit_per_minute = $17, status = $18, store_raw_response = $19, "
        "parameters = $20, description = $21, updated_at = now() "
        "WHERE connector_id = $1 AND user_id = $2 RETURNING *",
        {pg::uuid(connector_id),
         pg::uuid(user_id),
         pg::text(c.name),
         pg::text(c.http_method),
         pg::text(c.url),
         json_param(c.headers),
         optional_json(c.body_template),
         pg::text(c.auth_type),
         pg::text(c.auth_credential_ref),
         json_param(c.auth_config),
         pg::text(c.response_parser),
         pg::uuid(c.target_entity_type_id),
         json_param(c.field_mapping),
         pg::text(c.write_mode),
         optional_json(c.match_keys),
         pg::boolean(c.cursor_enabled),
         optional_int4(c.rate_limit_per_minute),
         pg::text(c.status),
         pg::boolean(c.store_raw_response),
         json_param(c.parameters),
         pg::text(c.description)});
  });
  // Decoded before the commit, so a row that can't be read fails the call while the change is
  // still uncommitted.
  auto stored = connector_db([&] { return ApiConnector::from_row(updated.one()); });
  connector_db([&] {
    tx.commit();
    return 0;
  });
  return stored;
}

std::vector<ApiConnector> list_connectors(pg::Pool& pool, const Uuid& user_id) {
  auto result = connector_db([&] {
    return pool.exec("SELECT * FROM api_connectors WHERE user_id = $1 ORDER BY created_at DESC",
                     {pg::uuid(user_id)});
  });
  std::vector<ApiConnector> out;
  out.reserve(static_cast<std::size_t>(result.size()));
  // Decoding happens inside the wrapper because from_row can raise a pg::Error on any row, not
  // just the query.
  connector_db([&] {
    for (auto row : result) out.push_back(ApiConnector::from_row(row));
    return 0;
  });
  return out;
}

void delete_connector(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id) {
  auto result = connector_db([&] {
    // RETURNING 1 yields a row for a deleted connector, which is how the empty check below tells a
    // real delete from an id that matched nothing.
    return pool.exec("DELETE FROM api_connectors WHERE connector_id = $1 AND user_id = $2 RETURNING 1",
                     {pg::uuid(connector_id), pg::uuid(user_id)});
  });
  if (result.empty()) throw AppError::not_found("not found");
}

std::vector<ConnectorRun> list_runs(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id,
                                    std::int64_t limit) {
  // Out-of-range limits are pulled in rather than refused: 0 and -5 become 1, 1000 becomes 500.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxRunLimit);
  auto result = connector_db([&] {
    // The run table holds both connector kinds, so the kind is part of the filter and browser runs
    // stay out of this list.
    return pool.exec(
        "SELECT * FROM connector_runs WHERE connector_id = $1 AND user_id = $2 AND connector_kind = 'api' "
        "ORDER BY triggered_at DESC LIMIT $3",
        {pg::uuid(connector_id), pg::uuid(user_id), pg::int8(limit)});
  });
  std::vector<ConnectorRun> out;
  out.reserve(static_cast<std::size_t>(result.size()));
  connector_db([&] {
    for (auto row : result) out.push_back(ConnectorRun::from_row(row));
    return 0;
  });
  return out;
}

void set_cursor(pg::Pool& pool, const Uuid& connector_id, const std::string& cursor) {
  // One statement: of two runs that overlap, the later start stays whichever finishes last. A
  // stored value that is no time of this form gives way.
  connector_db([&] {
    // CASE tests the text's shape before casting it, so a stored value of another form is replaced
    // instead of failing the cast. Times are compared as instants, not as text: with
    // 2024-05-01T10:00:00Z stored, 2024-05-01T11:30:00+02:00 is 09:30 UTC, so the stored one
    // stays. An equal time writes nothing, and no match is not reported.
    pool.exec(
        "UPDATE api_connectors SET cursor_value = $2, updated_at = now() WHERE connector_id = $1 AND CASE "
        "WHEN cursor_value IS NULL THEN true "
        "WHEN cursor_value ~ "
        "'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$' "
        "THEN cursor_value::timestamptz < $2::timestamptz ELSE true END",
        {pg::uuid(connector_id), pg::text(cursor)});
    return 0;
  });
}

bool auth_credential_resolved(pg::Pool& pool, const Uuid& user_id, const ApiConnector& connector) {
  const auto& type = connector.auth_type;
  // Types outside these three need no credential and count as resolved without a vault look-up.
  if (type != "api_key" && type != "bearer" && type != "basic") return true;
  // A type that needs a secret but has no reference is unresolved, and the reference is
  // dereferenced just below.
  if (!connector.auth_credential_ref) return false;
  try {
    // The catch is wider than pg::Error on purpose of the yes-or-no answer: whatever standard
    // exception the vault raises, the caller gets false instead of an error.
    return credential_service::get_credential(pool, user_id, *connector.auth_credential_ref).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

ApiConnector get_connector(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id) {
  auto result = connector_db([&] {
    return pool.exec("SELECT * FROM api_connectors WHERE connector_id = $1 AND user_id = $2",
                     {pg::uuid(connector_id), pg::uuid(user_id)});
  });
  if (result.empty()) throw AppError::not_found("not found");
  return connector_db([&] { return ApiConnector::from_row(result.one()); });
}

ConnectorRun start_run(pg::Pool& pool, const Uuid& connector_id, std::string_view kind, const Uuid& user_id) {
  namespace lock = connector_row_lock;
  // Any kind other than "browser" selects the API table, while the kind text is stored in the run
  // as given. list_runs finds only runs stored as 'api'.
  const auto table =
      lock::connector_table(kind == "browser" ? lock::ConnectorKind::Browser : lock::ConnectorKind::Api);
  // Inserted only while the connector's row is there, and held against its delete until then.
  auto result = connector_db([&] {
    // A table name can't be a bound parameter, so it is formatted into the text; it comes from
    // connector_table, and the caller's values stay bound. The 'running' status written here is
    // what sweep_interrupted_runs looks for, so a run that is never passed to finish_run is marked
    // failed by a later sweep.
    return pool.exec(
        fmt::format("INSERT INTO connector_runs (connector_id, connector_kind, user_id, status) "
                    "SELECT connector_id, $2, user_id, 'running' FROM {} WHERE connector_id = $1 AND "
                    "user_id = $3 FOR SHARE RETURNING *",
                    table),
        {pg::uuid(connector_id), pg::text(kind), pg::uuid(user_id)});
  });
  if (result.empty()) throw AppError::not_found("not found");
  return connector_db([&] { return ConnectorRun::from_row(result.one()); });
}

void finish_run(pg::Pool& pool, const Uuid& run_id, const RunClose& close) {
  connector_db([&] {
    // An unset http_status, duration_ms, error_message or raw_response writes NULL over what was
    // there. raw_response is a borrowed pointer and has to stay valid until this call has
    // serialized it.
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
    // A row has at most one origin, keyed by row_id. EXCLUDED is the row this insert proposed, so
    // a repeated stamp takes over its connector, kind and time. user_id is not in the update list,
    // and row_origin filters by that stored owner.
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
    // The count is raised in the database, so two overlapping failures both count. Right-hand
    // sides see the row as it was before the update, which is why the CASE adds 1 again: with a
    // threshold of 3, a stored count of 1 becomes 2 and the status stays, while 2 becomes 3 and
    // gives 'error'. A paused connector's count still rises.
    if (failed) {
      pool.exec(
          "UPDATE api_connectors SET last_run_at = now(), last_error = $2, "
          "consecutive_failures = consecutive_failures + 1, updated_at = now(), "
          "status = CASE WHEN status <> 'paused' AND consecutive_failures + 1 >= $3 THEN 'error' ELSE status "
          "END "
          "WHERE connector_id = $1",
          {pg::uuid(connector_id), pg::text(error_text), pg::int4(kFailureThreshold)});
    } else {
      // The status changes only from 'error', so a success that arrives after the user paused the
      // connector doesn't switch it back on.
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
    // The inner join drops origins stamped by a browser connector and those whose connector no
    // longer exists; both come back as no origin.
    return pool.exec(
        "SELECT o.connector_id, c.name AS connector_name, o.last_synced_at FROM connector_row_origins o "
        "JOIN api_connectors c ON c.connector_id = o.connector_id AND o.connector_kind = 'api' "
        "WHERE o.row_id = $1 AND o.user_id = $2",
        {pg::uuid(row_id), pg::uuid(user_id)});
  });
  if (result.empty()) return std::nullopt;
  return connector_db([&] { return ConnectorOriginInfo::from_row(result.one()); });
}

// Covers the running records of all users and both kinds, so it has to run before this process
// starts runs of its own, or it would close those too.
std::int64_t sweep_interrupted_runs(pg::Pool& pool) {
  try {
    // The count over the updated rows gives exactly one row even when nothing was running, so
    // one() holds with a count of 0. COALESCE keeps a message or finish time that a run already
    // has.
    const auto n = pool.exec(
                           "WITH closed AS (UPDATE connector_runs SET status = 'failed', "
                           "error_message = COALESCE(error_message, 'interrupted'), "
                           "finished_at = COALESCE(finished_at, now()) "
                           "WHERE status = 'running' RETURNING 1) SELECT count(*) FROM closed")
                       .one()
                       .get<std::int64_t>(0);
    if (n > 0)
      platform::log::info(kTarget, "Closed {} connector run(s) left running by an earlier process", n);
    // The direct catch replaces connector_db here, which would turn the pg::Error into an AppError
    // before this handler could see it.
    return n;
  } catch (const pg::Error& e) {
    // A sweep never stops the start-up; the runs stay as they are until the next one.
    platform::log::warn(kTarget, "Sweep of interrupted connector runs failed: {}", e.what());
    return 0;
  }
}

}  // namespace zarvo_backend::services::api_connector_service
