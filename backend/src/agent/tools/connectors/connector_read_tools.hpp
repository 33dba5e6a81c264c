#pragma once
// The agent's read tools over API connectors: "preview_connector" dry-runs a connector
// definition (nothing stored, a trial insert rolled back), "call_connector" fetches a saved
// connector's records on demand (no row, no run, no cursor move), and "list_connectors" reads the
// registry of API connectors and MCP servers. They write nothing; but a preview that POSTs sends
// a body the model chose, so when the conversation requires approval it is queued as a
// "preview_connector" action and runs once the user approves it. A preview's request goes
// through the outbound screen, and a stored credential travels only to a host a saved connector
// of the user already sends it to.

#include "agent/tool.hpp"
#include "services/connectors/api_connector_executor.hpp"

namespace zarvo_backend::agent::tools::library {

// Records a preview samples.
using services::api_connector_executor::kPreviewSampleSize;
// The on-demand call's record limit: its default and its range.
inline constexpr std::int64_t kCallDefaultLimit = 20;
inline constexpr std::int64_t kCallMaxLimit = 200;

class PreviewFeedTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "preview_connector"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class CallFeedTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "call_connector"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

class ListFeedsTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "list_connectors"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

// The origin (scheme, host and port, normalised) a connector URL's request goes to, read from
// the text before any path, query or placeholder; none when it has no readable authority.
std::optional<std::string> connector_origin(std::string_view url);

}  // namespace zarvo_backend::agent::tools::library
