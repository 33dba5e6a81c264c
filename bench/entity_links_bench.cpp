// The reference link backfill and the application of a blueprint, each beside the plain
// statements that do the same work on the same server in the same run, as ratios.
//   zarvo_bench entity_links [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder; a native type of 10,000 rows with two
// reference fields (to 100 projects and 100 people) gives 20,000 links per backfill.
#include <string>
#include <vector>
#include "zarvo_bench.hpp"

#include <boost/json/value.hpp>

#include "bench_server.hpp"
#include "models/entities/orchestration_blueprints.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/blueprint_service.hpp"
#include "services/entities/entity_relationship_service.hpp"
#include "services/entities/entity_type_service.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;
namespace types = zarvo_backend::services::entity_type_service;
namespace models = zarvo_backend::models::orchestration;

namespace entity_links_bench {

constexpr int kRows = 10000;
constexpr int kTargets = 100;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid relationship;  // of the first reference field
  platform::Uuid target_row;
  platform::Uuid largest_blueprint;
  models::BlueprintManifest largest_manifest;

  Server() : BenchServer("links") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});

    auto name_field = bj::array{bj::object{{"name", "name"}, {"field_type", "text"}, {"required", false}}};
    const auto projects = types::create_entity_type_with_group(
        *pool, user, {"Projects", std::nullopt, name_field}, std::nullopt);
    const auto people =
        types::create_entity_type_with_group(*pool, user, {"People", std::nullopt, name_field}, std::nullopt);
    bj::array task_fields{bj::object{{"name", "project"},
                                     {"field_type", "text"},
                                     {"required", false},
                                     {"reference_entity_type_id", projects.entity_type_id.str()}},
                          bj::object{{"name", "owner"},
                                     {"field_type", "text"},
                                     {"required", false},
                                     {"reference_entity_type_id", people.entity_type_id.str()}}};
    const auto tasks =
        types::create_entity_type_with_group(*pool, user, {"Tasks", std::nullopt, task_fields}, std::nullopt);
    zarvo_backend::services::entity_relationship_service::sync_relationships_from_fields(
        *pool, user, tasks.entity_type_id, models::read_field_definitions(tasks.field_definitions));

    for (const auto* table : {&*projects.table_name, &*people.table_name})
      pool->exec("INSERT INTO " + *table + " (user_id, name) SELECT $1, 'n ' || i FROM generate_series(1, " +
                     std::to_string(kTargets) + ") AS i",
                 {pg::uuid(user)});
    // Each task names a project and a person, spread over the targets.
    pool->exec("INSERT INTO " + *tasks.table_name +
                   " (user_id, project, owner) SELECT $1, p.row_id, o.row_id FROM generate_series(0, " +
                   std::to_string(kRows - 1) +
                   ") AS i JOIN (SELECT row_id, row_number() OVER (ORDER BY row_id) - 1 "
                   "AS n FROM " +
                   *projects.table_name + ") p ON p.n = i % " + std::to_string(kTargets) +
                   " JOIN (SELECT row_id, row_number() OVER (ORDER BY row_id) - 1 AS n FROM " +
                   *people.table_name + ") o ON o.n = (i / 7) % " + std::to_string(kTargets),
               {pg::uuid(user)});
    relationship =
        pool->exec(
                "SELECT relationship_id FROM custom_entity_relationships WHERE user_id = $1 AND name "
                "= 'project'",
                {pg::uuid(user)})
            .one()
            .get<platform::Uuid>(0);
    target_row =
        pool->exec("SELECT row_id FROM " + *projects.table_name + " LIMIT 1").one().get<platform::Uuid>(0);

    auto largest =
        pool->exec(
                "SELECT blueprint_id, manifest::text FROM orchestration_blueprints WHERE is_system "
                "ORDER BY jsonb_array_length(manifest->'entity_types') DESC, name LIMIT 1")
            .one();
    largest_blueprint = largest.get<platform::Uuid>(0);
    largest_manifest = models::read_manifest(platform::json::parse_value(largest.get<std::string>(1)));
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

// The backfill from no links: 20,000 inserts, one statement each, beside pgbench running the same
// INSERT … ON CONFLICT DO NOTHING per link.
void BM_BackfillLinks(benchmark::State& state) {
  auto& s = server();
  std::uint64_t links = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.pool->exec("DELETE FROM custom_entity_row_links");
    state.ResumeTiming();
    links +=
        zarvo_backend::services::entity_relationship_service::backfill_links_from_row_data(*s.pool, s.user);
  }
  state.counters["links_per_s"] = benchmark::Counter(static_cast<double>(links), benchmark::Counter::kIsRate);
  state.counters["pgbench_links_per_s"] = s.pgbench(
      "INSERT INTO custom_entity_row_links (relationship_id, source_row_id, target_row_id) VALUES ('" +
          s.relationship.str() + "', gen_random_uuid(), '" + s.target_row.str() +
          "') ON CONFLICT (relationship_id, source_row_id, target_row_id) DO NOTHING;\n",
      2);
}
BENCHMARK(BM_BackfillLinks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Applying the seeded blueprint with the most entity types to a fresh user.
void BM_ApplyLargestBlueprint(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.PauseTiming();
    const auto user = platform::Uuid::v4();
    s.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    state.ResumeTiming();
    benchmark::DoNotOptimize(zarvo_backend::services::blueprint_service::apply_blueprint(
        *s.pool, user, s.largest_blueprint, std::nullopt));
  }
  state.counters["entity_types"] = static_cast<double>(s.largest_manifest.entity_types.size());
}
BENCHMARK(BM_ApplyLargestBlueprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same tables made with plain DDL: one CREATE TABLE per type with the system columns and a
// text column per field, each in its own transaction.
void BM_PlainDdlOfLargestBlueprint(benchmark::State& state) {
  auto& s = server();
  int round = 0;
  for (auto _ : state) {
    ++round;
    int n = 0;
    for (const auto& type : s.largest_manifest.entity_types) {
      std::string sql =
          "CREATE TABLE plain_" + std::to_string(round) + "_" + std::to_string(n++) +
          " (row_id UUID PRIMARY KEY DEFAULT gen_random_uuid(), user_id UUID NOT NULL, field_metadata "
          "JSONB NOT NULL DEFAULT '{}', document TEXT, source TEXT NOT NULL DEFAULT 'user', created_at "
          "TIMESTAMPTZ NOT NULL DEFAULT now(), updated_at TIMESTAMPTZ NOT NULL DEFAULT now()";
      int f = 0;
      for (const auto& field : type.field_definitions) {
        (void)field;
        sql += ", c" + std::to_string(f++) + " TEXT";
      }
      sql += ")";
      s.pool->exec(sql);
    }
  }
  state.counters["entity_types"] = static_cast<double>(s.largest_manifest.entity_types.size());
}
BENCHMARK(BM_PlainDdlOfLargestBlueprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace entity_links_bench

BENCHMARK_MAIN();
