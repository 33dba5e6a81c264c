// The agent's "list_personas" for a user with 200 personas (the seed insert of the built-in,
// which does nothing once it exists, the select, the rows read and written as JSON) beside the
// bare select of the same rows through platform::pg, on the same database in the same run.
//   zarvo_bench persona_list [--benchmark_*]
#include "zarvo_bench.hpp"

#include <memory>
#include <string>

#include "agent/tools/authoring/persona_tools.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"

namespace pg = platform::pg;

namespace persona_list_bench {

constexpr int kPersonas = 200;

struct Rig {
  zarvo_bench::BenchServer db{"personas"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::agent::tool::ToolContext ctx;

  Rig() {
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    // Prompts of a few hundred bytes, as written personas have.
    db.pool->exec(
        "INSERT INTO personas (user_id, name, description, system_prompt, updated_at) "
        "SELECT $1, 'Persona ' || i, 'Does task ' || i, repeat('You are a careful helper. ', 16), "
        "now() - make_interval(secs => i) FROM generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kPersonas)});
    db.pool->exec("VACUUM ANALYZE personas");
    ctx.db = db.pool;
    ctx.user_id = user;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_ListPersonasTool(benchmark::State& state) {
  auto& r = rig();
  const zarvo_backend::agent::tools::authoring::ListPersonasTool tool;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = tool.call(boost::json::object(), r.ctx);
    bytes = result.content.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListPersonasTool)->Unit(benchmark::kMicrosecond);

void BM_BarePersonaSelect(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto rows = r.db.pool->exec(
        "SELECT * FROM personas WHERE user_id = $1 ORDER BY is_built_in DESC, updated_at DESC",
        {pg::uuid(r.user)});
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BarePersonaSelect)->Unit(benchmark::kMicrosecond);

}  // namespace persona_list_bench

BENCHMARK_MAIN();
