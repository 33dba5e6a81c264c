#pragma once
// Library chains (rows of `workflows`) made from other records.

#include "models/workflows/orchestration_runs.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::workflow_service {

// A new chain named and described like the user's recorded workflow (of any status) and
// derived from its source conversation; it starts without steps and the recorded workflow
// stays as it is. AppError not found "not found" when the user has no such recorded workflow;
// platform::pg::Error on a database failure.
models::orchestration::Workflow promote_recorded_workflow(platform::pg::Pool& pool,
                                                          const platform::Uuid& workflow_id,
                                                          const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::workflow_service
