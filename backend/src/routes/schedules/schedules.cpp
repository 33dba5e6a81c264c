/*
 * Turns HTTP requests on schedules into calls of the schedule service and its results into JSON
 * answers. Except for the preview, each handler takes the pool and the caller first, then the path
 * id and the body where it has them, and passes the user id to the service with the rest. Errors
 * are not caught here: an exception from any step leaves the handler, so the answer is built only
 * after the service call has returned.
 */
#include "routes/schedules/schedules.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/workflows/workflow_schedule.hpp"
#include "routes/handler_support.hpp"
#include "services/schedules/schedule_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace http = platform::http;
namespace schedules = services::schedule_service;
namespace wf = models::workflow;
using platform::Uuid;

http::Response list_schedules(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(schedules::list_schedules(*pool, caller.user_id));
}

http::Response get_schedule(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(schedules::get_schedule(*pool, caller.user_id, id));
}

http::Response create_schedule(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto body = json_body<wf::CreateScheduleRequest>(request);
  // Answers through json_ok, not through json_created as the snapshot routes do for new records.
  return json_ok(schedules::create_schedule(*pool, caller.user_id, body));
}

http::Response update_schedule(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // The id is read before the body, so when both are malformed the id is what gets reported.
  const auto body = json_body<wf::UpdateScheduleRequest>(request);
  return json_ok(schedules::update_schedule(*pool, caller.user_id, id, body));
}

http::Response delete_schedule(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  schedules::delete_schedule(*pool, caller.user_id, id);
  // The service call hands back nothing to send, so the answer is made from the path id, as
  // {"deleted": "<uuid>"} with status 200. It is reached only when the delete did not throw.
  return http::Response::json(200, boost::json::serialize(boost::json::object{{"deleted", id.str()}}));
}

http::Response toggle_schedule(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // No body is read, so the client cannot name the state it wants; the service gets only the user
  // and schedule ids to work from.
  return json_ok(schedules::toggle_schedule(*pool, caller.user_id, id));
}

http::Response release_schedule_claim(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  // Unlike the other handlers here, this one also gives the service the scheduler's shared events
  // object.
  return json_ok(schedules::release_claim(*pool, *state.scheduler_events, caller.user_id, id));
}

// Needs no pool, as the service works from the body alone. The caller is resolved just so that a
// request failing that step stops before its body is parsed; the user id is not used.
http::Response preview_next_run(const AppState& state, http::Request& request) {
  (void)auth::from_request_parts(request, state);
  const auto body = json_body<wf::PreviewNextRunRequest>(request);
  return json_ok(schedules::preview_next_run(body));
}

void register_schedule_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/schedules", list_schedules);
  registry.add("POST", "/api/orchestration/schedules", create_schedule);
  registry.add("GET", "/api/orchestration/schedules/{id}", get_schedule);
  registry.add("PATCH", "/api/orchestration/schedules/{id}", update_schedule);
  registry.add("DELETE", "/api/orchestration/schedules/{id}", delete_schedule);
  registry.add("POST", "/api/orchestration/schedules/{id}/toggle", toggle_schedule);
  registry.add("POST", "/api/orchestration/schedules/{id}/release-claim", release_schedule_claim);
  registry.add("POST", "/api/scheduler/preview", preview_next_run);
}

}  // namespace zarvo_backend::routes::orchestration
