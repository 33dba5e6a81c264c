// Pushing 20,000 events into a workflow run's live stream with 8 subscribers reading on their
// own threads, beside pushing the same events into a conversation stream with 8 subscribers in
// the same run. Each iteration times the pushes and the readers' drain to the end; the counters
// give the events the readers received and, for the run stream, those they lost to lag.
#include "zarvo_bench.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "agent/streams.hpp"
#include "agent/types.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace workflow_run_stream_bench {

using namespace std::chrono_literals;
namespace runs = zarvo_backend::services::workflow_run_streams;
namespace conv = zarvo_backend::agent::streams;
using zarvo_backend::agent::types::AgentEvent;

constexpr int kEvents = 20000;
constexpr int kSubscribers = 8;

AgentEvent event_of(int i) {
  return AgentEvent::TextDelta{"chunk " + std::to_string(i), static_cast<std::uint32_t>(i % 4)};
}

void BM_WorkflowRunStream(benchmark::State& state) {
  std::atomic<std::uint64_t> received{0}, lost{0};
  for (auto _ : state) {
    runs::WorkflowRunRegistry registry;
    const auto run = platform::Uuid::v4();
    auto stream = registry.start(run);
    std::vector<std::thread> readers;
    for (int i = 0; i < kSubscribers; ++i)
      readers.emplace_back([&, attached = *registry.attach(run)]() mutable {
        while (true) {
          auto batch = attached.subscription.next(5s);
          received += batch.events.size();
          lost += batch.lost;
          if (batch.ended) return;
        }
      });
    for (int i = 0; i < kEvents; ++i) stream->push({"text_delta", event_of(i).to_json()});
    registry.finish(run);
    stream.reset();
    for (auto& t : readers) t.join();
  }
  state.counters["received"] =
      benchmark::Counter(double(received.load()), benchmark::Counter::kAvgIterations);
  state.counters["lost"] = benchmark::Counter(double(lost.load()), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_ConversationStream(benchmark::State& state) {
  std::atomic<std::uint64_t> received{0}, lost{0};
  for (auto _ : state) {
    conv::ConversationStreamRegistry registry;
    const auto id = platform::Uuid::v4();
    auto stream = registry.start(id);
    std::vector<std::thread> readers;
    for (int i = 0; i < kSubscribers; ++i)
      readers.emplace_back([&, sub = *registry.attach(id)]() mutable {
        while (true) {
          auto batch = sub.next(5000ms);
          received += batch.frames.size();
          lost += batch.lost;
          if (batch.ended) return;
        }
      });
    for (int i = 0; i < kEvents; ++i) stream->push(event_of(i));
    registry.finish(id, stream);
    for (auto& t : readers) t.join();
  }
  state.counters["received"] =
      benchmark::Counter(double(received.load()), benchmark::Counter::kAvgIterations);
  state.counters["lost"] = benchmark::Counter(double(lost.load()), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * kEvents);
}

BENCHMARK(BM_WorkflowRunStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConversationStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace workflow_run_stream_bench

BENCHMARK_MAIN();
