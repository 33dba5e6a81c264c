#pragma once
// "create_connector": registers an API connector from a connector definition, a name and a
// target entity type. The connector's id is fixed before it exists: under the approval flag the
// tool queues a "create_connector" action whose input carries that provisional id, and the
// approval creates the connector under exactly that id, so a schedule proposed on it meanwhile
// refers to the real connector once it exists. Without approval the connector is created at once.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::library {

inline constexpr std::string_view kDefaultConnectorName = "API Connector";

class CreateFeedTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_connector"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::library
