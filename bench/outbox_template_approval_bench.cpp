// Approving queued "create_template" actions (the claim, the template service's insert, the
// recording of the outcome) beside the same number of direct create_template service calls, in
// the same run on the same database, as rates of templates created per second.
//   zarvo_bench outbox_template_approval [--benchmark_*]
#include "zarvo_bench.hpp"

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "services/review/outbox/action_context.hpp"
#include "services/review/pending_external_action_service.hpp"
#include "services/templates/template_service.hpp"

namespace pg = platform::pg;
namespace outbox = zarvo_backend::services::pending_external_action_service;
namespace templates = zarvo_backend::services::template_service;

namespace outbox_template_approval_bench {

// Templates per iteration, not per run: with the three iterations registered below, each benchmark
// creates 3,000.
constexpr int kTemplates = 1000;

// The base class is constructed first, then the id, so the pool is ready when the constructor body
// inserts the user that both benchmarks act for.
struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  Server() : BenchServer("outbox_templates") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  }
};

// Built on the first call and kept until the program exits, so both benchmarks share one database
// and the later one runs with the earlier one's templates in place.
Server& server() {
  static Server s;
  return s;
}

// Call it after the timing loop, when the iteration count is final: 3 iterations give 3 * 1000 =
// 3,000 templates, which kIsRate divides by the measured seconds.
void report(benchmark::State& state) {
  state.counters["templates_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTemplates, benchmark::Counter::kIsRate);
}

// The baseline: the service call the approval makes, called directly.
void BM_DirectCreateTemplate(benchmark::State& state) {
  auto& s = server();
  // Round and index together keep names distinct across iterations, from "Direct 0-0" to "Direct
  // 2-999".
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTemplates; ++i) {
      zarvo_backend::models::orchestration::CreateTemplateRequest request;
      request.name = "Direct " + std::to_string(round) + "-" + std::to_string(i);
      request.prompt_text = "Write about {{Lead.name}}";
      benchmark::DoNotOptimize(templates::create_template(*s.pool, s.user, request));
    }
    ++round;
  }
  report(state);
}
// Wall time, because much of the work happens in the database server, which this process's CPU
// time would miss.
BENCHMARK(BM_DirectCreateTemplate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ApproveQueuedCreateTemplate(benchmark::State& state) {
  auto& s = server();
  const zarvo_backend::services::outbox::ActionEnvironment env;
  int round = 0;
  for (auto _ : state) {
    // Queueing stays off the clock; otherwise the rate would also include 1,000 enqueue calls.
    state.PauseTiming();
    std::vector<platform::Uuid> queued;
    queued.reserve(kTemplates);
    for (int i = 0; i < kTemplates; ++i) {
      outbox::EnqueueRequest r;
      r.user_id = s.user;
      r.tool_name = "create_template";
      r.tool_input =
          boost::json::object{{"name", "Queued " + std::to_string(round) + "-" + std::to_string(i)},
                              {"prompt_text", "Write about {{Lead.name}}"}};
      r.display_summary = "Create prompt template";
      queued.push_back(outbox::enqueue(*s.pool, r).action_id);
    }
    state.ResumeTiming();
    for (const auto& id : queued) {
      auto answer = outbox::approve_and_execute(*s.pool, *s.pool, s.user, id, env);
      // A failed approval may do less work, so it marks the run as failed rather than passing as a
      // fast one.
      if (!answer.execution_success) state.SkipWithError("an approval failed");
    }
    ++round;
  }
  report(state);
}
BENCHMARK(BM_ApproveQueuedCreateTemplate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace outbox_template_approval_bench

BENCHMARK_MAIN();
