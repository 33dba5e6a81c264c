#pragma once
// The agent tool "read_tool_result": the stored body of a Tool Result Handle of this
// conversation, whole or as a slice from its start or its end, capped per call. Its own
// results are never stored as Handles and stay whole in the history.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::read_tool_result {

// The most a call returns: a selected text over this many bytes keeps this many characters.
inline constexpr std::size_t kReadCap = 32768;

class ReadToolResultTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "read_tool_result"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Query; }
  std::uint8_t collapse_policy() const override { return 1; }
  std::uint64_t result_size_threshold() const override { return tool::kNeverStored; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::read_tool_result
