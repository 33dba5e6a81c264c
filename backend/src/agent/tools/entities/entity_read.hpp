#pragma once
// The agent tools that read entity types and rows: "list_entity_types", "get_entity_type",
// "get_row", "list_rows" and "search_rows". They change nothing; each answers pretty JSON with
// members in byte order, and refuses types (and, with an input row list, rows) outside the
// conversation's scope.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::entity_read {

class ListEntityTypesTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_entity_types"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityRead; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class GetEntityTypeTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_entity_type"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityRead; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class GetRowTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "get_row"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityRead; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
};

class ListRowsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_rows"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityRead; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 1024; }
  // "<total_count> rows (limit <l>, offset <o>, has_more: <b>) (<n> bytes total)".
  std::string summarize(std::string_view body) const override;
};

class SearchRowsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "search_rows"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::EntityRead; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::vector<effects::EffectSchema> effect_schema() const override;
  std::uint64_t result_size_threshold() const override { return 1024; }
  // "<count> matches in <type>.<field> for \"<query>\" (<n> bytes total)".
  std::string summarize(std::string_view body) const override;
};

}  // namespace zarvo_backend::agent::tools::entity_read
