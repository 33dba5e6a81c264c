// Stage three of an extraction run: 10,000 model rows matched by one key field against a type of
// 100,000 stored rows (half of the model rows hit a stored key, a quarter of those change a field,
// the rest are new), beside one SELECT of that key field over the same type in the same run, for
// the shared row table and a native table. The matching's own cost is the ratio of the two.
//   zarvo_bench extraction_match [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include "zarvo_bench.hpp"

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/ingest/structured/extraction_stage_three.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;
namespace st = zarvo_backend::services::extraction_stage_three;
namespace ets = zarvo_backend::services::entity_type_service;

namespace extraction_match_bench {

constexpr int kStored = 100000;
constexpr int kModelRows = 10000;

bj::value fields() {
  return bj::array{bj::object{{"name", "sku"}, {"field_type", "text"}, {"required", false}},
                   bj::object{{"name", "name"}, {"field_type", "text"}, {"required", false}},
                   bj::object{{"name", "qty"}, {"field_type", "integer"}, {"required", false}}};
}

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::models::orchestration::CustomEntityType native;
  zarvo_backend::models::orchestration::CustomEntityType shared;

  Server() : BenchServer("extraction") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    native = ets::create_entity_type_with_group(*pool, user, {"Stock", std::nullopt, fields()}, std::nullopt);
    pool->exec("INSERT INTO " + *native.table_name +
                   " (user_id, sku, name, qty) SELECT $1, 'SKU-' || g, 'Item ' || g, g FROM "
                   "generate_series(1, $2) g",
               {pg::uuid(user), pg::int4(kStored)});
    shared = native;
    shared.table_name.reset();
    shared.entity_type_id =
        pool->exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, "
                "'Shared stock', $2) RETURNING entity_type_id",
                {pg::uuid(user), pg::jsonb(bj::serialize(fields()))})
            .one()
            .get<platform::Uuid>(0);
    pool->exec(
        "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
        "jsonb_build_object('sku', "
        "'SKU-' || g, 'name', 'Item ' || g, 'qty', g) FROM generate_series(1, $3) g",
        {pg::uuid(shared.entity_type_id), pg::uuid(user), pg::int4(kStored)});
    native.match_key_fields = shared.match_key_fields = std::vector<std::string>{"sku"};
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

// Even rows hit a stored key (every fourth of those with a new name), odd rows are new.
std::vector<st::ModelRow> model_rows() {
  std::vector<st::ModelRow> rows;
  rows.reserve(kModelRows);
  for (int i = 0; i < kModelRows; ++i) {
    const int n = i % 2 ? kStored + i : 1 + i * 9;
    st::ModelRow r;
    r.values["sku"] = "SKU-" + std::to_string(n);
    r.values["name"] = (i % 8 == 0 ? "Renamed " : "Item ") + std::to_string(n);
    r.values["qty"] = n;
    r.confidence["name"] = 0.8;
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_SelectKeyField(benchmark::State& state, bool native) {
  auto& s = server();
  const std::string sql =
      native ? "SELECT row_id, sku FROM " + *s.native.table_name + " WHERE user_id = $1"
             : "SELECT row_id, data -> 'sku' FROM custom_entity_rows WHERE entity_type_id = $2 "
               "AND user_id = $1";
  for (auto _ : state) {
    auto result = native ? s.pool->exec(sql, {pg::uuid(s.user)})
                         : s.pool->exec(sql, {pg::uuid(s.user), pg::uuid(s.shared.entity_type_id)});
    benchmark::DoNotOptimize(result.size());
  }
}

void BM_MatchModelRows(benchmark::State& state, bool native) {
  auto& s = server();
  const auto rows = model_rows();
  std::size_t proposals = 0, unchanged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = rows;
    state.ResumeTiming();
    const auto matched = st::match_model_rows(*s.pool, s.user, native ? s.native : s.shared, std::move(copy));
    proposals = matched.proposals.size();
    unchanged = matched.unchanged;
  }
  state.counters["proposals"] = static_cast<double>(proposals);
  state.counters["unchanged"] = static_cast<double>(unchanged);
}

BENCHMARK_CAPTURE(BM_SelectKeyField, shared, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_MatchModelRows, shared, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_SelectKeyField, native, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_MatchModelRows, native, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace extraction_match_bench

BENCHMARK_MAIN();
