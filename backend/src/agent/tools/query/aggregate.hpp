#pragma once
// The agent tool "aggregate": one aggregation the model writes in the data query language
// (COUNT, SUM, AVG, MIN, MAX, with FILTER), over an entity type's rows that pass an optional
// filter, whole or grouped by one field. Read only; every result is read as text.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::aggregate {

class AggregateTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "aggregate"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Query; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

// A decimal result without the zeros that end its fraction ("12.5000" -> "12.5", "3.00" -> "3");
// any other text as it is.
std::string plain_decimal(std::string text);

}  // namespace zarvo_backend::agent::tools::aggregate
