/*
 * Reads connectors, their runs and their origin details from database rows, and builds an
 * in-memory connector from a create request. Row columns are found by name, with JSON columns
 * going through jsonb or, where null is allowed, optional_jsonb. The rest are small text
 * conversions: write modes parsed from text, run outcomes turned into text, and the default texts
 * for a connector's method, authentication and write mode.
 */
#include "models/integrations/api_connector.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::api_connector {

ZARVO_JSON_RECORD_IMPL(ApiConnector)
ZARVO_JSON_ENUM_IMPL(Coercion)
ZARVO_JSON_ENUM_IMPL_TAGS(GeneratedValue, "datetime", "date", "uuid", "run_id")
// The positional form may leave off the last three (two to five elements).
ZARVO_JSON_RECORD_IMPL(FieldMappingEntry, .defaults = {"coercion", "value", "generated"})
ZARVO_JSON_RECORD_IMPL(ConnectorRun)
ZARVO_JSON_RECORD_IMPL(ConnectorOriginInfo)
// Object form: the defaulted members may be absent; array form: the first four are required.
ZARVO_JSON_RECORD_IMPL(CreateConnectorRequest,
                       .defaults = {"http_method", "headers", "body_template", "auth_type",
                                    "auth_credential_ref", "auth_config", "parameters", "response_parser",
                                    "target_entity_type_id", "field_mapping", "write_mode", "match_keys",
                                    "cursor_enabled", "rate_limit_per_minute", "store_raw_response"})
ZARVO_JSON_RECORD_IMPL(UpdateConnectorRequest)
ZARVO_JSON_RECORD_IMPL(ConnectorParameter, .defaults = {"type", "required", "description", "default_value"},
                       .rename = {{"default_value", "default"}})
ZARVO_JSON_RECORD_IMPL(PreviewRecord)
ZARVO_JSON_RECORD_IMPL(PreviewResult)
ZARVO_JSON_RECORD_IMPL(OnDemandResult)

namespace {

// Parses the column's raw text without a null check, so it is for columns that hold a value in
// every row; use optional_jsonb for the others.
boost::json::value jsonb(const platform::pg::Row& row, std::string_view column) {
  return platform::json::parse_value(row.raw(row.column(column)));
}

// Keeps a database null apart from stored JSON: the null gives an empty optional, while any stored
// text, even an empty array, gives a filled one.
std::optional<boost::json::value> optional_jsonb(const platform::pg::Row& row, std::string_view column) {
  const auto index = row.column(column);
  // The test has to come before raw(), so that the parser is never handed a null column.
  if (row.is_null(index)) return std::nullopt;
  return platform::json::parse_value(row.raw(index));
}

}  // namespace

ApiConnector ApiConnector::from_row(const platform::pg::Row& row) {
  using platform::Uuid;
  using platform::json::Timestamp;
  // Every column named below must be in the query, including the nullable ones. The JSON members
  // are parsed but their shape is not checked here.
  ApiConnector c;
  c.connector_id = row.get<Uuid>("connector_id");
  c.user_id = row.get<Uuid>("user_id");
  c.name = row.get<std::string>("name");
  c.description = row.get<std::optional<std::string>>("description");
  c.http_method = row.get<std::string>("http_method");
  c.url = row.get<std::string>("url");
  c.headers = jsonb(row, "headers");
  c.body_template = optional_jsonb(row, "body_template");
  c.auth_type = row.get<std::string>("auth_type");
  c.auth_credential_ref = row.get<std::optional<std::string>>("auth_credential_ref");
  c.auth_config = jsonb(row, "auth_config");
  c.parameters = jsonb(row, "parameters");
  c.response_parser = row.get<std::string>("response_parser");
  // Read as a plain Uuid, so a stored connector is expected to have a target type, unlike a create
  // request, where it may be absent.
  c.target_entity_type_id = row.get<Uuid>("target_entity_type_id");
  c.field_mapping = jsonb(row, "field_mapping");
  c.write_mode = row.get<std::string>("write_mode");
  c.match_keys = optional_jsonb(row, "match_keys");
  c.cursor_enabled = row.get<bool>("cursor_enabled");
  c.cursor_value = row.get<std::optional<std::string>>("cursor_value");
  c.rate_limit_per_minute = row.get<std::optional<std::int32_t>>("rate_limit_per_minute");
  c.store_raw_response = row.get<bool>("store_raw_response");
  c.status = row.get<std::string>("status");
  c.last_run_at = row.get<std::optional<Timestamp>>("last_run_at");
  c.last_error = row.get<std::optional<std::string>>("last_error");
  c.consecutive_failures = row.get<std::int32_t>("consecutive_failures");
  c.created_at = row.get<Timestamp>("created_at");
  c.updated_at = row.get<Timestamp>("updated_at");
  return c;
}

