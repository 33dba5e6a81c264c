// One worker delegation through the delegate_task tool whose worker answers at once, beside
// one bare sub-agent turn of the same script (the loop with the step recorder and the message
// save, on an existing worker conversation), in the same run against a scripted
// OpenAI-compatible server on 127.0.0.1 and the test database. The difference is the
// delegation's own work: persona and tools, the worker and process rows, the live stream,
// the parent's status and the wind-up.
//   zarvo_bench delegation [--benchmark_*]   (with the test PostgreSQL server of ctest running)

#include "zarvo_bench.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/loop/workflow_turn.hpp"
#include "agent/streams.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/orchestration/delegate_task.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace delegation_bench {

namespace agent = zarvo_backend::agent;
namespace sse = zarvo_test::openai_sse;
namespace pg = platform::pg;

constexpr int kRounds = 40;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Delegation(benchmark::State& state) {
  zarvo_test::FakeLlmServer server;
  server.set_fallback(zarvo_test::Reply::sse(
      {sse::text("ok"), sse::finish("stop"), sse::usage(20, 2), std::string(sse::kDone)}));
  auto provider = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
      zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", server.url("/v1"), "m"));
  zarvo_test::TestDatabase db;
  const auto user = platform::Uuid::v4();
  db.pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  const std::vector<std::string> tools{"list_entity_types", "get_entity_type", "list_rows", "get_row"};
  auto new_session = [&] {
    return db.pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt, enabled_tools) VALUES ($1, 'm', 's', "
            "$2) "
            "RETURNING session_id",
            {pg::uuid(user), pg::text_array(tools)})
        .one()
        .get<platform::Uuid>(0);
  };
  agent::tool::ToolContext ctx;
  ctx.db = db.shared_pool();
  ctx.user_id = user;
  ctx.llm = provider;
  ctx.streams = std::make_shared<agent::streams::ConversationStreamRegistry>();
  ctx.session_id = new_session();
  ctx.tool_use_id = "call_1";
  const auto args = boost::json::parse(R"({"task_description":"Say ok","expected_output_shape":"one word"})");
  const auto registry = agent::registry::build_filtered_registry(tools, false);
  const auto config = agent::workflow_turn::subagent_loop_config(db.pool(), user, false);
  agent::tools::delegate_task::DelegateTaskTool tool;

  std::vector<double> delegation_us, bare_us;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto answer = tool.call(args, ctx);
      delegation_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (answer.content != "ok") state.SkipWithError("the worker did not answer");

      const auto worker = new_session();
      agent::types::ConversationState conversation(user, "s", {}, "m");
      conversation.session_id = worker;
      auto worker_ctx = ctx;
      worker_ctx.session_id = worker;
      start = std::chrono::steady_clock::now();
      agent::workflow_turn::run_subagent_turn(std::move(conversation), worker_ctx, worker,
                                              "--- Task ---\nSay ok", registry, config, provider,
                                              [](const agent::types::AgentEvent&) {});
      bare_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double delegation = median_of(delegation_us), bare = median_of(bare_us);
  state.counters["delegation_us"] = delegation;
  state.counters["bare_subagent_turn_us"] = bare;
  state.counters["delegation_own_us"] = delegation - bare;
  state.counters["ratio"] = delegation / bare;
}
BENCHMARK(BM_Delegation)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace delegation_bench

BENCHMARK_MAIN();
