#pragma once
// A conversation's checklist: the turn loop reads its active items, the user edits it through
// the conversation routes. Writes that number items (the append, the insert after an item, the
// reorder) run in one transaction under the conversation's lock, so two writers never pass the
// item cap or pick the same position.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::checklist_service {

inline constexpr std::size_t kMaxItemChars = 200;
inline constexpr std::int64_t kMaxActiveItems = 20;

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
BOOST_DESCRIBE_STRUCT(ChecklistItem, (),
                      (item_id, session_id, position, text, status, triggering_tool_call_id, created_at,
                       updated_at))
ZARVO_JSON_RECORD(ChecklistItem)

// Every item of the session, in list order (position, then creation).
std::vector<ChecklistItem> list_items(platform::pg::Pool& pool, const platform::Uuid& session_id);
// The pending and in-progress items of the session, in display order.
std::vector<ChecklistItem> list_active_items(platform::pg::Pool& pool, const platform::Uuid& session_id);

// The text as stored: trimmed of Unicode white space, 1 to 200 characters; else AppError bad
// request with the user-facing message.
std::string checked_item_text(std::string_view text);

// Appends a pending item (after_id none) or inserts it right after `after_id`, moving the later
// items up by one. 409 when the session holds 20 active items already; 400 when `after_id` is
// not an item of this session. `text` is already checked; `triggering_tool_call_id` names the
// agent's call that added the item (none for the user's own items).
ChecklistItem add_item(platform::pg::Pool& pool, const platform::Uuid& session_id, std::string_view text,
                       const std::optional<platform::Uuid>& after_id,
                       const std::optional<std::string>& triggering_tool_call_id = std::nullopt);
// Makes the item the session's one in-progress item, any other in-progress item going back to
// pending, in one transaction under the conversation's lock (so two calls never leave two items
// in progress). An item already in progress is returned unchanged. AppError not found "not
// found" when the session has no such item.
ChecklistItem mark_in_progress(platform::pg::Pool& pool, const platform::Uuid& session_id,
                               const platform::Uuid& item_id);
// Sets the status "done" or "skipped" with one conditional UPDATE; an item that already has it
// is returned unchanged (its `updated_at` kept). AppError not found "not found" when the session
// has no such item.
ChecklistItem set_terminal_status(platform::pg::Pool& pool, const platform::Uuid& session_id,
                                  const platform::Uuid& item_id, std::string_view status);
// Sets an item's (checked) text; none when the session has no such item.
std::optional<ChecklistItem> update_text(platform::pg::Pool& pool, const platform::Uuid& session_id,
                                         const platform::Uuid& item_id, std::string_view text);
// Moves an item to `position` clamped to 0..highest, shifting the items in between by one; the
// same position writes nothing. None when the session has no such item.
std::optional<ChecklistItem> reorder_item(platform::pg::Pool& pool, const platform::Uuid& session_id,
                                          const platform::Uuid& item_id, std::int32_t position);
// False when the session has no such item. The other items keep their positions.
bool delete_item(platform::pg::Pool& pool, const platform::Uuid& session_id, const platform::Uuid& item_id);

}  // namespace zarvo_backend::services::checklist_service
