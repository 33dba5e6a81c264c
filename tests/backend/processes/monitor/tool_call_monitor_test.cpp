// The tool-call monitor over recorded sessions, steps and MCP servers: status, MCP
// attribution, retry chains and statistics as one table of cases, the latencies, the
// breakdowns, the workflow columns, and the query string of
// the two routes over a real listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "routes/processes/monitor.hpp"
#include "services/processes/tool_call_monitor_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace monitor = zarvo_backend::services::tool_call_monitor_service;
using platform::Uuid;
using zarvo_auth_test::RunningBackend;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::http_request;
using namespace std::chrono_literals;

// The default user, as whom the route tests act. The tests that call the service directly use
// random owners instead.
const Uuid kCaller = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// The system clock may tick finer than a microsecond, the unit PostgreSQL stores, so the value is
// cut to what a timestamp can hold.
pg::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

class MonitorSuite : public zarvo_test::DatabaseSuite {
 protected:
  // Without an id each call makes a new owner, which keeps the rows of one case out of another's
  // results. The conflict clause lets the fixed caller be added again before each route test.
  static Uuid user(std::optional<Uuid> id = std::nullopt) {
    Uuid u = id.value_or(Uuid::v4());
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(u)});
    return u;
  }
  // `rows` fills input_row_ids. None stores NULL, for a session that was not started on table
  // rows.
  static Uuid session(const Uuid& owner, const std::string& title = "chat",
                      std::optional<std::vector<Uuid>> rows = std::nullopt) {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, title, entry_point, input_row_ids) "
            "VALUES ($1, 'model-x', '', $2, 'chat', $3) RETURNING session_id",
            {pg::uuid(owner), pg::text(title), rows ? pg::uuid_array(*rows) : pg::null(pg::oid::kUuidArray)})
        .one()
        .get<Uuid>(0);
  }
  // Only the name is given. The monitor matches tool names against a form of it in lower case with
  // underscores, so two different names can stand for the same prefix.
  static Uuid server(const Uuid& owner, const std::string& name) {
    return pool()
        .exec("INSERT INTO mcp_servers (user_id, name) VALUES ($1, $2) RETURNING mcp_server_id",
              {pg::uuid(owner), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  // The next step of a session, recorded `age` ago.
  static Uuid step(const Uuid& session, const std::string& type, std::optional<std::string> tool,
                   std::optional<std::string> input, std::optional<std::string> output,
                   std::optional<std::string> use_id, std::optional<int> duration, std::chrono::seconds age) {
    // The order is one above the session's highest so far, starting at 1, so steps follow the
    // order of the calls to this helper whatever their age. The seconds argument of make_interval
    // is a double, hence the float8.
    return pool()
        .exec(
            "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input, tool_output, "
            "tool_use_id, duration_ms, created_at) VALUES ($1, "
            "(SELECT COALESCE(max(step_order), 0) + 1 FROM agent_steps WHERE session_id = $1), $2, $3, $4, "
            "$5, $6, "
            "$7, now() - make_interval(secs => $8)) RETURNING step_id",
            {pg::uuid(session), pg::text(type), pg::text(tool), pg::jsonb(input), pg::jsonb(output),
             pg::text(use_id), duration ? pg::int4(*duration) : pg::null(pg::oid::kInt4),
             pg::float8(static_cast<double>(age.count()))})
        .one()
        .get<Uuid>(0);
  }
  // A call and, unless `outcome` is "none", its result.
  static Uuid call(const Uuid& session, const std::string& tool, const std::string& input,
                   const std::string& outcome, std::optional<int> duration = std::nullopt,
                   bool legacy = false, std::chrono::seconds age = std::chrono::seconds(60)) {
    // A call and its result share this id, which is how they are paired. A legacy pair has none on
    // either step, so the monitor has to pair by position.
    std::optional<std::string> use_id;
    if (!legacy) use_id = "toolu_" + Uuid::v4().str();
    // The call step carries no duration; it goes on the result step. Both get the same age, so
    // only step_order tells which came first.
    auto id = step(session, "tool_call", tool, input, std::nullopt, use_id, std::nullopt, age);
    if (outcome != "none") {
      // An approval is not flagged as an error; only the words in its content mark it. The other
      // outcomes give texts such as "success text", which the search tests rely on.
      bj::object output{
          {"content", outcome == "approval" ? "Queued: pending_approval (change 7)" : outcome + " text"},
          {"is_error", outcome == "error"}};
      step(session, "tool_result", std::nullopt, std::nullopt, bj::serialize(output), use_id, duration, age);
    }
    // Returns the id of the call step, also when a result was written, because the log and the
    // chains refer to calls by it.
    return id;
  }
  // A window and page wide enough for whatever these tests record. It ends a minute ahead, so rows
  // stamped by the database just now do not fall past its end. `since` is derived from `until` and
  // must be set after it.
  static monitor::ToolCallFilters everything() {
    monitor::ToolCallFilters f;
    f.until = now() + std::chrono::minutes(1);
    f.since = f.until - std::chrono::hours(24);
    f.mcp_only = false;
    f.limit = 1000;
    return f;
  }
};

// ---------------------------------------------------------------------------------------
// The case table

struct Call {
  // Index into the two sessions made for each case, so only 0 and 1 are valid.
  int session = 0;
  std::string tool;
  std::string input = "{}";         // "$S0": the id of the first registered server, "$X": an unknown id
  std::string outcome = "success";  // "success", "error", "approval" or "none"
  bool legacy = false;              // recorded without tool-use ids
};

struct Expect {
  // The table fills this struct by position, so a new field belongs at the end.
  std::string status;
  std::string kind = "builtin";
  std::optional<std::string> server;  // the attributed server's name
  std::optional<std::string> mcp_tool;
  int attempt = 1;
  // An index into the case's calls, resolved to a step id when compared.
  int root = 0;  // the call that started the chain
  std::string arguments = "{}";
};

struct Case {
  std::string name;
  // Registered in this order for the case's owner. Only the first can be expected as an attributed
  // server, as the comparison uses servers[0].
  std::vector<std::string> servers;
  std::vector<Call> calls;
  std::vector<Expect> expected;  // one per call, in call order
  // chains_total, chains_with_retries, recovered_chains, hard_failed_chains
  std::array<std::int64_t, 4> chains;
};

// The search goes on behind the inserted text, so a replacement that contains its own placeholder
// is not expanded again. A placeholder must not be empty: find would match at each position and
// the loop would not end.
std::string replaced(std::string text, const std::map<std::string, std::string>& with) {
  for (const auto& [from, to] : with)
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

class MonitorCases : public MonitorSuite {};

// A failed call is continued by the next call of the same tool in the same session, even with
// other tools in between or with different arguments. Any outcome but an error closes the chain,
// and the call after it starts a new one at attempt 1.
TEST_F(MonitorCases, StatusAttributionAndRetryChains) {
  // In the second case grep forms a chain of calls 0, 2 and 3, read_file one of its own, and the
  // last grep a third, since the success closed the first. That gives 3 chains, 1 retried, 1
  // recovered and 2 ending in an error. A chain that ends in an approval counts as neither
  // recovered nor failed.
  const std::vector<Case> cases = {
      {"error, error, success: one recovered chain",
       {},
       {{0, "grep", "{}", "error"}, {0, "grep", "{}", "error"}, {0, "grep", "{}", "success"}},
       {{"error", "builtin", {}, {}, 1, 0},
        {"error", "builtin", {}, {}, 2, 0},
        {"success", "builtin", {}, {}, 3, 0}},
       {1, 1, 1, 0}},
      {"a fourth call starts a new chain; other tools in between do not matter",
       {},
       {{0, "grep", "{}", "error"},
        {0, "read_file", "{}", "error"},
        {0, "grep", "{}", "error"},
        {0, "grep", "{}", "success"},
        {0, "grep", "{}", "error"}},
       {{"error", "builtin", {}, {}, 1, 0},
        {"error", "builtin", {}, {}, 1, 1},
        {"error", "builtin", {}, {}, 2, 0},
        {"success", "builtin", {}, {}, 3, 0},
        {"error", "builtin", {}, {}, 1, 4}},
       {3, 1, 1, 2}},
      {"error then pending approval closes the chain",
       {},
       {{0, "write_file", "{}", "error"},
        {0, "write_file", "{}", "approval"},
        {0, "write_file", "{}", "error"}},
       {{"error", "builtin", {}, {}, 1, 0},
        {"pending_approval", "builtin", {}, {}, 2, 0},
        {"error", "builtin", {}, {}, 1, 2}},
       {2, 1, 0, 1}},
      {"two sessions give two chains",
       {},
       {{0, "grep", "{}", "error"}, {1, "grep", "{}", "error"}, {0, "grep", "{}", "error"}},
       {{"error", "builtin", {}, {}, 1, 0},
        {"error", "builtin", {}, {}, 1, 1},
        {"error", "builtin", {}, {}, 2, 0}},
       {2, 1, 0, 2}},
      {"a call without a result is pending",
       {},
       {{0, "grep", "{}", "none"}, {0, "grep", "{}", "error"}},
       {{"pending", "builtin", {}, {}, 1, 0}, {"error", "builtin", {}, {}, 1, 1}},
       {2, 0, 0, 1}},
      {"a legacy call pairs with the next result step of its session",
       {},
       {{0, "grep", "{\"q\":1}", "none", true}, {0, "grep", "{\"q\":2}", "error", true}},
       {{"error", "builtin", {}, {}, 1, 0, "{\"q\":1}"}, {"error", "builtin", {}, {}, 2, 0, "{\"q\":2}"}},
       {1, 1, 0, 1}},
      {"a native tool of a registered server",
       {"ACME"},
       {{0, "acme__search", "{\"q\":\"x\"}", "success"}},
       {{"success", "mcp", "ACME", "search", 1, 0, "{\"q\":\"x\"}"}},
       {1, 0, 0, 0}},
      {"the same call without that server is built in",
       {"Other"},
       {{0, "acme__search", "{\"q\":\"x\"}", "success"}},
       {{"success", "builtin", {}, {}, 1, 0, "{\"q\":\"x\"}"}},
       {1, 0, 0, 0}},
      {"call_mcp_tool: a registered server, an unknown one, and unwrapped arguments",
       {"Files Server"},
       {{0, "call_mcp_tool", R"({"mcp_server_id":"$S0","tool_name":"lookup","arguments":{"k":1}})", "error"},
        {0, "call_mcp_tool", R"({"mcp_server_id":"$X","tool_name":"lookup","arguments":{"k":2}})", "error"},
        {0, "call_mcp_tool", R"({"mcp_server_id":"not a uuid","tool_name":"lookup"})", "error"},
        {0, "call_mcp_tool", R"({"mcp_server_id":"$S0","tool_name":"lookup","arguments":null})", "success"}},
       {{"error", "mcp", "Files Server", "lookup", 1, 0, R"({"k":1})"},
        {"error", "mcp", {}, "lookup", 1, 1, R"({"k":2})"},
        {"error", "mcp", {}, "lookup", 2, 1, R"({"mcp_server_id":"not a uuid","tool_name":"lookup"})"},
        {"success", "mcp", "Files Server", "lookup", 2, 0, "null"}},
       {2, 2, 1, 1}},
      {"call_mcp_tool without a tool name, and a call without input, are built in",
       {},
       {{0, "call_mcp_tool", R"({"tool_name":5,"arguments":{}})", "success"}, {0, "grep", "null", "success"}},
       {{"success", "builtin", {}, {}, 1, 0, R"({"tool_name":5,"arguments":{}})"},
        {"success", "builtin", {}, {}, 1, 1, "null"}},
       {2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new owner for each case, so the totals below count only this case's calls.
    auto owner = user();
    std::vector<Uuid> servers;
    for (const auto& name : c.servers) servers.push_back(server(owner, name));
    // A valid but random id, for a server that is not registered. $S0 is added only when the case
    // has a server.
    std::map<std::string, std::string> placeholders{{"$X", Uuid::v4().str()}};
    if (!servers.empty()) placeholders["$S0"] = servers[0].str();
    std::vector<Uuid> sessions = {session(owner), session(owner)};
    std::vector<Uuid> ids;
    // Ages run down from 100 seconds, so call 0 is the oldest. A case must stay well below 100
    // calls for the ages to remain positive.
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const auto& k = c.calls[i];
      // Each call a second after the one before it.
      ids.push_back(call(sessions[k.session], k.tool, replaced(k.input, placeholders), k.outcome,
                         std::nullopt, k.legacy, std::chrono::seconds(100 - static_cast<int>(i))));
    }
    auto log = monitor::list_tool_calls(pool(), owner, everything());
    ASSERT_EQ(log.total, static_cast<std::int64_t>(c.calls.size()));
    ASSERT_EQ(log.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i));
      // The log runs against the order of the table: with three calls, call 0 is at index 2.
      const auto& r = log.calls[c.calls.size() - 1 - i];  // newest first
      const auto& e = c.expected[i];
      EXPECT_EQ(r.call_step_id, ids[i]);
      // In the legacy case the first call has no result of its own. The steps are call, call,
      // result, so the next result after it is the second call's, and both read as errors.
      EXPECT_EQ(r.status, e.status);
      EXPECT_EQ(r.tool_kind, e.kind);
      EXPECT_EQ(r.mcp_server_name, e.server);
      // The id and the name of a server must be present or absent together; a call can be of kind
      // "mcp" without either when its server is unknown.
      EXPECT_EQ(r.mcp_server_id.has_value(), e.server.has_value());
      if (e.server) {
        EXPECT_EQ(r.mcp_server_id, servers[0]);
      }
      // For a native tool this is the part after the double underscore, so acme__search gives
      // "search". For call_mcp_tool it comes from the tool_name in the input, and if that is no
      // string the call counts as built in.
      EXPECT_EQ(r.mcp_tool, e.mcp_tool);
      EXPECT_EQ(r.attempt_number, e.attempt);
      // Calls to the registered server and to unknown ones form separate chains, though the tool
      // is "lookup" in both. The random id and the malformed one share a chain: the latter is
      // attempt 2 with call 1 as its root.
      EXPECT_EQ(r.chain_root_id, ids[static_cast<std::size_t>(e.root)]);
      EXPECT_EQ(r.is_retry, e.attempt > 1);
      // For call_mcp_tool the inner "arguments" are shown, and an explicit null stays null. An
      // input without that member is shown whole.
      EXPECT_EQ(r.arguments, bj::parse(e.arguments));
    }
    auto stats = monitor::get_tool_call_stats(pool(), owner, everything());
    // Statistics are computed over the same calls, so the chain counts must agree with the
    // attempts checked above.
    EXPECT_EQ((std::array<std::int64_t, 4>{stats.chains_total, stats.chains_with_retries,
                                           stats.recovered_chains, stats.hard_failed_chains}),
              c.chains);
    std::int64_t mcp = 0;
    for (const auto& e : c.expected) mcp += e.kind == "mcp";
    EXPECT_EQ(stats.mcp_calls, mcp);
    // The wrapper tool's own name must not show up as if it were a server, also not for calls
    // whose server is unknown.
    for (const auto& b : stats.by_server) EXPECT_NE(b.key, "call_mcp_tool");
  }
}

// ---------------------------------------------------------------------------------------
// Statistics

monitor::ToolCallRecord record_with(std::optional<std::int32_t> duration,
                                    const std::string& status = "success") {
  monitor::ToolCallRecord r;
  r.call_step_id = Uuid::v4();
  // Each record is the root of its own chain, so a list of them contains no retries.
  r.chain_root_id = r.call_step_id;
  r.tool_name = "grep";
  r.tool_kind = "builtin";
  r.status = status;
  r.duration_ms = duration;
  return r;
}

// The sorted durations are indexed at p × (n − 1), rounded. For 10, 20, 30, 40 the median index is
// 0.5 × 3 = 1.5, rounded to 2, giving 30; for p95 it is 2.85, rounded to 3, giving 40. With 21
// values the indexes are 10 and 19, so the results are 11 and 20.
TEST(MonitorStatistics, NearestRankLatenciesWithoutInterpolation) {
  struct Case {
    std::vector<std::optional<std::int32_t>> durations;
    std::int64_t p50, p95;
  };
  const std::vector<Case> cases = {
      {{40, 10, 30, 20}, 30, 40},
      {{120}, 120, 120},
      {{}, 0, 0},
      {{std::nullopt, std::nullopt}, 0, 0},  // pending calls have no latency
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, 11, 20},
      {{5, std::nullopt, 7}, 7, 7},  // index nearest(0.5) = 1, away from zero
  };
  for (const auto& c : cases) {
    std::vector<monitor::ToolCallRecord> records;
    // Missing durations are passed on as empty values; the aggregation has to leave them out
    // rather than count them as 0.
    for (auto d : c.durations) records.push_back(record_with(d));
    auto stats = monitor::aggregate(records);
    EXPECT_EQ(stats.p50_latency_ms, c.p50);
    EXPECT_EQ(stats.p95_latency_ms, c.p95);
  }
}

// With no calls and no chains the rates must be 0.0 and not the result of a division by zero. The
// text comparison also fixes the member order and keeps rates in decimal form.
TEST(MonitorStatistics, NoCallsGiveZerosAndThreeEmptyLists) {
  EXPECT_EQ(platform::json::to_string(monitor::aggregate({})),
            R"({"total_calls":0,"mcp_calls":0,"error_count":0,"error_rate":0.0,"p50_latency_ms":0,)"
            R"("p95_latency_ms":0,"chains_total":0,"chains_with_retries":0,"recovered_chains":0,)"
            R"("hard_failed_chains":0,"retry_rate":0.0,"by_server":[],"by_tool":[],"by_workflow":[]})");
}

TEST_F(MonitorCases, BreakdownsByServerToolAndWorkflow) {
  auto owner = user();
  server(owner, "Web Search");
  server(owner, "web-search");  // the same slug
  auto s = session(owner);
  // The ages put the error before the success, so the two calls form one recovered chain; grep is
  // a chain by itself.
  call(s, "web_search__query", "{}", "error", 50, false, 300s);
  call(s, "web_search__query", "{}", "success", 10, false, 200s);
  call(s, "grep", "{}", "success", 30, false, 100s);
  auto stats = monitor::get_tool_call_stats(pool(), owner, everything());
  EXPECT_EQ(stats.total_calls, 3);
  EXPECT_EQ(stats.mcp_calls, 2);
  EXPECT_EQ(stats.error_count, 1);
  EXPECT_DOUBLE_EQ(stats.error_rate, 1.0 / 3.0);
  // Counts chains, not calls: one of the two chains has a retry. The error rate above divides by
  // the 3 calls.
  EXPECT_DOUBLE_EQ(stats.retry_rate, 1.0 / 2.0);
  ASSERT_EQ(stats.by_server.size(), 1u);
  EXPECT_EQ(stats.by_server[0].key, "web_search");
  // Both servers share the slug that forms the key, and either name may serve as the label, so the
  // test accepts both.
  EXPECT_THAT(stats.by_server[0].label, ::testing::AnyOf("Web Search", "web-search"));
  EXPECT_EQ(stats.by_server[0].calls, 2);
  EXPECT_EQ(stats.by_server[0].error_count, 1);
  EXPECT_DOUBLE_EQ(stats.by_server[0].error_rate, 0.5);
  // The durations are 10 and 50; index 0.95 × 1 rounds to 1, which is 50.
  EXPECT_EQ(stats.by_server[0].p95_latency_ms, 50);
  ASSERT_EQ(stats.by_tool.size(), 2u);
  // The tool with more calls comes first. By name, grep would have led.
  EXPECT_EQ(stats.by_tool[0].key, "web_search__query");
  EXPECT_EQ(stats.by_tool[0].calls, 2);
  EXPECT_EQ(stats.by_tool[1].key, "grep");
  EXPECT_EQ(stats.by_tool[1].label, "grep");
  EXPECT_EQ(stats.by_tool[1].p95_latency_ms, 30);
  EXPECT_TRUE(stats.by_workflow.empty());
}

TEST_F(MonitorCases, OnlyTheCallersOwnSessionsAndANullToolNameFailsTheRead) {
  auto owner = user();
  auto other = user();
  auto mine = session(owner);
  auto theirs = session(other);
  call(mine, "grep", "{}", "success");
  call(theirs, "grep", "{}", "success");
  auto f = everything();
  // Asking for a foreign session by its id must give nothing: the filter narrows the caller's own
  // calls and does not replace the owner check.
  f.session_id = theirs;
  EXPECT_EQ(monitor::list_tool_calls(pool(), owner, f).total, 0);
  EXPECT_EQ(monitor::list_tool_calls(pool(), owner, everything()).total, 1);

  // One tool-call step without a tool name makes the whole read throw, although the session also
  // holds a good call. The row is not skipped.
  step(mine, "tool_call", std::nullopt, "{}", std::nullopt, std::nullopt, std::nullopt, 10s);
  EXPECT_THROW(monitor::list_tool_calls(pool(), owner, everything()), zarvo_backend::error::AppError);
}

// ---------------------------------------------------------------------------------------
// The workflow columns

using MonitorWithWorkflows = MonitorSuite;

TEST_F(MonitorWithWorkflows, CallsCarryTheRunThatListsTheirSession) {
  auto owner = user();
  auto row = Uuid::v4();
  // Two input rows, of which the first is expected as the call's row_id.
  auto in_run = session(owner, "run", std::vector<Uuid>{row, Uuid::v4()});
  auto alone = session(owner);
  auto flow =
      pool()
          .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'Triage') RETURNING workflow_id",
                {pg::uuid(owner)})
          .one()
          .get<Uuid>(0);
  auto run =
      pool()
          .exec(
              "INSERT INTO unified_workflow_runs (workflow_id, user_id, session_ids) VALUES ($1, $2, $3) "
              "RETURNING run_id",
              {pg::uuid(flow), pg::uuid(owner), pg::uuid_array({Uuid::v4(), in_run})})
          .one()
          .get<Uuid>(0);
  // Recorded 10 seconds before the call in the lone session, so it is the second entry of the log.
  call(in_run, "grep", "{}", "error", 5, false, 20s);
  call(alone, "grep", "{}", "success", 5, false, 10s);

  auto log = monitor::list_tool_calls(pool(), owner, everything());
  ASSERT_EQ(log.calls.size(), 2u);
  // A call outside any run is still listed, with empty workflow columns.
  EXPECT_FALSE(log.calls[0].run_id);
  EXPECT_FALSE(log.calls[0].row_id);
  EXPECT_EQ(log.calls[1].run_id, run);
  EXPECT_EQ(log.calls[1].workflow_id, flow);
  EXPECT_EQ(log.calls[1].workflow_name, "Triage");
  EXPECT_EQ(log.calls[1].row_id, row);

  auto f = everything();
  f.workflow_id = flow;
  auto only = monitor::list_tool_calls(pool(), owner, f);
  ASSERT_EQ(only.total, 1);
  EXPECT_EQ(only.calls[0].session_id, in_run);
  auto stats = monitor::get_tool_call_stats(pool(), owner, everything());
  // Only one group for two calls: the call without a run belongs to no workflow and is left out of
  // this breakdown. The key is the workflow's id as text, the label its name.
  ASSERT_EQ(stats.by_workflow.size(), 1u);
  EXPECT_EQ(stats.by_workflow[0].key, flow.str());
  EXPECT_EQ(stats.by_workflow[0].label, "Triage");
  EXPECT_EQ(stats.by_workflow[0].error_count, 1);
}

