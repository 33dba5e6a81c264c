// The tool-call monitor's statistics over 50,000 call steps in the window (one fetch with
// its paired results, building the records with their chains, the post filters and the
// aggregate) beside a plain count(*) of the same call steps, in the same run, as a ratio;
// and the in-memory part alone.
//   zarvo_bench tool_call_monitor [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder: one user, 500 sessions of 100
// calls each (a result step per call, every tenth failing, a third of them native MCP
// calls of three registered servers), recorded over the last six days.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "services/processes/tool_call_monitor_service.hpp"

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace monitor = zarvo_backend::services::tool_call_monitor_service;

namespace tool_call_monitor_bench {

constexpr int kSessions = 500;
constexpr int kCallsPerSession = 100;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  monitor::ToolCallFilters filters;

  Server() : BenchServer("monitor") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    for (const char* name : {"Web Search", "Files", "Issue Tracker"})
      pool->exec("INSERT INTO mcp_servers (user_id, name) VALUES ($1, $2)", {pg::uuid(user), pg::text(name)});
    pool->exec(
        "INSERT INTO agent_sessions (user_id, model, system_prompt, title) "
        "SELECT $1, 'model', '', 'session ' || i FROM generate_series(1, $2) i",
        {pg::uuid(user), pg::int4(kSessions)});
    // Call i of a session at step 2i, its result at 2i + 1, six days spread over the calls.
    const std::string calls =
        "SELECT s.session_id, i, "
        "CASE i % 3 WHEN 0 THEN 'web_search__query' WHEN 1 THEN 'read_file' ELSE 'grep' END AS tool, "
        "now() - make_interval(secs => (random() * 518400)::int) AS at "
        "FROM agent_sessions s, generate_series(1, " +
        std::to_string(kCallsPerSession) + ") i WHERE s.user_id = $1";
    pool->exec("CREATE TEMP TABLE bench_calls AS " + calls, {pg::uuid(user)});
    pool->exec(
        "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name, tool_input, tool_use_id, "
        "created_at) "
        "SELECT session_id, 2 * i, 'tool_call', tool, jsonb_build_object('query', 'text ' || i), 'u' || i, "
        "at "
        "FROM bench_calls");
    pool->exec(
        "INSERT INTO agent_steps (session_id, step_order, step_type, tool_output, tool_use_id, duration_ms, "
        "created_at) SELECT session_id, 2 * i + 1, 'tool_result', "
        "jsonb_build_object('content', repeat('result text ', 20), 'is_error', i % 10 = 0), 'u' || i, "
        "(random() * 2000)::int, at FROM bench_calls");
    pool->exec("DROP TABLE bench_calls");
    pool->exec("ANALYZE");
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    filters.until = now + std::chrono::minutes(10);
    filters.since = filters.until - std::chrono::hours(168);
    filters.mcp_only = false;
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_Statistics(benchmark::State& state) {
  auto& s = server();
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto stats = monitor::get_tool_call_stats(*s.pool, s.user, s.filters);
    calls = stats.total_calls;
    benchmark::DoNotOptimize(stats);
  }
  state.counters["calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_Statistics)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fetch(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) benchmark::DoNotOptimize(monitor::fetch_rows(*s.pool, s.user, s.filters));
}
BENCHMARK(BM_Fetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildFilterAggregate(benchmark::State& state) {
  auto& s = server();
  const auto rows = monitor::fetch_rows(*s.pool, s.user, s.filters);
  const auto servers = monitor::load_servers(*s.pool, s.user);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows;  // build_records consumes its rows
    state.ResumeTiming();
    auto records = monitor::apply_post_filters(monitor::build_records(std::move(copy), servers), s.filters);
    benchmark::DoNotOptimize(monitor::aggregate(records));
  }
}
BENCHMARK(BM_BuildFilterAggregate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same call steps counted by the database alone.
void BM_CountCallSteps(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        s.pool
            ->exec("SELECT count(*) FROM agent_steps c JOIN agent_sessions s ON s.session_id = c.session_id "
                   "WHERE c.step_type = 'tool_call' AND s.user_id = $1 AND c.created_at >= $2 AND "
                   "c.created_at <= $3",
                   {pg::uuid(s.user), pg::timestamptz(s.filters.since), pg::timestamptz(s.filters.until)})
            .one()
            .get<std::int64_t>(0));
}
BENCHMARK(BM_CountCallSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace tool_call_monitor_bench

BENCHMARK_MAIN();
