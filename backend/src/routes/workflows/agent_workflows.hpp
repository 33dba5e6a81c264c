#pragma once
// Recorded agent workflows (rows of `agent_workflows`): list, read, edit and archive, their
// promotion into library chains, and their run on rows from the chat (one new conversation and
// one background turn per row).

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "models/entities/orchestration_requests.hpp"
#include "platform/http.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::agent {

// GET /api/agent/workflows (the active ones, most recently updated first), GET, PATCH (body
// UpdateWorkflowRequest) and DELETE (archive, 204) of /api/agent/workflows/{id}.
platform::http::Response list_workflows(const AppState& state, platform::http::Request& request);
platform::http::Response get_workflow(const AppState& state, platform::http::Request& request);
platform::http::Response update_workflow(const AppState& state, platform::http::Request& request);
platform::http::Response archive_workflow(const AppState& state, platform::http::Request& request);

// POST /api/agent/workflows/{id}/run: one conversation and background turn per row,
// {"runs", "session_ids", "status": "started"}.
platform::http::Response run_workflow(const AppState& state, platform::http::Request& request);

// POST /api/agent/recorded-workflows/{id}/promote: the new `Workflow`.
platform::http::Response promote_recorded_workflow(const AppState& state, platform::http::Request& request);

// POST /api/agent/conversations/{id}/extract-workflow (body ExtractWorkflowRequest): the new
// unified workflow made from the conversation.
platform::http::Response extract_workflow(const AppState& state, platform::http::Request& request);

void register_workflow_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
