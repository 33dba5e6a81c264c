// An agent-mode workflow run over 100 rows, eight at a time, against a scripted
// OpenAI-compatible server on 127.0.0.1 that answers at once, beside 100 bare workflow turns
// on sessions prepared beforehand, also eight at a time, in the same run. The difference is
// the run's own work: reading the rows, preparing each session (prompt, session row, opening
// step), the user message, the messages and token totals after each turn, the events and the
// run's closing status.
//   zarvo_bench agent_workflow_run [--benchmark_*]   (with the test PostgreSQL server of ctest running)

#include "zarvo_bench.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "abort_handles.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "automation/workflows/agent_workflow_run.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_run_streams.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace agent_workflow_run_bench {

namespace sse = zarvo_test::openai_sse;
namespace pg = platform::pg;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;

// Rows of the run and turns of the bare comparison alike, so both timings cover the same amount of
// work and their difference can be divided by it.
constexpr int kRows = 100;
// Used both as the run's concurrency bound and as the number of bare worker threads; the two must
// stay equal for the timings to compare.
constexpr int kBound = 8;
constexpr int kRounds = 3;

// Sorts its own copy, so the caller's samples keep their order. With three samples it returns
// v[1]; with an even count it would return the upper of the two middle ones. The vector must not
// be empty.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_AgentWorkflowRun(benchmark::State& state) {
  zarvo_test::FakeLlmServer server;
  // Every request gets this same answer, a text with finish reason "stop" and no tool call, so the
  // model side adds next to no time to either measurement.
  server.set_fallback(zarvo_test::Reply::sse(
      {sse::text("ok"), sse::finish("stop"), sse::usage(20, 2), std::string(sse::kDone)}));
  auto provider = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
      zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", server.url("/v1"), "m"));
  zarvo_test::TestDatabase db;
  const auto user = Uuid::v4();
  db.pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  const auto type = db.pool()
                        .exec(
                            "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, "
                            "'Tasks', '[{\"name\":\"title\",\"field_type\":\"text\",\"required\":false}]') "
                            "RETURNING entity_type_id",
                            {pg::uuid(user)})
                        .one()
                        .get<Uuid>(0);
  // Titles run from "task 0" to "task 99". The ids are kept because the run and the bare turns
  // both work on these same rows.
  std::vector<Uuid> rows;
  for (int i = 0; i < kRows; ++i)
    rows.push_back(db.pool()
                       .exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, "
                             "jsonb_build_object('title', $3::text)) RETURNING row_id",
                             {pg::uuid(type), pg::uuid(user), pg::text("task " + std::to_string(i))})
                       .one()
                       .get<Uuid>(0));
  const auto workflow_id = db.pool()
                               .exec(
                                   "INSERT INTO unified_workflows (user_id, name, input_entity_type_ids, "
                                   "enabled_tools) VALUES ($1, "
                                   "'Bench', $2, ARRAY['list_rows','get_row']) RETURNING workflow_id",
                                   {pg::uuid(user), pg::jsonb("[\"" + type.str() + "\"]")})
                               .one()
                               .get<Uuid>(0);
  // The placeholder names the `title` field that the entity type declares and each row fills.
  db.pool().exec(
      "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
      "'user_prompt', 'Check ${input_row.title}')",
      {pg::uuid(workflow_id)});
  // Read only after the step is inserted, and once for all rounds, so loading it is in neither
  // timing.
  const auto workflow =
      zarvo_backend::services::unified_workflow_service::get_workflow(db.pool(), workflow_id, user).workflow;
  auto handles = std::make_shared<zarvo_backend::AbortHandles>();
  auto registry = std::make_shared<zarvo_backend::services::workflow_run_streams::WorkflowRunRegistry>();

  std::vector<double> run_ms, bare_ms;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Built anew each round because it is moved into the call below. Filling it, including the
      // copies of the workflow and the row ids, happens before the clock starts.
      runs::AgentWorkflowRun run;
      run.pool = db.shared_pool();
      run.provider = provider;
      run.abort_handles = handles;
      run.registry = registry;
      run.workflow = workflow;
      run.row_ids = rows;
      run.user_id = user;
      run.require_approval = false;
      run.concurrency = {wf::ConcurrencyMode::Kind::ParallelBounded, kBound};
      auto start = std::chrono::steady_clock::now();
      auto events = runs::run_agent_workflow(std::move(run));
      std::size_t done = 0;
      // Reads until the stream ends, so the timing lasts to the end of the run's events and not
      // just to the last finished row.
      while (auto frame = events.receive())
        if (frame->event == "row_done") ++done;
      run_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      // SkipWithError marks the benchmark as failed but does not leave the function; the rest of
      // the round still runs.
      if (done != kRows) state.SkipWithError("a row did not finish");

      // The same turns on sessions prepared beforehand, eight at a time.
      auto setup = runs::agent_run_setup(
          db.shared_pool(), provider, workflow,
          zarvo_backend::services::unified_workflow_service::load_steps(db.pool(), workflow_id), std::nullopt,
          false);
      setup.run_id = Uuid::v4();
      // Prepared afresh each round, since a turn moves the state out of its entry, and before the
      // clock restarts, so that preparation counts only in the run's time.
      std::vector<runs::AgentRunPrep> preps;
      for (const auto& id : rows)
        preps.push_back(runs::prepare_agent_run(
            setup, zarvo_backend::services::entity_row_service::get_entity_row(db.pool(), user, id)));
      std::atomic<std::size_t> next{0};
      start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (int w = 0; w < kBound; ++w)
        workers.emplace_back([&] {
          // The atomic increment hands each index to one worker only, so entries need no lock.
          // Once 99 is taken, each worker draws one index of 100 or more and stops.
          for (std::size_t i = next++; i < preps.size(); i = next++) {
            auto& prep = preps[i];
            zarvo_backend::agent::workflow_turn::run_workflow_turn(
                std::move(prep.state), prep.tool_context, prep.user_message, prep.loop_limits, provider);
          }
        });
      // Joining ends the timing at the slowest worker and must come before `preps` and `next`,
      // captured by reference, go out of scope.
      for (auto& w : workers) w.join();
      bare_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double whole = median_of(run_ms), bare = median_of(bare_ms);
  state.counters["run_ms"] = whole;
  state.counters["bare_turns_ms"] = bare;
  // Wall time, not work per row: with medians of 500 ms and 300 ms it gives 2 ms, although up to
  // eight rows overlap. Noise can make it negative.
  state.counters["run_own_ms_per_row"] = (whole - bare) / kRows;
  state.counters["ratio"] = whole / bare;
}
// One iteration, as the rounds inside supply the samples. The time the library itself reports also
// includes session preparation and the bare turns; the counters hold the separate results.
BENCHMARK(BM_AgentWorkflowRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace agent_workflow_run_bench

BENCHMARK_MAIN();
