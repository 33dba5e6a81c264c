/*
 * Builds MCP server records from table rows and defines the JSON conversions of the record and of
 * its create and update bodies. Plain columns go through typed reads, while the three JSON columns
 * are parsed from their raw text.
 */
#include "models/agent_config/mcp_server.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::mcp_server {

ZARVO_JSON_RECORD_IMPL(McpServer)
ZARVO_JSON_RECORD_IMPL(CreateMcpServerRequest, .defaults = {"description", "transport", "url", "command",
                                                            "args", "env", "headers", "enabled"})
ZARVO_JSON_RECORD_IMPL(UpdateMcpServerRequest, .all_default = true)

McpServer McpServer::from_row(const platform::pg::Row& row) {
  // Shared by `args`, `env` and `headers`. The parsed value is stored as it is, with no check that
  // it is an array or an object, so code using these fields must test the shape first.
  auto jsonb = [&](std::string_view column) {
    return platform::json::parse_value(row.raw(row.column(column)));
  };
  McpServer s;
  s.mcp_server_id = row.get<platform::Uuid>("mcp_server_id");
  s.user_id = row.get<platform::Uuid>("user_id");
  s.name = row.get<std::string>("name");
  s.description = row.get<std::optional<std::string>>("description");
  s.transport = row.get<std::string>("transport");
  s.url = row.get<std::optional<std::string>>("url");
  s.command = row.get<std::optional<std::string>>("command");
  s.args = jsonb("args");
  s.env = jsonb("env");
  s.headers = jsonb("headers");
  s.enabled = row.get<bool>("enabled");
  s.created_at = row.get<platform::json::Timestamp>("created_at");
  s.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return s;
}

}  // namespace zarvo_backend::models::mcp_server
