#include "services/workflows/workflow_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace zarvo_backend::services::workflow_service {

namespace pg = platform::pg;
using models::orchestration::Workflow;
using platform::Uuid;

models::orchestration::WorkflowDetail get_workflow(pg::Pool& pool, const Uuid& workflow_id,
                                                   const Uuid& user_id) {
  try {
    auto row = pool.exec(
                       "SELECT workflow_id, user_id, name, description, derived_from_session_id, created_at, "
                       "updated_at FROM workflows WHERE workflow_id = $1 AND user_id = $2",
                       {pg::uuid(workflow_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) throw error::AppError::not_found("not found");
    models::orchestration::WorkflowDetail detail;
    detail.workflow = Workflow::from_row(*row);
    for (const auto& step :
         pool.exec("SELECT ws.step_id, ws.template_id, ws.step_order, pt.name AS template_name FROM "
                   "workflow_steps ws "
                   "JOIN prompt_templates pt ON pt.template_id = ws.template_id WHERE ws.workflow_id = $1 "
                   "ORDER BY ws.step_order",
                   {pg::uuid(workflow_id)}))
      detail.steps.push_back(models::orchestration::WorkflowStepDetail::from_row(step));
    return detail;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

void validate_workflow_chain(pg::Pool& pool, const std::vector<ChainStep>& steps, const Uuid& user_id) {
  if (steps.size() < 2) return;
  std::vector<unified_workflow_service::ChainEntry> entries;
  for (const auto& s : steps) entries.push_back({s.step_order, s.template_id});
  std::optional<pg::Lease> lease;
  try {
    lease.emplace(pool.acquire());
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
  unified_workflow_service::validate_template_chain(**lease, entries, user_id);
}

Workflow promote_recorded_workflow(pg::Pool& pool, const Uuid& workflow_id, const Uuid& user_id) {
  auto recorded =
      pool.exec(
              "SELECT workflow_id, user_id, name, description, input_entity_type_id, "
              "output_entity_type_id, source_session_id, steps, require_approval, status, created_at, "
              "updated_at FROM agent_workflows WHERE workflow_id = $1 AND user_id = $2",
              {pg::uuid(workflow_id), pg::uuid(user_id)})
          .maybe_one();
  if (!recorded) throw error::AppError::not_found("not found");
  return Workflow::from_row(pool.exec("INSERT INTO workflows (user_id, name, description, "
                                      "derived_from_session_id) VALUES ($1, $2, $3, $4) "
                                      "RETURNING workflow_id, user_id, name, description, "
                                      "derived_from_session_id, created_at, updated_at",
                                      {pg::uuid(user_id), pg::text(recorded->get<std::string>("name")),
                                       pg::text(recorded->get<std::optional<std::string>>("description")),
                                       pg::uuid(recorded->get<std::optional<Uuid>>("source_session_id"))})
                                .one());
}

}  // namespace zarvo_backend::services::workflow_service
