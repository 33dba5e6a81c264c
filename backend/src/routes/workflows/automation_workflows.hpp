#pragma once
// The routes of the automation API: list, create, read, edit and archive a user's unified
// workflows, the table of configuration keys a workflow's runs read, and the preview of a folder
// scope's files; start a run as an event stream, follow and cancel it, and read the live panel,
// a workflow's history, a run's detail, validator results, journal and revert, a manual outcome;
// read and cancel a folder batch. Every route works on the request's database.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::automation_workflows {

// GET /api/automation/workflows: {"data": [...]}, the caller's active workflows, newest first.
platform::http::Response list_workflows(const AppState& state, platform::http::Request& request);
// POST /api/automation/workflows (body CreateUnifiedWorkflowRequest): 201 with the new workflow.
platform::http::Response create_workflow(const AppState& state, platform::http::Request& request);
// GET /api/automation/workflows/{id}: the workflow with its steps and validators.
platform::http::Response get_workflow(const AppState& state, platform::http::Request& request);
// PATCH /api/automation/workflows/{id} (body UpdateUnifiedWorkflowRequest): the updated workflow.
platform::http::Response update_workflow(const AppState& state, platform::http::Request& request);
// DELETE /api/automation/workflows/{id}: archives it; {"archived": id}, also when archived already.
platform::http::Response delete_workflow(const AppState& state, platform::http::Request& request);
// POST /api/automation/workflows/{id}/run (body RunUnifiedWorkflowRequest): the run's events as
// a stream, an empty comment after a silence; the run's refusal as a JSON error.
platform::http::Response run_workflow(const AppState& state, platform::http::Request& request);
// GET /api/automation/workflows/_meta/config-keys: the four known configuration keys.
platform::http::Response list_known_config_keys(const AppState& state, platform::http::Request& request);
// POST /api/automation/workflows/preview-files (body PreviewFilesRequest): the files of a folder
// a folder run would take, counted up to a cap.
platform::http::Response preview_files(const AppState& state, platform::http::Request& request);

// GET /api/automation/runs/{run_id}/stream: the running run's events so far, then its live
// ones; 204 when it is not running in this process.
platform::http::Response subscribe_to_workflow_run(const AppState& state, platform::http::Request& request);
// POST /api/automation/runs/{run_id}/cancel: 204, whether or not there was a running run.
platform::http::Response cancel_run(const AppState& state, platform::http::Request& request);
// POST /api/automation/workflow-batches/{batch_id}/cancel: 204; a running batch stops dispatching.
platform::http::Response cancel_workflow_batch(const AppState& state, platform::http::Request& request);
// GET /api/automation/workflow-batches/{batch_id}: the batch with its per-file runs.
platform::http::Response get_workflow_batch(const AppState& state, platform::http::Request& request);
// GET /api/automation/active-runs: the runs running or ended in the last seconds.
platform::http::Response list_active_runs(const AppState& state, platform::http::Request& request);
// GET /api/automation/workflows/{workflow_id}/runs: the workflow's newest runs.
platform::http::Response list_workflow_runs(const AppState& state, platform::http::Request& request);
// GET /api/automation/runs/{run_id}: the run with its sessions.
platform::http::Response get_run_detail(const AppState& state, platform::http::Request& request);
// GET /api/automation/runs/{run_id}/validators: {"run_id", "results"}.
platform::http::Response list_run_validators(const AppState& state, platform::http::Request& request);
// POST /api/automation/runs/{run_id}/outcome (body SetRunOutcomeRequest): the manual outcome.
platform::http::Response set_run_outcome(const AppState& state, platform::http::Request& request);
// POST /api/automation/runs/{run_id}/revert (body RevertRunRequest): undoes the run's journaled
// changes; 409 with the later runs' records in the way.
platform::http::Response revert_run(const AppState& state, platform::http::Request& request);
// GET /api/automation/runs/{run_id}/journal: {"run_id", "entries"}, oldest first.
platform::http::Response list_run_journal(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::automation_workflows
