#pragma once
// A registered external MCP server: one row of `mcp_servers`. `env` and `headers` hold the
// user's server secrets and are returned only to their owner.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::mcp_server {

struct McpServer {
  platform::Uuid mcp_server_id;
  platform::Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::string transport;  // "stdio", "sse" or "http"
  std::optional<std::string> url;
  std::optional<std::string> command;
  boost::json::value args;     // normally an array of strings
  boost::json::value env;      // normally an object of string to string
  boost::json::value headers;  // normally an object of header name to value
  bool enabled = true;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  // Reads the row by column name.
  static McpServer from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(McpServer, (),
                      (mcp_server_id, user_id, name, description, transport, url, command, args, env, headers,
                       enabled, created_at, updated_at))
ZARVO_JSON_RECORD(McpServer)

}  // namespace zarvo_backend::models::mcp_server
