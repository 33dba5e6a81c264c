// The schedule row query: resolve (one predicate, one sort key, limit 500) on 100,000 rows of a
// shared-table type and of a native type, beside the same hand-written SELECT on the pool, and
// the preview's count.
//   zarvo_bench schedule_query [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder, as the desktop does.
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/schedules/schedule_query_service.hpp"

namespace pg = platform::pg;
namespace sq = zarvo_backend::services::schedule_query_service;
using platform::Uuid;
using zarvo_backend::models::query::EntityQuery;

namespace schedule_query_bench {

constexpr int kRows = 100000;

// Loads the same amounts and statuses into both storage forms, so that differences between the
// shared and native timings come from how the rows are stored and queried, not from the data.
struct Types : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  Uuid shared, native;
  std::string table;
  // Amounts are i % 100, so each value from 0 to 99 occurs 1,000 times. "Greater than 50" matches
  // 51 to 99, which is 49,000 rows, and the descending sort with limit 500 is filled entirely from
  // rows whose amount is 99.
  EntityQuery query = platform::json::parse<EntityQuery>(
      R"({"predicates":[{"field":"amount","op":"gt","value":50}],"sort":[{"field":"amount","direction":"desc"}],
          "limit":500})");

  Types() : BenchServer("schedule-query") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto fields = platform::json::parse_value(
        R"([{"name":"amount","field_type":"number","required":false},{"name":"status","field_type":"text","required":false}])");
    shared =
        pool->exec(
                "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Shared', "
                "$2) RETURNING entity_type_id",
                {pg::uuid(user), pg::jsonb(platform::json::to_string(fields))})
            .one()
            .get<Uuid>(0);
    pool->exec(
        "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
        "jsonb_build_object('amount', "
        "i % 100, 'status', 'open') FROM generate_series(1, $3) i",
        {pg::uuid(shared), pg::uuid(user), pg::int8(kRows)});
    // The native type is created through the service because it needs a table of its own, whose
    // name is read back below. The shared type above is a plain insert, as its rows live in
    // custom_entity_rows.
    const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
        *pool, user, {"Native", std::nullopt, fields}, std::nullopt);
    native = type.entity_type_id;
    // A table name cannot be bound as a statement parameter, so it is quoted once here and then
    // concatenated into the SQL text.
    table = pg::quote_ident(*type.table_name);
    pool->exec("INSERT INTO " + table +
                   " (user_id, amount, status) SELECT $1, i % 100, 'open' FROM "
                   "generate_series(1, $2) i",
               {pg::uuid(user), pg::int8(kRows)});
    // Gives the planner statistics for the freshly loaded tables before any timing starts, rather
    // than leaving that to autovacuum at some point during the run.
    pool->exec("ANALYZE");
  }
};

// Built on first use, before the calling benchmark's timed loop, and shared by all the benchmarks
// here. The data is not reset between them.
Types& types() {
  static Types t;
  return t;
}

void BM_ResolveShared(benchmark::State& state) {
  auto& t = types();
  for (auto _ : state) benchmark::DoNotOptimize(sq::resolve(*t.pool, t.user, t.shared, t.query));
}
BENCHMARK(BM_ResolveShared)->Unit(benchmark::kMillisecond);

// The amount is extracted from the JSON and cast to numeric for both the filter and the sort.
// NULLS LAST is spelled out because PostgreSQL puts nulls first in a descending order, and row_id
// settles which 500 of the 1,000 rows tied at 99 are returned.
void BM_HandWrittenShared(benchmark::State& state) {
  auto& t = types();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        t.pool->exec("SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 AND "
                     "(data->>'amount')::numeric > $3::numeric ORDER BY (data->>'amount')::numeric DESC "
                     "NULLS LAST, row_id "
                     "LIMIT 500",
                     {pg::uuid(t.shared), pg::uuid(t.user), pg::text("50")}));
}
BENCHMARK(BM_HandWrittenShared)->Unit(benchmark::kMillisecond);

void BM_ResolveNative(benchmark::State& state) {
  auto& t = types();
  for (auto _ : state) benchmark::DoNotOptimize(sq::resolve(*t.pool, t.user, t.native, t.query));
}
BENCHMARK(BM_ResolveNative)->Unit(benchmark::kMillisecond);

// The same filter, order and limit on a real column, with no JSON extraction. Keep it in step with
// the fixture's query, or the comparison with resolve no longer holds.
void BM_HandWrittenNative(benchmark::State& state) {
  auto& t = types();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        t.pool->exec("SELECT row_id FROM " + t.table +
                         " WHERE user_id = $1 AND amount > $2::numeric ORDER BY amount DESC "
                         "NULLS LAST, row_id LIMIT 500",
                     {pg::uuid(t.user), pg::text("50")}));
}
BENCHMARK(BM_HandWrittenNative)->Unit(benchmark::kMillisecond);

// Uses the same query object as resolve. Its predicate matches 49,000 rows, far more than the 500
// that the limit allows.
void BM_PreviewShared(benchmark::State& state) {
  auto& t = types();
  for (auto _ : state) benchmark::DoNotOptimize(sq::preview(*t.pool, t.user, t.shared, t.query));
}
BENCHMARK(BM_PreviewShared)->Unit(benchmark::kMillisecond);

void BM_PreviewNative(benchmark::State& state) {
  auto& t = types();
  for (auto _ : state) benchmark::DoNotOptimize(sq::preview(*t.pool, t.user, t.native, t.query));
}
BENCHMARK(BM_PreviewNative)->Unit(benchmark::kMillisecond);

}  // namespace schedule_query_bench

BENCHMARK_MAIN();
