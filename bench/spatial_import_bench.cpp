// The import of a CSV of 100,000 points into a spatial layer through the service, beside the
// database's own best: one INSERT … SELECT ST_SetSRID(ST_MakePoint(…), 4326) of the same points
// from a staging table, on the same server in the same run. Read the two times as a ratio.
//   zarvo_bench spatial_import [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder. Each iteration imports into a new
// layer and the layer is deleted outside the timing.
#include "zarvo_bench.hpp"

#include <fstream>
#include <random>
#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/search/spatial_layer_import_service.hpp"
#include "services/search/spatial_layer_service.hpp"

namespace pg = platform::pg;
namespace importer = zarvo_backend::services::spatial_layer_import_service;

namespace spatial_import_bench {

constexpr int kPoints = 100000;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  std::string csv;

  Server() : BenchServer("spatial-import") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    csv = (home / "points.csv").string();
    std::ofstream out(csv);
    out << "name,lat,lng,kind\n";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> lat(50.5, 51.5), lng(-114.5, -113.5);
    pool->exec(
        "CREATE TABLE bench_points (name TEXT, lat DOUBLE PRECISION, lng DOUBLE PRECISION, kind TEXT)");
    std::string values;
    for (int i = 0; i < kPoints; ++i) {
      const auto y = std::to_string(lat(rng));
      const auto x = std::to_string(lng(rng));
      out << "Well " << i << "," << y << "," << x << ",oil\n";
      values +=
          (values.empty() ? "" : ",") + ("('Well " + std::to_string(i) + "'," + y + "," + x + ",'oil')");
      if ((i + 1) % 5000 == 0) {
        pool->exec("INSERT INTO bench_points VALUES " + values);
        values.clear();
      }
    }
    pool->exec("VACUUM ANALYZE");
  }

  void drop_layers() { pool->exec("DELETE FROM spatial_layers WHERE user_id = $1", {pg::uuid(user)}); }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ImportCsv(benchmark::State& state) {
  auto& s = server();
  const importer::ImportSpec spec{s.user, s.csv, std::nullopt, "lat", "lng", {s.home.string()}};
  std::int64_t features = 0;
  for (auto _ : state) {
    features = *importer::import_layer(*s.pool, spec).feature_count;
    state.PauseTiming();
    s.drop_layers();
    state.ResumeTiming();
  }
  state.counters["features"] = static_cast<double>(features);
}
BENCHMARK(BM_ImportCsv)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertSelectBaseline(benchmark::State& state) {
  auto& s = server();
  std::int64_t features = 0;
  for (auto _ : state) {
    auto tx = s.pool->begin();
    const auto layer =
        tx.exec(
              "INSERT INTO spatial_layers (user_id, name, kind, source_path, srid, status) VALUES "
              "($1, 'baseline', 'vector', $2, 4326, 'ready') RETURNING layer_id",
              {pg::uuid(s.user), pg::text(s.csv)})
            .one()
            .get<platform::Uuid>(0);
    features =
        tx.exec(
              "INSERT INTO spatial_layer_features (layer_id, geometry, properties) SELECT $1, "
              "ST_SetSRID(ST_MakePoint(lng, lat), 4326), jsonb_build_object('name', name, 'kind', kind) "
              "FROM bench_points",
              {pg::uuid(layer)})
            .rows_affected();
    tx.commit();
    state.PauseTiming();
    s.drop_layers();
    state.ResumeTiming();
  }
  state.counters["features"] = static_cast<double>(features);
}
BENCHMARK(BM_InsertSelectBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace spatial_import_bench

BENCHMARK_MAIN();
