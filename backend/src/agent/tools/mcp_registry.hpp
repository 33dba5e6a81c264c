#pragma once
// The agent's tools over the user's registered external MCP servers, apart from what a
// conversation activates: "list_mcp_servers" reads the registry (env and header values
// masked), "list_mcp_tools" lists one server's tools live (refreshing its stored copy), and
// "call_mcp_tool" calls one tool of one server. The last two are desktop-only. Under the
// context's approval flag a call of "call_mcp_tool" is queued in the outbox as
// "mcp_tool_call", like the tools of an active server: a remote tool may act on the world
// whatever it says of itself.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::library {

// The text that stands for every value of a listed server's "env" and "headers".
inline constexpr std::string_view kMaskedValue = "********";

class ListMcpServersTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_mcp_servers"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class ListMcpToolsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_mcp_tools"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class CallMcpToolTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "call_mcp_tool"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::library
