/*
 * Turns the recorded agent steps of one user into a paged log of tool calls and into statistics
 * over them. Both entry points run the same path: load the user's MCP servers, fetch each call
 * joined with its result, build records, then drop those the remaining filters reject. Building
 * the records derives what the tables do not hold: a status, the MCP server behind a call, and
 * retry chains, which need the calls of a session in step order. Time range, session and workflow
 * are filtered in SQL, the rest afterwards in memory, and paging comes last. No state is kept
 * between requests.
 */
#include "services/processes/tool_call_monitor_service.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::tool_call_monitor_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;

ZARVO_JSON_RECORD_IMPL(ToolCallRecord)
ZARVO_JSON_RECORD_IMPL(ToolCallLog)
ZARVO_JSON_RECORD_IMPL(Breakdown)
ZARVO_JSON_RECORD_IMPL(ToolCallStats)

namespace {

using mcp_server_service::slugify;

// The parts of the fetch: the call, its session, its result (a call with a tool-use id pairs
// with the earliest result of that id in its session; one recorded without pairs with the
// next result step, whatever its id: two branches, so that each has an index to itself) and,
// where the workflow tables exist, a run of the caller that lists the session.
constexpr std::string_view kFetchHead =
    "SELECT c.step_id AS call_step_id, c.session_id, s.title AS session_title, s.model, s.entry_point, "
    "c.tool_name, c.tool_use_id, c.step_order, c.created_at, c.tool_input::text AS arguments, r.duration_ms, "
    "(r.step_id IS NOT NULL) AS has_result, (r.tool_output->>'is_error')::bool AS is_error, "
    "(r.tool_output->>'content') AS result_content, (s.input_row_ids)[1] AS row_id, ";
// For a given call only one of the two branches can yield a row, as its tool_use_id is either null
// or not, so the join never doubles a call. ON true keeps a call without a result, whose columns
// are then null and which reads as pending.
constexpr std::string_view kFetchResult =
    " FROM agent_steps c JOIN agent_sessions s ON s.session_id = c.session_id "
    "LEFT JOIN LATERAL ("
    "(SELECT rr.step_id, rr.tool_output, rr.duration_ms FROM agent_steps rr "
    "WHERE c.tool_use_id IS NOT NULL AND rr.session_id = c.session_id AND rr.tool_use_id = c.tool_use_id "
    "AND rr.step_type = 'tool_result' ORDER BY rr.step_order ASC LIMIT 1) "
    "UNION ALL "
    "(SELECT rr.step_id, rr.tool_output, rr.duration_ms FROM agent_steps rr "
    "WHERE c.tool_use_id IS NULL AND rr.session_id = c.session_id AND rr.step_order > c.step_order "
    "AND rr.step_type = 'tool_result' ORDER BY rr.step_order ASC LIMIT 1)) r ON true ";
// A null parameter switches its condition off; both time bounds are inclusive. Ownership is
// checked through the session, as $1 must be its user.
constexpr std::string_view kFetchFilters =
    "WHERE c.step_type = 'tool_call' AND s.user_id = $1 "
    "AND ($2::timestamptz IS NULL OR c.created_at >= $2) AND ($3::timestamptz IS NULL OR c.created_at <= $3) "
    "AND ($4::uuid IS NULL OR c.session_id = $4) ";
constexpr std::string_view kFetchOrder = " ORDER BY c.session_id, c.step_order ASC";

// The select list must stay in step with raw_row, which reads by position: the head yields columns
// 0 to 14 and the three workflow columns follow as 15 to 17.
std::string fetch_sql() {
  std::string sql(kFetchHead);
  sql += "wf.run_id, wf.workflow_id, w.name AS workflow_name";
  sql += kFetchResult;
  // LIMIT 1 keeps a call to one row even if several runs list its session, and the left joins keep
  // calls made outside a workflow.
  sql +=
      "LEFT JOIN LATERAL (SELECT ur.run_id, ur.workflow_id FROM unified_workflow_runs ur "
      "WHERE c.session_id = ANY(ur.session_ids) AND ur.user_id = $1 LIMIT 1) wf ON true "
      "LEFT JOIN unified_workflows w ON w.workflow_id = wf.workflow_id ";
  sql += kFetchFilters;
  // With a workflow given, calls without a run drop out, because a null workflow_id does not equal
  // $5.
  sql += "AND ($5::uuid IS NULL OR wf.workflow_id = $5)";
  sql += kFetchOrder;
  return sql;
}

RawRow raw_row(const pg::Row& row) {
  RawRow r;
  r.call_step_id = row.get<Uuid>(0);
  r.session_id = row.get<Uuid>(1);
  r.session_title = row.get<std::optional<std::string>>(2);
  r.model = row.get<std::optional<std::string>>(3);
  r.entry_point = row.get<std::string>(4);
  r.tool_name = row.get<std::string>(5);
  r.tool_use_id = row.get<std::optional<std::string>>(6);
  r.step_order = row.get<std::int32_t>(7);
  r.created_at = row.get<Timestamp>(8);
  if (!row.is_null(9)) r.arguments = bj::parse(row.raw(9));
  r.duration_ms = row.get<std::optional<std::int32_t>>(10);
  r.has_result = row.get<bool>(11);
  r.is_error = row.get<std::optional<bool>>(12);
  r.result_content = row.get<std::optional<std::string>>(13);
  r.row_id = row.get<std::optional<Uuid>>(14);
  r.run_id = row.get<std::optional<Uuid>>(15);
  r.workflow_id = row.get<std::optional<Uuid>>(16);
  r.workflow_name = row.get<std::optional<std::string>>(17);
  return r;
}

// The order of the tests decides: a result flagged as an error stays "error" even if its content
// mentions pending_approval, and a missing is_error counts as no error.
std::string status_of(const RawRow& row) {
  if (!row.has_result) return "pending";
  if (row.is_error.value_or(false)) return "error";
  if (row.result_content && row.result_content->find("pending_approval") != std::string::npos)
    return "pending_approval";
  return "success";
}

// The MCP members of a record and the key its retry chain runs under.
struct Attribution {
  bool mcp = false;
  // Points into the server list passed to attribute, so that vector must outlive this value and
  // stay unchanged. Null with mcp set means a generic call whose server was not found.
  const ServerRef* server = nullptr;
  std::optional<std::string> mcp_tool;
  bj::value arguments;
  std::string chain_key;
};

// Takes the row's arguments.
Attribution attribute(RawRow& row, const std::vector<ServerRef>& servers) {
  // A native MCP tool: "<server slug>__<tool>", when the caller has a server of that slug.
  if (auto sep = row.tool_name.find("__"); sep != std::string::npos) {
    // Only the first "__" separates: with a server slug "a", the name "a__b__c" gives the tool
    // "b__c". A prefix that matches no slug falls through to the cases below.
    std::string_view prefix(row.tool_name.data(), sep);
    auto it =
        std::find_if(servers.begin(), servers.end(), [&](const ServerRef& s) { return s.slug == prefix; });
    if (it != servers.end())
      return {true, &*it, row.tool_name.substr(sep + 2), std::move(row.arguments),
              it->slug + "__" + row.tool_name.substr(sep + 2)};
  }
  // The generic MCP tool, naming the server by id and the tool by name.
  if (row.tool_name == "call_mcp_tool" && row.arguments.is_object()) {
    const auto& input = row.arguments.get_object();
    const auto* tool = input.if_contains("tool_name");
    if (tool && tool->is_string()) {
      Attribution a;
      a.mcp = true;
      // Copied before the arguments may be moved from the row further down, since `tool` points
      // into them.
      a.mcp_tool = std::string(tool->get_string());
      const auto* server_id = input.if_contains("mcp_server_id");
      std::optional<Uuid> id;
      if (server_id && server_id->is_string()) id = Uuid::parse(server_id->get_string());
      const auto* arguments = input.if_contains("arguments");
      // The inner arguments are what the record shows; without them the whole input is kept.
      // `input` refers to the row's arguments, so it must not be read after this move.
      a.arguments = arguments ? bj::value(*arguments) : std::move(row.arguments);
      auto it =
          id ? std::find_if(servers.begin(), servers.end(), [&](const ServerRef& s) { return s.id == *id; })
             : servers.end();
      if (it != servers.end()) {
        a.server = &*it;
        a.chain_key = it->id.str() + "::" + *a.mcp_tool;
      } else {
        // Without a known server the chain is told apart by tool name alone, so calls naming
        // different unknown servers share one chain within a session.
        a.chain_key = "call_mcp_tool::" + *a.mcp_tool;
      }
      return a;
    }
  }
  return {false, nullptr, std::nullopt, std::move(row.arguments), row.tool_name};
}

// Server slugs by name, each computed once per request: records repeat a few names.
class Slugs {
 public:
  // The returned reference survives later insertions, since an unordered_map does not move its
  // elements when it rehashes.
  const std::string& of(const std::string& name) {
    auto it = slugs_.find(name);
    if (it == slugs_.end()) it = slugs_.emplace(name, slugify(name)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> slugs_;
};

struct ChainKeyHash {
  std::size_t operator()(const std::pair<Uuid, std::string>& k) const noexcept {
    return std::hash<Uuid>()(k.first) ^ (std::hash<std::string>()(k.second) * 31);
  }
};

// The running state of one chain while its session's calls are walked in step order: the number of
// the latest attempt, the step id of the first one, and whether the latest ended in error.
struct ChainState {
  std::int32_t attempt = 1;
  Uuid root;
  bool failed = false;
};

// The element at index min(n - 1, nearest((n - 1) * q)) of the sorted values, halves away
// from zero; 0 for none.
std::int64_t nearest_rank(std::vector<std::int64_t>& values, double q) {
  if (values.empty()) return 0;
  // Sorts the caller's vector in place, so its original order is lost.
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  // For four values and q = 0.5, 3 * 0.5 = 1.5 rounds to index 2, the upper of the middle two; for
  // five values and q = 0.95, 3.8 rounds to index 4, the largest.
  auto index = static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * q));
  return values[std::min(n - 1, index)];
}

double rate(std::int64_t part, std::int64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Groups of one breakdown in the order their first record came, then by calls, descending.
class Groups {
 public:
  // The key decides the group, while the label is taken from the first record only. Servers whose
  // names share a slug therefore merge under the name met first.
  void add(const std::string& key, const std::string& label, const ToolCallRecord& record) {
    // A new key is mapped to the index its group is about to get, so the push_back must follow at
    // once.
    auto [it, fresh] = index_.try_emplace(key, groups_.size());
    if (fresh) groups_.push_back({{key, label}, {}});
    auto& g = groups_[it->second];
    ++g.breakdown.calls;
    if (record.status == "error") ++g.breakdown.error_count;
    // Calls without a duration count as calls but stay out of the percentile.
    if (record.duration_ms) g.durations.push_back(*record.duration_ms);
  }
  // Moves the breakdowns out, so it is meant to be called once, after the last add.
  std::vector<Breakdown> finish() {
    std::vector<Breakdown> out;
    out.reserve(groups_.size());
    for (auto& g : groups_) {
      g.breakdown.error_rate = rate(g.breakdown.error_count, g.breakdown.calls);
      g.breakdown.p95_latency_ms = nearest_rank(g.durations, 0.95);
      out.push_back(std::move(g.breakdown));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Breakdown& a, const Breakdown& b) { return a.calls > b.calls; });
    return out;
  }

 private:
  struct Group {
    Breakdown breakdown;
    std::vector<std::int64_t> durations;
  };
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Group> groups_;
};

// The records of the caller's calls that pass every filter, newest first.
std::vector<ToolCallRecord> filtered_records(pg::Pool& pool, const Uuid& user_id,
                                             const ToolCallFilters& filters) {
  auto servers = load_servers(pool, user_id);
  // Chains are built before these filters run, so a record kept by a status filter still carries
  // its true attempt number, say 3, although attempts 1 and 2 are dropped. The SQL filters act
  // earlier: a chain cut by the time range starts at 1 with its first fetched call.
  return apply_post_filters(build_records(fetch_rows(pool, user_id, filters), servers), filters);
}

}  // namespace

