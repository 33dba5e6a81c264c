#pragma once
// The agent tools "record_experience" and "search_experiences" over the project's experience
// library, the notes folder in the first write root (services/conversations/experience_service).
// Recording writes one note without review: the library holds the agent's own notes, and the
// write is confined to the library's folders, none of them followed through a link.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::experience {

class RecordExperienceTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "record_experience"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Skills; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class SearchExperiencesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "search_experiences"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Skills; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::experience
