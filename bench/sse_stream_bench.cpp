// Latency of conversation event streams, from the push of an event to its arrival at an SSE
// client on 127.0.0.1, with 1 and 50 streams at once; beside a bare SSE route of the same
// server that writes the same frames handed to it from another thread. Each event carries
// its monotonic push time; the counters are p50 and p99 in microseconds.
#include "zarvo_bench.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "../tests/backend/agent/sse_reader.hpp"
#include "agent/streams.hpp"
#include "agent/types.hpp"
#include "latency_counters.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"

namespace sse_stream_bench {

using namespace std::chrono_literals;
using zarvo_backend::agent::streams::ConversationStreamRegistry;
using zarvo_backend::agent::types::AgentEvent;
namespace http = platform::http;
using zarvo_bench::now_ns;

constexpr int kEventsPerStream = 400;

// The push time carried in a text delta: "t<ns>".
std::int64_t stamp_of(const std::string& data) {
  auto pos = data.find("\"text\":\"t");
  return std::stoll(data.substr(pos + 9));
}

struct Bench {
  Bench(int streams) : ids(streams) {
    http::Router r;
    r.get("/stream/{i}", [this](http::Request& q) {
      auto sub = registry.attach(ids[std::stoi(std::string(*q.capture("i")))]);
      return http::Response::sse([s = std::move(*sub)](http::SseStream& sse) mutable {
        zarvo_backend::agent::streams::serve_sse(sse, std::move(s));
      });
    });
    r.get("/echo/{i}", [this](http::Request& q) {
      int i = std::stoi(std::string(*q.capture("i")));
      return http::Response::sse([this, i](http::SseStream& sse) {
        while (auto frame = echo_rx[i].receive(sse.stop_token()))
          if (!sse.send({}, *frame)) return;
      });
    });
    for (int i = 0; i < streams; ++i) {
      ids[i] = platform::Uuid::v4();
      auto [tx, rx] = platform::channel<std::string>(256);
      echo_tx.push_back(std::move(tx));
      echo_rx.push_back(std::move(rx));
    }
    server.bind("127.0.0.1", 0);
    server.serve(std::move(r));
  }
  ~Bench() { server.stop(); }

  ConversationStreamRegistry registry;
  std::vector<platform::Uuid> ids;
  std::vector<platform::Sender<std::string>> echo_tx;
  std::vector<platform::Receiver<std::string>> echo_rx;
  http::Server server;
};

// Runs one round: readers on every stream, one producer pushing to all in turn.
void run(benchmark::State& state, bool echo) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::int64_t> all;
  for (auto _ : state) {
    Bench b(n);
    std::vector<std::shared_ptr<zarvo_backend::agent::streams::ConversationStream>> streams;
    if (!echo)
      for (auto& id : b.ids) streams.push_back(b.registry.start(id));
    std::vector<std::vector<std::int64_t>> lat(n);
    std::vector<std::thread> readers;
    std::atomic<int> connected{0};
    for (int i = 0; i < n; ++i) {
      readers.emplace_back([&, i] {
        zarvo_test::SseReader r(b.server.local_port(), "GET",
                                (echo ? "/echo/" : "/stream/") + std::to_string(i));
        ++connected;
        for (int k = 0; k < kEventsPerStream; ++k) {
          auto e = r.next(10s);
          if (!e) return;
          auto data = zarvo_test::SseReader::data_of(*e);
          if (!data) continue;
          lat[i].push_back(now_ns() - stamp_of(*data));
        }
      });
    }
    while (connected.load() < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    for (int k = 0; k < kEventsPerStream; ++k) {
      for (int i = 0; i < n; ++i) {
        AgentEvent ev = AgentEvent::TextDelta{"t" + std::to_string(now_ns()), 1};
        if (echo)
          b.echo_tx[i].send(ev.to_json());
        else
          streams[i]->push(ev);
      }
      std::this_thread::sleep_for(200us);
    }
    for (auto& t : readers) t.join();
    if (!echo)
      for (int i = 0; i < n; ++i) b.registry.finish(b.ids[i], streams[i]);
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  }
  zarvo_bench::report_latencies(state, all);
}

void BM_ConversationStream(benchmark::State& state) {
  run(state, false);
}
void BM_BareSseEcho(benchmark::State& state) {
  run(state, true);
}

BENCHMARK(BM_ConversationStream)
    ->Arg(1)
    ->Arg(50)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareSseEcho)->Arg(1)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace sse_stream_bench

BENCHMARK_MAIN();
