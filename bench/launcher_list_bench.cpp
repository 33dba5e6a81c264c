// The launcher list of a user with 200 launchers of 3 subjects each, through the handler of
// GET /api/agent/launchers (the built-in seeding check, the launchers, their subjects, the
// answer written as JSON), beside one joined SELECT of the same rows through platform::pg on
// the same database in the same run, as rates.
//   zarvo_bench launcher_list [--benchmark_*]
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <memory>
#include <string>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/pg.hpp"
#include "routes/agent_config/launchers.hpp"
#include "services/agent_config/launcher_service.hpp"

namespace pg = platform::pg;
namespace http = platform::http;

namespace launcher_list_bench {

constexpr int kLaunchers = 200;
constexpr int kSubjectsEach = 3;

struct Rig {
  zarvo_bench::BenchServer db{"launcher-list"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::AppState state;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    zarvo_backend::services::launcher_service::ensure_builtin_launchers(*db.pool, user);
    db.pool->exec(
        "INSERT INTO launchers (user_id, name, persona_id, input_folders, updated_at) "
        "SELECT $1, 'Launcher ' || i, (SELECT persona_id FROM personas WHERE user_id = $1 AND is_built_in), "
        "ARRAY['/projects/p' || i], now() - make_interval(secs => i) FROM generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kLaunchers)});
    db.pool->exec(
        "INSERT INTO launcher_subjects (launcher_id, scope_kind, scope_id) "
        "SELECT l.launcher_id, 'entity_type', gen_random_uuid() FROM launchers l, generate_series(1, $2) "
        "WHERE l.user_id = $1 AND NOT l.is_built_in",
        {pg::uuid(user), pg::int4(kSubjectsEach)});
    db.pool->exec("VACUUM ANALYZE");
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

void BM_LauncherListRoute(benchmark::State& state) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Request request;
    request.path = "/api/agent/launchers";
    auto answer = zarvo_backend::routes::launchers::list_launchers(r.state, request);
    if (answer.status != 200) state.SkipWithError("the list did not answer 200");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LauncherListRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LauncherJoinedSelect(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto rows = r.db.pool->exec(
        "SELECT l.launcher_id, l.user_id, l.name, l.persona_id, l.tool_preset_id, l.input_folders, "
        "l.scope_to_paths, l.write_folders, l.default_model, l.default_provider_kind, "
        "l.default_cloud_provider, "
        "l.default_local_provider_id, l.added_skills, l.is_built_in, l.created_at, l.updated_at, "
        "s.scope_kind, "
        "s.scope_id, s.is_default FROM launchers l LEFT JOIN launcher_subjects s ON s.launcher_id = "
        "l.launcher_id "
        "WHERE l.user_id = $1 ORDER BY l.is_built_in DESC, l.updated_at DESC, s.scope_kind, s.scope_id",
        {pg::uuid(r.user)});
    if (rows.size() != kLaunchers * kSubjectsEach + 3) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LauncherJoinedSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace launcher_list_bench

BENCHMARK_MAIN();
