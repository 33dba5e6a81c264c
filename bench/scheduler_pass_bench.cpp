// One scheduler pass over 500 due workflow schedules, each claimed and handed to its run task,
// whose runs go to a stand-in run entry (a stream that ends at once): the pass itself, and the
// pass with every run task through its enqueue, provider resolution and booking. Beside it, 500
// bare claim UPDATEs on the same table, one after the other, and the ratio of the two.
//   zarvo_bench scheduler_pass [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder, as the desktop does.
#include "zarvo_bench.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "abort_handles.hpp"
#include "automation/schedules/schedule_runner.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/processes/process_gate.hpp"
#include "services/schedules/scheduler_events.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace pg = platform::pg;
namespace sched = zarvo_backend::services::schedule_service;
namespace orch = zarvo_backend::models::orchestration;
using platform::Uuid;

namespace scheduler_pass_bench {

constexpr int kSchedules = 500;

// Owns the due schedules and the handles the scheduler works with. The ids are kept so that the
// bare updates can claim exactly the same schedules as the pass.
struct Schedules : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  std::vector<Uuid> ids;
  sched::SchedulerHandles handles;

  Schedules() : BenchServer("scheduler-pass") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto workflow = pool->exec(
                                  "INSERT INTO unified_workflows (user_id, name, execution_mode) VALUES ($1, "
                                  "'Nightly', 'agent') RETURNING workflow_id",
                                  {pg::uuid(user)})
                              .one()
                              .get<Uuid>(0);
    // A next_run_at one minute in the past makes every schedule due at once. The daily cron
    // expression lets a booking move it into the future, which the check after the pass relies on.
    for (const auto& row : pool->exec(
             "INSERT INTO workflow_schedules (workflow_id, user_id, name, cron_expression, next_run_at) "
             "SELECT $1, "
             "$2, 'n' || i, '0 9 * * *', now() - interval '1 minute' FROM generate_series(1, $3) i RETURNING "
             "schedule_id",
             {pg::uuid(workflow), pg::uuid(user), pg::int8(kSchedules)}))
      ids.push_back(row.get<Uuid>(0));
    pool->exec("ANALYZE workflow_schedules");
    handles.pool = pool;
    handles.default_llm = zarvo_backend::services::llm_resolution::build_default_provider();
    handles.abort_handles = std::make_shared<zarvo_backend::AbortHandles>();
    handles.registry = std::make_shared<zarvo_backend::services::workflow_run_streams::WorkflowRunRegistry>();
    handles.gate = zarvo_backend::services::process_gate::ProcessGate::load(pool);
    handles.events = zarvo_backend::services::scheduler_events::new_ring();
    handles.tasks = std::make_shared<sched::TaskCounter>();
    // The sender is a local of the lambda and is destroyed on return, so the receiver sees the
    // stream end without a single frame. The explicit std::move is needed because a structured
    // binding is not moved implicitly on return.
    handles.run_entry = [](const auto&, const auto&, const auto&, const auto&, const auto&) {
      auto [tx, rx] = platform::channel<orch::SseFrame>(1);
      return std::move(rx);
    };
  }

  // Every schedule due and unclaimed again; the processes of the last round gone.
  void reset() {
    // Both columns must be restored. A schedule left with a future next_run_at would not be due
    // for the pass, and one left claimed would not match the bare UPDATE's IS NULL condition. No
    // run task may still be active when this is called.
    pool->exec(
        "UPDATE workflow_schedules SET currently_running_run_id = NULL, next_run_at = now() - interval '1 "
        "minute'");
    // Keeps the table from growing from round to round, which could make later iterations slower
    // than earlier ones.
    pool->exec("DELETE FROM processes");
  }
};

Schedules& schedules() {
  static Schedules s;
  return s;
}

// Means handed from the benchmarks to the summary printed at the end. Zero means that the
// benchmark did not run, for example because a filter left it out.
double pass_ms = 0, bare_ms = 0;

void BM_PassWithRunsToAStandIn(benchmark::State& state) {
  auto& s = schedules();
  double pass_only = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    sched::run_scheduler_pass(s.handles);
    const auto passed = std::chrono::steady_clock::now();
    // The pass returns while run tasks may still be working, so they are awaited here. This gives
    // the second figure: with the pass back after 40 ms and the last task done at 300 ms, the
    // round adds 40 to pass_only and 300 to total. It also keeps late tasks from writing over the
    // next round's reset.
    s.handles.tasks->wait_idle();
    const auto done = std::chrono::steady_clock::now();
    pass_only += std::chrono::duration<double, std::milli>(passed - start).count();
    total += std::chrono::duration<double, std::milli>(done - start).count();
  }
  state.counters["pass_ms"] = pass_only / state.iterations();
  state.counters["pass_and_runs_ms"] = total / state.iterations();
  pass_ms = pass_only / state.iterations();
  // Looks at the state left by the last round. Since reset puts next_run_at in the past, a
  // schedule counts only if it was given a future firing and its claim was released.
  const auto booked = s.pool
                          ->exec(
                              "SELECT count(*) FROM workflow_schedules WHERE next_run_at > now() AND "
                              "currently_running_run_id "
                              "IS NULL")
                          .one()
                          .get<std::int64_t>(0);
  if (booked != kSchedules) state.SkipWithError("not every schedule was booked");
}
BENCHMARK(BM_PassWithRunsToAStandIn)->Unit(benchmark::kMillisecond)->Iterations(10);

// The floor for the pass: 500 separate statements, each claiming one schedule under a new run id.
// The reset before each round is essential, because an already claimed row fails the IS NULL
// condition and the UPDATE would change nothing.
void BM_BareClaimUpdates(benchmark::State& state) {
  auto& s = schedules();
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& id : s.ids)
      benchmark::DoNotOptimize(
          s.pool
              ->exec("UPDATE workflow_schedules SET currently_running_run_id = $2, updated_at = now() WHERE "
                     "schedule_id = $1 AND currently_running_run_id IS NULL",
                     {pg::uuid(id), pg::uuid(Uuid::v4())})
              .rows_affected());
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  bare_ms = total / state.iterations();
  state.counters["updates_ms"] = bare_ms;
}
BENCHMARK(BM_BareClaimUpdates)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace scheduler_pass_bench

// Replaces the usual benchmark main because the ratio needs the results of both benchmarks, which
// are known only after all have run. Initialize removes the flags it recognises, and whatever is
// left over ends the program with status 1.
int scheduler_pass_main(int argc, char** argv) {
  using namespace scheduler_pass_bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Prints only when both means were measured, which also avoids dividing by zero. A pass of 300
  // ms beside updates of 100 ms gives a ratio of 3.00. The pass figure excludes the wait for the
  // run tasks.
  if (pass_ms > 0 && bare_ms > 0)
    std::printf("pass of %d due schedules: %.2f ms; %d bare claim UPDATEs: %.2f ms; ratio %.2f\n", kSchedules,
                pass_ms, kSchedules, bare_ms, pass_ms / bare_ms);
  return 0;
}

ZARVO_BENCH_PROGRAM(scheduler_pass_main);
