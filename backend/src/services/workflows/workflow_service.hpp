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

// The caller's chains by name, without their steps. AppError database.
models::orchestration::WorkflowListResponse list_workflows(platform::pg::Pool& pool,
                                                           const platform::Uuid& user_id);

// A new chain of the caller with its steps, after the chain check: the header and the steps
// (each template looked up for the caller) in one transaction, answered in request order.
// AppError: bad request of the chain check; not found "not found" for a template that is not the
// caller's; database (two equal orders among them); nothing is stored on any of them.
models::orchestration::WorkflowDetail create_workflow(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::orchestration::CreateWorkflowRequest& request);

// Sets the given name and description (absent or null keep theirs) and, when steps are given,
// replaces them whole after the templates and the chain check pass, all in one transaction with
// the chain's row locked; answers the chain read back. AppError as create; not found "not found"
// for a chain that is not the caller's.
models::orchestration::WorkflowDetail update_workflow(
    platform::pg::Pool& pool, const platform::Uuid& workflow_id, const platform::Uuid& user_id,
    const models::orchestration::UpdateWorkflowRequest& request);

// Deletes the caller's chain with its steps and runs. AppError: not found "not found"; database.
void delete_workflow(platform::pg::Pool& pool, const platform::Uuid& workflow_id,
                     const platform::Uuid& user_id);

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
