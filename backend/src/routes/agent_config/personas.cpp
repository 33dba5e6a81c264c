/*
 * Turns HTTP requests on a user's personas into calls to persona_service, and the results into
 * JSON. register_routes ties each method and path to a handler. The handler resolves the caller,
 * gets the pool for this request, reads the path id and the body where it has them, and passes the
 * caller's id to the service along with them. Nothing is kept here between requests, and an
 * exception in an early step ends the handler before the service is called.
 */
#include "routes/agent_config/personas.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/agent_config/persona.hpp"
#include "platform/pg.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/persona_service.hpp"

namespace zarvo_backend::routes::personas {

namespace http = platform::http;
namespace service = services::persona_service;
namespace model = models::persona;
using platform::Uuid;

http::Response list_personas(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  return json_ok(model::PersonaListResponse{service::list_personas(*pool, caller.user_id)});
}

http::Response create_persona(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto body = json_body<model::CreatePersonaRequest>(request);
  return json_ok(service::create_persona(*pool, caller.user_id, body));
}

http::Response get_persona(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(service::get_persona(*pool, caller.user_id, id));
}

http::Response update_persona(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::UpdatePersonaRequest>(request);
  return json_ok(service::update_persona(*pool, caller.user_id, id, body));
}

http::Response delete_persona(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  // The call's result, if it has one, is not looked at, so a refusal has to arrive as an
  // exception; a normal return becomes a 204 without a body.
  service::delete_persona(*pool, caller.user_id, id);
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/personas", list_personas);
  registry.add("POST", "/api/agent/personas", create_persona);
  // The {id} segment is what read_path later turns into a Uuid, so a handler that reads a path id
  // must stay bound to a pattern with a capture.
  registry.add("GET", "/api/agent/personas/{id}", get_persona);
  registry.add("PATCH", "/api/agent/personas/{id}", update_persona);
  registry.add("DELETE", "/api/agent/personas/{id}", delete_persona);
}

}  // namespace zarvo_backend::routes::personas
