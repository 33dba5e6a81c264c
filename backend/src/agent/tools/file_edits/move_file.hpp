#pragma once
// The agent tool "move_file": proposes renaming or moving a file; always staged for review.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::move_file {

class MoveFileTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "move_file"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::move_file
