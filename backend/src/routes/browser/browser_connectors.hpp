#pragma once
// The browser connector routes under /api/browser-connectors: list (by name), create (201),
// read, delete (204, with its runs, origins and schedules), run (the run's id, also for a
// failed replay) and preview (400 with the failure text). They run on the request's pool. Run
// and preview replay in a task of their own behind a deferred answer, never in a handler's
// slot; a client that leaves stops the replay, whose browser is then ended and whose run is
// closed 'failed'.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::browser_connectors {

platform::http::Response list(const AppState& state, platform::http::Request& request);
platform::http::Response create(const AppState& state, platform::http::Request& request);
platform::http::Response get(const AppState& state, platform::http::Request& request);
platform::http::Response remove(const AppState& state, platform::http::Request& request);
platform::http::Response run(const AppState& state, platform::http::Request& request);
platform::http::Response preview(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::browser_connectors
