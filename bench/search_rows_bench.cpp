// The agent tool search_rows over one native type of 50,000 rows beside the same search written as
// one ILIKE statement on the same column, and beside a read of every row followed by the filter, in
// the same run.
//   zarvo_bench search_rows [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder. Argument 0 searches a text held by one
// row (the oldest, so every row is read), argument 1 one held by every tenth row (the limit of 20
// is reached early).
#include "zarvo_bench.hpp"

#include <string>

#include <boost/json/object.hpp>

#include "agent/tools/entities/entity_read.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;

namespace search_rows_bench {

constexpr int kRows = 50000;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid type_id;
  std::string table;

  Server() : BenchServer("search") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    bj::array fields;
    fields.push_back(bj::object{{"name", "title"}, {"field_type", "text"}, {"required", false}});
    fields.push_back(bj::object{{"name", "notes"}, {"field_type", "text"}, {"required", false}});
    const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
        *pool, user, {"Bench", std::nullopt, fields}, std::nullopt);
    type_id = type.entity_type_id;
    table = *type.table_name;
    // Creation times one second apart, oldest first: row 1 is the oldest.
    pool->exec(
        "INSERT INTO " + table +
            " (user_id, title, notes, created_at) SELECT $1, CASE WHEN i = 1 THEN 'Únique Needle' WHEN i % "
            "10 "
            "= 0 THEN 'Common Word ' || i ELSE 'Row number ' || i END, 'some notes for the row', now() - "
            "make_interval(secs => " +
            std::to_string(kRows) + " - i) FROM generate_series(1, " + std::to_string(kRows) + ") i",
        {pg::uuid(user)});
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

const char* query_of(const benchmark::State& state) {
  return state.range(0) == 0 ? "úNIQUE NEEDLE" : "common word";
}

void BM_SearchRowsTool(benchmark::State& state) {
  auto& s = server();
  zarvo_backend::agent::tools::entity_read::SearchRowsTool tool;
  zarvo_backend::agent::tool::ToolContext ctx;
  ctx.db = s.pool;
  ctx.user_id = s.user;
  const bj::object args{{"entity_type_id", s.type_id.str()}, {"field", "title"}, {"query", query_of(state)}};
  for (auto _ : state) {
    auto result = tool.call(args, ctx);
    if (result.is_error()) state.SkipWithError(result.content.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SearchRowsTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The former reading for comparison: every row of the type at once, then the same filter.
void BM_ReadAllThenFilter(benchmark::State& state) {
  auto& s = server();
  namespace rows = zarvo_backend::services::entity_row_service;
  const std::string needle = rows::unicode_lower(query_of(state));
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& row : rows::list_entity_rows(*s.pool, s.user, s.type_id)) {
      if (found == 20) break;
      const auto* v = row.data.as_object().if_contains("title");
      if (v && v->is_string() && rows::unicode_lower(v->get_string()).find(needle) != std::string::npos)
        ++found;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_ReadAllThenFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IlikeStatement(benchmark::State& state) {
  auto& s = server();
  const std::string sql =
      "SELECT * FROM " + s.table +
      " WHERE user_id = $1 AND title ILIKE $2 ORDER BY created_at DESC, row_id DESC LIMIT 20";
  const std::string pattern = std::string("%") + query_of(state) + "%";
  for (auto _ : state) benchmark::DoNotOptimize(s.pool->exec(sql, {pg::uuid(s.user), pg::text(pattern)}));
}
BENCHMARK(BM_IlikeStatement)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace search_rows_bench

BENCHMARK_MAIN();
