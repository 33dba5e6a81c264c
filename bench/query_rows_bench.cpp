// The row query tool: a filtered, sorted page over a native type of 100,000 rows, beside the same
// parameterised SELECT through the pool in the same run.
//   zarvo_bench query_rows [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder, as the desktop does.
#include "zarvo_bench.hpp"

#include <string>

#include <boost/json/object.hpp>

#include "agent/tools/query/query_rows.hpp"
#include "bench_server.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

namespace query_rows_bench {

constexpr int kRows = 100000;

// Both benchmarks read the same user, type and rows from here, so their times compare queries over
// identical data.
struct Table : zarvo_bench::BenchServer {
  Uuid user = Uuid::v4();
  Uuid type_id;
  std::string source;
  zarvo_backend::agent::tool::ToolContext ctx;

  Table() : BenchServer("query-rows") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto fields = platform::json::parse_value(
        R"([{"name":"status","field_type":"text","required":false},{"name":"price","field_type":"number","required":false}])");
    const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
        *pool, user, {"Items", std::nullopt, fields}, std::nullopt);
    type_id = type.entity_type_id;
    // The table name is spliced in as a quoted identifier because SQL cannot bind one as a
    // parameter. Every third row is open and prices cycle through 0 to 999, so open rows priced
    // above 500 come to 16,634 of the 100,000.
    pool->exec(
        "INSERT INTO " + pg::quote_ident(*type.table_name) +
            " (user_id, status, price) SELECT $1, CASE WHEN i % 3 = 0 THEN 'open' ELSE 'done' END, i % 1000 "
            "FROM generate_series(1, $2) i",
        {pg::uuid(user), pg::int8(kRows)});
    // Gives the planner statistics on the freshly loaded rows before timing starts, rather than
    // leaving that to autovacuum at some later moment.
    pool->exec("ANALYZE");
    source = zarvo_backend::services::query_builder::normalized_row_source(
        type_id, type.table_name, zarvo_backend::models::orchestration::field_definitions_or_empty(fields));
    ctx.db = pool;
    ctx.user_id = user;
  }
};

Table& table() {
  // Built on the first call and then reused. Both benchmarks call this ahead of their timed loops,
  // so starting the server and loading the rows stay out of the figures.
  static Table t;
  return t;
}

void BM_QueryRowsTool(benchmark::State& state) {
  auto& t = table();
  const zarvo_backend::agent::tools::query_rows::QueryRowsTool tool;
  const bj::object args{{"entity_type_id", t.type_id.str()},
                        {"where", "status = 'open' AND (price)::numeric > 500"},
                        {"order_by", "(price)::numeric DESC"},
                        {"limit", 50}};
  for (auto _ : state) benchmark::DoNotOptimize(tool.call(args, t.ctx));
}
BENCHMARK(BM_QueryRowsTool)->Unit(benchmark::kMillisecond);

// The page and the count the tool runs, without the tool.
void BM_SameSelectOnThePool(benchmark::State& state) {
  auto& t = table();
  // Page and count share this text and one parameter list, so the $1 to $6 order here must match
  // `params` below.
  const std::string where = " FROM " + t.source +
                            " AS r"
                            " WHERE entity_type_id = $1 AND user_id = $2 AND ((data->>$3) = $4 AND "
                            "(data->>$5)::numeric > $6)";
  for (auto _ : state) {
    const std::vector<pg::Param> params{pg::uuid(t.type_id), pg::uuid(t.user),  pg::text("status"),
                                        pg::text("open"),    pg::text("price"), pg::int4(500)};
    // With this data the page holds the 34 open rows priced 999 and then 16 of the 33 priced 998;
    // which of those tied rows appear is not fixed.
    benchmark::DoNotOptimize(t.pool->exec("SELECT row_id, data" + where +
                                              " ORDER BY (data->>'price')::numeric "
                                              "DESC LIMIT 50 OFFSET 0",
                                          params));
    // No LIMIT applies here, so the count has to visit every matching row.
    benchmark::DoNotOptimize(t.pool->exec("SELECT COUNT(*)" + where, params));
  }
}
BENCHMARK(BM_SameSelectOnThePool)->Unit(benchmark::kMillisecond);

}  // namespace query_rows_bench

BENCHMARK_MAIN();
