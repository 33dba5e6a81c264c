#pragma once
// The registry of the caller's external MCP servers under /api/mcp-servers: list, create,
// read, update and delete servers, list a server's tools live (which refreshes the stored
// copy) and read that stored copy. They work on the default database whatever connection a
// request names. The live listing waits on a server (a child's handshake, a remote's
// answer) in a task of its own, never in a handler slot.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::mcp_servers {

platform::http::Response list_mcp_servers(const AppState& state, platform::http::Request& request);
platform::http::Response create_mcp_server(const AppState& state, platform::http::Request& request);
platform::http::Response get_mcp_server(const AppState& state, platform::http::Request& request);
platform::http::Response update_mcp_server(const AppState& state, platform::http::Request& request);
platform::http::Response delete_mcp_server(const AppState& state, platform::http::Request& request);
platform::http::Response list_mcp_server_tools(const AppState& state, platform::http::Request& request);
platform::http::Response cached_mcp_server_tools(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::mcp_servers
