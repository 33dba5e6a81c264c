/*
 * Promotes one recorded workflow for the caller and answers with what workflow_service returns.
 */
#include "routes/agent_workflows.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/workflow_service.hpp"

namespace zarvo_backend::routes::agent {

namespace http = platform::http;
using platform::Uuid;

http::Response promote_recorded_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // Runs on the pool held in the state, not on one chosen per request. The workflow id goes before
  // the user id here, the reverse of the order used with the persona and skill services.
  return json_ok(services::workflow_service::promote_recorded_workflow(*state.pool, id, caller.user_id));
}

void register_workflow_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/agent/recorded-workflows/{id}/promote", promote_recorded_workflow);
}

}  // namespace zarvo_backend::routes::agent
