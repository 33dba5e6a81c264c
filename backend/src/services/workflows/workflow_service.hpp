#pragma once
// Library chains (rows of `workflows`, the older template chains): a chain read with its steps,
// the check that a chain's templates fit together, and chains made from other records.

#include "models/workflows/orchestration_runs.hpp"
#include "platform/uuid.hpp"

#include <cstdint>
#include <vector>

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::workflow_service {

// The caller's chain with its steps by position, each with its template's name (steps whose
// template is gone are not listed). AppError not found "not found"; database.
models::orchestration::WorkflowDetail get_workflow(platform::pg::Pool& pool,
                                                   const platform::Uuid& workflow_id,
                                                   const platform::Uuid& user_id);

// One step of a chain to check.
struct ChainStep {
  platform::Uuid template_id;
  std::int32_t step_order = 0;
};

// With two or more steps, each neighbour pair in step order must name templates of the caller,
// the earlier one's output type among the later one's input types when those are a non-empty
// array of UUIDs. AppError: bad request "Step N output type is not in step M input types"; not
// found "not found"; database.
void validate_workflow_chain(platform::pg::Pool& pool, const std::vector<ChainStep>& steps,
                             const platform::Uuid& user_id);

// A new chain named and described like the user's recorded workflow (of any status) and
// derived from its source conversation; it starts without steps and the recorded workflow
// stays as it is. AppError not found "not found" when the user has no such recorded workflow;
// platform::pg::Error on a database failure.
models::orchestration::Workflow promote_recorded_workflow(platform::pg::Pool& pool,
                                                          const platform::Uuid& workflow_id,
                                                          const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::workflow_service
