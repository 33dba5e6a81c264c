#pragma once
// The workflow authoring tools: "get_workflow", "list_workflows", "create_workflow",
// "update_workflow" and "delete_workflow" (an archive), over the unified workflow store. The
// writes pass the external-action gate; one that would widen the folders or tools of later runs,
// or turn their approval off, is always queued for the user.

#include <boost/json/object.hpp>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

// The "steps" property of the create and update schemas; the same value on every call.
const boost::json::object& workflow_steps_schema();

class GetWorkflowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_workflow"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class ListWorkflowsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_workflows"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class CreateWorkflowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_workflow"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class UpdateWorkflowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_workflow"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class DeleteWorkflowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_workflow"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::authoring
