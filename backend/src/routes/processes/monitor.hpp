#pragma once
// The tool-call monitor's two reads: the caller's filtered, newest-first page of tool
// calls and the statistics over the same filtered set.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"
#include "services/processes/tool_call_monitor_service.hpp"

namespace zarvo_backend::routes::monitor {

// The query string of both routes. Every parameter is optional; a parameter given twice,
// or an empty value of a parameter that is not text, fails the query reader.
struct MonitorQuery {
  std::optional<std::int64_t> hours;  // window ending at "until"; 168 when absent, at least 1
  std::optional<platform::json::Timestamp> since;
  std::optional<platform::json::Timestamp> until;
  std::optional<bool> mcp_only;
  std::optional<std::string> server;
  std::optional<std::string> tool;
  std::optional<std::string> status;
  std::optional<std::string> search;
  std::optional<platform::Uuid> workflow_id;
  std::optional<platform::Uuid> session_id;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};
BOOST_DESCRIBE_STRUCT(MonitorQuery, (),
                      (hours, since, until, mcp_only, server, tool, status, search, workflow_id, session_id,
                       limit, offset))
ZARVO_JSON_RECORD(MonitorQuery)

inline constexpr std::int64_t kDefaultHours = 168;
inline constexpr const char* kWindowTooLargeText = "hours is too large: the window cannot be formed";

// The filters of a query at `now`: "until" or now; "since", else "until" minus "hours"
// hours; empty texts absent. Throws AppError BadRequest when the window would start before
// the year 1.
services::tool_call_monitor_service::ToolCallFilters to_filters(const MonitorQuery& query,
                                                                platform::json::Timestamp now);

platform::http::Response list_tool_calls(const AppState& state, platform::http::Request& request);
platform::http::Response tool_call_stats(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::monitor
