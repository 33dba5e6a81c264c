/*
 * Serves create, read, update and delete for the caller's prompt templates, handing the stored
 * work to the template service. A request passes through the same steps in each handler: pool,
 * caller, path id, body, then one service call whose result becomes the response. Nothing is kept
 * between requests, and register_prompt_template_routes is what makes the handlers reachable.
 */
#include "routes/workflows/prompt_templates.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "routes/handler_support.hpp"
#include "services/workflows/template_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace http = platform::http;
namespace prompt_template_ops = services::template_service;
namespace m = models::orchestration;

http::Response list_templates(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  // The list record gives the JSON body a named member around the templates instead of a bare
  // array.
  return json_ok(m::TemplateListResponse{prompt_template_ops::list_templates(*pool, user.user_id)});
}

http::Response create_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<m::CreateTemplateRequest>(request);
  // The created template is serialized directly so the status can be 201.
  return http::Response::json(
      201, platform::json::to_string(prompt_template_ops::create_template(*pool, user.user_id, body)));
}

http::Response get_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  // The template id comes before the user id in this service's calls on one template, also in the
  // update and delete below; the user id is what lets the service limit the lookup to the caller.
  return json_ok(prompt_template_ops::get_template(*pool, id, user.user_id));
}

http::Response update_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<m::UpdateTemplateRequest>(request);
  // The path id selects the template and the body supplies the changes; the answer is the template
  // after the update, so a client need not read it again.
  return json_ok(prompt_template_ops::update_template(*pool, id, user.user_id, body));
}

http::Response delete_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  prompt_template_ops::delete_template(*pool, id, user.user_id);
  // Reached only if the service call returns normally; an exception from it skips the 204.
  return http::Response::empty(204);
}

// The function name carries the template kind because the file template routes register from the
// same namespace with the same parameter type; two functions of one name would clash at link time.
void register_prompt_template_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/templates", list_templates);
  registry.add("POST", "/api/orchestration/templates", create_template);
  registry.add("GET", "/api/orchestration/templates/{id}", get_template);
  registry.add("PATCH", "/api/orchestration/templates/{id}", update_template);
  registry.add("DELETE", "/api/orchestration/templates/{id}", delete_template);
}

}  // namespace zarvo_backend::routes::orchestration
