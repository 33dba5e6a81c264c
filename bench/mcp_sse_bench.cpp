// Reply latency of the built-in MCP server: 50 sessions at once (the session cap raised for
// it), each posting 100 "ping" requests one after another, timed from the start of a POST to
// the arrival of its "message" event on the session's stream (the id carries the POST's
// monotonic time). Beside it, on the same server, a bare SSE echo route: a POST whose body a
// stream thread writes as an event, driven the same way. Counters: p50/p99 in microseconds,
// the replies that arrived and those lost (posted with 202 but never seen on the stream).
//   zarvo_bench mcp_sse [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder (a session is opened for a user).
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/backend/agent/sse_reader.hpp"
#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "latency_counters.hpp"
#include "mcp/sse.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"

namespace http = platform::http;
namespace pg = platform::pg;
using namespace std::chrono_literals;
using zarvo_bench::now_ns;

namespace mcp_sse_bench {

constexpr int kSessions = 50;
constexpr int kPings = 100;

struct Rig {
  zarvo_bench::BenchServer db{"mcp"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::AppState state;
  http::Server backend{[] {
    http::ServerOptions o;
    return o;
  }()};
  std::mutex echo_mutex;  // guards echo_tx
  std::vector<std::shared_ptr<platform::Sender<std::string>>> echo_tx;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    auto limits = state.mcp_sessions->limits();
    limits.max_sessions = kSessions;
    state.mcp_sessions->set_limits(limits);
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    auto router = zarvo_backend::create_router(state);
    // The baseline: the same two-step exchange without sessions, dispatch or JSON-RPC.
    router.get("/bench/echo/{i}", [this](http::Request& q) {
      auto [tx, rx] = platform::channel<std::string>(64);
      const int i = std::stoi(std::string(*q.capture("i")));
      {
        std::lock_guard lock(echo_mutex);
        echo_tx[i] = std::make_shared<platform::Sender<std::string>>(std::move(tx));
      }
      auto channel = std::make_shared<platform::Receiver<std::string>>(std::move(rx));
      return http::Response::sse([channel](http::SseStream& sse) {
        while (auto frame = channel->receive(sse.stop_token()))
          if (!sse.send("message", *frame)) return;
      });
    });
    router.post("/bench/echo/{i}", [this](http::Request& q) {
      std::shared_ptr<platform::Sender<std::string>> tx;
      {
        std::lock_guard lock(echo_mutex);
        tx = echo_tx[std::stoi(std::string(*q.capture("i")))];
      }
      if (!tx || !tx->send(q.body)) return http::Response::empty(404);
      return http::Response::empty(202);
    });
    echo_tx.resize(kSessions);
    backend.serve(std::move(router));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(backend.local_port()); }
};

Rig& rig() {
  static Rig r;
  return r;
}

// The POST's start time, from a reply's "id" (MCP) or the echoed body.
std::int64_t stamp_of(const std::string& data) {
  auto pos = data.find("\"id\":");
  return std::stoll(data.substr(pos + 5));
}

void run(benchmark::State& state, bool echo) {
  auto& r = rig();
  std::vector<std::int64_t> all;
  std::int64_t lost = 0;
  for (auto _ : state) {
    std::vector<std::vector<std::int64_t>> lat(kSessions);
    std::vector<std::thread> clients;
    std::atomic<std::int64_t> accepted{0};
    for (int i = 0; i < kSessions; ++i) {
      clients.emplace_back([&, i] {
        zarvo_test::SseReader reader(r.backend.local_port(), "GET",
                                     echo ? "/bench/echo/" + std::to_string(i) : "/api/mcp/sse");
        std::string post_path = "/bench/echo/" + std::to_string(i);
        if (!echo) {
          auto first = reader.next(10s);
          if (!first) return;
          post_path = *zarvo_test::SseReader::data_of(*first);
        } else {
          std::this_thread::sleep_for(50ms);  // the stream's sender is in place
        }
        platform::http_client::Client client;
        platform::http_client::Request post;
        post.method = "POST";
        post.url = r.base() + post_path;
        post.headers = {{"Content-Type", "application/json"}};
        for (int k = 0; k < kPings; ++k) {
          post.body = R"({"jsonrpc":"2.0","id":)" + std::to_string(now_ns()) + R"(,"method":"ping"})";
          if (client.send(post, 10s).head.status == 202) ++accepted;
          auto event = reader.next(10s);
          if (!event) return;
          if (auto data = zarvo_test::SseReader::data_of(*event))
            lat[i].push_back(now_ns() - stamp_of(*data));
        }
      });
    }
    for (auto& t : clients) t.join();
    std::int64_t arrived = 0;
    for (auto& l : lat) {
      arrived += static_cast<std::int64_t>(l.size());
      all.insert(all.end(), l.begin(), l.end());
    }
    lost += accepted.load() - arrived;
  }
  zarvo_bench::report_latencies(state, all);
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_McpPingOverSessions(benchmark::State& state) {
  run(state, false);
}
void BM_BareSseEcho(benchmark::State& state) {
  run(state, true);
}

BENCHMARK(BM_BareSseEcho)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_McpPingOverSessions)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace mcp_sse_bench

BENCHMARK_MAIN();
