#pragma once
// The agent's skill readers: "list_skills" (the user's skills with their one-line descriptions)
// and "load_skill" (one skill's instructions by exact name, with the attachments of a folder
// skill). Neither writes, so neither passes the external-action gate.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::skills {

class ListSkills final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_skills"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Skills; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class LoadSkill final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "load_skill"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Skills; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::skills
