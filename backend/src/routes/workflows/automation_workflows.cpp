#include "routes/workflows/automation_workflows.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace zarvo_backend::routes::automation_workflows {

namespace http = platform::http;
namespace store = services::unified_workflow_service;
namespace wf = models::workflow;
using platform::Uuid;

http::Response list_workflows(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  return json_ok(wf::UnifiedWorkflowListResponse{store::list_workflows(*state.pool, caller.user_id)});
}

http::Response create_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto body = json_body<wf::CreateUnifiedWorkflowRequest>(request);
  return http::Response::json(
      201, platform::json::to_string(store::create_workflow(*state.pool, caller.user_id, body)));
}

http::Response get_workflow(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(store::get_workflow(*state.pool, id, caller.user_id));
}

http::Response list_known_config_keys(const AppState& state, http::Request& request) {
  (void)auth::from_request_parts(request, state);
  return json_ok(wf::known_config_keys());
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/automation/workflows", list_workflows);
  registry.add("POST", "/api/automation/workflows", create_workflow);
  registry.add("GET", "/api/automation/workflows/{id}", get_workflow);
  registry.add("GET", "/api/automation/workflows/_meta/config-keys", list_known_config_keys);
}

}  // namespace zarvo_backend::routes::automation_workflows
