#pragma once
// "save_browser_connector" (desktop only): turns the steps the browser tools recorded in the
// conversation's browser session into a browser connector: the trace is copied under the
// session's lock, distilled into a flow with the domains it visited, and given the agent's name,
// target type and field mapping. A trace that holds a login is never saved (its replay would log
// in without the vault's checks). Like "create_connector" the id is fixed before the connector
// exists: queued as "create_browser_connector" under the approval flag, created at once without.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::library {

inline constexpr std::string_view kLoginTraceText =
    "the recorded steps hold a login — a flow that replays a login is never saved; browse without logging in "
    "and extract again";

class SaveBrowserConnectorTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "save_browser_connector"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::library
