#pragma once
// The caller's schedules: list, read, create, change, delete, pause or switch on, release a stuck
// claim, and the next firing of an expression while it is being typed. Each reads the request's
// pool, the caller, the path id and the body, in that order.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response list_schedules(const AppState& state, platform::http::Request& request);
platform::http::Response get_schedule(const AppState& state, platform::http::Request& request);
platform::http::Response create_schedule(const AppState& state, platform::http::Request& request);
platform::http::Response update_schedule(const AppState& state, platform::http::Request& request);
platform::http::Response delete_schedule(const AppState& state, platform::http::Request& request);
platform::http::Response toggle_schedule(const AppState& state, platform::http::Request& request);
platform::http::Response release_schedule_claim(const AppState& state, platform::http::Request& request);
platform::http::Response preview_next_run(const AppState& state, platform::http::Request& request);

void register_schedule_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
