#pragma once
// API connectors: a stored pull from an outside HTTP endpoint into the rows of one entity type
// (one row of `api_connectors`), the landing rules of a field mapping, and the run records and
// row origins that both connector kinds share (`connector_runs`, `connector_row_origins`).

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::api_connector {

// The 27 columns of `api_connectors`. Written as JSON only; the JSON columns stay untyped here
// and are read into their own types where they are used.
struct ApiConnector {
  platform::Uuid connector_id;
  platform::Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::string http_method;
  std::string url;
  boost::json::value headers;
  std::optional<boost::json::value> body_template;
  std::string auth_type;
  std::optional<std::string> auth_credential_ref;
  boost::json::value auth_config;
  boost::json::value parameters;
  std::string response_parser;
  platform::Uuid target_entity_type_id;
  boost::json::value field_mapping;
  std::string write_mode;
  std::optional<boost::json::value> match_keys;
  bool cursor_enabled = false;
  std::optional<std::string> cursor_value;
  std::optional<std::int32_t> rate_limit_per_minute;
  bool store_raw_response = false;
  std::string status;
  std::optional<platform::json::Timestamp> last_run_at;
  std::optional<std::string> last_error;
  std::int32_t consecutive_failures = 0;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  // Reads the row by column name; a missing column or a value of another type throws.
  static ApiConnector from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ApiConnector, (),
                      (connector_id, user_id, name, description, http_method, url, headers, body_template,
                       auth_type, auth_credential_ref, auth_config, parameters, response_parser,
                       target_entity_type_id, field_mapping, write_mode, match_keys, cursor_enabled,
                       cursor_value, rate_limit_per_minute, store_raw_response, status, last_run_at,
                       last_error, consecutive_failures, created_at, updated_at))
ZARVO_JSON_RECORD(ApiConnector)

// How a run lands its records: every record a new row, or matched rows overwritten.
struct WriteMode {
  enum Value { Append, Upsert };
  Value value = Append;

  // Exactly "append" or "upsert"; any other text (another letter case, blanks, empty) gives none.
  static std::optional<WriteMode> parse(std::string_view text);
  bool operator==(const WriteMode&) const = default;
};

std::string default_http_method();
std::string default_auth_type();
std::string default_write_mode();

// ---- Create and update requests -----------------------------------------------------------------

// The create body of a connector (also read by the agent's tools and the outbox). The JSON members
// are stored as given, their shapes read where they are used. As an array: at least the first four
// values (name and url are required), the rest in this order.
struct CreateConnectorRequest {
  std::string name;
  std::optional<std::string> description;
  std::string http_method = default_http_method();
  std::string url;
  std::optional<boost::json::value> headers;
  std::optional<boost::json::value> body_template;
  std::string auth_type = default_auth_type();
  std::optional<std::string> auth_credential_ref;
  std::optional<boost::json::value> auth_config;
  std::optional<boost::json::value> parameters;
  std::string response_parser;
  std::optional<platform::Uuid> target_entity_type_id;
  std::optional<boost::json::value> field_mapping;
  std::string write_mode = default_write_mode();
  std::optional<boost::json::value> match_keys;
  bool cursor_enabled = false;
  std::optional<std::int32_t> rate_limit_per_minute;
  bool store_raw_response = false;

  // The connector a dry run runs, stored nowhere: nil id (and nil target when none is given),
  // status enabled, no cursor or outcome, both times now. Nothing is validated.
  ApiConnector to_transient_feed(const platform::Uuid& user_id) &&;
};
BOOST_DESCRIBE_STRUCT(CreateConnectorRequest, (),
                      (name, description, http_method, url, headers, body_template, auth_type,
                       auth_credential_ref, auth_config, parameters, response_parser, target_entity_type_id,
                       field_mapping, write_mode, match_keys, cursor_enabled, rate_limit_per_minute,
                       store_raw_response))
ZARVO_JSON_RECORD(CreateConnectorRequest)

// The update body: every member optional, absent and null both keep the stored value; `status`
// only "enabled" or "paused". As an array: all 19 values.
struct UpdateConnectorRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> http_method;
  std::optional<std::string> url;
  std::optional<boost::json::value> headers;
  std::optional<boost::json::value> body_template;
  std::optional<std::string> auth_type;
  std::optional<std::string> auth_credential_ref;
  std::optional<boost::json::value> auth_config;
  std::optional<boost::json::value> parameters;
  std::optional<std::string> response_parser;
  std::optional<platform::Uuid> target_entity_type_id;
  std::optional<boost::json::value> field_mapping;
  std::optional<std::string> write_mode;
  std::optional<boost::json::value> match_keys;
  std::optional<bool> cursor_enabled;
  std::optional<std::int32_t> rate_limit_per_minute;
  std::optional<bool> store_raw_response;
  std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(UpdateConnectorRequest, (),
                      (name, description, http_method, url, headers, body_template, auth_type,
                       auth_credential_ref, auth_config, parameters, response_parser, target_entity_type_id,
                       field_mapping, write_mode, match_keys, cursor_enabled, rate_limit_per_minute,
                       store_raw_response, status))
ZARVO_JSON_RECORD(UpdateConnectorRequest)

// One declared call parameter of a connector: it fills the placeholder {{name}}.
struct ConnectorParameter {
  std::string name;
  std::string type = "string";
  bool required = false;
  std::optional<std::string> description;
  std::optional<boost::json::value> default_value;  // JSON key "default"
};
BOOST_DESCRIBE_STRUCT(ConnectorParameter, (), (name, type, required, description, default_value))
ZARVO_JSON_RECORD(ConnectorParameter)

// ---- Field mapping ----------------------------------------------------------------------------

enum class Coercion { Text, Number, Integer, Boolean, Date, Datetime };
BOOST_DESCRIBE_ENUM(Coercion, Text, Number, Integer, Boolean, Date, Datetime)
ZARVO_JSON_ENUM(Coercion)

enum class GeneratedValue { Datetime, Date, Uuid, RunId };
BOOST_DESCRIBE_ENUM(GeneratedValue, Datetime, Date, Uuid, RunId)
ZARVO_JSON_ENUM(GeneratedValue)

// One landing rule: a constant, else a generated value, else the first node a JSONPath query
// selects in the record; coerced, and stored under `target_field`.
struct FieldMappingEntry {
  std::optional<std::string> source_path;
  std::string target_field;
  std::optional<Coercion> coercion;
  std::optional<boost::json::value> value;
  std::optional<GeneratedValue> generated;
};
BOOST_DESCRIBE_STRUCT(FieldMappingEntry, (), (source_path, target_field, coercion, value, generated))
ZARVO_JSON_RECORD(FieldMappingEntry)

// What the records of one run, preview or call are mapped with: one time for all of them, and
// the run's id when there is a run.
using MappingTime = std::chrono::sys_time<std::chrono::nanoseconds>;
struct MappingContext {
  MappingTime now;
  std::optional<platform::Uuid> run_id;
};

// ---- Runs and origins -------------------------------------------------------------------------

// One row of `connector_runs`, of either connector kind.
struct ConnectorRun {
  platform::Uuid run_id;
  platform::Uuid connector_id;
  std::string connector_kind;
  platform::Uuid user_id;
  platform::json::Timestamp triggered_at;
  std::string status;
  std::optional<std::int32_t> http_status;
  std::int32_t rows_created = 0;
  std::int32_t rows_updated = 0;
  std::int32_t rows_skipped_verified = 0;
  std::int32_t rows_skipped_invalid = 0;
  std::optional<std::string> error_message;
  std::optional<std::int32_t> duration_ms;
  std::optional<boost::json::value> raw_response;
  std::optional<platform::json::Timestamp> finished_at;

  static ConnectorRun from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ConnectorRun, (),
                      (run_id, connector_id, connector_kind, user_id, triggered_at, status, http_status,
                       rows_created, rows_updated, rows_skipped_verified, rows_skipped_invalid, error_message,
                       duration_ms, raw_response, finished_at))
ZARVO_JSON_RECORD(ConnectorRun)

// Which connector last wrote a row.
struct ConnectorOriginInfo {
  platform::Uuid connector_id;
  std::string connector_name;
  platform::json::Timestamp last_synced_at;

  static ConnectorOriginInfo from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(ConnectorOriginInfo, (), (connector_id, connector_name, last_synced_at))
ZARVO_JSON_RECORD(ConnectorOriginInfo)

// ---- Dry runs and on-demand calls ---------------------------------------------------------------

// One sampled record of a dry run.
struct PreviewRecord {
  boost::json::value raw;
  std::optional<boost::json::object> mapped;
  std::optional<std::string> skip_reason;
  std::optional<std::string> would_fail;
};
BOOST_DESCRIBE_STRUCT(PreviewRecord, (), (raw, mapped, skip_reason, would_fail))
ZARVO_JSON_RECORD(PreviewRecord)

struct PreviewResult {
  std::uint32_t http_status = 0;
  std::uint64_t record_count = 0;
  boost::json::value raw_response;
  std::optional<std::string> parse_error;
  std::optional<std::string> mapping_error;
  std::vector<PreviewRecord> sample;
};
BOOST_DESCRIBE_STRUCT(PreviewResult, (),
                      (http_status, record_count, raw_response, parse_error, mapping_error, sample))
ZARVO_JSON_RECORD(PreviewResult)

// What an on-demand call of a connector gives the agent; nothing is written.
struct OnDemandResult {
  std::string kind = "api";
  std::uint32_t http_status = 0;
  std::uint64_t record_count = 0;
  std::vector<boost::json::value> records;
  std::optional<std::vector<boost::json::object>> mapped;
  std::optional<std::string> parse_error;
  boost::json::value raw_response;
};
BOOST_DESCRIBE_STRUCT(OnDemandResult, (),
                      (kind, http_status, record_count, records, mapped, parse_error, raw_response))
ZARVO_JSON_RECORD(OnDemandResult)

// The status a run record is closed with.
enum class RunOutcome { Completed, Partial, Failed };
std::string_view outcome_text(RunOutcome outcome);

}  // namespace zarvo_backend::models::api_connector
