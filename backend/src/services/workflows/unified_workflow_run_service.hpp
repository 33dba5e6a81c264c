#pragma once
// Workflow runs.

#include "models/workflows/workflow.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

// Marks runs an earlier process left 'pending' or 'running' as failed. Logs every
// outcome itself and never fails.
void sweep_orphan_runs(platform::pg::Pool& pool);

// The caller's folder batch with its per-file runs (oldest start first, unstarted last).
// Throws AppError: NotFound "not found" for a missing or foreign batch, Database.
models::workflow::WorkflowRunBatchDetail get_workflow_batch(platform::pg::Pool& pool,
                                                            const platform::Uuid& batch_id,
                                                            const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::unified_workflow_run_service
