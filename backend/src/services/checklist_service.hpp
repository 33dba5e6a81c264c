#pragma once
// A conversation's checklist, as the turn loop reads it.

#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::checklist_service {

struct ChecklistItem {
  platform::Uuid item_id;
  platform::Uuid session_id;
  std::int32_t position = 0;
  std::string text;
  std::string status;
  std::optional<std::string> triggering_tool_call_id;
  platform::Timestamp created_at;
  platform::Timestamp updated_at;
};

// The pending and in-progress items of the session, in display order.
std::vector<ChecklistItem> list_active_items(platform::pg::Pool& pool, const platform::Uuid& session_id);

}  // namespace zarvo_backend::services::checklist_service
