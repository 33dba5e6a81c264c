// A folder batch over 200 Markdown files, eight at a time, against a scripted
// OpenAI-compatible server on 127.0.0.1 that answers at once, beside 200 agent runs
// (execute_agent_run) on sessions prepared beforehand in a plain loop with the same bound, in the
// same run. The difference is the batch's own cost: the walk, the batch row, a run row, a
// session and its preparation per file, the events, the cancellation reads and the counters.
//   zarvo_bench file_batch_run [--benchmark_*]   (with the test PostgreSQL server of ctest running)

#include "zarvo_bench.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "abort_handles.hpp"
#include "automation/workflows/file_batch_run.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace file_batch_run_bench {

namespace sse = zarvo_test::openai_sse;
namespace pg = platform::pg;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;

// The bare loop prepares one run for each of these files, and the completeness check and the
// per-file cost also use this number, so all of them change together with it.
constexpr int kFiles = 200;
constexpr std::uint32_t kBound = 8;
// Each round gives one batch time and one bare time. An odd number leaves a true middle value for
// the median.
constexpr int kRounds = 3;

// Takes the vector by value, so the caller's order stays as it was. The vector must not be empty.
// Three samples give index 1, the middle one; an even number would give the upper of the two
// middle values.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_FileBatch(benchmark::State& state) {
  zarvo_test::FakeLlmServer server;
  // Each model request gets the same short streamed answer that ends with "stop", so model time
  // stays near zero and the measured time is the program's own.
  server.set_fallback(zarvo_test::Reply::sse(
      {sse::text("ok"), sse::finish("stop"), sse::usage(20, 2), std::string(sse::kDone)}));
  auto provider = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
      zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", server.url("/v1"), "m"));
  zarvo_test::TestDatabase db;
  zarvo_test::TempDir tmp;
  // The canonical path resolves symbolic links in the temporary folder's path, so the allowed
  // roots and the file paths built from them share one prefix.
  const std::string root = std::filesystem::canonical(tmp.path).string();
  std::filesystem::create_directories(root + "/notes");
  // Only the bare runs use this list; the batch gets the folder path and finds the same files
  // itself.
  std::vector<runs::FileTriggeredInput> inputs;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "n" + std::to_string(i) + ".md";
    std::ofstream(root + "/notes/" + name) << "# note " << i << "\n";
    inputs.push_back({root + "/notes/" + name, name, "md", name, root + "/notes"});
  }
  const auto user = Uuid::v4();
  db.pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  const auto workflow_id =
      db.pool()
          .exec(
              "INSERT INTO unified_workflows (user_id, name, accepted_input_kinds) VALUES ($1, "
              "'Bench', ARRAY['files']) RETURNING workflow_id",
              {pg::uuid(user)})
          .one()
          .get<Uuid>(0);
  // The placeholder goes into the database as written, since C++ does not expand it. Each file's
  // run therefore has a single prompt step.
  db.pool().exec(
      "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, content) VALUES ($1, 1, "
      "'user_prompt', 'Check ${file_name}')",
      {pg::uuid(workflow_id)});
  const auto workflow =
      zarvo_backend::services::unified_workflow_service::get_workflow(db.pool(), workflow_id, user).workflow;
  auto handles = std::make_shared<zarvo_backend::AbortHandles>();

  std::vector<double> batch_ms, bare_ms;
  for (auto _ : state) {
    // Batch and bare runs alternate within a round, so a slow drift of the machine affects both
    // sides and not just one.
    for (int round = 0; round < kRounds; ++round) {
      // Built anew each round because the call below moves it away.
      runs::FileBatchRun batch;
      batch.pool = db.shared_pool();
      batch.provider = provider;
      batch.abort_handles = handles;
      batch.workflow = workflow;
      batch.user_id = user;
      batch.folder_path = root + "/notes";
      batch.extensions = {"md"};
      batch.fs_roots = {root};
      batch.fs_write_roots = {root};
      batch.require_approval = false;
      batch.concurrency = {wf::ConcurrencyMode::Kind::ParallelBounded, kBound};
      auto start = std::chrono::steady_clock::now();
      auto events = runs::run_file_batch(std::move(batch));
      std::size_t done = 0;
      // Draining the events until none is left is what waits for the batch, so the clock stops
      // only after the last event.
      while (auto frame = events.receive())
        if (frame->event == "file_batch_file_done") ++done;
      batch_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (done != kFiles) state.SkipWithError("a file did not finish");

      // The same agent runs on sessions prepared beforehand, eight at a time in a plain loop.
      runs::FileBatchShared shared{
          runs::agent_run_setup(
              db.shared_pool(), provider, workflow,
              zarvo_backend::services::unified_workflow_service::load_steps(db.pool(), workflow_id),
              std::nullopt, false),
          handles,
          {root},
          {root},
          runs::WorkflowEventEmitter::open(nullptr).first,
          Uuid(),
          kFiles};
      // Run rows and sessions are made before the clock restarts; the batch pays for this work
      // inside its own time.
      std::vector<Uuid> run_ids;
      std::vector<runs::AgentRunPrep> preps;
      for (const auto& input : inputs) {
        run_ids.push_back(
            db.pool()
                .exec("INSERT INTO unified_workflow_runs (workflow_id, user_id, status) VALUES ($1, $2, "
                      "'running') RETURNING run_id",
                      {pg::uuid(workflow_id), pg::uuid(user)})
                .one()
                .get<Uuid>(0));
        // Uses the id inserted just above, so preps[i] and run_ids[i] belong to the same file. The
        // workers rely on that pairing.
        preps.push_back(runs::prepare_file_run(shared, input, run_ids.back()));
      }
      // Shared by the workers as the index of the next run to take.
      std::atomic<std::size_t> next{0};
      start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (std::uint32_t w = 0; w < kBound; ++w)
        workers.emplace_back([&] {
          // The atomic increment hands each index to one worker only, so no prep is moved from
          // twice. Each of the eight workers stops at its first index past the end, which leaves
          // the counter at 208 for 200 files.
          for (std::size_t i = next++; i < preps.size(); i = next++)
            runs::execute_agent_run(std::move(preps[i]), std::nullopt, db.shared_pool(), run_ids[i]);
        });
      // The join comes before the clock is read, so the time covers the slowest worker. The
      // threads also hold references to locals of this round and must end before those go away.
      for (auto& w : workers) w.join();
      bare_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double whole = median_of(batch_ms), bare = median_of(bare_ms);
  state.counters["batch_ms"] = whole;
  state.counters["bare_agent_runs_ms"] = bare;
  // Wall time spread over the files, not the time one file takes, since eight run at once. With
  // medians of 1000 ms and 600 ms this gives 2 ms per file and a ratio of about 1.67.
  state.counters["batch_own_ms_per_file"] = (whole - bare) / kFiles;
  state.counters["ratio"] = whole / bare;
}
// One iteration is enough because the rounds inside supply the samples. The time the framework
// prints covers both sides and the preparation, so the counters hold the result.
BENCHMARK(BM_FileBatch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace file_batch_run_bench

BENCHMARK_MAIN();
