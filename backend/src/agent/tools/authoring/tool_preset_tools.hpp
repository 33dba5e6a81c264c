#pragma once
// The tool preset authoring tools: "get_tool_preset", "list_tool_presets",
// "create_tool_preset", "update_tool_preset" and "delete_tool_preset", over the tool preset
// service; the writes pass the external-action gate after their named tools were checked
// against the catalogue.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

class GetToolPresetTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_tool_preset"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class ListToolPresetsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_tool_presets"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class CreateToolPresetTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_tool_preset"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class UpdateToolPresetTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_tool_preset"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class DeleteToolPresetTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_tool_preset"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Throws invalid input when the array "also_include", then "also_exclude", of `args` names tools
// that a fresh catalogue (with the local-only tools when `include_local_only`) lacks; the
// unknown names in array order. Keys that are absent or not arrays are skipped.
void validate_preset_inclusions(const boost::json::value& args, bool include_local_only);

}  // namespace zarvo_backend::agent::tools::authoring
