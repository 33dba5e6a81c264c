#pragma once
// The tool-call monitor: every tool call the agent made in the caller's conversations,
// derived afresh on each request from the recorded steps, with its outcome, latency, MCP
// server and place in a retry chain, and statistics over the same set. Owns no table and
// keeps nothing between requests.
//
// A call is a retry of another when it is the next call with the same chain key in the
// same session and that earlier call ended with "error"; any other outcome closes the chain.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::tool_call_monitor_service {

using platform::Uuid;
using platform::json::Timestamp;

// The page size when none (or one below 1) is given, and the largest page.
inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 1000;

struct ToolCallFilters {
  std::optional<std::string> server;  // server slug, compared exactly
  std::optional<std::string> tool;    // exact tool name
  std::optional<std::string> status;  // exact status
  std::optional<std::string> search;  // case-insensitive, in the tool name or the result text
  std::int64_t limit = kDefaultLimit;
  std::int64_t offset = 0;
  Timestamp since;  // inclusive bounds on the call's recording time
  Timestamp until;
  bool mcp_only = true;
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> session_id;
};

// One registered MCP server of the caller.
struct ServerRef {
  std::string name;
  std::string slug;
  Uuid id;
};

// One call step with its paired result, as the fetch reads it.
struct RawRow {
  Uuid call_step_id;
  Uuid session_id;
  std::optional<std::string> session_title;
  std::optional<std::string> model;
  std::string entry_point;
  std::string tool_name;
  std::optional<std::string> tool_use_id;
  std::int32_t step_order = 0;
  Timestamp created_at;
  boost::json::value arguments;  // the call's input; null when absent
  std::optional<std::int32_t> duration_ms;
  bool has_result = false;
  std::optional<bool> is_error;
  std::optional<std::string> result_content;
  std::optional<Uuid> run_id;
  std::optional<Uuid> workflow_id;
  std::optional<std::string> workflow_name;
  std::optional<Uuid> row_id;
};

struct ToolCallRecord {
  Uuid call_step_id;
  Uuid session_id;
  std::optional<std::string> session_title;
  std::optional<std::string> model;
  std::string entry_point;
  std::string tool_name;
  std::string tool_kind;  // "mcp" or "builtin"
  std::optional<Uuid> mcp_server_id;
  std::optional<std::string> mcp_server_name;
  std::optional<std::string> mcp_tool;
  std::optional<Uuid> run_id;
  std::optional<Uuid> workflow_id;
  std::optional<std::string> workflow_name;
  std::optional<Uuid> row_id;
  Timestamp created_at;
  std::optional<std::int32_t> duration_ms;
  std::string status;  // "pending", "error", "pending_approval" or "success"
  std::int32_t attempt_number = 1;
  Uuid chain_root_id;
  bool is_retry = false;
  boost::json::value arguments;
  std::optional<std::string> result_content;
  std::optional<std::string> tool_use_id;
};
BOOST_DESCRIBE_STRUCT(ToolCallRecord, (),
                      (call_step_id, session_id, session_title, model, entry_point, tool_name, tool_kind,
                       mcp_server_id, mcp_server_name, mcp_tool, run_id, workflow_id, workflow_name, row_id,
                       created_at, duration_ms, status, attempt_number, chain_root_id, is_retry, arguments,
                       result_content, tool_use_id))
ZARVO_JSON_RECORD(ToolCallRecord)

struct ToolCallLog {
  std::int64_t total = 0;  // records that passed every filter, before paging
  std::vector<ToolCallRecord> calls;
};
BOOST_DESCRIBE_STRUCT(ToolCallLog, (), (total, calls))
ZARVO_JSON_RECORD(ToolCallLog)

struct Breakdown {
  std::string key;
  std::string label;
  std::int64_t calls = 0;
  std::int64_t error_count = 0;
  double error_rate = 0.0;
  std::int64_t p95_latency_ms = 0;
};
BOOST_DESCRIBE_STRUCT(Breakdown, (), (key, label, calls, error_count, error_rate, p95_latency_ms))
ZARVO_JSON_RECORD(Breakdown)

struct ToolCallStats {
  std::int64_t total_calls = 0;
  std::int64_t mcp_calls = 0;
  std::int64_t error_count = 0;
  double error_rate = 0.0;
  std::int64_t p50_latency_ms = 0;
  std::int64_t p95_latency_ms = 0;
  std::int64_t chains_total = 0;
  std::int64_t chains_with_retries = 0;
  std::int64_t recovered_chains = 0;
  std::int64_t hard_failed_chains = 0;
  double retry_rate = 0.0;
  std::vector<Breakdown> by_server;
  std::vector<Breakdown> by_tool;
  std::vector<Breakdown> by_workflow;
};
BOOST_DESCRIBE_STRUCT(ToolCallStats, (),
                      (total_calls, mcp_calls, error_count, error_rate, p50_latency_ms, p95_latency_ms,
                       chains_total, chains_with_retries, recovered_chains, hard_failed_chains, retry_rate,
                       by_server, by_tool, by_workflow))
ZARVO_JSON_RECORD(ToolCallStats)

// The filtered, newest-first page. A limit below 1 reads as 100 and one above 1,000 as
// 1,000; a negative offset as 0. Throws AppError (Database).
ToolCallLog list_tool_calls(platform::pg::Pool& pool, const Uuid& user_id, const ToolCallFilters& filters);
// Statistics over every filtered call, whatever the limit and offset. Throws AppError (Database).
ToolCallStats get_tool_call_stats(platform::pg::Pool& pool, const Uuid& user_id,
                                  const ToolCallFilters& filters);

// The caller's MCP servers with their slugs, in the order the database gives them.
std::vector<ServerRef> load_servers(platform::pg::Pool& pool, const Uuid& user_id);
// Every call step of the caller's sessions in the window (and of the session or workflow
// when given), with its result, by session and step order. Without the workflow tables a
// call has no run or workflow, and a workflow filter selects nothing.
std::vector<RawRow> fetch_rows(platform::pg::Pool& pool, const Uuid& user_id, const ToolCallFilters& filters);
// Status, MCP attribution and retry chain of each call; newest first, stable.
std::vector<ToolCallRecord> build_records(std::vector<RawRow> rows, const std::vector<ServerRef>& servers);
// The records that pass the MCP, server, tool, status and search filters, in their order.
std::vector<ToolCallRecord> apply_post_filters(std::vector<ToolCallRecord> records,
                                               const ToolCallFilters& filters);
ToolCallStats aggregate(const std::vector<ToolCallRecord>& records);

}  // namespace zarvo_backend::services::tool_call_monitor_service
