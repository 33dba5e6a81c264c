// The tool preset list of a user with 200 presets, through the handler of
// GET /api/agent/tool-presets (the full tool catalogue built, every preset expanded and
// counted, the answer written as JSON), beside one SELECT of the same rows through
// platform::pg on the same database in the same run, as rates.
//   zarvo_bench tool_preset_list [--benchmark_*]
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <memory>
#include <string>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/pg.hpp"
#include "routes/agent_config/tool_presets.hpp"

namespace pg = platform::pg;
namespace http = platform::http;

namespace tool_preset_list_bench {

constexpr int kPresets = 200;

struct Rig {
  zarvo_bench::BenchServer db{"presets"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::AppState state;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    // Every preset selects a few categories and adds and removes names, as users' presets do.
    db.pool->exec(
        "INSERT INTO tool_presets (user_id, name, included_categories, also_include, also_exclude, "
        "updated_at) "
        "SELECT $1, 'Preset ' || i, ARRAY['entity_read', 'query', 'filesystem', 'web'], ARRAY['grep', "
        "'nope'], "
        "ARRAY['fetch_url'], now() - make_interval(secs => i) FROM generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kPresets)});
    db.pool->exec("VACUUM ANALYZE tool_presets");
    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_PresetListRoute(benchmark::State& state) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Request request;
    request.path = "/api/agent/tool-presets";
    auto answer = zarvo_backend::routes::tool_presets::list_presets(r.state, request);
    if (answer.status != 200) state.SkipWithError("the list did not answer 200");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PresetListRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PresetSelect(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto rows = r.db.pool->exec(
        "SELECT preset_id, user_id, name, included_categories, also_include, also_exclude, mcp_servers, "
        "created_at, updated_at FROM tool_presets WHERE user_id = $1 ORDER BY updated_at DESC",
        {pg::uuid(r.user)});
    if (rows.size() != kPresets) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PresetSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace tool_preset_list_bench

BENCHMARK_MAIN();
