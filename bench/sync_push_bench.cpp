// 10,000 received updates over HTTP ("POST /api/sync/push", 200 pushes of 50 changes: the
// reader, one transaction per change with the row's lock, the conflict check, the typed UPDATE
// and the history entry) beside the same 10,000 updates through update_entity_row in-process,
// in the same run; the ratio of the two times is what receiving a change costs over a local edit.
//   zarvo_bench sync_push [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace http = platform::http;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace rows = zarvo_backend::services::entity_row_service;

namespace sync_push_bench {

constexpr int kRows = 50;
constexpr int kPushes = 200;

struct Rig {
  zarvo_bench::BenchServer db{"sync"};
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid type;
  std::vector<platform::Uuid> row_ids;
  zarvo_backend::AppState state;
  http::Server backend;
  platform::http_client::Client client;
  std::string url;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
               *db.pool, user,
               {"Received", std::nullopt,
                bj::parse(R"([{"name":"t","field_type":"text"},{"name":"n","field_type":"number"},)"
                          R"({"name":"d","field_type":"date"}])")},
               std::nullopt)
               .entity_type_id;
    for (int i = 0; i < kRows; ++i)
      row_ids.push_back(rows::create_entity_row(*db.pool, user, type,
                                                {bj::parse(R"({"t":"start","n":0})"), std::nullopt}, "user")
                            .row_id);

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));
    url = "http://127.0.0.1:" + std::to_string(backend.local_port()) + "/api/sync/push";
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

int round_number = 0;

void BM_ReceivedUpdatesOverHttp(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    ++round_number;
    for (int p = 0; p < kPushes; ++p) {
      bj::array changes;
      for (const auto& id : r.row_ids)
        changes.push_back(
            bj::object{{"entity_type_id", r.type.str()},
                       {"row_id", id.str()},
                       {"change_type", "update"},
                       {"data", bj::object{{"t", "round " + std::to_string(round_number)}, {"n", p}}}});
      platform::http_client::Request request;
      request.method = "POST";
      request.url = r.url;
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = bj::serialize(bj::object{{"changes", changes}});
      auto answer = r.client.send(request, std::chrono::seconds(60));
      if (answer.head.status != 200 || answer.body.find("\"error\"") != std::string::npos)
        state.SkipWithError("unexpected answer");
    }
  }
  state.counters["updates_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPushes * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceivedUpdatesOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same updates as local edits through the row service (validation, lock, history, watch
// rules), without HTTP.
void BM_SameUpdatesThroughTheRowService(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    ++round_number;
    for (int p = 0; p < kPushes; ++p)
      for (const auto& id : r.row_ids) {
        zarvo_backend::models::orchestration::UpdateEntityRowRequest request;
        request.data = bj::object{{"t", "round " + std::to_string(round_number)}, {"n", p}};
        rows::update_entity_row(*r.db.pool, r.user, id, request);
      }
  }
  state.counters["updates_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPushes * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SameUpdatesThroughTheRowService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace sync_push_bench

BENCHMARK_MAIN();
