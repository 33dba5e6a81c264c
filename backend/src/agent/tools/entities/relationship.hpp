#pragma once
// The agent tools that explore how entity types connect: "list_relationships" lists the
// relationships a type takes part in, "get_linked_rows" follows one relationship forward from a
// source row to the rows linked to it, whichever table stores them. Both only read.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::relationship {

class ListRelationshipsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_relationships"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Relationship; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class GetLinkedRowsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_linked_rows"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Relationship; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::relationship
