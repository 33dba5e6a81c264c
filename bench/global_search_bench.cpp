// POST /api/search for a common word over 100,000 rows in 10 native types and a tree of 5,000
// files, beside search_across_entities alone for the same word (the cross-type row search the
// route is built on), on the same server in the same run. Read the two times as a ratio.
//   zarvo_bench global_search [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder. Every tenth row and every tenth file
// holds the word.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "models/entities/orchestration_requests.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "router.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace fs = std::filesystem;
namespace http = platform::http;
namespace pg = platform::pg;

namespace global_search_bench {

constexpr int kTypes = 10;
constexpr int kRowsPerType = 10000;
constexpr int kFiles = 5000;

struct Rig {
  zarvo_bench::BenchServer db{"global-search"};
  platform::Uuid user = platform::Uuid::v4();
  std::string folder;
  zarvo_backend::AppState state;
  http::Server backend;
  platform::http_client::Client client;
  platform::http_client::Request request;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    for (int t = 0; t < kTypes; ++t) {
      const zarvo_backend::models::orchestration::CreateEntityTypeRequest create{
          "Type " + std::to_string(t), std::nullopt,
          platform::json::parse_value(R"([{"name":"name","field_type":"text","required":false},
              {"name":"notes","field_type":"text","required":false}])")};
      const auto table = *zarvo_backend::services::entity_type_service::create_entity_type_with_group(
                              *db.pool, user, create, std::nullopt)
                              .table_name;
      db.pool->exec(
          "INSERT INTO " + pg::quote_ident(table) +
              " (user_id, name, notes) SELECT $1, 'Row ' || i, CASE WHEN i % 10 = 0 THEN 'saw a fox "
              "here' ELSE 'nothing to see' END FROM generate_series(1, $2) i",
          {pg::uuid(user), pg::int4(kRowsPerType)});
    }
    db.pool->exec("VACUUM ANALYZE");
    folder = fs::canonical(db.home).string() + "/tree";
    for (int i = 0; i < kFiles; ++i) {
      const auto dir = folder + "/d" + std::to_string(i % 50);
      fs::create_directories(dir);
      std::ofstream(dir + "/note-" + std::to_string(i) + ".md") << (i % 10 == 0 ? "a fox\n" : "plain text\n");
    }

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));

    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(backend.local_port()) + "/api/search";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"q":"fox","roots":[")" + folder + R"("]})";
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_SearchRoute(benchmark::State& state) {
  auto& r = rig();
  double total = 0;
  for (auto _ : state) {
    auto answer = r.client.send(r.request, std::chrono::seconds(120));
    if (answer.head.status != 200) state.SkipWithError("unexpected answer");
    const auto body = platform::json::parse_value(answer.body);
    total = static_cast<double>(body.at("total_count").as_int64());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["total_count"] = total;
}
BENCHMARK(BM_SearchRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchAcrossEntitiesAlone(benchmark::State& state) {
  auto& r = rig();
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto found = zarvo_backend::services::entity_row_service::search_across_entities(
        *r.db.pool, r.user, "fox", std::nullopt, std::nullopt,
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0);
    rows = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_SearchAcrossEntitiesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace global_search_bench

BENCHMARK_MAIN();
