#pragma once
// The scheduler as the caller sees it: its status strip and recent events, a schedule's latest
// runs and statistics, and the calendar of all the caller's schedules. All are read-only.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response scheduler_status(const AppState& state, platform::http::Request& request);
platform::http::Response scheduler_events(const AppState& state, platform::http::Request& request);
platform::http::Response list_schedule_runs(const AppState& state, platform::http::Request& request);
platform::http::Response get_schedule_stats(const AppState& state, platform::http::Request& request);
platform::http::Response schedule_calendar(const AppState& state, platform::http::Request& request);

void register_schedule_history_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
