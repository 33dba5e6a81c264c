/*
 * Reads one recorded workflow with a single query whose WHERE clause holds both the id and the
 * owner, so another user's workflow yields no row, just like an unknown id, and both end in the
 * same not-found error.
 */
#include "services/agent_workflow_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::agent_workflow_service {

namespace pg = platform::pg;
using error::AppError;

models::agent::AgentWorkflow get_workflow(pg::Pool& pool, const platform::Uuid& workflow_id,
                                          const platform::Uuid& user_id) {
  try {
    auto row = pool.exec("SELECT * FROM agent_workflows WHERE workflow_id = $1 AND user_id = $2",
                         {pg::uuid(workflow_id), pg::uuid(user_id)})
                   .maybe_one();
    if (row) return models::agent::AgentWorkflow::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::agent_workflow_service
