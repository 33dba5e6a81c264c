// Reading a workflow create body of 500 steps through the router's body reader (parse, duplicate
// tracking, the record reader with its locations) beside a bare boost::json::parse of the same
// text: the ratio is the price of the typed read.

#include "zarvo_bench.hpp"

#include <boost/json/parse.hpp>
#include <string>

#include "models/workflows/workflow.hpp"
#include "platform/request_readers.hpp"

namespace workflow_body_bench {

std::string create_body(int steps) {
  std::string body = R"({"name":"Nightly digest","description":"Summarise the day","execution_mode":"agent",)"
                     R"("default_concurrency":{"kind":"parallel_bounded","max":4},"config":{"model_id":"m"},)"
                     R"("accepted_input_kinds":["rows"],"enabled_tools":["grep","read_file"],"steps":[)";
  for (int i = 0; i < steps; ++i) {
    if (i) body += ',';
    body += R"({"step_order":)" + std::to_string(i + 1) +
            R"(,"step_type":"tool_call","tool_name":"grep","tool_input":{"pattern":"TODO )" +
            std::to_string(i) +
            R"(","path":"/home/me/notes"},"content":"Look for open items in the notes folder"})";
  }
  body += R"(],"validators":[{"sort_order":1,"kind":"output_row_created","config":{}}]})";
  return body;
}

void BM_ReadCreateBody500Steps(benchmark::State& state) {
  const std::string body = create_body(500);
  for (auto _ : state) {
    auto request =
        platform::http::read_json_body<zarvo_backend::models::workflow::CreateUnifiedWorkflowRequest>(
            "application/json", body);
    if (request.steps.size() != 500) state.SkipWithError("the body did not read as 500 steps");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadCreateBody500Steps);

void BM_BoostJsonParse500Steps(benchmark::State& state) {
  const std::string body = create_body(500);
  for (auto _ : state) {
    auto value = boost::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_BoostJsonParse500Steps);

}  // namespace workflow_body_bench

BENCHMARK_MAIN();
