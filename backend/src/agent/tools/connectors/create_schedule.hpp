#pragma once
// "create_schedule": puts an API connector, a browser connector or a workflow on a recurring cron
// timetable. Under the approval flag it queues a "create_schedule" action; when the connector is
// itself a pending proposal ("create_connector" or "create_browser_connector" carrying that
// provisional id), the schedule is queued blocked on that creation, so it can be approved only
// once the connector exists. Without approval the schedule is created at once.

#include "agent/tool.hpp"

namespace zarvo_backend::agent::tools::library {

class CreateScheduleTool final : public tool::AgentTool {
 public:
  std::string_view name() const override { return "create_schedule"; }
  tool::ToolDefinition definition() const override;
  tool::ToolCategory category() const override { return tool::ToolCategory::Library; }
  tool::ToolResult call(boost::json::value args, const tool::ToolContext& ctx) const override;
};

}  // namespace zarvo_backend::agent::tools::library
