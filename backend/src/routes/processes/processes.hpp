#pragma once
// The process manager's reads: the caller's current and recently ended processes, one
// process, the workflow run or folder batch behind one, and the gate settings, which are
// one row for the whole installation.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::processes {

platform::http::Response list_processes(const AppState& state, platform::http::Request& request);
platform::http::Response get_process(const AppState& state, platform::http::Request& request);
platform::http::Response get_process_workflow_run(const AppState& state, platform::http::Request& request);
platform::http::Response get_process_workflow_batch(const AppState& state, platform::http::Request& request);
platform::http::Response get_process_settings(const AppState& state, platform::http::Request& request);
platform::http::Response update_process_settings(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::processes
