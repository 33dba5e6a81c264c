// One template step of a template-chain workflow over 200 rows (sequential: one model call at a
// time) beside the transform run of the same template over the same 200 rows, both against the
// same scripted OpenAI-compatible server on 127.0.0.1 and the same database, in one run. Both
// make 200 model calls and queue 200 pending changes; the chain also writes its run row, a step
// result and the terminal status, and replays its events after the run.
//   zarvo_bench template_chain [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include "zarvo_bench.hpp"

#include <map>
#include <string>
#include <vector>

#include "automation/workflows/template_chain_run.hpp"
#include "bench_server.hpp"
#include "llm_core/openai.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"
#include "services/templates/template_service.hpp"
#include "services/templates/transform_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"

namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace chain = zarvo_backend::services::unified_workflow_run_service;
namespace transform = zarvo_backend::services::transform_service;
namespace gate = zarvo_backend::services::process_gate;
namespace orch = zarvo_backend::models::orchestration;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;

namespace template_chain_bench {

// Seeds one database with topics, an output type, a template and a one-step workflow, then drives
// the same rows through two services. Both runs hand back a channel of events, which is read to
// its end inside the timed loop, so a measurement covers the whole run and not just its start. The
// number of events doubles as the check that a run went through. Fixture and scripted model server
// are shared by both benchmarks, and the database is not reset between iterations.
constexpr int kRows = 200;

// The base class is constructed first, so the pool is ready when the constructor body seeds the
// data. The order there matters: the template needs the output type's id, and the workflow step
// needs the ids of the workflow and the template.
struct Server : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  Uuid topics;
  std::vector<Uuid> rows;
  Uuid template_id;
  wf::UnifiedWorkflow workflow;
  std::vector<wf::UnifiedWorkflowStep> steps;
  zarvo_test::FakeLlmServer llm;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider;
  std::shared_ptr<gate::ProcessGate> process_gate;

  Server() : BenchServer("template_chain") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    // Inserts an entity type straight into the table and returns the id the database generated;
    // fields is the JSON text of its field definitions.
    auto type = [&](const char* name, const char* fields) {
      return pool
          ->exec(
              "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, $2, $3) "
              "RETURNING "
              "entity_type_id",
              {pg::uuid(user), pg::text(std::string(name)), pg::jsonb(std::string(fields))})
          .one()
          .get<Uuid>(0);
    };
    topics = type("Topic", R"([{"name":"name","field_type":"text","required":true}])");
    const auto ideas = type("Idea", R"([{"name":"title","field_type":"text","required":true},)"
                                    R"({"name":"score","field_type":"number","required":false}])");
    // One statement creates all the rows, named "topic 1" to "topic 200", and RETURNING supplies
    // the ids that both benchmarks pass as input.
    for (auto r : pool->exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
                             "jsonb_build_object("
                             "'name', 'topic ' || g) FROM generate_series(1, $3::int) g RETURNING row_id",
                             {pg::uuid(topics), pg::uuid(user), pg::int4(kRows)}))
      rows.push_back(r.get<Uuid>(0));
    orch::CreateTemplateRequest request;
    request.name = "ideas";
    // The placeholder uses the type and field names created above, so renaming either one means
    // changing this text too.
    request.prompt_text = "Write one idea about {{Topic.name}} as JSON.";
    request.output_entity_type_id = ideas;
    template_id =
        zarvo_backend::services::template_service::create_template(*pool, user, request).template_id;
    workflow = wf::UnifiedWorkflow::from_row(
        pool->exec("INSERT INTO unified_workflows (user_id, name, execution_mode) VALUES ($1, 'chain', "
                   "'template_chain') RETURNING *",
                   {pg::uuid(user)})
            .one());
    pool->exec(
        "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, template_id) VALUES ($1, 1, "
        "'template', $2)",
        {pg::uuid(workflow.workflow_id), pg::uuid(template_id)});
    // The step is read back through the service, so the run receives the record type it takes and
    // not a hand-built copy.
    steps = zarvo_backend::services::unified_workflow_service::load_steps(*pool, workflow.workflow_id);
    // The two text pieces join to {"title":"An idea","score":3}, which fits the fields of the Idea
    // type. The JSON is split on purpose across chunks, so neither piece parses alone.
    llm.set_fallback(
        zarvo_test::Reply::sse({sse::text(R"({"title":"An idea",)"), sse::text(R"("score":3})"),
                                sse::finish("stop"), sse::usage(20, 8), std::string(sse::kDone)}));
    provider = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", llm.url("/v1"), "m"));
    process_gate = gate::ProcessGate::load(pool);
  }
};

// Built on the first call and then reused. Both benchmarks call it before their loop, which keeps
// the seeding out of the measured time.
Server& server() {
  static Server s;
  return s;
}

// Takes over the receiver, reads until it yields nothing more, and returns how many events came.
std::size_t drain(platform::Receiver<orch::SseFrame> events) {
  std::size_t n = 0;
  while (events.receive()) ++n;
  return n;
}

void BM_TemplateChainStep(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    auto events = drain(chain::run_template_chain(s.pool, s.provider, s.user, s.workflow, s.steps,
                                                  {{s.topics, s.rows}}, {}, nullptr, Uuid()));
    // The expected count does not depend on the number of rows: one step gives three events
    // whether it handles 1 row or 200.
    if (events != 3) state.SkipWithError("the step did not run");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TemplateChainStep)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TransformRun(benchmark::State& state) {
  auto& s = server();
  orch::RunTransformRequest request;
  // Same type id and row ids as the chain run gets, so the two timings compare like with like.
  request.input_rows.rows = {{s.topics, s.rows}};
  for (auto _ : state) {
    auto events =
        drain(transform::run_transform(s.pool, s.process_gate, s.provider, s.user, s.template_id, request));
    // Here the count grows with the input: two events per row and one more, 2 * 200 + 1 = 401.
    if (events != 2 * kRows + 1) state.SkipWithError("the transform did not run");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TransformRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace template_chain_bench

BENCHMARK_MAIN();
