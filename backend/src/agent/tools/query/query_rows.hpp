#pragma once
// The agent tool "query_rows": one page of an entity type's rows, filtered and sorted by
// expressions the model writes in the data query language (query_expr), with the number of all
// matching rows. Read only; values and names are bound, never spliced.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::query_rows {

class QueryRowsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "query_rows"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Query; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::query_rows
