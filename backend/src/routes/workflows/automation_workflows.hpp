#pragma once
// The workflow definition routes of the automation API: list, create and read a user's unified
// workflows, the table of configuration keys a workflow's runs read, and the preview of a folder
// scope's files; the journal and the revert of a run.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::automation_workflows {

// GET /api/automation/workflows: {"data": [...]}, the caller's active workflows, newest first.
platform::http::Response list_workflows(const AppState& state, platform::http::Request& request);
// POST /api/automation/workflows (body CreateUnifiedWorkflowRequest): 201 with the new workflow.
platform::http::Response create_workflow(const AppState& state, platform::http::Request& request);
// GET /api/automation/workflows/{id}: the workflow with its steps and validators.
platform::http::Response get_workflow(const AppState& state, platform::http::Request& request);
// GET /api/automation/workflows/_meta/config-keys: the four known configuration keys.
platform::http::Response list_known_config_keys(const AppState& state, platform::http::Request& request);
// POST /api/automation/workflows/preview-files (body PreviewFilesRequest): the files of a folder
// a folder run would take, counted up to a cap.
platform::http::Response preview_files(const AppState& state, platform::http::Request& request);

// POST /api/automation/runs/{run_id}/revert (body RevertRunRequest): undoes the run's journaled
// changes; 409 with the later runs' records in the way.
platform::http::Response revert_run(const AppState& state, platform::http::Request& request);
// GET /api/automation/runs/{run_id}/journal: {"run_id", "entries"}, oldest first.
platform::http::Response list_run_journal(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::automation_workflows
