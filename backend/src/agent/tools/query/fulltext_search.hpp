#pragma once
// The agent tool "fulltext_search": a keyword search over the whole row data of one entity type,
// or of every type in the conversation's scope (all of the user's types when the scope names
// none), with the number of all matches before paging.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::fulltext_search {

class FulltextSearchTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "fulltext_search"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Query; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  // "<returned>/<total> matches for "<query>" across types: [<names>] (<n> bytes total)".
  std::string summarize(std::string_view body) const override;
};

}  // namespace zarvo_backend::agent::tools::fulltext_search
