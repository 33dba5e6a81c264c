#include "agent/context/checklist_block.hpp"

#include <unordered_set>

#include "platform/pg.hpp"

namespace zarvo_backend::agent::checklist_block {

namespace pg = platform::pg;
namespace llm = zarvo_llm_core::types;

namespace {

constexpr std::string_view kChecklistTools[] = {"add_checklist_item", "mark_in_progress",
                                                "complete_checklist_item", "skip_checklist_item"};

bool is_checklist_tool(std::string_view name) {
  return std::find(std::begin(kChecklistTools), std::end(kChecklistTools), name) != std::end(kChecklistTools);
}

}  // namespace

context_blocks::BlockPair build_block(const platform::Uuid& session_id,
                                      const std::vector<services::checklist_service::ChecklistItem>& active,
                                      std::int64_t completed, std::int64_t skipped) {
  std::string text =
      "Session Checklist — your current plan. You wrote these via `add_checklist_item`; the user can edit / "
      "reorder / delete them in the Panel. State as of turn start:\n\n";
  for (const auto& item : active) {
    text += std::string(item.status == "in_progress" ? "▶" : "-") + " [" + item.item_id.str() + "] " +
            item.text + " (" + item.status + ")\n";
  }
  if (completed > 0 || skipped > 0)
    text += "\n(Completed: " + std::to_string(completed) + " · Skipped: " + std::to_string(skipped) + ")\n";
  boost::json::object input;
  input["active_count"] = active.size();
  input["completed_count"] = completed;
  input["skipped_count"] = skipped;
  return context_blocks::make_pair("checklist_state_" + session_id.str(), kToolName, std::move(text),
                                   std::nullopt, std::move(input));
}

void inject(pg::Pool& pool, const platform::Uuid& session_id, context_assembly::NextTurnContext& context) {
  auto active = services::checklist_service::list_active_items(pool, session_id);
  if (active.empty()) return;
  auto counts = pool.exec(
                        "SELECT COUNT(*) FILTER (WHERE status = 'done')::int8 AS completed, "
                        "COUNT(*) FILTER (WHERE status = 'skipped')::int8 AS skipped "
                        "FROM agent_session_checklist_items WHERE session_id = $1",
                        {pg::uuid(session_id)})
                    .one();
  context_blocks::insert(context, build_block(session_id, active, counts.get<std::int64_t>("completed"),
                                              counts.get<std::int64_t>("skipped")));
}

std::map<platform::Uuid, bool> auto_exclude_overrides(std::span<const llm::Message> messages,
                                                      std::span<const std::optional<platform::Uuid>> ids,
                                                      const std::map<platform::Uuid, bool>& overrides) {
  std::unordered_set<std::string_view> calls;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* use = block.get_if<llm::ContentBlock::ToolUse>(); use && is_checklist_tool(use->name))
        calls.insert(use->id);
    }
  }
  auto result = overrides;
  if (calls.empty()) return result;
  const std::size_t n = std::min(messages.size(), ids.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!ids[i] || overrides.contains(*ids[i])) continue;
    bool related = false, other = false;
    for (const auto& block : messages[i].content) {
      if (const auto* use = block.get_if<llm::ContentBlock::ToolUse>())
        (is_checklist_tool(use->name) ? related : other) = true;
      else if (const auto* r = block.get_if<llm::ContentBlock::ToolResult>())
        (calls.contains(r->tool_use_id) ? related : other) = true;
      else
        other = true;
    }
    if (related && !other) result.emplace(*ids[i], false);
  }
  return result;
}

}  // namespace zarvo_backend::agent::checklist_block
