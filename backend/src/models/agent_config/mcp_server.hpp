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

// The body of a create: `name` required; `transport` "stdio" and `enabled` true when absent
// (a null there is refused); `args`, `env` and `headers` none when absent or null.
struct CreateMcpServerRequest {
  std::string name;
  std::optional<std::string> description;
  std::string transport = "stdio";
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::optional<boost::json::value> args;
  std::optional<boost::json::value> env;
  std::optional<boost::json::value> headers;
  bool enabled = true;
};
BOOST_DESCRIBE_STRUCT(CreateMcpServerRequest, (),
                      (name, description, transport, url, command, args, env, headers, enabled))
ZARVO_JSON_RECORD(CreateMcpServerRequest)

// The body of a partial update: a member absent or null keeps the stored value; a JSON value
// given for `args`, `env` or `headers` replaces the stored one whole.
struct UpdateMcpServerRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> transport;
  std::optional<std::string> url;
  std::optional<std::string> command;
  std::optional<boost::json::value> args;
  std::optional<boost::json::value> env;
  std::optional<boost::json::value> headers;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(UpdateMcpServerRequest, (),
                      (name, description, transport, url, command, args, env, headers, enabled))
ZARVO_JSON_RECORD(UpdateMcpServerRequest)

}  // namespace zarvo_backend::models::mcp_server
