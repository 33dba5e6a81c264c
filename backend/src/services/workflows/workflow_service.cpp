#include "services/workflows/workflow_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::workflow_service {

namespace pg = platform::pg;
using models::orchestration::Workflow;
using platform::Uuid;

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
