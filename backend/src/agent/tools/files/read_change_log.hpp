#pragma once
// The agent tool "read_change_log": what became of the file changes proposed in this
// conversation (applied, rejected, failed), newest decision first.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::read_change_log {

class ReadChangeLogTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "read_change_log"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::read_change_log