TEST_F(MonitorCases, WithoutTheWorkflowTablesAWorkflowFilterSelectsNothing) {
  auto owner = user();
  call(session(owner), "grep", "{}", "success");
  auto f = everything();
  // The call is found without the filter, so the zero below is due to the workflow filter alone
  // and the read does not fail.
  EXPECT_EQ(monitor::list_tool_calls(pool(), owner, f).total, 1);
  f.workflow_id = Uuid::v4();
  EXPECT_EQ(monitor::list_tool_calls(pool(), owner, f).total, 0);
}

// ---------------------------------------------------------------------------------------
// The routes and their query string

class MonitorRoutes : public MonitorSuite {
 protected:
  // These tests share one fixed caller, so sessions and servers left by an earlier test are
  // deleted first. Otherwise the exact totals would include them.
  void SetUp() override {
    user(kCaller);
    pool().exec("DELETE FROM agent_sessions WHERE user_id = $1", {pg::uuid(kCaller)});
    pool().exec("DELETE FROM mcp_servers WHERE user_id = $1", {pg::uuid(kCaller)});
    backend_ = std::make_unique<RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // Ends the backend before user_env_ restores the environment, as members are destroyed in
  // reverse order.
  void TearDown() override { backend_.reset(); }

  zarvo_test::HttpAnswer get(const std::string& path) { return http_request("GET", backend_->url(path)); }
  // For queries that must succeed: a refusal is reported with its query, and parsing its
  // plain-text body then throws.
  bj::value calls(const std::string& query) {
    auto answer = get("/api/monitor/tool-calls?" + query);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    return bj::parse(answer.body);
  }
  // The number of calls matching the filters, which does not depend on the page.
  std::int64_t total(const std::string& query) { return calls(query).at("total").as_int64(); }

  std::unique_ptr<RunningBackend> backend_;
  ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

TEST_F(MonitorRoutes, TheWindowAndThePage) {
  // Without this server the acme__ tools would count as built in, and the default query, which
  // takes only MCP calls, would find nothing.
  server(kCaller, "ACME");
  auto s = session(kCaller);
  call(s, "acme__recent", "{}", "success", 5, false, 30min);
  call(s, "acme__older", "{}", "success", 5, false, 90min);
  call(s, "grep", "{}", "success", 5, false, 10min);
  // 192 hours old, so outside the default window of 168 hours but inside the 200 and 1000 hours
  // some cases ask for.
  call(s, "acme__last_week", "{}", "success", 5, false, std::chrono::hours(24 * 8));

  struct Case {
    std::string query;
    std::int64_t total;
  };
  // The text goes into the query unencoded, so it must not contain a plus sign, which a query
  // string reads as a space.
  auto iso = [](pg::Timestamp t) { return pg::format_timestamp(t); };
  // Zero and negative hours are raised to 1, which leaves only the call from 30 minutes ago. With
  // `until` an hour back and hours=1 the window covers 2 hours to 1 hour ago and holds just the
  // one at 90 minutes. A start after the end selects nothing and is not an error. The search
  // ignores case and also looks into the result's text.
  const std::vector<Case> cases = {
      {"", 2},  // 168 hours, MCP calls only
      {"mcp_only=false", 3},
      {"hours=0", 1},
      {"hours=-3", 1},
      {"hours=2", 2},
      {"hours=1000", 3},
      {"hours=1&since=" + iso(now() - std::chrono::hours(200)), 3},  // "since" beats "hours"
      {"until=" + iso(now() - std::chrono::hours(1)) + "&hours=1", 1},
      {"since=" + iso(now()) + "&until=" + iso(now() - std::chrono::hours(1)), 0},
      {"server=", 2},  // empty texts filter nothing
      {"server=&tool=&status=&search=", 2},
      {"server=acme", 2},
      {"server=ACME", 0},  // the filter is a slug, compared exactly
      {"tool=acme__older", 1},
      {"status=success", 2},
      {"status=error", 0},
      {"search=RECENT", 1},
      {"search=success%20text&mcp_only=false", 3},
      {"session_id=" + Uuid::v4().str(), 0},
      {"session_id=" + s.str(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(total(c.query), c.total);
  }
  // Newest first: the call from 30 minutes ago stands before the one from 90.
  auto first = calls("");
  ASSERT_EQ(first.at("calls").as_array().size(), 2u);
  EXPECT_EQ(first.at("calls").as_array()[0].at("tool_name"), "acme__recent");
  EXPECT_EQ(first.at("calls").as_array()[1].at("tool_name"), "acme__older");
}

TEST_F(MonitorRoutes, PagingBoundsAndStatisticsThatIgnoreThem) {
  auto s = session(kCaller);
  // 1,005 calls, a second apart, every third one failing.
  pool().exec(
      "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input, tool_use_id, "
      "created_at) "
      "SELECT $1, 2 * i, 'tool_call', 'grep', '{}', 'u' || i, now() - make_interval(secs => 2000 - i) "
      "FROM generate_series(1, 1005) i",
      {pg::uuid(s)});
  // Result i follows call i, with order 2i + 1 after 2i and the shared id 'u' || i. Its duration
  // is i and its age 2000 − i seconds, so the newest call has duration 1005. The duration thus
  // identifies a call on a page.
  pool().exec(
      "INSERT INTO agent_steps (session_id, step_order, step_type, tool_output, tool_use_id, duration_ms, "
      "created_at) "
      "SELECT $1, 2 * i + 1, 'tool_result', jsonb_build_object('content', 'ok', 'is_error', i % 3 = 0), 'u' "
      "|| i, "
      "i, now() - make_interval(secs => 2000 - i) FROM generate_series(1, 1005) i",
      {pg::uuid(s)});
  struct Case {
    std::string query;
    std::size_t page;
    std::optional<std::int64_t> first_duration;  // the newest call on the page
  };
  // A limit of 0 or less falls back to 100, and a larger one is cut to 1000. A negative offset
  // counts as 0. Offset 2 skips 1005 and 1004 and so begins at 1003, and offset 1004 leaves only
  // the oldest call, with duration 1.
  const std::vector<Case> cases = {
      {"limit=0", 100, 1005},         {"limit=-7", 100, 1005},       {"limit=5000", 1000, 1005},
      {"limit=3&offset=-5", 3, 1005}, {"limit=3&offset=2", 3, 1003}, {"offset=1004", 1, 1},
      {"offset=1005", 0, {}},         {"offset=99999", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = calls("mcp_only=false&" + c.query);
    // The total covers all matches, also for a page past the end that has no calls.
    EXPECT_EQ(answer.at("total"), 1005);
    const auto& page = answer.at("calls").as_array();
    EXPECT_EQ(page.size(), c.page);
    if (c.first_duration) {
      EXPECT_EQ(page.at(0).at("duration_ms"), *c.first_duration);
    }
  }
  // Kept as raw text, so that the loop below can demand identical answers whatever the paging
  // values.
  auto stats = get("/api/monitor/tool-calls/stats?mcp_only=false").body;
  for (const char* q : {"&limit=1", "&limit=3&offset=500", "&offset=5000"}) {
    EXPECT_EQ(get(std::string("/api/monitor/tool-calls/stats?mcp_only=false") + q).body, stats) << q;
  }
  auto parsed = bj::parse(stats);
  EXPECT_EQ(parsed.at("total_calls"), 1005);
  // Every third of 1005 calls fails: 1005 / 3 = 335.
  EXPECT_EQ(parsed.at("error_count"), 335);
  // The durations are 1 to 1005, so a value is its index plus 1. The median index is 0.5 × 1004 =
  // 502, giving 503; for p95 it is 953.8, rounded to 954, giving 955.
  EXPECT_EQ(parsed.at("p50_latency_ms"), 503);
  EXPECT_EQ(parsed.at("p95_latency_ms"), 955);
  // Each failure but the last is retried by the next call, which succeeds.
  EXPECT_EQ(parsed.at("chains_total"), 1005 - 334);
  // Of the 335 failures, the one at 1005 is the newest call and has nothing after it. The other
  // 334 each absorb the next call into their chain, which leaves 671 chains and one that ends in
  // an error.
  EXPECT_EQ(parsed.at("chains_with_retries"), 334);
  EXPECT_EQ(parsed.at("recovered_chains"), 334);
  EXPECT_EQ(parsed.at("hard_failed_chains"), 1);
}

TEST_F(MonitorRoutes, QueriesTheReaderRefuses) {
  // An empty number, time, id or flag is refused, unlike an empty text filter such as server=,
  // which is accepted and ignored. A repeated parameter is refused too, not resolved to one of its
  // values.
  const std::vector<std::string> refused = {
      "since=2026-01-01T00:00:00+00:00",  // an unencoded "+" reads as a space
      "hours=1&hours=2",
      "limit=",
      "hours=",
      "since=",
      "session_id=",
      "mcp_only=",
      "mcp_only=yes",
      "limit=ten",
      "workflow_id=not-a-uuid",
  };
  for (const auto& q : refused) {
    SCOPED_TRACE(q);
    // Both routes must refuse the same queries with the same opening text, which is not JSON and
    // so is checked on the raw body.
    for (const char* route : {"/api/monitor/tool-calls?", "/api/monitor/tool-calls/stats?"}) {
      auto answer = get(route + q);
      EXPECT_EQ(answer.status, 400);
      EXPECT_THAT(answer.body, ::testing::StartsWith("Failed to deserialize query string"));
    }
  }
  // The first refused time again, with its plus sign encoded as %2B.
  EXPECT_EQ(get("/api/monitor/tool-calls?since=2026-01-01T00:00:00%2B00:00").status, 200);
  // A window that cannot be formed is a bad request, not a failure.
  for (const char* q : {"hours=9223372036854775807", "hours=20000000", "hours=3000000000000000"}) {
    // The values parse as integers but give no usable start. 20000000 hours are about 2,280 years,
    // which reaches back before year 1; the other two exceed 64 bits once turned into
    // microseconds.
    auto answer = get(std::string("/api/monitor/tool-calls/stats?") + q);
    EXPECT_EQ(answer.status, 400) << q;
    EXPECT_EQ(std::string(bj::parse(answer.body).at("error").at("message").as_string()),
              zarvo_backend::routes::monitor::kWindowTooLargeText);
  }
  EXPECT_EQ(get("/api/monitor/tool-calls?hours=10000000").status, 200);  // some 1,140 years
}

TEST(MonitorQuery, ToFilters) {
  namespace routes = zarvo_backend::routes::monitor;
  // The current time is passed in, so the bounds can be compared exactly and no tolerance is
  // needed.
  const auto at = now();
  routes::MonitorQuery q;
  auto f = routes::to_filters(q, at);
  EXPECT_EQ(f.until, at);
  // A default query covers the 168 hours, or seven days, before the given time.
  EXPECT_EQ(f.since, at - std::chrono::hours(168));
  EXPECT_TRUE(f.mcp_only);
  EXPECT_EQ(f.limit, 100);
  EXPECT_EQ(f.offset, 0);
  // The same query object is changed step by step, so later checks still carry these values.
  q.hours = -3;
  q.server = "";
  q.search = "x";
  q.mcp_only = false;
  f = routes::to_filters(q, at);
  EXPECT_EQ(f.since, at - std::chrono::hours(1));
  // An empty text becomes no filter at all, while the non-empty search text is passed on
  // unchanged.
  EXPECT_FALSE(f.server);
  EXPECT_EQ(f.search, "x");
  EXPECT_FALSE(f.mcp_only);
  // hours is still -3 here, so the expected start 500 hours back shows that an explicit `since`
  // takes precedence over it.
  q.since = at - std::chrono::hours(500);
  EXPECT_EQ(routes::to_filters(q, at).since, at - std::chrono::hours(500));
}

}  // namespace
