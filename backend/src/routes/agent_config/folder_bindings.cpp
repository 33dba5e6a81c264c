/*
 * Passes folder binding requests to the service, which does the work under the caller's id. Each
 * handler resolves the caller first, then reads its input from the query, body or path, and turns
 * the service's result into the response.
 */
#include "routes/agent_config/folder_bindings.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "models/agent_config/folder_binding.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/folder_binding_service.hpp"

namespace zarvo_backend::routes::folder_bindings {

namespace http = platform::http;
namespace service = services::folder_binding_service;
namespace m = models::folder_binding;

http::Response list_bindings(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  const auto query = http::read_query<m::FolderBindingQuery>(request.query);
  return json_ok(service::list_for_subject(*state.pool, user.user_id, query));
}

http::Response create_binding(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<m::CreateFolderBindingRequest>(request);
  return json_ok(service::create_binding(*state.pool, user.user_id, body));
}

// The id from the path goes to the service together with the caller's id. The call's result is not
// looked at, so a failure has to arrive as an exception; otherwise the answer is 204 without a
// body.
http::Response delete_binding(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  service::delete_binding(*state.pool, user.user_id, id);
  return http::Response::empty(204);
}

// The `{id}` segment is the capture that delete_binding reads as a Uuid.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/folder-bindings", list_bindings);
  registry.add("POST", "/api/agent/folder-bindings", create_binding);
  registry.add("DELETE", "/api/agent/folder-bindings/{id}", delete_binding);
}

}  // namespace zarvo_backend::routes::folder_bindings
