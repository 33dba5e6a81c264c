/*
 * Serves a user's MCP server entries and the tools those servers offer. The handlers for entries
 * call the service on the state's pool with the caller's id and answer at once. Tools can be had
 * in two ways: discovery asks the server itself, in a task off the handler slots, while the cached
 * route returns what the service has kept. The small response records give the list and tool
 * answers a named member.
 */
#include "routes/agent_config/mcp_servers.hpp"

#include <boost/describe/class.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "long_work.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "services/mcp/mcp_server_service.hpp"

namespace zarvo_backend::routes::mcp_servers {

namespace http = platform::http;
namespace service = services::mcp_server_service;
using models::mcp_server::McpServer;
using platform::Uuid;

namespace {

// Wraps the list so that the answer is an object with a named member instead of a bare array.
struct McpServerListResponse {
  std::vector<McpServer> mcp_servers;
};
// Boost.Describe knows only the members listed here, so a new field must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(McpServerListResponse, (), (mcp_servers))
ZARVO_JSON_RECORD(McpServerListResponse)
ZARVO_JSON_RECORD_IMPL(McpServerListResponse)

struct McpServerToolsResponse {
  std::vector<services::mcp_client::McpToolDef> tools;
};
BOOST_DESCRIBE_STRUCT(McpServerToolsResponse, (), (tools))
ZARVO_JSON_RECORD(McpServerToolsResponse)
ZARVO_JSON_RECORD_IMPL(McpServerToolsResponse)

struct CachedMcpToolsResponse {
  // Empty when there is no cached result, which keeps that case apart from a cached result without
  // tools.
  std::optional<service::CachedMcpTools> cached;
};
BOOST_DESCRIBE_STRUCT(CachedMcpToolsResponse, (), (cached))
ZARVO_JSON_RECORD(CachedMcpToolsResponse)
ZARVO_JSON_RECORD_IMPL(CachedMcpToolsResponse)

}  // namespace

http::Response list_mcp_servers(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(McpServerListResponse{service::list_mcp_servers(*state.pool, caller.user_id)});
}

http::Response create_mcp_server(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<models::mcp_server::CreateMcpServerRequest>(request);
  return json_ok(service::create_mcp_server(*state.pool, caller.user_id, body));
}

http::Response get_mcp_server(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(service::get_mcp_server(*state.pool, caller.user_id, id));
}

// The service's calls for a single server take the user id before the server id; both are
// identifiers, so keep that order when adding one.
http::Response update_mcp_server(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<models::mcp_server::UpdateMcpServerRequest>(request);
  return json_ok(service::update_mcp_server(*state.pool, caller.user_id, id, body));
}

// Success is a 204 without a body; a failure has to come out of the service as an exception.
http::Response delete_mcp_server(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  service::delete_mcp_server(*state.pool, caller.user_id, id);
  return http::Response::empty(204);
}

// The caller and the path id are read before deferring, so errors in them surface in the handler
// itself. The task then gets its own copies of the pool handle and both ids, because the handler's
// locals are gone by the time it may run.
http::Response list_mcp_server_tools(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // The server may take its full time limits to answer: the wait runs off the handler slots,
  // and ends when the client leaves.
  return http::defer_to(long_work::general(), http::OnLeave::Stop,
                        [pool = state.pool, user_id = caller.user_id, id](std::stop_token stop) {
                          // The stop token is handed on to the discovery, which is how a client's
                          // leaving can end the wait.
                          return json_ok(McpServerToolsResponse{
                              service::discover_tools(*pool, user_id, id, nullptr, std::move(stop))});
                        });
}

// Answers inside the handler's slot, with no task or stop token, because it asks the service only
// for the cached tools.
http::Response cached_mcp_server_tools(const AppState& state, http::Request& request) {
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(CachedMcpToolsResponse{service::get_cached_tools(*state.pool, caller.user_id, id)});
}

// The live and the cached tool lists are separate routes, so a client chooses whether to wait for
// the server.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/mcp-servers", list_mcp_servers);
  registry.add("POST", "/api/mcp-servers", create_mcp_server);
  registry.add("GET", "/api/mcp-servers/{id}", get_mcp_server);
  registry.add("PATCH", "/api/mcp-servers/{id}", update_mcp_server);
  registry.add("DELETE", "/api/mcp-servers/{id}", delete_mcp_server);
  registry.add("GET", "/api/mcp-servers/{id}/tools", list_mcp_server_tools);
  registry.add("GET", "/api/mcp-servers/{id}/tools/cached", cached_mcp_server_tools);
}

}  // namespace zarvo_backend::routes::mcp_servers
