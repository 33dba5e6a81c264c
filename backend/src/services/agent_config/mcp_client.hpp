#pragma once
// The client side of external MCP servers: the tool record as a server lists it, which is
// also the element of a server's cached tool list.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace zarvo_backend::services::mcp_client {

// One tool of an outside MCP server. Read from an object ("name" required; "description"
// a string or null; the schema under "input_schema" or, as servers write it, "inputSchema",
// but not both; "annotations" any value, null meaning none; other members ignored) or from
// an array of one to four elements in that order. Written as an object with "name",
// "description" (null when none), "input_schema" and, only when present, "annotations".
struct McpToolDef {
  std::string name;
  std::optional<std::string> description;
  boost::json::value input_schema;  // null when the server gave none
  std::optional<boost::json::value> annotations;

  bool operator==(const McpToolDef&) const = default;
};
ZARVO_JSON_RECORD(McpToolDef)

}  // namespace zarvo_backend::services::mcp_client
