// Reading one library chain of 20 steps (header, then the steps joined with their template
// names) through workflow_service::get_workflow, the read behind GET
// /api/orchestration/workflows/{id}, beside the same two SELECTs run on the pool without the
// record readers, in the same run.
//   zarvo_bench template_chain_read [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include "zarvo_bench.hpp"

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/workflows/workflow_service.hpp"

namespace pg = platform::pg;
namespace chains = zarvo_backend::services::workflow_service;

namespace template_chain_read_bench {

// Seeds one chain with its templates, then times two ways of reading it back from the same pool.
// Both benchmarks publish the number of steps they read as a counter, so equal counters show that
// they fetched the same amount. Nothing is written after the seeding, so every iteration reads the
// same data.
constexpr int kSteps = 20;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid chain;

  Server() : BenchServer("template_chain_read") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    chain = pool->exec("INSERT INTO workflows (user_id, name) VALUES ($1, 'Bench') RETURNING workflow_id",
                       {pg::uuid(user)})
                .one()
                .get<platform::Uuid>(0);
    // Creates templates and steps in one statement. The step order is recovered from the name:
    // "Template " is nine characters long, so the text from position 10 of "Template 12" is 12.
    pool->exec(
        "WITH t AS (INSERT INTO prompt_templates (user_id, name, prompt_text) SELECT $1, 'Template ' || i, "
        "'Summarise {{Note.body}}' FROM generate_series(1, $3) AS i RETURNING template_id, name) "
        "INSERT INTO workflow_steps (workflow_id, template_id, step_order) SELECT $2, template_id, "
        "substring(name from 10)::int FROM t",
        {pg::uuid(user), pg::uuid(chain), pg::int4(kSteps)});
    // Refreshes the planner's statistics after the bulk insert. VACUUM cannot run inside a
    // transaction block, so it needs a call of its own.
    pool->exec("VACUUM ANALYZE");
  }
};

// The first caller pays for the server start and the seeding, before its timed loop begins.
Server& server() {
  static Server s;
  return s;
}

// Times the service call with its conversion into records; the counter keeps the step count of the
// last iteration.
void BM_GetChain(benchmark::State& state) {
  auto& s = server();
  std::size_t steps = 0;
  for (auto _ : state) {
    auto detail = chains::get_workflow(*s.pool, s.chain, s.user);
    steps = detail.steps.size();
    benchmark::DoNotOptimize(detail);
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_GetChain)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoSelects(benchmark::State& state) {
  auto& s = server();
  std::size_t steps = 0;
  for (auto _ : state) {
    // Filters by user as well as by id, so a chain of another user would give no row.
    auto header = s.pool->exec(
        "SELECT workflow_id, user_id, name, description, derived_from_session_id, created_at, updated_at "
        "FROM workflows WHERE workflow_id = $1 AND user_id = $2",
        {pg::uuid(s.chain), pg::uuid(s.user)});
    auto rows = s.pool->exec(
        "SELECT ws.step_id, ws.template_id, ws.step_order, pt.name AS template_name FROM workflow_steps ws "
        "JOIN prompt_templates pt ON pt.template_id = ws.template_id WHERE ws.workflow_id = $1 ORDER BY "
        "ws.step_order",
        {pg::uuid(s.chain)});
    // Only the row count is taken; no column is decoded, which leaves the query cost alone as the
    // baseline.
    steps = rows.size();
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_TwoSelects)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace template_chain_read_bench

BENCHMARK_MAIN();
