#pragma once
// The caller's library chains under /api/orchestration/workflows: list (by name), create (201),
// read, update, delete (204) and run, over services/workflows/workflow_service.hpp and the stored
// chain runner. A run answers only once the chain is over: its collected events then stream as
// Server-Sent Events; an error before that is a JSON error and opens no stream.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response list_workflows(const AppState& state, platform::http::Request& request);
platform::http::Response create_workflow(const AppState& state, platform::http::Request& request);
platform::http::Response get_workflow(const AppState& state, platform::http::Request& request);
platform::http::Response update_workflow(const AppState& state, platform::http::Request& request);
platform::http::Response delete_workflow(const AppState& state, platform::http::Request& request);
platform::http::Response run_workflow(const AppState& state, platform::http::Request& request);

void register_template_chain_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
