/*
 * Lets a caller look through queued external actions and decide on them. Listing, counting,
 * reading, editing and rejecting are single service calls made inside the handler. Approving and
 * the bulk decision go to the general queue instead, with the caller, the input and an environment
 * value captured beforehand. Those two jobs use two pools: the one connection_registry picks for
 * the request, and the state's own pool, passed under the name sessions.
 */
#include "routes/review/external_actions.hpp"

#include "agent/tool_sets.hpp"
#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "long_work.hpp"
#include "models/workflows/workflow_outbox.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/mcp/process_pool.hpp"
#include "services/review/outbox/action_context.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace zarvo_backend::routes::external_actions {

namespace http = platform::http;
namespace service = services::pending_external_action_service;
namespace model = models::workflow;
using platform::Uuid;

// Gathers what an action needs from the process into one value, so that a deferred job can capture
// it and need not hold the AppState reference. It is built while the request is being handled,
// before the job starts.
services::outbox::ActionEnvironment action_environment(const AppState& state) {
  services::outbox::ActionEnvironment env;
  // The state holds the pool under a more general type. The cast gives null when no pool is set or
  // when the object is of another type, so mcp_processes can be null.
  env.mcp_processes = std::dynamic_pointer_cast<services::mcp_process_pool::McpProcessPool>(state.mcp_pool);
  env.outbound_allow = state.outbound_allow;
  env.live_refresh = state.live_refresh;
  // True when no gateway is configured. It has to be set before the tool catalog is asked for
  // below, which takes the same flag; with a gateway the catalog is asked to leave local-only
  // tools out.
  env.include_local_only_tools = !state.gateway;
  env.http_timeout = state.outbox_http_timeout;
  // Creates the empty container first, since the loop below inserts through it. Even if the
  // catalog had no entries, known_tool_names would then be present but empty, which differs from
  // not being set.
  env.known_tool_names.emplace();
  // Each name is moved out of its catalog entry, so the entries must not be used for their names
  // afterwards.
  for (auto& entry : agent::registry::tool_catalog(env.include_local_only_tools))
    env.known_tool_names->insert(std::move(entry.name));
  env.endpoints = state.integration_endpoints;
  return env;
}

http::Response list_pending_external_actions(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto query = http::read_query<orchestration::ExternalActionQueryParams>(request.query);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(model::PendingExternalActionListResponse{
      service::list_pending(*pool, caller.user_id, query.status, query.tool_name)});
}

http::Response count_pending_external_actions(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(model::PendingExternalActionCountResponse{service::count_pending(*pool, caller.user_id)});
}

http::Response get_pending_external_action(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto pool = connection_registry::db_pool(request, state);
  // The row id comes before the user id here, while edit_pending and approve_and_execute take the
  // user first. Both are Uuids, so a swapped pair would compile and look up the wrong row.
  return json_ok(service::get_pending(*pool, id, caller.user_id));
}

http::Response edit_pending_external_action(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::UpdateExternalActionRequest>(request);
  auto pool = connection_registry::db_pool(request, state);
  // The tool input is the one part of the body handed on; the row to change comes from the path
  // and its owner from the caller.
  return json_ok(service::edit_pending(*pool, caller.user_id, id, body.tool_input));
}

// Caller, id and pool are settled before the work is deferred, so a malformed id gets its error
// straight away and no action is started.
http::Response approve_pending_external_action(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto pool = connection_registry::db_pool(request, state);
  // The action runs (an HTTP call up to its time-out, an MCP call, later a send) in a task of
  // its own and answers once recorded. A client that leaves does not stop it: the outcome is
  // stored on the row either way.
  return http::defer_to(long_work::general(), http::OnLeave::RunOn,
                        [pool = std::move(pool), sessions = state.pool, env = action_environment(state),
                         user_id = caller.user_id, id](std::stop_token) {
                          // The request's pool and the state's pool go in as separate arguments,
                          // in this order. The closure owns handles to both, so they outlast the
                          // handler.
                          return json_ok(service::approve_and_execute(*pool, *sessions, user_id, id, env));
                        });
}

http::Response reject_pending_external_action(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto pool = connection_registry::db_pool(request, state);
  // Takes the row id first, as get_pending does. No environment is built or passed, and the call
  // stays in the handler.
  return json_ok(service::reject(*pool, id, caller.user_id));
}

// The whole body moves into the job, since the request may be gone while the list is still being
// worked through. A body that cannot be parsed is refused before anything is queued.
http::Response bulk_pending_external_actions(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<model::BulkExternalActionRequest>(request);
  auto pool = connection_registry::db_pool(request, state);
  // One after another, in a task of their own, as a single approval.
  return http::defer_to(long_work::general(), http::OnLeave::RunOn,
                        [pool = std::move(pool), sessions = state.pool, env = action_environment(state),
                         user_id = caller.user_id, body = std::move(body)](std::stop_token) {
                          return json_ok(service::bulk_action(*pool, *sessions, user_id, body, env));
                        });
}

// GET on `count` also fits the `{id}` pattern, where the word would be read as a Uuid and fail.
// Keep the fixed path registered ahead of the pattern.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/external-actions", list_pending_external_actions);
  registry.add("GET", "/api/orchestration/external-actions/count", count_pending_external_actions);
  registry.add("POST", "/api/orchestration/external-actions/bulk", bulk_pending_external_actions);
  registry.add("GET", "/api/orchestration/external-actions/{id}", get_pending_external_action);
  registry.add("PATCH", "/api/orchestration/external-actions/{id}", edit_pending_external_action);
  registry.add("POST", "/api/orchestration/external-actions/{id}/approve", approve_pending_external_action);
  registry.add("POST", "/api/orchestration/external-actions/{id}/reject", reject_pending_external_action);
}

}  // namespace zarvo_backend::routes::external_actions
