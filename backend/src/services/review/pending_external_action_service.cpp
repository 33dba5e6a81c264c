#include "services/review/pending_external_action_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/pg.hpp"

namespace zarvo_backend::services::pending_external_action_service {

namespace pg = platform::pg;

namespace {

std::optional<boost::json::value> json_column(const pg::Row& row, std::string_view name) {
  auto text = row.get<std::optional<std::string>>(name);
  if (!text) return std::nullopt;
  return boost::json::parse(*text);
}

PendingExternalAction from_row(const pg::Row& row) {
  PendingExternalAction a;
  a.action_id = row.get<platform::Uuid>("action_id");
  a.user_id = row.get<platform::Uuid>("user_id");
  a.tool_name = row.get<std::string>("tool_name");
  a.tool_input = boost::json::parse(row.get<std::string>("tool_input"));
  a.display_summary = row.get<std::string>("display_summary");
  a.source_type = row.get<std::string>("source_type");
  a.source_id = row.get<std::optional<platform::Uuid>>("source_id");
  a.workflow_id = row.get<std::optional<platform::Uuid>>("workflow_id");
  a.status = row.get<std::string>("status");
  a.execution_result = json_column(row, "execution_result");
  a.execution_error = row.get<std::optional<std::string>>("execution_error");
  a.reviewed_by = row.get<std::optional<platform::Uuid>>("reviewed_by");
  a.reviewed_at = row.get<std::optional<platform::Timestamp>>("reviewed_at");
  a.created_at = row.get<platform::Timestamp>("created_at");
  a.triggering_tool_call_id = row.get<std::optional<std::string>>("triggering_tool_call_id");
  a.blocked_on_action_id = row.get<std::optional<platform::Uuid>>("blocked_on_action_id");
  return a;
}

}  // namespace

PendingExternalAction enqueue(pg::Pool& pool, const EnqueueRequest& r) {
  auto result = pool.exec(
      "INSERT INTO pending_external_actions (user_id, tool_name, tool_input, display_summary, source_type, "
      "source_id, workflow_id, triggering_tool_call_id, blocked_on_action_id) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING *",
      {pg::uuid(r.user_id), pg::text(r.tool_name), pg::jsonb(boost::json::serialize(r.tool_input)),
       pg::text(r.display_summary), pg::text(r.source_type), pg::uuid(r.source_id), pg::uuid(r.workflow_id),
       pg::text(r.triggering_tool_call_id), pg::uuid(r.blocked_on_action_id)});
  return from_row(result.one());
}

}  // namespace zarvo_backend::services::pending_external_action_service
