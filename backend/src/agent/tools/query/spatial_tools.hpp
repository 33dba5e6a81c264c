#pragma once
// The agent tools over geometry: "spatial_search" finds rows of the user's entity types whose
// geo fields relate to a GeoJSON geometry; "get_layer_feature" reads features of the user's
// imported spatial layers by id or at a point. Both answer pretty JSON stored as a blob.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::spatial_search {

class SpatialSearchTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "spatial_search"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Search; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  // "<total> spatial hit(s)[ (truncated)]; sample: [<titles>] (<n> bytes)".
  std::string summarize(std::string_view body) const override;
};

}  // namespace zarvo_backend::agent::tools::spatial_search

namespace zarvo_backend::agent::tools::get_layer_feature {

class GetLayerFeatureTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_layer_feature"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Search; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 0; }
  // "<n> feature(s); sample layers: [<names>] (<n> bytes)".
  std::string summarize(std::string_view body) const override;
};

}  // namespace zarvo_backend::agent::tools::get_layer_feature
