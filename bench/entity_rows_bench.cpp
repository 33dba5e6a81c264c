// Row writes and reads through the row service beside pgbench running the equivalent statements
// on the same table in the same run (extended protocol, one client), as ratios.
//   zarvo_bench entity_rows [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder, makes 20 native types of 20 fields
// each and fills the first with 100,000 rows.
#include <stdio.h>
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "bench_server.hpp"
#include "entity_bench_data.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = zarvo_backend::services::entity_row_service;

namespace entity_rows_bench {

// BM_GetRow passes get_entity_row no type, so the number of types sets how many tables a row id
// may belong to.
constexpr int kTypes = 20;
constexpr int kFields = 20;
constexpr int kRows = 100000;

// One server shared by the benchmarks of this program. type_ids and tables are parallel: the same
// index is the same type. The front table is the large one that is read; BM_CreateRow writes to
// the back one, so the front keeps its 100,000 rows whichever benchmarks run first.
struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  std::vector<platform::Uuid> type_ids;  // in the order the row lookup walks them
  std::vector<std::string> tables;
  platform::Uuid first_row, last_row;

  Server() : BenchServer("rows") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    for (int t = 0; t < kTypes; ++t)
      zarvo_backend::services::entity_type_service::create_entity_type_with_group(
          *pool, user, {"Bench " + std::to_string(t), std::nullopt, zarvo_bench::field_list(kFields)},
          std::nullopt);
    // Front and back are positions in this result, not necessarily Bench 0 and Bench 19. A type
    // without a table has no name to read into tables, so the query leaves it out.
    for (auto row :
         pool->exec("SELECT entity_type_id, table_name FROM custom_entity_types WHERE user_id = $1 AND "
                    "table_name IS NOT NULL",
                    {pg::uuid(user)})) {
      type_ids.push_back(row.get<platform::Uuid>(0));
      tables.push_back(row.get<std::string>(1));
    }
    // Both rows go in before the bulk copy: their ids are then known to BM_GetRow, and the first
    // one is the template that the copy multiplies.
    first_row = rows::create_entity_row(*pool, user, type_ids.front(),
                                        {zarvo_bench::row_data(kFields), std::nullopt}, "user")
                    .row_id;
    last_row = rows::create_entity_row(*pool, user, type_ids.back(),
                                       {zarvo_bench::row_data(kFields), std::nullopt}, "user")
                   .row_id;
    // The list leaves out row_id, which a copy must not share with its source row.
    std::string columns = "user_id, source, field_metadata";
    for (int i = 0; i < kFields; ++i) columns += ", \"f" + std::to_string(i) + "\"";
    // The front table holds exactly one row here, and joining it with the numbers 2 to 100,000
    // gives 99,999 copies, so 100,000 rows in all. A second row in the table beforehand would
    // double the copies.
    pool->exec("INSERT INTO " + tables.front() + " (" + columns + ") SELECT " + columns + " FROM " +
               tables.front() + ", generate_series(2, " + std::to_string(kRows) + ")");
    // Refreshes the planner's statistics after the bulk load, so that both sides are planned for
    // 100,000 rows and not for a nearly empty table.
    pool->exec("ANALYZE");
  }

  // Hides the base method of the same name, hence the qualified call. Fixing the second argument
  // here gives each comparison in this program the same setting.
  double pgbench(const std::string& script) const { return BenchServer::pgbench(script, 2); }
};

Server& server() {
  static Server s;
  return s;
}

// Call it after the timed loop: iterations() is then the full count, and kIsRate divides it by the
// loop's time, which is wall time because the benchmarks use UseRealTime. The result is operations
// per second, the same unit as the pgbench figure.
void report(benchmark::State& state, double pgbench_tps) {
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}

void BM_CreateRow(benchmark::State& state) {
  auto& s = server();
  const auto data = zarvo_bench::row_data(kFields);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rows::create_entity_row(*s.pool, s.user, s.type_ids.back(), {data, std::nullopt}, "user"));
  // The statement must insert what row_data gives the service, or the two sides would store
  // different rows: i = 2 gives 'value of field 2', i = 3 gives 4.500000.
  std::string columns = "user_id, source, field_metadata", values = "'" + s.user.str() + "', 'user', '{}'";
  for (int i = 0; i < kFields; ++i) {
    columns += ", \"f" + std::to_string(i) + "\"";
    values += i % 2 ? ", " + std::to_string(i * 1.5) : ", 'value of field " + std::to_string(i) + "'";
  }
  // The library may call a benchmark several times while it settles the iteration count, and each
  // call runs pgbench again, outside the timed loop.
  report(state,
         s.pgbench("INSERT INTO " + s.tables.back() + " (" + columns + ") VALUES (" + values + ");\n"));
}
BENCHMARK(BM_CreateRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Argument 0 reads the row in the front table, 1 the row in the back one. The service gets just
// the row id and must find the table itself, while the pgbench statement names it, so the gap
// between them includes that lookup.
void BM_GetRow(benchmark::State& state) {
  auto& s = server();
  const bool last = state.range(0) != 0;
  const auto row_id = last ? s.last_row : s.first_row;
  for (auto _ : state) benchmark::DoNotOptimize(rows::get_entity_row(*s.pool, s.user, row_id));
  report(state, s.pgbench("SELECT * FROM " + (last ? s.tables.back() : s.tables.front()) +
                          " WHERE row_id = '" + row_id.str() + "' AND user_id = '" + s.user.str() + "';\n"));
}
BENCHMARK(BM_GetRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One pgbench script run counts as one transaction, so its count and page statements together
// stand against one service call. At offset 50,000 the server still has to produce and discard the
// rows before the page, which is what the second argument measures.
void BM_Page500(benchmark::State& state) {
  auto& s = server();
  const std::int64_t offset = state.range(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rows::list_entity_rows_paginated(*s.pool, s.user, s.type_ids.front(), {500, offset}));
  const std::string where = " WHERE user_id = '" + s.user.str() + "'";
  report(state, s.pgbench("SELECT COUNT(*) FROM " + s.tables.front() + where + ";\nSELECT * FROM " +
                          s.tables.front() + where + " ORDER BY created_at DESC LIMIT 500 OFFSET " +
                          std::to_string(offset) + ";\n"));
}
BENCHMARK(BM_Page500)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace entity_rows_bench

BENCHMARK_MAIN();
