// The live panel of workflow runs (the UI polls it every 2 seconds): 50 running runs of 4 sessions
// each, all sessions live in the abort map with a few steps, read with their newest step and input
// row, beside one SELECT of the same 50 run rows, in the same run. The user has 20,000 finished runs
// besides, which the panel's first query must not read.
//   zarvo_bench active_runs [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include "zarvo_bench.hpp"

#include <stop_token>
#include <string>
#include <vector>

#include "abort_handles.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/workflows/workflow_run_query_service.hpp"

namespace pg = platform::pg;
namespace queries = zarvo_backend::services::workflow_run_query_service;
using platform::Uuid;

namespace active_runs_bench {

constexpr int kRuns = 50;
constexpr int kSessionsPerRun = 4;
constexpr int kStepsPerSession = 6;

struct Server : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  zarvo_backend::AbortHandles live;
  std::vector<std::stop_source> sources;

  Server() : BenchServer("active_runs") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto workflow =
        pool->exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'Panel') RETURNING workflow_id",
                   {pg::uuid(user)})
            .one()
            .get<Uuid>(0);
    // Finished runs of the user as a panel sees them beside the live ones.
    pool->exec(
        "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, started_at, completed_at) "
        "SELECT $1, $2, 'completed', now() - interval '1 hour', now() - interval '59 minutes' "
        "FROM generate_series(1, 20000)",
        {pg::uuid(workflow), pg::uuid(user)});
    for (int r = 0; r < kRuns; ++r) {
      std::vector<Uuid> sessions;
      for (int s = 0; s < kSessionsPerRun; ++s) {
        const auto session = pool->exec(
                                     "INSERT INTO agent_sessions (user_id, model, system_prompt, "
                                     "input_row_ids) VALUES ($1, 'm', "
                                     "'p', ARRAY[gen_random_uuid()]) RETURNING session_id",
                                     {pg::uuid(user)})
                                 .one()
                                 .get<Uuid>(0);
        pool->exec(
            "INSERT INTO agent_steps (session_id, step_order, step_type, tool_name) "
            "SELECT $1, n, 'tool_call', 'tool_' || n FROM generate_series(1, $2) AS n",
            {pg::uuid(session), pg::int4(kStepsPerSession)});
        sources.emplace_back();
        live.insert(session, sources.back());
        sessions.push_back(session);
      }
      pool->exec(
          "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, started_at, session_ids) "
          "VALUES ($1, $2, 'running', now(), $3)",
          {pg::uuid(workflow), pg::uuid(user), pg::uuid_array(sessions)});
    }
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ActiveRuns50x4Live(benchmark::State& state) {
  auto& s = server();
  std::size_t active = 0;
  for (auto _ : state) {
    auto answer = queries::list_active_runs(*s.pool, s.live, s.user);
    active = 0;
    for (const auto& run : answer.runs) active += run.active_rows.size();
    benchmark::DoNotOptimize(answer);
  }
  if (active != static_cast<std::size_t>(kRuns * kSessionsPerRun))
    state.SkipWithError("not every session live");
}
BENCHMARK(BM_ActiveRuns50x4Live)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The first query of the panel alone: the same run rows, nothing per session.
void BM_SelectRunningRunRows(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    auto rows = s.pool->exec(
        "SELECT r.run_id, r.workflow_id, w.name, r.started_at, r.session_ids, r.status::text, "
        "r.completed_at, "
        "r.error_message FROM unified_workflow_runs r JOIN unified_workflows w ON w.workflow_id = "
        "r.workflow_id "
        "WHERE r.user_id = $1 AND (r.status = 'running' OR (r.status IN ('completed', 'failed', 'cancelled') "
        "AND r.completed_at IS NOT NULL AND r.completed_at > now() - interval '12 seconds')) "
        "ORDER BY r.started_at DESC",
        {pg::uuid(s.user)});
    if (rows.size() != kRuns) state.SkipWithError("not every run read");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SelectRunningRunRows)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The panel's per-session look-ups alone: the newest step and the input row of the 200 live sessions.
void BM_LiveSessionLookups(benchmark::State& state) {
  auto& s = server();
  std::vector<Uuid> sessions;
  for (const auto& r :
       s.pool->exec("SELECT session_id FROM agent_sessions WHERE user_id = $1", {pg::uuid(s.user)}))
    sessions.push_back(r.get<Uuid>(0));
  for (auto _ : state) {
    auto steps = s.pool->exec(
        "SELECT DISTINCT ON (session_id) session_id, step_order, tool_name, created_at FROM agent_steps "
        "WHERE session_id = ANY($1) ORDER BY session_id, step_order DESC",
        {pg::uuid_array(sessions)});
    auto rows =
        s.pool->exec("SELECT session_id, input_row_ids FROM agent_sessions WHERE session_id = ANY($1)",
                     {pg::uuid_array(sessions)});
    benchmark::DoNotOptimize(steps);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LiveSessionLookups)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace active_runs_bench

BENCHMARK_MAIN();
