#pragma once
// The agent tool "get_named_aggregates": the figures of the user's table view summary footer,
// computed fresh: every named aggregate of the type and the summary over all rows, reduced per
// column as the view settings choose.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::named_aggregates {

class GetNamedAggregatesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_named_aggregates"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Query; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

}  // namespace zarvo_backend::agent::tools::named_aggregates
