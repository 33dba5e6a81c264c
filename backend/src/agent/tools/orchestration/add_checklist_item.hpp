#pragma once
// The agent tool "add_checklist_item": appends an item to the conversation's checklist, or
// inserts it right after a given item. The agent only adds items and changes their status; the
// user edits, reorders and deletes them in the panel.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::add_checklist_item {

class AddChecklistItemTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "add_checklist_item"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Orchestration; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::add_checklist_item
