/*
 * Serves create, read, update and delete for the caller's file templates by passing each request
 * to the file template service and wrapping its result. Handlers share no state; each takes the
 * pool, the caller, then the path id and body where it needs them, so the earliest failing step
 * decides the error. The namespace is shared with the prompt template routes, so handler names
 * must stay distinct between the two.
 */
#include "routes/workflows/file_templates.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "routes/handler_support.hpp"
#include "services/workflows/file_template_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace http = platform::http;
namespace file_template_ops = services::file_template_service;
namespace m = models::orchestration;

http::Response list_file_templates(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  // The templates go inside a list record, so an empty result is still a JSON object.
  return json_ok(m::FileTemplateListResponse{file_template_ops::list_file_templates(*pool, user.user_id)});
}

http::Response create_file_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<m::CreateFileTemplateRequest>(request);
  // Status 201 marks a creation; the body carries the template as the service returned it.
  return http::Response::json(
      201, platform::json::to_string(file_template_ops::create_file_template(*pool, user.user_id, body)));
}

http::Response get_file_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  // This service takes the user id before the template id, the reverse of the prompt template
  // service; keep that in mind when moving code between the two.
  return json_ok(file_template_ops::get_file_template(*pool, user.user_id, id));
}

http::Response update_file_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<m::UpdateFileTemplateRequest>(request);
  // The id comes from the path alone, and the body holds just the changes, so the path decides
  // which template is touched.
  return json_ok(file_template_ops::update_file_template(*pool, user.user_id, id, body));
}

http::Response delete_file_template(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  file_template_ops::delete_file_template(*pool, user.user_id, id);
  // Unlike deleting a workflow, which answers with the archived id, this returns no body.
  return http::Response::empty(204);
}

// The three routes with an {id} share one path and differ by method, so a new operation on a
// single template needs an unused method or a longer path.
void register_file_template_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/file-templates", list_file_templates);
  registry.add("POST", "/api/orchestration/file-templates", create_file_template);
  registry.add("GET", "/api/orchestration/file-templates/{id}", get_file_template);
  registry.add("PATCH", "/api/orchestration/file-templates/{id}", update_file_template);
  registry.add("DELETE", "/api/orchestration/file-templates/{id}", delete_file_template);
}

}  // namespace zarvo_backend::routes::orchestration
