#include "models/browser/browser_connector.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::browser_connector {

ZARVO_JSON_RECORD_IMPL(BrowserConnector)
ZARVO_JSON_RECORD_IMPL(CreateBrowserConnectorRequest,
                       .defaults = {"recorded_domains", "allow_any_public_origin", "field_mapping",
                                    "write_mode", "match_keys", "cursor_enabled"})

namespace {

boost::json::value jsonb(const platform::pg::Row& row, std::string_view column) {
  return platform::json::parse_value(row.raw(row.column(column)));
}

std::optional<boost::json::value> optional_jsonb(const platform::pg::Row& row, std::string_view column) {
  const auto index = row.column(column);
  if (row.is_null(index)) return std::nullopt;
  return platform::json::parse_value(row.raw(index));
}

}  // namespace

std::string default_write_mode() {
  return "append";
}

BrowserConnector BrowserConnector::from_row(const platform::pg::Row& row) {
  using platform::Uuid;
  using platform::json::Timestamp;
  BrowserConnector c;
  c.connector_id = row.get<Uuid>("connector_id");
  c.user_id = row.get<Uuid>("user_id");
  c.name = row.get<std::string>("name");
  c.web_flow = jsonb(row, "web_flow");
  c.recorded_domains = jsonb(row, "recorded_domains");
  c.allow_any_public_origin = row.get<bool>("allow_any_public_origin");
  c.target_entity_type_id = row.get<Uuid>("target_entity_type_id");
  c.field_mapping = jsonb(row, "field_mapping");
  c.write_mode = row.get<std::string>("write_mode");
  c.match_keys = optional_jsonb(row, "match_keys");
  c.cursor_enabled = row.get<bool>("cursor_enabled");
  c.cursor_value = row.get<std::optional<std::string>>("cursor_value");
  c.status = row.get<std::string>("status");
  c.last_run_at = row.get<std::optional<Timestamp>>("last_run_at");
  c.last_error = row.get<std::optional<std::string>>("last_error");
  c.consecutive_failures = row.get<std::int32_t>("consecutive_failures");
  c.created_at = row.get<Timestamp>("created_at");
  c.updated_at = row.get<Timestamp>("updated_at");
  return c;
}

}  // namespace zarvo_backend::models::browser_connector
