/*
 * Serves the management of a user's launchers as a thin layer over the launcher service. Each
 * handler resolves the caller, takes the request's pool, reads path, query or body, and hands the
 * typed values on with the caller's id. The only check made here is the subject kind of a filtered
 * list; other rules are left to the service, whose exceptions pass through uncaught.
 */
#include "routes/agent_config/launchers.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "models/agent_config/launcher.hpp"
#include "platform/pg.hpp"
#include "routes/handler_support.hpp"
#include "services/agent_config/launcher_service.hpp"

namespace zarvo_backend::routes::launchers {

namespace http = platform::http;
namespace service = services::launcher_service;
namespace model = models::launcher;
using error::AppError;
using platform::Uuid;

// The filter applies only when both the kind and the id of the subject are given. A query with
// just `subject_kind=group` takes the plain list, and its kind is not checked.
http::Response list_launchers(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto query = http::read_query<model::LauncherListQuery>(request.query);
  model::LauncherListResponse answer;
  if (query.subject_kind && query.subject_id) {
    // The match is exact, so "Group" is refused with the message that names the two accepted
    // kinds.
    if (*query.subject_kind != "entity_type" && *query.subject_kind != "group")
      throw AppError::bad_request("invalid subject_kind '" + *query.subject_kind +
                                  "' (expected 'entity_type' or 'group')");
    answer.launchers =
        service::list_launchers_for_subject(*pool, caller.user_id, *query.subject_kind, *query.subject_id);
  } else {
    answer.launchers = service::list_launchers(*pool, caller.user_id);
  }
  return json_ok(answer);
}

http::Response create_launcher(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto body = json_body<model::CreateLauncherRequest>(request);
  return json_ok(service::create_launcher(*pool, caller.user_id, body));
}

// The service's get_launcher takes the launcher id before the user id, while its update, delete
// and default calls take the user first. Where both are Uuids, a swapped pair compiles.
http::Response get_launcher(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  return json_ok(service::get_launcher(*pool, id, caller.user_id));
}

// Path and body are both read before the service is called, so input that can't be parsed does not
// reach it.
http::Response update_launcher(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::UpdateLauncherRequest>(request);
  return json_ok(service::update_launcher(*pool, caller.user_id, id, body));
}

http::Response delete_launcher(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  service::delete_launcher(*pool, caller.user_id, id);
  return http::Response::empty(204);
}

// The launcher comes from the path and the rest of the request from the body. Nothing is returned
// but the 204, so a client that needs the new state has to read it again.
http::Response set_default_launcher(const AppState& state, http::Request& request) {
  auto caller = auth::from_request_parts(request, state);
  auto pool = connection_registry::db_pool(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<model::SetDefaultRequest>(request);
  service::set_default_launcher(*pool, caller.user_id, id, body);
  return http::Response::empty(204);
}

// The three routes on `/launchers/{id}` share one path and differ by method; the default has a
// path of its own below it.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/agent/launchers", list_launchers);
  registry.add("POST", "/api/agent/launchers", create_launcher);
  registry.add("GET", "/api/agent/launchers/{id}", get_launcher);
  registry.add("PATCH", "/api/agent/launchers/{id}", update_launcher);
  registry.add("DELETE", "/api/agent/launchers/{id}", delete_launcher);
  registry.add("POST", "/api/agent/launchers/{id}/default", set_default_launcher);
}

}  // namespace zarvo_backend::routes::launchers
