#include "services/checklist_service.hpp"

#include "platform/pg.hpp"

namespace zarvo_backend::services::checklist_service {

namespace pg = platform::pg;

std::vector<ChecklistItem> list_active_items(pg::Pool& pool, const platform::Uuid& session_id) {
  auto rows = pool.exec(
      "SELECT item_id, session_id, position, text, status, triggering_tool_call_id, created_at, updated_at "
      "FROM agent_session_checklist_items WHERE session_id = $1 AND status IN ('pending', 'in_progress') "
      "ORDER BY position ASC, created_at ASC",
      {pg::uuid(session_id)});
  std::vector<ChecklistItem> items;
  for (const auto& row : rows) {
    items.push_back({row.get<platform::Uuid>("item_id"), row.get<platform::Uuid>("session_id"),
                     row.get<std::int32_t>("position"), row.get<std::string>("text"),
                     row.get<std::string>("status"),
                     row.get<std::optional<std::string>>("triggering_tool_call_id"),
                     row.get<platform::Timestamp>("created_at"), row.get<platform::Timestamp>("updated_at")});
  }
  return items;
}

}  // namespace zarvo_backend::services::checklist_service
