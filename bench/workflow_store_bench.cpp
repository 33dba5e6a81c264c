// Reading one workflow of 50 steps (template names joined) and 5 validators through the store
// (three statements and the record readers) beside one statement that builds the same rows as a
// single json_agg document on the server, in the same run.
//   zarvo_bench workflow_store [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace pg = platform::pg;
namespace store = zarvo_backend::services::unified_workflow_service;
namespace wf = zarvo_backend::models::workflow;

namespace workflow_store_bench {

constexpr int kSteps = 50;
constexpr int kValidators = 5;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid workflow_id;

  Server() : BenchServer("workflow_store") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    auto template_id =
        pool->exec(
                "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES ($1, 'Summary', "
                "'Summarise {{Note.body}}') RETURNING template_id",
                {pg::uuid(user)})
            .one()
            .get<platform::Uuid>(0);
    wf::CreateUnifiedWorkflowRequest request;
    request.name = "Bench";
    request.execution_mode = "agent";
    for (int i = 0; i < kSteps; ++i) {
      wf::CreateStepRequest step;
      step.step_order = i + 1;
      step.step_type = i % 2 ? "tool_call" : "template";
      if (i % 2) {
        step.tool_name = "grep";
        step.tool_input = boost::json::object{{"pattern", "TODO " + std::to_string(i)}, {"path", "/notes"}};
      } else {
        step.template_id = template_id;
      }
      request.steps.push_back(std::move(step));
    }
    for (int i = 0; i < kValidators; ++i)
      request.validators.push_back(
          {std::nullopt, i + 1, "entity_field_equals", boost::json::object{{"field", "x"}}});
    workflow_id = store::create_workflow(*pool, user, request).workflow.workflow_id;
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_GetWorkflowThroughTheStore(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    auto detail = store::get_workflow(*s.pool, s.workflow_id, s.user);
    if (detail.steps.size() != kSteps) state.SkipWithError("unexpected step count");
    benchmark::DoNotOptimize(detail);
  }
}
BENCHMARK(BM_GetWorkflowThroughTheStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same rows as one JSON document built by the server: the floor of one round trip.
void BM_OneJsonAggStatement(benchmark::State& state) {
  auto& s = server();
  const std::string sql =
      "SELECT json_build_object('workflow', to_json(w), "
      "'steps', (SELECT COALESCE(json_agg(x ORDER BY x.step_order), '[]') FROM (SELECT s.step_id, "
      "s.step_order, "
      "s.step_type, s.template_id, pt.name AS template_name, s.tool_name, s.tool_input, s.content, "
      "s.metadata "
      "FROM unified_workflow_steps s LEFT JOIN prompt_templates pt ON pt.template_id = s.template_id "
      "AND pt.user_id = $2 WHERE s.workflow_id = $1) x), "
      "'validators', (SELECT COALESCE(json_agg(v ORDER BY v.sort_order), '[]') FROM workflow_validators v "
      "WHERE v.workflow_id = $1))::text FROM unified_workflows w WHERE w.workflow_id = $1 AND w.user_id = $2";
  for (auto _ : state) {
    auto text = s.pool->exec(sql, {pg::uuid(s.workflow_id), pg::uuid(s.user)}).one().get<std::string>(0);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_OneJsonAggStatement)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace workflow_store_bench

BENCHMARK_MAIN();
