#pragma once
// A user's launchers under /api/agent: the list (a plain one seeds the built-ins, one for a
// subject does not), create, read, partial update, delete and the default of a subject.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::launchers {

// GET /api/agent/launchers[?subject_kind=…&subject_id=…]: {"launchers": [Launcher, ...]}.
platform::http::Response list_launchers(const AppState& state, platform::http::Request& request);
// POST /api/agent/launchers: 200 with the new Launcher.
platform::http::Response create_launcher(const AppState& state, platform::http::Request& request);
// GET /api/agent/launchers/{id}
platform::http::Response get_launcher(const AppState& state, platform::http::Request& request);
// PATCH /api/agent/launchers/{id}
platform::http::Response update_launcher(const AppState& state, platform::http::Request& request);
// DELETE /api/agent/launchers/{id}: 204.
platform::http::Response delete_launcher(const AppState& state, platform::http::Request& request);
// POST /api/agent/launchers/{id}/default: 204.
platform::http::Response set_default_launcher(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::launchers
