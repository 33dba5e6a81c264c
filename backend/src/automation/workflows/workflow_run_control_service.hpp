#pragma once
// What a user does to workflow runs through the automation API: start a run as a queued workload
// of the process gate, cancel a run or a folder batch, and set a run's outcome by hand.
//
//   auto events = start_workflow_run(handles, user_id, workflow_id, request);  // or AppError
//   cancel_run(pool, *abort_handles, user_id, run_id);                       // 'cancelled', tasks stopped

#include <string>

#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "models/workflows/workflow_run_views.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend {
class AbortHandles;
}

namespace zarvo_backend::services::unified_workflow_run_service {
struct WorkflowRunHandles;
}

namespace zarvo_backend::services::workflow_run_control_service {

// The label of a run's process: "Workflow · " and the first 8 hex digits of the workflow id.
std::string run_process_label(const platform::Uuid& workflow_id);

// Queues a "workflow_run" process for the workflow (through the handles' gate; without a gate the
// run is ungated) and hands the run to the run entry, whose events it answers. Throws AppError:
// the process insert's failure (no run starts); the run entry's refusal, after the queued process
// was failed with the refusal's text so that it never heads the queue.
platform::Receiver<models::orchestration::SseFrame> start_workflow_run(
    const unified_workflow_run_service::WorkflowRunHandles& handles, const platform::Uuid& user_id,
    const platform::Uuid& workflow_id, const models::workflow::RunUnifiedWorkflowRequest& request);

// Cancels the caller's run while it is 'running', in one conditional update ('cancelled' with its
// completion time), then stops the tasks of its sessions and the run's own task (registered in
// `live` under the session ids and the run id), so that no further row starts; the run task never
// writes over 'cancelled'. A run that is missing, another user's or no longer running is left
// as it is. Throws AppError (Database).
void cancel_run(platform::pg::Pool& pool, AbortHandles& live, const platform::Uuid& user_id,
                const platform::Uuid& run_id);

// Asks the caller's folder batch to stop while it is 'running' ('cancelling', then the stop source
// registered in `live` under the batch id fires: the batch runner leaves its wait for the gate or
// for a slot, dispatches no further file and sets the final status). Anything else is left as it
// is. Throws AppError (Database).
void cancel_workflow_batch(platform::pg::Pool& pool, AbortHandles& live, const platform::Uuid& user_id,
                           const platform::Uuid& batch_id);

// Sets the caller's run's outcome by hand ("manual"); the time of the first evaluation is kept.
// A running run can be given one. Throws AppError: NotFound "not found", Database.
models::workflow::SetRunOutcomeResponse set_run_outcome(platform::pg::Pool& pool,
                                                        const platform::Uuid& user_id,
                                                        const platform::Uuid& run_id, bool outcome_failed);

}  // namespace zarvo_backend::services::workflow_run_control_service
