#pragma once
// The agent tools that change a checklist item's status: "mark_in_progress" (at most one item
// of a conversation in progress), "complete_checklist_item" and "skip_checklist_item". Every
// look-up is scoped by the calling conversation, so another conversation's item reads as not
// found.

#include <boost/json/object.hpp>

#include "agent/tool.hpp"
#include "platform/uuid.hpp"
#include "services/conversations/checklist_service.hpp"

namespace zarvo_backend::agent::tools::checklist_transitions {

// Why `text` is not a UUID, for the "invalid UUID" refusals.
std::string uuid_fault(std::string_view text);
// The UUID in the member "item_id", or ToolError invalid input.
platform::Uuid parse_item_id(const boost::json::value& args);
// The shared input schema of the three tools.
boost::json::value item_id_schema();
// {"item_id","new_status","status":"ok","text"} as compact JSON.
std::string ok_result(const services::checklist_service::ChecklistItem& item);

class MarkInProgressTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "mark_in_progress"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Orchestration; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class SkipChecklistItemTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "skip_checklist_item"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Orchestration; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class CompleteChecklistItemTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "complete_checklist_item"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Orchestration; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::checklist_transitions
