// The initial push of 10,000 rows of one native type from installation A to installation B
// (A reads the rows and sends 200 row pushes of 50 over HTTP; B creates the type and applies
// each create in a transaction of its own with its history entry) beside B's own
// bulk_create_rows of the same 10,000 rows into a type of its own, in the same run; the ratio is
// what the first sync costs over a local bulk insert.
//   zarvo_bench initial_push [--benchmark_*]
// Starts two private PostgreSQL servers (A and B) in temporary folders.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/sync/outgoing_sync.hpp"

namespace http = platform::http;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace rows = zarvo_backend::services::entity_row_service;
namespace types = zarvo_backend::services::entity_type_service;

namespace initial_push_bench {

constexpr int kRows = 10000;
const char* kFields =
    R"([{"name":"t","field_type":"text"},{"name":"n","field_type":"number"},{"name":"d","field_type":"date"}])";

std::vector<bj::value> the_rows() {
  std::vector<bj::value> out;
  for (int i = 0; i < kRows; ++i)
    out.push_back(bj::object{{"t", "row " + std::to_string(i)}, {"n", i * 0.5}, {"d", "2026-03-01"}});
  return out;
}

struct Rig {
  zarvo_bench::BenchServer a{"initial_push_a"};
  zarvo_bench::BenchServer b{"initial_push_b"};
  platform::Uuid b_user = platform::Uuid::v4();
  zarvo_backend::AppState state;
  http::Server backend;
  std::string url;
  std::vector<bj::value> data = the_rows();
  int round = 0;

  Rig() {
    setenv("ZARVO_USER_ID", b_user.str().c_str(), 1);
    b.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(b_user)});
    state.pool = b.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", b.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));
    url = "http://127.0.0.1:" + std::to_string(backend.local_port());
  }

  // A user of A with one type of 10,000 rows: each round pushes types B does not hold yet.
  platform::Uuid fresh_a_user() {
    ++round;
    const auto user = platform::Uuid::v4();
    a.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    const auto type = types::create_entity_type_with_group(
                          *a.pool, user,
                          {"Pushed " + std::to_string(round), std::nullopt, bj::parse(kFields)}, std::nullopt)
                          .entity_type_id;
    rows::bulk_create_rows(*a.pool, user, type, data, "user");
    return user;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_InitialPushOverHttp(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    state.PauseTiming();
    const auto user = r.fresh_a_user();
    state.ResumeTiming();
    const auto answer = zarvo_backend::services::sync_service::initial_push(
        *r.a.pool, user, r.url, std::nullopt, zarvo_backend::SyncRemoteTimeouts{}, {});
    if (answer.rows_pushed != kRows || !answer.errors.empty()) state.SkipWithError("unexpected answer");
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_SameRowsThroughBulkCreateOnB(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    state.PauseTiming();
    const auto type =
        types::create_entity_type_with_group(
            *r.b.pool, r.b_user, {"Local " + std::to_string(++r.round), std::nullopt, bj::parse(kFields)},
            std::nullopt)
            .entity_type_id;
    state.ResumeTiming();
    if (rows::bulk_create_rows(*r.b.pool, r.b_user, type, r.data, "user") != kRows)
      state.SkipWithError("unexpected count");
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_InitialPushOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SameRowsThroughBulkCreateOnB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace initial_push_bench

BENCHMARK_MAIN();
