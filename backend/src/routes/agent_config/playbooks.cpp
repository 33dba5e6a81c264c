/*
 * Answers the playbook routes by resolving the caller and the request's pool, then handing both to
 * playbook_service. The service gets the caller's id on each call, so a playbook is always
 * addressed as a pair of user and id. The path id and the body are read before the service runs,
 * so a failure there leaves the stored playbook untouched.
 */
#include "routes/agent_config/playbooks.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/agent_config/playbook.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/playbook_service.hpp"

namespace zarvo_backend::routes::playbooks {

namespace http = platform::http;
namespace service = services::playbook_service;

http::Response list(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(service::list_all(*pool, user.user_id));
}

http::Response update(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<models::playbook::UpdatePlaybookRequest>(request);
  return json_ok(service::update(*pool, user.user_id, id, body));
}

http::Response delete_playbook(const AppState& state, http::Request& request) {
  const auto user = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  // Success shows only as a normal return; a refusal must be thrown to keep the 204 from being
  // sent.
  service::delete_playbook(*pool, user.user_id, id);
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/playbooks", list);
  registry.add("PATCH", "/api/playbooks/{id}", update);
  registry.add("DELETE", "/api/playbooks/{id}", delete_playbook);
}

}  // namespace zarvo_backend::routes::playbooks
