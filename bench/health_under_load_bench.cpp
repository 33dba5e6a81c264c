// GET /health and a one-row GET while long work waits, beside the same two when the server is
// idle, in one run: the ratio of the medians tells whether waiting work takes the slots or the
// pool's connections from short requests. The load: 20 MCP "update_entity_type" calls (over four
// sessions) on a type whose row another session holds locked. Counters: health and row p50/p99 in
// microseconds and health_ratio / row_ratio (loaded p50 over idle p50, 1.0 is no cost).
//   zarvo_bench health_under_load [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../tests/backend/agent/sse_reader.hpp"
#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "latency_counters.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"

namespace http = platform::http;
namespace pg = platform::pg;
using namespace std::chrono_literals;
using zarvo_bench::now_ns;

namespace health_under_load_bench {

constexpr int kCalls = 20;
constexpr int kSamples = 200;

struct Rig {
  zarvo_bench::BenchServer db{"health"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::AppState state;
  http::Server backend{http::ServerOptions{}};
  std::string type_id, row_id;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));
    auto type = post(
        "/api/orchestration/entity-types",
        R"({"name":"Load","field_definitions":[{"name":"title","field_type":"text","required":false}]})");
    type_id = field(type, "entity_type_id");
    row_id =
        field(post("/api/orchestration/entity-types/" + type_id + "/rows", R"({"data":{"title":"one"}})"),
              "row_id");
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(backend.local_port()); }
  std::string post(const std::string& path, const std::string& body) const {
    platform::http_client::Client client;
    platform::http_client::Request q;
    q.method = "POST";
    q.url = base() + path;
    q.headers = {{"Content-Type", "application/json"}};
    q.body = body;
    return client.send(q, 30s).body;
  }
  static std::string field(const std::string& json, const std::string& name) {
    const auto at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 4;
    return json.substr(start, json.find('"', start) - start);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Medians of GET /health and the one-row GET, kSamples each, alternating.
void sample(std::vector<std::int64_t>& health, std::vector<std::int64_t>& row) {
  auto& r = rig();
  platform::http_client::Client client;
  platform::http_client::Request get;
  get.method = "GET";
  for (int i = 0; i < kSamples; ++i) {
    get.url = r.base() + "/health";
    auto start = now_ns();
    client.send(get, 30s);
    health.push_back(now_ns() - start);
    get.url = r.base() + "/api/orchestration/rows/" + r.row_id;
    start = now_ns();
    client.send(get, 30s);
    row.push_back(now_ns() - start);
  }
}

std::int64_t median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(benchmark::State& state, std::vector<std::int64_t>& idle_health,
            std::vector<std::int64_t>& idle_row, std::vector<std::int64_t>& health,
            std::vector<std::int64_t>& row) {
  const double ih = static_cast<double>(median(idle_health)), ir = static_cast<double>(median(idle_row));
  state.counters["idle_health_p50_us"] = ih / 1000.0;
  state.counters["idle_row_p50_us"] = ir / 1000.0;
  state.counters["health_ratio"] = ih > 0 ? static_cast<double>(median(health)) / ih : 0;
  state.counters["row_ratio"] = ir > 0 ? static_cast<double>(median(row)) / ir : 0;
  zarvo_bench::report_latencies(state, health);
  state.counters["row_p50_us"] = static_cast<double>(median(row)) / 1000.0;
}

// 20 tool calls wait on a type row that another session holds; /health and a row GET meanwhile.
void BM_HealthBesideWaitingToolCalls(benchmark::State& state) {
  auto& r = rig();
  std::vector<std::int64_t> idle_health, idle_row, health, row;
  for (auto _ : state) {
    sample(idle_health, idle_row);
    std::vector<std::unique_ptr<zarvo_test::SseReader>> streams;
    std::vector<std::string> paths;
    for (int s = 0; s < 4; ++s) {
      streams.push_back(
          std::make_unique<zarvo_test::SseReader>(r.backend.local_port(), "GET", "/api/mcp/sse"));
      auto first = streams.back()->next(10s);
      paths.push_back(first ? zarvo_test::SseReader::data_of(*first).value_or("") : "");
    }
    auto holder = pg::Connection::connect(r.db.url);
    holder->exec("BEGIN");
    holder->exec("SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1::uuid FOR UPDATE",
                 {pg::text(r.type_id)});
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        r.post(
            paths[i % 4],
            R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"method":"tools/call","params":{"name":"update_entity_type","arguments":{"entity_type_id":")" +
                r.type_id + R"(","description":"d"}}})");
      });
    std::this_thread::sleep_for(300ms);  // the calls reach the lock
    sample(health, row);
    holder->exec("ROLLBACK");
    for (auto& c : callers) c.join();
    for (auto& s : streams)
      for (int k = 0; k < kCalls / 4; ++k) s->next(10s);
  }
  report(state, idle_health, idle_row, health, row);
  state.counters["pool_timeouts"] = static_cast<double>(r.db.pool->timeouts());
  state.counters["long_work_peak"] = static_cast<double>(r.db.pool->long_work_peak());
}

BENCHMARK(BM_HealthBesideWaitingToolCalls)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace health_under_load_bench

BENCHMARK_MAIN();
