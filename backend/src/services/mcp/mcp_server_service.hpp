#pragma once
// The user's registered MCP servers and the stored copy of each server's tool list, which
// lets a turn offer a server's tools without connecting to it; the live discovery and
// invocation of a server's tools. Every read is scoped by the user id, so another user's row
// behaves like a missing one. Database failures are thrown as the client's error
// (platform::pg::Error).
//
// The values of `env` and `headers` (where the user's server tokens live) are stored
// encrypted with the secret helper, each string value as "enc:v1:<nonce>:<ciphertext>" in
// base64, inside the same JSONB objects; reads give them back in clear, so the owner's
// answers are unchanged. A value stored before is read as it is and encrypted at the row's
// next write.

#include <boost/describe/class.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_process_pool.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "services/mcp/mcp_client.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::mcp_process_pool {
class McpProcessPool;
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

// The user's servers, newest first.
std::vector<models::mcp_server::McpServer> list_mcp_servers(platform::pg::Pool& pool,
                                                            const platform::Uuid& user_id);

// "stdio", the transport of a create that names none.
std::string default_transport();
// Bad request "transport must be one of stdio|sse|http, got '<transport>'" unless exactly one
// of the three.
void validate_transport(std::string_view transport);

// Stores a new server; `args` [] and `env`, `headers` {} when the body has none.
models::mcp_server::McpServer create_mcp_server(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                const models::mcp_server::CreateMcpServerRequest& request);
// Writes every column from the body where it has a value, else from the stored row (read
// under a row lock in the same transaction); not found "not found" before the transport is
// checked. The pool's processes of the server whose launch is no longer its own end.
models::mcp_server::McpServer update_mcp_server(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                const platform::Uuid& server_id,
                                                const models::mcp_server::UpdateMcpServerRequest& request);
// Deletes the server and, through its foreign key, its cache row; not found "not found". The
// pool's processes of the server end.
void delete_mcp_server(platform::pg::Pool& pool, const platform::Uuid& user_id,
                       const platform::Uuid& server_id);

// Runs one tool of the user's server and returns the "result" of its reply unchanged (an
// "isError" result is no failure). Stdio servers through a lease on the process pool
// (`processes`, else the global pool), others over a connection opened for this call. Bad
// request "MCP server '<name>' is disabled — enable it before connecting." for a disabled one.
// The whole call (a start, the wait for a busy process, the request) ends within the request
// limit, and when `stop` fires.
boost::json::value invoke_tool(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& server_id, std::string_view tool_name,
                               const boost::json::value& arguments,
                               mcp_process_pool::McpProcessPool* processes = nullptr,
                               std::stop_token stop = {});
// Lists the server's tools live, in its order, and stores them as its cache row (a failure to
// store is logged as "failed to cache MCP tools: ..." and does not fail the discovery). Bounded
// as invoke_tool.
std::vector<mcp_client::McpToolDef> discover_tools(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   const platform::Uuid& server_id,
                                                   mcp_process_pool::McpProcessPool* processes = nullptr,
                                                   std::stop_token stop = {});
// Upserts the cache row of the server.
void cache_tools(platform::pg::Pool& pool, const platform::Uuid& server_id, const platform::Uuid& user_id,
                 const std::vector<mcp_client::McpToolDef>& tools);

// The launches of the servers of `server_ids`, in the given order (an id given twice is listed
// twice), that the process pool keeps warm: the user's enabled stdio servers with a usable
// command. A server that cannot be read or used is left out; never fails.
McpLaunchList resolve_stdio_launches(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const std::vector<platform::Uuid>& server_ids);

// The server name lower-cased (full Unicode case mapping), every character other than an
// ASCII letter or digit turned into "_", runs of "_" collapsed and the ends trimmed; "mcp"
// when nothing is left. "GitHub MCP!" gives "github_mcp".
std::string slugify(std::string_view server_name);

}  // namespace zarvo_backend::services::mcp_server_service
