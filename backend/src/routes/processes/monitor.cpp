/*
 * Turns the monitor's query string into service filters and runs one of two reads with them. Both
 * routes go through answer, which gathers the pool, the caller and the query, takes the clock once
 * and lets to_filters settle the defaults and the time window. Sharing this path keeps the page
 * and the statistics on the same filter rules.
 */
#include "routes/processes/monitor.hpp"

#include <chrono>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"

namespace zarvo_backend::routes::monitor {

namespace http = platform::http;
namespace service = services::tool_call_monitor_service;
using platform::json::Timestamp;

ZARVO_JSON_RECORD_IMPL(MonitorQuery)

namespace {

// The earliest window start: 0001-01-01T00:00:00Z in Unix seconds (earlier years have no
// RFC 3339 form to bind).
constexpr std::int64_t kEarliestSeconds = -62'135'596'800;

// Maps an empty text to no filter, so "?server=" behaves as if the parameter were left out. Text
// made only of spaces is kept as it is.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Steps back from the end of the window by whole hours: 168 hours is 604,800 seconds, so an end of
// 8 January at 12:00 gives 1 January at 12:00. The range is tested on floored seconds, but the
// result keeps the fraction of a second that the end had.
Timestamp window_start(Timestamp until, std::int64_t hours) {
  const std::int64_t until_seconds =
      std::chrono::floor<std::chrono::seconds>(until).time_since_epoch().count();
  std::int64_t span = 0;
  std::int64_t start = 0;
  // The builtins return true on overflow, and || stops at the first failure, so the later tests
  // never use a span or start that did not fit.
  if (__builtin_mul_overflow(hours, std::int64_t{3600}, &span) ||
      __builtin_sub_overflow(until_seconds, span, &start) || start < kEarliestSeconds)
    throw error::AppError::bad_request(kWindowTooLargeText);
  return until - std::chrono::seconds(span);
}

// Expects fn to take the pool, the user id and the filters, in that order, and to return something
// json_ok can write.
template <class Fn>
http::Response answer(const AppState& state, http::Request& request, Fn&& fn) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto query = http::read_query<MonitorQuery>(request.query);
  auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return json_ok(fn(*pool, caller.user_id, to_filters(query, now)));
}

}  // namespace

service::ToolCallFilters to_filters(const MonitorQuery& query, Timestamp now) {
  service::ToolCallFilters f;
  f.until = query.until.value_or(now);
  // An explicit since wins and hours is then ignored, including its size check. Otherwise zero or
  // negative hours are raised to 1, so hours=-5 gives a window of one hour.
  f.since = query.since
                ? *query.since
                : window_start(f.until, std::max<std::int64_t>(1, query.hours.value_or(kDefaultHours)));
  f.server = given(query.server);
  f.tool = given(query.tool);
  f.status = given(query.status);
  f.search = given(query.search);
  f.mcp_only = query.mcp_only.value_or(true);
  f.limit = query.limit.value_or(service::kDefaultLimit);
  f.offset = query.offset.value_or(0);
  f.workflow_id = query.workflow_id;
  f.session_id = query.session_id;
  return f;
}

http::Response list_tool_calls(const AppState& state, http::Request& request) {
  return answer(state, request, service::list_tool_calls);
}

http::Response tool_call_stats(const AppState& state, http::Request& request) {
  return answer(state, request, service::get_tool_call_stats);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/monitor/tool-calls", list_tool_calls);
  registry.add("GET", "/api/monitor/tool-calls/stats", tool_call_stats);
}

}  // namespace zarvo_backend::routes::monitor
