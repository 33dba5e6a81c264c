// "GET /api/orchestration/templates" of a user with 2,000 prompt templates over HTTP (the request
// guard, the caller, the SELECT, the records and the JSON answer) beside the route's own SELECT
// run on the pool in the same run; the ratio of the two times is the route's own cost.
//   zarvo_bench template_list [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <chrono>
#include <string>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"

namespace http = platform::http;
namespace pg = platform::pg;

namespace template_list_bench {

constexpr int kTemplates = 2000;

struct Rig {
  zarvo_bench::BenchServer db{"templates"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::AppState state;
  http::Server backend;
  platform::http_client::Client client;
  platform::http_client::Request request;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    db.pool->exec(
        "INSERT INTO prompt_templates (user_id, name, description, prompt_text, input_entity_type_ids, "
        "output_field_mappings) SELECT $1, 'Template ' || md5(i::text), CASE WHEN i % 3 = 0 THEN NULL ELSE "
        "'About ' || i END, 'Summarise {{Notes.title}} in the tone of template ' || i || '.', '[]'::jsonb, "
        "jsonb_build_array(jsonb_build_object('field_name', 'summary', 'mapping_type', 'copy_field', "
        "'source', 'title')) FROM generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kTemplates)});
    db.pool->exec("VACUUM ANALYZE prompt_templates");

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));

    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(backend.local_port()) + "/api/orchestration/templates";
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_ListRoute(benchmark::State& state) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = r.client.send(r.request, std::chrono::seconds(30));
    if (answer.head.status != 200 || answer.body.find("\"data\":[") != 1)
      state.SkipWithError("unexpected answer");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The route's statement alone, rows read as text and dropped.
void BM_SameSelectOnThePool(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto rows = r.db.pool->exec(
        "SELECT template_id, user_id, name, description, prompt_text, input_entity_type_ids, "
        "output_entity_type_id, output_field_mappings, created_at, updated_at FROM prompt_templates WHERE "
        "user_id = $1 ORDER BY name",
        {pg::uuid(r.user)});
    if (rows.size() != kTemplates) state.SkipWithError("unexpected row count");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SameSelectOnThePool)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace template_list_bench

BENCHMARK_MAIN();
