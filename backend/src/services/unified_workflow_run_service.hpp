#pragma once
// Workflow runs.

#include "platform/pg.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

// Marks runs an earlier process left 'pending' or 'running' as failed. Logs every
// outcome itself and never fails.
void sweep_orphan_runs(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::unified_workflow_run_service
