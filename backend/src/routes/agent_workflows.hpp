#pragma once
// Recorded agent workflows (rows of `agent_workflows`): their promotion into library chains.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

// POST /api/agent/recorded-workflows/{id}/promote: the new `Workflow`.
platform::http::Response promote_recorded_workflow(const AppState& state, platform::http::Request& request);

void register_workflow_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
