#pragma once
// The agent tool "discard_pending_change": withdraws the pending change of a path (a
// rejection with a fixed reason); the file on disk is never touched.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::discard_pending_change {

class DiscardPendingChangeTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "discard_pending_change"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Filesystem; }
  std::vector<effects::EffectSchema> effect_schema() const override;
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::discard_pending_change