// The match is exact and case-sensitive: "upsert" gives Upsert, while "Upsert" or an empty text
// gives no value, leaving the caller to decide how to treat an unknown mode.
std::optional<WriteMode> WriteMode::parse(std::string_view text) {
  if (text == "append") return WriteMode{Append};
  if (text == "upsert") return WriteMode{Upsert};
  return std::nullopt;
}

std::string default_http_method() {
  return "GET";
}
std::string default_auth_type() {
  return "none";
}
// Has to stay one of the texts WriteMode::parse accepts.
std::string default_write_mode() {
  return "append";
}

ConnectorRun ConnectorRun::from_row(const platform::pg::Row& row) {
  using platform::Uuid;
  using platform::json::Timestamp;
  ConnectorRun r;
  r.run_id = row.get<Uuid>("run_id");
  r.connector_id = row.get<Uuid>("connector_id");
  r.connector_kind = row.get<std::string>("connector_kind");
  r.user_id = row.get<Uuid>("user_id");
  r.triggered_at = row.get<Timestamp>("triggered_at");
  r.status = row.get<std::string>("status");
  r.http_status = row.get<std::optional<std::int32_t>>("http_status");
  r.rows_created = row.get<std::int32_t>("rows_created");
  r.rows_updated = row.get<std::int32_t>("rows_updated");
  r.rows_skipped_verified = row.get<std::int32_t>("rows_skipped_verified");
  r.rows_skipped_invalid = row.get<std::int32_t>("rows_skipped_invalid");
  r.error_message = row.get<std::optional<std::string>>("error_message");
  r.duration_ms = row.get<std::optional<std::int32_t>>("duration_ms");
  // Empty when the run's row holds no response.
  r.raw_response = optional_jsonb(row, "raw_response");
  r.finished_at = row.get<std::optional<Timestamp>>("finished_at");
  return r;
}

ConnectorOriginInfo ConnectorOriginInfo::from_row(const platform::pg::Row& row) {
  ConnectorOriginInfo o;
  o.connector_id = row.get<platform::Uuid>("connector_id");
  o.connector_name = row.get<std::string>("connector_name");
  o.last_synced_at = row.get<platform::json::Timestamp>("last_synced_at");
  return o;
}

// Consumes the request: callable only on an rvalue, and its texts and JSON values are moved out,
// so the request must not be read afterwards. Nothing is stored. cursor_value, last_run_at and
// last_error are not assigned and keep what a new ApiConnector gives them.
ApiConnector CreateConnectorRequest::to_transient_feed(const platform::Uuid& user_id) && {
  ApiConnector c;
  // A default Uuid in place of a real id, since no row exists; it must not be used to look up a
  // connector.
  c.connector_id = platform::Uuid{};
  c.user_id = user_id;
  c.name = std::move(name);
  c.description = std::move(description);
  c.http_method = std::move(http_method);
  c.url = std::move(url);
  // An absent member becomes an empty container, so code that gets the connector finds an object
  // or array and not a missing value. A request without headers, parameters and field_mapping
  // yields {}, [] and [].
  c.headers = headers ? std::move(*headers) : boost::json::object{};
  c.body_template = std::move(body_template);
  c.auth_type = std::move(auth_type);
  c.auth_credential_ref = std::move(auth_credential_ref);
  c.auth_config = auth_config ? std::move(*auth_config) : boost::json::object{};
  c.parameters = parameters ? std::move(*parameters) : boost::json::array{};
  c.response_parser = std::move(response_parser);
  // An absent target becomes the default Uuid, so from here on it can no longer be told from a
  // request that gave that same id.
  c.target_entity_type_id = target_entity_type_id.value_or(platform::Uuid{});
  c.field_mapping = field_mapping ? std::move(*field_mapping) : boost::json::array{};
  c.write_mode = std::move(write_mode);
  c.match_keys = std::move(match_keys);
  c.cursor_enabled = cursor_enabled;
  c.rate_limit_per_minute = rate_limit_per_minute;
  c.store_raw_response = store_raw_response;
  c.status = "enabled";
  c.consecutive_failures = 0;
  // Cut to whole microseconds, the resolution of PostgreSQL timestamps, as system_clock may tick
  // finer: 1.2345678 s becomes 1.234567 s. One reading serves both fields, so they are equal.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  c.created_at = now;
  c.updated_at = now;
  return c;
}

// The views point at string literals, so they stay valid after the return.
std::string_view outcome_text(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed:
      return "completed";
    case RunOutcome::Partial:
      return "partial";
    case RunOutcome::Failed:
      return "failed";
  }
  // Reached only by a value outside the three enumerators, which then counts as a failure. With no
  // default label in the switch, compilers can warn when a new outcome is left out.
  return "failed";
}

}  // namespace zarvo_backend::models::api_connector
