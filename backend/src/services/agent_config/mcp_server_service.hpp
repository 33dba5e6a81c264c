#pragma once
// The user's registered MCP servers and the stored copy of each server's tool list, which
// lets a turn offer a server's tools without connecting to it. Every read is scoped by the
// user id, so another user's row behaves like a missing one. Database failures are thrown
// as the client's error (platform::pg::Error).

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_config/mcp_server.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "services/agent_config/mcp_client.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::mcp_server_service {

// The tool list of a server's last successful discovery. JSON: {"tools", "fetched_at"}.
struct CachedMcpTools {
  std::vector<mcp_client::McpToolDef> tools;
  platform::json::Timestamp fetched_at;
};
BOOST_DESCRIBE_STRUCT(CachedMcpTools, (), (tools, fetched_at))
ZARVO_JSON_RECORD(CachedMcpTools)

// The user's server, or AppError not found "not found".
models::mcp_server::McpServer get_mcp_server(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const platform::Uuid& server_id);

// The cached tools of the user's server, in stored order; none without a cache row (the
// server row is not consulted). A stored value that is not an array of tool records fails
// with AppError internal "deserialize cached mcp tools: " + the reader's message.
std::optional<CachedMcpTools> get_cached_tools(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                               const platform::Uuid& server_id);

// The servers of `server_ids`, in the given order, that the process pool can keep warm: the
// user's enabled servers on the stdio transport. A server that cannot be read is left out;
// never fails. The pool of AppState keeps holds by server id, so a launch is named by it.
std::vector<platform::Uuid> resolve_stdio_launches(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   const std::vector<platform::Uuid>& server_ids);

// The server name lower-cased (full Unicode case mapping), every character other than an
// ASCII letter or digit turned into "_", runs of "_" collapsed and the ends trimmed; "mcp"
// when nothing is left. "GitHub MCP!" gives "github_mcp".
std::string slugify(std::string_view server_name);

}  // namespace zarvo_backend::services::mcp_server_service
