#pragma once
// A browser connector: a recorded web flow that a headless browser replays to read records off
// a page, the site domains the replay may reach, and how each record lands as a row of one of
// the user's entity types. Its run records and row origins are shared with API connectors
// (kind 'browser').

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::browser_connector {

// The stored connector, one member per column of `browser_connectors`. The JSON columns stay
// untyped here; the run reads them into their own types.
struct BrowserConnector {
  platform::Uuid connector_id;
  platform::Uuid user_id;
  std::string name;
  boost::json::value web_flow;
  boost::json::value recorded_domains;
  bool allow_any_public_origin = false;
  platform::Uuid target_entity_type_id;
  boost::json::value field_mapping;
  std::string write_mode;
  std::optional<boost::json::value> match_keys;
  bool cursor_enabled = false;
  std::optional<std::string> cursor_value;
  std::string status;
  std::optional<platform::json::Timestamp> last_run_at;
  std::optional<std::string> last_error;
  std::int32_t consecutive_failures = 0;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  // Reads the row by column name; a missing column or a value of another type throws.
  static BrowserConnector from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(BrowserConnector, (),
                      (connector_id, user_id, name, web_flow, recorded_domains, allow_any_public_origin,
                       target_entity_type_id, field_mapping, write_mode, match_keys, cursor_enabled,
                       cursor_value, status, last_run_at, last_error, consecutive_failures, created_at,
                       updated_at))
ZARVO_JSON_RECORD(BrowserConnector)

// "append": every run of a browser connector appends new rows.
std::string default_write_mode();

// The create body (also read from a JSON value by the agent's save tool and the outbox). As an
// array: the members in this order, the first two and the fifth present, trailing ones optional.
struct CreateBrowserConnectorRequest {
  std::string name;
  boost::json::value web_flow;
  std::vector<std::string> recorded_domains;
  bool allow_any_public_origin = false;
  platform::Uuid target_entity_type_id;
  std::optional<boost::json::value> field_mapping;
  std::string write_mode = default_write_mode();
  std::optional<boost::json::value> match_keys;
  bool cursor_enabled = false;
};
BOOST_DESCRIBE_STRUCT(CreateBrowserConnectorRequest, (),
                      (name, web_flow, recorded_domains, allow_any_public_origin, target_entity_type_id,
                       field_mapping, write_mode, match_keys, cursor_enabled))
ZARVO_JSON_RECORD(CreateBrowserConnectorRequest)

}  // namespace zarvo_backend::models::browser_connector
