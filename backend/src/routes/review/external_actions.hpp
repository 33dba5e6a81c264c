#pragma once
// The outbox routes under /api/orchestration/external-actions: list (filtered by status and
// tool name), count, read one, edit the input of a pending one, approve, reject and the bulk
// decision. An approval performs its action in a task of its own; the handler's slot is free
// while it runs. Every statement is scoped by the caller.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::services::outbox {
struct ActionEnvironment;
}

namespace zarvo_backend::routes::external_actions {

// What the actions use of the process: the MCP process pool, the outbound allow-list, the
// refresh of cached conversations, the "http_request" time-out.
services::outbox::ActionEnvironment action_environment(const AppState& state);

platform::http::Response list_pending_external_actions(const AppState& state,
                                                       platform::http::Request& request);
platform::http::Response count_pending_external_actions(const AppState& state,
                                                        platform::http::Request& request);
platform::http::Response get_pending_external_action(const AppState& state, platform::http::Request& request);
platform::http::Response edit_pending_external_action(const AppState& state,
                                                      platform::http::Request& request);
platform::http::Response approve_pending_external_action(const AppState& state,
                                                         platform::http::Request& request);
platform::http::Response reject_pending_external_action(const AppState& state,
                                                        platform::http::Request& request);
platform::http::Response bulk_pending_external_actions(const AppState& state,
                                                       platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::external_actions
