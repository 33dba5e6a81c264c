// A seed of 100,000 rows imported in skip_duplicates mode into a type that already holds 100,000
// rows (every stored row fingerprinted, every seed row checked against them, the new ones
// created in the import's one transaction), and a merge of 100,000 seed rows by match key into a
// type of 100,000 rows (50,000 updates of stored rows and 50,000 creates, each logged, a savepoint
// and a history INSERT per batch), beside bulk_create_rows of the same 100,000 rows into an empty
// type, on the same server in the same run. Read the times as ratios to the baseline.
//   zarvo_bench seed_import [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder. What an iteration created is deleted
// outside the timing.
#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/sync/seed_service.hpp"

namespace pg = platform::pg;
namespace bj = boost::json;
namespace seeds = zarvo_backend::services::seed_service;
namespace types = zarvo_backend::services::entity_type_service;
namespace rows = zarvo_backend::services::entity_row_service;

namespace seed_import_bench {

constexpr int kRows = 100000;

std::vector<bj::value> make_rows(int from) {
  std::vector<bj::value> out;
  out.reserve(kRows);
  for (int i = from; i < from + kRows; ++i)
    out.push_back(
        bj::object{{"code", "c" + std::to_string(i)}, {"note", "a note of row " + std::to_string(i)}});
  return out;
}

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  bj::value fields = bj::parse(
      R"([{"name":"code","field_type":"text","required":false},{"name":"note","field_type":"text","required":false}])");
  platform::Uuid stored;
  platform::Uuid keyed;
  platform::Uuid empty;
  std::vector<bj::value> fresh = make_rows(kRows);
  seeds::SeedExport seed;
  seeds::SeedExport merge_seed;

  Server() : BenchServer("seed-import") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    stored = types::create_entity_type_with_group(*pool, user, {"Stored", std::nullopt, fields}, std::nullopt)
                 .entity_type_id;
    empty = types::create_entity_type_with_group(*pool, user, {"Empty", std::nullopt, fields}, std::nullopt)
                .entity_type_id;
    rows::bulk_create_rows(*pool, user, stored, make_rows(0), "user");
    seeds::SeedEntityType t;
    t.name = "Stored";
    t.field_definitions = types::get_entity_type(*pool, stored, user).field_definitions;
    t.rows = fresh;
    seed.entity_types.push_back(std::move(t));

    keyed = types::create_entity_type_with_group(*pool, user, {"Keyed", std::nullopt, fields}, std::nullopt)
                .entity_type_id;
    pool->exec("UPDATE custom_entity_types SET match_key_fields = ARRAY['code'] WHERE entity_type_id = $1",
               {pg::uuid(keyed)});
    rows::bulk_create_rows(*pool, user, keyed, make_rows(0), "user");
    seeds::SeedEntityType k;
    k.name = "Keyed";
    k.field_definitions = types::get_entity_type(*pool, keyed, user).field_definitions;
    k.rows = make_rows(kRows / 2);
    for (auto& row : k.rows) row.as_object()["note"] = "changed by the seed";
    merge_seed.entity_types.push_back(std::move(k));
    pool->exec("VACUUM ANALYZE");
  }

  // The keyed type as it was before a merge: its created rows gone, its notes as stored.
  void reset_keyed() {
    delete_rows(keyed, "seed");
    const auto table = *types::get_entity_type(*pool, keyed, user).table_name;
    pool->exec("UPDATE " + pg::quote_ident(table) + " SET note = 'a note of row ' || substr(code, 2)");
    pool->exec("DELETE FROM entity_row_change_history WHERE entity_type_id = $1", {pg::uuid(keyed)});
  }

  void delete_rows(const platform::Uuid& type, std::string_view source) {
    const auto table = *types::get_entity_type(*pool, type, user).table_name;
    pool->exec("DELETE FROM " + pg::quote_ident(table) + " WHERE source = $1", {pg::text(source)});
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_SkipDuplicatesIntoStored(benchmark::State& state) {
  auto& s = server();
  std::uint64_t created = 0;
  for (auto _ : state) {
    created = seeds::import_seed(*s.pool, s.user, s.seed, seeds::SeedImportMode::SkipDuplicates).rows_created;
    state.PauseTiming();
    s.delete_rows(s.stored, "seed");
    state.ResumeTiming();
  }
  state.counters["rows_created"] = static_cast<double>(created);
}
BENCHMARK(BM_SkipDuplicatesIntoStored)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeByMatchKeyIntoStored(benchmark::State& state) {
  auto& s = server();
  seeds::SeedImportResult result;
  for (auto _ : state) {
    result = seeds::import_seed(*s.pool, s.user, s.merge_seed, seeds::SeedImportMode::Merge);
    state.PauseTiming();
    s.reset_keyed();
    state.ResumeTiming();
  }
  state.counters["rows_created"] = static_cast<double>(result.rows_created);
  state.counters["rows_updated"] = static_cast<double>(result.rows_updated);
}
BENCHMARK(BM_MergeByMatchKeyIntoStored)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BulkCreateIntoEmptyBaseline(benchmark::State& state) {
  auto& s = server();
  std::uint64_t created = 0;
  for (auto _ : state) {
    created = rows::bulk_create_rows(*s.pool, s.user, s.empty, s.fresh, "seed");
    state.PauseTiming();
    s.delete_rows(s.empty, "seed");
    state.ResumeTiming();
  }
  state.counters["rows_created"] = static_cast<double>(created);
}
BENCHMARK(BM_BulkCreateIntoEmptyBaseline)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace seed_import_bench

BENCHMARK_MAIN();
