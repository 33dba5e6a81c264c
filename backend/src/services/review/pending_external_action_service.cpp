#include "services/review/pending_external_action_service.hpp"

#include <boost/json/serialize.hpp>

#include "platform/pg.hpp"

namespace zarvo_backend::services::pending_external_action_service {

namespace pg = platform::pg;

PendingExternalAction enqueue(pg::Pool& pool, const EnqueueRequest& r) {
  auto result = pool.exec(
      "INSERT INTO pending_external_actions (user_id, tool_name, tool_input, display_summary, source_type, "
      "source_id, workflow_id, triggering_tool_call_id, blocked_on_action_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *",
      {pg::uuid(r.user_id), pg::text(r.tool_name), pg::jsonb(boost::json::serialize(r.tool_input)),
       pg::text(r.display_summary), pg::text(r.source_type), pg::uuid(r.source_id), pg::uuid(r.workflow_id),
       pg::text(r.triggering_tool_call_id), pg::uuid(r.blocked_on_action_id)});
  return PendingExternalAction::from_row(result.one());
}

}  // namespace zarvo_backend::services::pending_external_action_service
