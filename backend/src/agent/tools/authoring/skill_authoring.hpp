/*
 * Declares three stateless tools through which an agent manages skills. What a call works on comes
 * from its arguments and the `ToolContext`, so the objects hold no fields and their methods are
 * const.
 */
#pragma once
// The skill authoring tools: "create_skill", "update_skill" and "delete_skill", one statement
// on `skills` each after the external-action gate. Folder skills are rows here: their folders
// are never touched.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

// `name()` is also passed to the approval gate, so changing it changes what a queued action is
// filed under.
class CreateSkillTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_skill"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Fields left out of the arguments stay unchanged, but a call that gives none of them is refused.
class UpdateSkillTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "update_skill"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// Deleting a skill that the user does not have is an error, so repeating a successful delete
// fails.
class DeleteSkillTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "delete_skill"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::authoring
