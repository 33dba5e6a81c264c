// Applying the seeded system blueprint with the most entity types (its group, types with native
// tables, reference updates, relationships, views and templates, in one transaction) beside
// creating only its entity types through the entity type service in one transaction, in the same
// run; the ratio of the two times is what the rest of the apply costs.
//   zarvo_bench blueprint_apply [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder. Every iteration commits its types, so
// the benchmark runs a fixed number of iterations.
#include "zarvo_bench.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "models/entities/orchestration_blueprints.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/blueprint_service.hpp"
#include "services/entities/entity_type_service.hpp"

namespace pg = platform::pg;
namespace bp = zarvo_backend::services::blueprint_service;
namespace types = zarvo_backend::services::entity_type_service;
namespace models = zarvo_backend::models::orchestration;

namespace blueprint_apply_bench {

constexpr int kIterations = 40;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid blueprint;
  models::BlueprintManifest manifest;

  Server() : BenchServer("blueprints") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    auto row = pool->exec(
                       "SELECT blueprint_id, manifest::text FROM orchestration_blueprints WHERE is_system "
                       "ORDER BY jsonb_array_length(manifest->'entity_types') DESC, name LIMIT 1")
                   .one();
    blueprint = row.get<platform::Uuid>(0);
    manifest = models::read_manifest(platform::json::parse_value(row.get<std::string>(1)));
  }
};

Server& server() {
  static Server s;
  return s;
}

// Each iteration applies the blueprint, then creates the same types with the same fields
// (references left without a target) one after another in one transaction, nothing else; the two
// alternate so the growing catalogue weighs on both alike. The iteration time is the apply's;
// "direct_ms" is the direct creation's mean and "ratio" apply / direct.
void BM_ApplyBesideDirectCreation(benchmark::State& state) {
  auto& s = server();
  std::vector<models::CreateEntityTypeRequest> requests;
  for (const auto& type : s.manifest.entity_types) {
    std::vector<models::FieldDefinition> fields;
    for (const auto& field : type.field_definitions)
      fields.push_back(bp::blueprint_field_to_field_def(field, {}));
    requests.push_back({"Bench " + type.name, type.description, models::write_field_definitions(fields)});
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration apply_total{}, direct_total{};
  for (auto _ : state) {
    const auto started = Clock::now();
    auto applied = bp::apply_blueprint(*s.pool, s.user, s.blueprint, std::string("Bench"));
    const auto applied_at = Clock::now();
    {
      auto tx = s.pool->begin();
      for (const auto& request : requests)
        benchmark::DoNotOptimize(types::create_entity_type_with_group(tx, s.user, request, std::nullopt));
      tx.commit();
    }
    const auto direct_at = Clock::now();
    if (applied.entity_types_created.size() != requests.size()) state.SkipWithError("unexpected type count");
    apply_total += applied_at - started;
    direct_total += direct_at - applied_at;
    state.SetIterationTime(std::chrono::duration<double>(applied_at - started).count());
  }
  const double n = static_cast<double>(state.iterations());
  const double apply_ms = std::chrono::duration<double, std::milli>(apply_total).count() / n;
  const double direct_ms = std::chrono::duration<double, std::milli>(direct_total).count() / n;
  state.counters["types"] = static_cast<double>(requests.size());
  state.counters["direct_ms"] = direct_ms;
  state.counters["ratio"] = apply_ms / direct_ms;
}
BENCHMARK(BM_ApplyBesideDirectCreation)
    ->Iterations(kIterations)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace blueprint_apply_bench

BENCHMARK_MAIN();
