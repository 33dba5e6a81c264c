#pragma once
// "list_agent_tools": every tool of the catalogue with its category and description, so that
// the agent can author tool presets. The whole list always reaches the model.

#include <limits>

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::authoring {

class ListAgentToolsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_agent_tools"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Authoring; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
  std::uint64_t result_size_threshold() const override { return std::numeric_limits<std::uint64_t>::max(); }
};

// {"count", "tools": [{"category", "description", "name"}, …]} of a fresh catalogue, with the
// local-only tools when asked, as compact JSON.
std::string agent_tools_text(bool include_local_only);

}  // namespace zarvo_backend::agent::tools::authoring
