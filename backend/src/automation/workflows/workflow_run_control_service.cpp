#include "automation/workflows/workflow_run_control_service.hpp"

#include <optional>
#include <vector>

#include "abort_handles.hpp"
#include "automation/workflows/workflow_run_entry.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::services::workflow_run_control_service {

namespace pg = platform::pg;
namespace gate = process_gate;
namespace wf = models::workflow;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kRunControlTarget = "zarvo_backend::workflow_run_control";

}  // namespace

std::string run_process_label(const Uuid& workflow_id) {
  return "Workflow \u00b7 " + workflow_id.str().substr(0, 8);
}

platform::Receiver<models::orchestration::SseFrame> start_workflow_run(
    const unified_workflow_run_service::WorkflowRunHandles& handles, const Uuid& user_id,
    const Uuid& workflow_id, const wf::RunUnifiedWorkflowRequest& request) {
  Uuid process_id;
  if (handles.gate)
    process_id = handles.gate->enqueue(*handles.pool, user_id, gate::ProcessKind::WorkflowRun, workflow_id,
                                       run_process_label(workflow_id), std::nullopt, std::nullopt);
  try {
    return unified_workflow_run_service::run_workflow(handles, user_id, workflow_id, process_id, request);
  } catch (const std::exception& e) {
    if (!process_id.is_nil()) {
      const auto* app = dynamic_cast<const AppError*>(&e);
      gate::fail_queued_process(*handles.pool, process_id, app ? app->display() : std::string(e.what()));
    }
    if (const auto* db = dynamic_cast<const pg::Error*>(&e)) throw AppError::database(*db);
    throw;
  }
}

void cancel_run(pg::Pool& pool, AbortHandles& live, const Uuid& user_id, const Uuid& run_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(
                  "UPDATE unified_workflow_runs SET status = 'cancelled', completed_at = now() "
                  "WHERE run_id = $1 AND user_id = $2 AND status = 'running' "
                  "RETURNING COALESCE(session_ids, '{}') AS session_ids",
                  {pg::uuid(run_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) return;
  // Taken out of the map before it is fired, so that each task is stopped once.
  std::size_t stopped = 0;
  for (const auto& session_id : row->get<std::vector<Uuid>>("session_ids")) {
    if (auto source = live.take(session_id)) {
      source->request_stop();
      ++stopped;
    }
  }
  if (auto source = live.take(run_id)) {
    source->request_stop();
    ++stopped;
  }
  platform::log::emit(platform::log::Level::Info, kRunControlTarget, "workflow run cancelled",
                      {platform::log::display("run_id", run_id.str()),
                       platform::log::display("tasks_stopped", std::to_string(stopped))});
}

void cancel_workflow_batch(pg::Pool& pool, AbortHandles& live, const Uuid& user_id, const Uuid& batch_id) {
  std::int64_t changed = 0;
  try {
    changed = pool.exec(
                      "UPDATE workflow_run_batches SET status = 'cancelling' "
                      "WHERE batch_id = $1 AND user_id = $2 AND status = 'running'",
                      {pg::uuid(batch_id), pg::uuid(user_id)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The batch's task wakes at once, waiting for the gate or for a slot for its next file.
  if (changed > 0) live.request_stop(batch_id);
}

wf::SetRunOutcomeResponse set_run_outcome(pg::Pool& pool, const Uuid& user_id, const Uuid& run_id,
                                          bool outcome_failed) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(
                  "UPDATE unified_workflow_runs SET outcome_failed = $3, outcome_source = 'manual', "
                  "outcome_evaluated_at = COALESCE(outcome_evaluated_at, now()) "
                  "WHERE run_id = $1 AND user_id = $2 RETURNING outcome_failed",
                  {pg::uuid(run_id), pg::uuid(user_id), pg::boolean(outcome_failed)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::not_found("not found");
  return {run_id, row->get<bool>("outcome_failed"), "manual"};
}

}  // namespace zarvo_backend::services::workflow_run_control_service
