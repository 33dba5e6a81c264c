#pragma once
// The agent tool "write_file": proposes creating a file or replacing its whole content.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::write_file {

class WriteFileTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "write_file"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::write_file
