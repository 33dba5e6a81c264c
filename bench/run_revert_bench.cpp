// Reverting a workflow run of 1,000 "entity_create" journal records (each row checked for edits
// since the run, deleted through the row service, then all records marked) beside deleting the
// same number of rows with delete_entity_row directly, in the same run.
//   zarvo_bench run_revert [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include "zarvo_bench.hpp"

#include <string>
#include <vector>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"

namespace pg = platform::pg;
namespace bj = boost::json;
namespace rows = zarvo_backend::services::entity_row_service;
namespace journal = zarvo_backend::services::workflow_change_journal_service;
using platform::Uuid;

namespace run_revert_bench {

// Rows per iteration in both benchmarks, and the number the revert must report back. The benchmark
// names spell out 1000, so they have to be changed along with this value.
constexpr int kRows = 1000;

// Holds the one user, entity type and workflow that every round reuses. The base class is
// constructed first, so the pool is ready when the constructor body runs its inserts.
struct Server : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  Uuid type;
  Uuid workflow;

  Server() : BenchServer("run_revert") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    type = pool->exec(
                   "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Bench', "
                   "'[{\"name\":\"title\",\"field_type\":\"text\",\"required\":false}]') RETURNING "
                   "entity_type_id",
                   {pg::uuid(user)})
               .one()
               .get<Uuid>(0);
    workflow =
        pool->exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'w') RETURNING workflow_id",
                   {pg::uuid(user)})
            .one()
            .get<Uuid>(0);
  }

  // Inserts the rows one statement at a time and returns their ids in insertion order, titled "row
  // 0" to "row 999". Each call adds new rows, so no iteration works on rows that an earlier one
  // has already deleted.
  std::vector<Uuid> make_rows() {
    std::vector<Uuid> out;
    out.reserve(kRows);
    for (int i = 0; i < kRows; ++i)
      out.push_back(
          pool->exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, "
                     "jsonb_build_object('title', $3::text)) RETURNING row_id",
                     {pg::uuid(type), pg::uuid(user), pg::text("row " + std::to_string(i))})
              .one()
              .get<Uuid>(0));
    return out;
  }

  // A run whose journal holds one create record per row.
  Uuid make_run(const std::vector<Uuid>& ids) {
    // The run is written as already completed; no workflow is executed to produce it.
    auto run = pool->exec(
                       "INSERT INTO unified_workflow_runs (workflow_id, user_id, status) VALUES ($1, $2, "
                       "'completed') RETURNING run_id",
                       {pg::uuid(workflow), pg::uuid(user)})
                   .one()
                   .get<Uuid>(0);
    // new_state is built from the stored row, so a row titled "row 7" gets {"title": "row 7"} and
    // looks unedited when the revert compares them. An id without a row would yield no record and
    // leave the count below kRows.
    pool->exec(
        "INSERT INTO workflow_change_journal (user_id, workflow_run_id, mutation_kind, "
        "target_entity_type_id, "
        "target_row_id, previous_state, new_state) SELECT $1, $2, 'entity_create', $3, r.row_id, 'null', "
        "jsonb_build_object('title', r.data->>'title') FROM custom_entity_rows r WHERE r.row_id = ANY($4)",
        {pg::uuid(user), pg::uuid(run), pg::uuid(type), pg::uuid_array(ids)});
    return run;
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_RevertRunOf1000Creates(benchmark::State& state) {
  auto& s = server();
  std::uint64_t reverted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto run = s.make_run(s.make_rows());
    state.ResumeTiming();
    // The outcome is a variant. If the revert answers with anything but a summary, std::get throws
    // instead of letting a refused revert be timed.
    auto outcome = journal::revert_workflow_run(*s.pool, s.user, run, {});
    reverted = std::get<journal::RevertSummary>(outcome).reverted_count;
    if (reverted != kRows) state.SkipWithError("not every record was reverted");
  }
  // Total rows over the measured time: 5 iterations of 1000 rows in 2.5 s would show 2000 rows/s.
  // The paused setup is not part of that time.
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall-clock time is used because much of the work happens in the PostgreSQL server process, whose
// CPU time is not counted here. The fixed iteration count also bounds the slow, untimed setup.
BENCHMARK(BM_RevertRunOf1000Creates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Delete1000RowsDirectly(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.PauseTiming();
    const auto ids = s.make_rows();
    state.ResumeTiming();
    for (const auto& id : ids) rows::delete_entity_row(*s.pool, id, s.user);
  }
  state.counters["rows_per_s"] = benchmark::Counter(
      static_cast<double>(kRows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Delete1000RowsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace run_revert_bench

BENCHMARK_MAIN();