std::vector<ServerRef> load_servers(pg::Pool& pool, const Uuid& user_id) {
  try {
    std::vector<ServerRef> out;
    for (const auto& row :
         pool.exec("SELECT mcp_server_id, name FROM mcp_servers WHERE user_id = $1", {pg::uuid(user_id)})) {
      auto name = row.get<std::string>(1);
      // Must come before the name is moved into the entry.
      auto slug = slugify(name);
      out.push_back({std::move(name), std::move(slug), row.get<Uuid>(0)});
    }
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Fetches all matching calls without a limit, because totals, statistics and paging depend on
// filters applied later in memory.
std::vector<RawRow> fetch_rows(pg::Pool& pool, const Uuid& user_id, const ToolCallFilters& filters) {
  try {
    auto rows = pool.exec(fetch_sql(),
                          {pg::uuid(user_id), pg::timestamptz(filters.since), pg::timestamptz(filters.until),
                           pg::uuid(filters.session_id), pg::uuid(filters.workflow_id)});
    std::vector<RawRow> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const auto& row : rows) out.push_back(raw_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// A chain is a run of calls with the same session and chain key in which each call but the last
// failed. The outcomes error, error, success give attempts 1, 2 and 3 with one root, and the next
// such call starts again at 1 with itself as root. Calls under other keys in between do not break
// a chain.
std::vector<ToolCallRecord> build_records(std::vector<RawRow> rows, const std::vector<ServerRef>& servers) {
  // The fetch delivers this order already.
  auto by_step = [](const RawRow& a, const RawRow& b) {
    return std::tie(a.session_id, a.step_order) < std::tie(b.session_id, b.step_order);
  };
  if (!std::is_sorted(rows.begin(), rows.end(), by_step)) std::stable_sort(rows.begin(), rows.end(), by_step);
  std::unordered_map<std::pair<Uuid, std::string>, ChainState, ChainKeyHash> chains;
  std::vector<ToolCallRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    ToolCallRecord r;
    // Status and attribution read the row's content, tool name and arguments, so both must run
    // before the moves below empty them.
    r.status = status_of(row);
    auto a = attribute(row, servers);
    // A key seen for the first time gets a default state with failed unset, and so takes the
    // branch that sets the root.
    auto& chain = chains[{row.session_id, std::move(a.chain_key)}];
    if (chain.failed) {
      ++chain.attempt;
    } else {
      chain.attempt = 1;
      chain.root = row.call_step_id;
    }
    // Set only after the branch above has used the previous call's outcome. Any status but
    // "error", pending included, ends the chain.
    chain.failed = r.status == "error";
    r.attempt_number = chain.attempt;
    r.chain_root_id = chain.root;
    r.is_retry = chain.attempt > 1;
    r.tool_kind = a.mcp ? "mcp" : "builtin";
    if (a.server) {
      r.mcp_server_id = a.server->id;
      r.mcp_server_name = a.server->name;
    }
    r.mcp_tool = std::move(a.mcp_tool);
    r.arguments = std::move(a.arguments);
    r.call_step_id = row.call_step_id;
    r.session_id = row.session_id;
    r.session_title = std::move(row.session_title);
    r.model = std::move(row.model);
    r.entry_point = std::move(row.entry_point);
    r.tool_name = std::move(row.tool_name);
    r.run_id = row.run_id;
    r.workflow_id = row.workflow_id;
    r.workflow_name = std::move(row.workflow_name);
    r.row_id = row.row_id;
    r.created_at = row.created_at;
    r.duration_ms = row.duration_ms;
    r.result_content = std::move(row.result_content);
    r.tool_use_id = std::move(row.tool_use_id);
    records.push_back(std::move(r));
  }
  // Newest first, stable; records are large, so their order is found first and each moves once.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Calls with equal times keep their order by session and step.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return records[a].created_at > records[b].created_at;
  });
  std::vector<ToolCallRecord> newest_first;
  newest_first.reserve(records.size());
  for (auto i : order) newest_first.push_back(std::move(records[i]));
  return newest_first;
}

std::vector<ToolCallRecord> apply_post_filters(std::vector<ToolCallRecord> records,
                                               const ToolCallFilters& filters) {
  Slugs slugs;
  std::optional<std::string> search;
  if (filters.search) search = entity_row_service::unicode_lower(*filters.search);
  std::erase_if(records, [&](const ToolCallRecord& r) {
    if (filters.mcp_only && r.tool_kind != "mcp") return true;
    // The filter holds a slug, not a display name. MCP calls whose server is unknown have no name
    // and are dropped as well.
    if (filters.server && (!r.mcp_server_name || slugs.of(*r.mcp_server_name) != *filters.server))
      return true;
    if (filters.tool && r.tool_name != *filters.tool) return true;
    if (filters.status && r.status != *filters.status) return true;
    // An empty search text filters nothing. Otherwise the lowered text must occur in the tool name
    // or the result content.
    if (search && !search->empty()) {
      bool found = entity_row_service::unicode_lower(r.tool_name).find(*search) != std::string::npos ||
                   (r.result_content &&
                    entity_row_service::unicode_lower(*r.result_content).find(*search) != std::string::npos);
      if (!found) return true;
    }
    return false;
  });
  return records;
}

// Calls are counted one by one, but retry figures are per chain, with chain_root_id joining the
// attempts.
ToolCallStats aggregate(const std::vector<ToolCallRecord>& records) {
  ToolCallStats s;
  std::vector<std::int64_t> durations;
  struct Final {
    std::int32_t attempt;
    bool error;
    bool success;
  };
  std::unordered_map<Uuid, Final> chains;
  Groups by_server, by_tool, by_workflow;
  Slugs slugs;
  for (const auto& r : records) {
    ++s.total_calls;
    if (r.tool_kind == "mcp") ++s.mcp_calls;
    if (r.status == "error") ++s.error_count;
    if (r.duration_ms) durations.push_back(*r.duration_ms);
    Final attempt{r.attempt_number, r.status == "error", r.status == "success"};
    auto [it, fresh] = chains.try_emplace(r.chain_root_id, attempt);
    // Keeps the highest attempt among the records given, whatever their order; that one stands for
    // the chain's outcome.
    if (!fresh && r.attempt_number > it->second.attempt) it->second = attempt;
    // Calls without a known server appear in no server group, so the groups' calls can add up to
    // less than mcp_calls.
    if (r.mcp_server_name) by_server.add(slugs.of(*r.mcp_server_name), *r.mcp_server_name, r);
    by_tool.add(r.tool_name, r.tool_name, r);
    if (r.workflow_id) {
      auto key = r.workflow_id->str();
      // A workflow without a name is labelled with its id.
      by_workflow.add(key, r.workflow_name.value_or(key), r);
    }
  }
  s.error_rate = rate(s.error_count, s.total_calls);
  s.p50_latency_ms = nearest_rank(durations, 0.5);
  s.p95_latency_ms = nearest_rank(durations, 0.95);
  s.chains_total = static_cast<std::int64_t>(chains.size());
  // Error then success counts as retried and recovered; a single error counts as hard failed
  // without a retry. A chain whose last attempt is pending is neither recovered nor hard failed.
  for (const auto& [root, last] : chains) {
    if (last.attempt > 1) ++s.chains_with_retries;
    if (last.attempt > 1 && last.success) ++s.recovered_chains;
    if (last.error) ++s.hard_failed_chains;
  }
  s.retry_rate = rate(s.chains_with_retries, s.chains_total);
  s.by_server = by_server.finish();
  s.by_tool = by_tool.finish();
  s.by_workflow = by_workflow.finish();
  return s;
}

ToolCallLog list_tool_calls(pg::Pool& pool, const Uuid& user_id, const ToolCallFilters& filters) {
  auto records = filtered_records(pool, user_id, filters);
  // Taken before paging, so the caller learns the full count of matches.
  const auto total = static_cast<std::int64_t>(records.size());
  const std::int64_t limit = filters.limit < 1 ? kDefaultLimit : std::min(filters.limit, kMaxLimit);
  // Clamping to the total keeps both iterators in range: with 25 records and a limit of 10, offset
  // 20 gives the last 5 and offset 40 an empty page.
  const std::int64_t offset = std::min(std::max<std::int64_t>(0, filters.offset), total);
  const std::int64_t end = std::min(total, offset + limit);
  ToolCallLog log;
  log.total = total;
  log.calls.assign(std::make_move_iterator(records.begin() + offset),
                   std::make_move_iterator(records.begin() + end));
  return log;
}

// The limit and offset of the filters play no part here; the statistics cover all matching calls.
ToolCallStats get_tool_call_stats(pg::Pool& pool, const Uuid& user_id, const ToolCallFilters& filters) {
  return aggregate(filtered_records(pool, user_id, filters));
}

}  // namespace zarvo_backend::services::tool_call_monitor_service
