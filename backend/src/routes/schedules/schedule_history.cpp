/*
 * Answers GET requests about the scheduler by handing the caller's user id to the history service
 * and wrapping what it returns with json_ok. Every handler takes the request's pool first, then
 * the caller, and only then a path id or the query, so a request that fails at one step never
 * reaches the next. Nothing is kept here between requests; what is shared comes in through
 * AppState.
 */
#include "routes/schedules/schedule_history.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/workflows/schedule_history.hpp"
#include "routes/handler_support.hpp"
#include "services/schedules/schedule_history_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace http = platform::http;
namespace history = services::schedule_history_service;
using platform::Uuid;

http::Response scheduler_status(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(history::scheduler_status(*pool, caller.user_id));
}

http::Response scheduler_events(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  // The events object belongs to AppState and not to one request, so the user id goes along with
  // it and the pool.
  return json_ok(history::visible_events(*pool, *state.scheduler_events, caller.user_id));
}

http::Response list_schedule_runs(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(history::list_schedule_runs(*pool, caller.user_id, id));
}

http::Response get_schedule_stats(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  return json_ok(history::get_schedule_stats(*pool, caller.user_id, id));
}

http::Response schedule_calendar(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto params = http::read_query<models::workflow::CalendarParams>(request.query);
  return json_ok(history::schedule_calendar(*pool, caller.user_id, params));
}

void register_schedule_history_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/scheduler/status", scheduler_status);
  registry.add("GET", "/api/scheduler/events", scheduler_events);
  registry.add("GET", "/api/orchestration/schedules/{id}/runs", list_schedule_runs);
  registry.add("GET", "/api/orchestration/schedules/{id}/stats", get_schedule_stats);
  // This path also fits GET /api/orchestration/schedules/{id}, which register_schedule_routes
  // adds. The calendar is reached only when the literal segment wins over the capture; otherwise
  // "calendar" would be read as a Uuid.
  registry.add("GET", "/api/orchestration/schedules/calendar", schedule_calendar);
}

}  // namespace zarvo_backend::routes::orchestration
