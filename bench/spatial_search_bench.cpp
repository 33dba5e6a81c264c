// The spatial search in mode near through the service, beside pgbench running the service's
// ST_DWithin statement with the same values on the same database in the same run (extended
// protocol, one client), as a ratio.
//   zarvo_bench spatial_search [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder and fills one native type with
// 50,000 rows whose point lies at random in a one-degree square; the query point is its centre
// and the radius 2 km (about 80 rows). Arg 1 adds a GiST index on the field as geography.
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "models/entities/orchestration_requests.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/search/spatial_search_service.hpp"

namespace pg = platform::pg;
namespace sss = zarvo_backend::services::spatial_search_service;

namespace spatial_search_bench {

constexpr int kRows = 50000;
constexpr const char* kPoint = R"({"type":"Point","coordinates":[-114.0,51.0]})";
constexpr double kRadius = 2000;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  std::string table;

  Server() : BenchServer("spatial") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const zarvo_backend::models::orchestration::CreateEntityTypeRequest request{
        "Wells", std::nullopt,
        platform::json::parse_value(R"([{"name":"name","field_type":"text","required":false},
            {"name":"spot","field_type":"geo_point","required":false}])")};
    table = *zarvo_backend::services::entity_type_service::create_entity_type_with_group(*pool, user, request,
                                                                                         std::nullopt)
                 .table_name;
    pool->exec(
        "INSERT INTO " + pg::quote_ident(table) +
            " (user_id, name, spot) SELECT $1, 'Well ' || i, ST_SetSRID(ST_MakePoint(-114.5 + random(), "
            "50.5 + random()), 4326) FROM generate_series(1, $2) i",
        {pg::uuid(user), pg::int4(kRows)});
    pool->exec("VACUUM ANALYZE");
  }

  // The service's statement of the field with its values written in.
  std::string script() const {
    const std::string g = "ST_SetSRID(ST_GeomFromGeoJSON('" + std::string(kPoint) + "'), 4326)::geography";
    return "SELECT row_id, created_at, updated_at, ST_AsGeoJSON(\"spot\")::text AS geo_geojson, "
           "\"name\"::text AS display_value, ST_Distance(\"spot\"::geography, " +
           g + ") AS distance_m FROM " + pg::quote_ident(table) + " WHERE user_id = '" + user.str() +
           "'::uuid AND ST_DWithin(\"spot\"::geography, " + g + ", " + std::to_string(kRadius) +
           ") AND \"spot\" IS NOT NULL LIMIT 500;\n";
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_Near(benchmark::State& state) {
  auto& s = server();
  const std::string index = "spatial_bench_spot_geography";
  if (state.range(0))
    s.pool->exec("CREATE INDEX IF NOT EXISTS " + index + " ON " + pg::quote_ident(s.table) +
                 " USING GIST ((spot::geography))");
  else
    s.pool->exec("DROP INDEX IF EXISTS " + index);
  s.pool->exec("ANALYZE");
  const double pgbench_tps = s.pgbench(s.script(), 3);
  zarvo_backend::models::spatial::SpatialSearchRequest request;
  request.input_geometry = platform::json::parse_value(kPoint);
  request.mode = zarvo_backend::models::spatial::SpatialSearchMode::Near;
  request.distance_m = kRadius;
  std::int64_t hits = 0;
  for (auto _ : state) {
    auto response = sss::spatial_search(*s.pool, s.user, request);
    hits = response.total_count;
    benchmark::DoNotOptimize(response);
  }
  const double per_s = static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["per_s"] = benchmark::Counter(per_s, benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
BENCHMARK(BM_Near)->ArgName("geography_index")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace spatial_search_bench

BENCHMARK_MAIN();
