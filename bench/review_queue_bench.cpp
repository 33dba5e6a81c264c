// The review queue of entity changes: approving queued "create" changes beside writing the same
// rows directly through the row service on the same type in the same run, and listing a queue
// of 5,000 pending changes.
//   zarvo_bench review_queue [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder and makes one native type of 10 fields.
#include "zarvo_bench.hpp"

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "bench_server.hpp"
#include "entity_bench_data.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = zarvo_backend::services::entity_row_service;
namespace review = zarvo_backend::services::pending_change_service;
using zarvo_backend::services::verification_service::VerificationAction;

namespace review_queue_bench {

constexpr int kFields = 10;
constexpr int kWrites = 1000;
constexpr int kListed = 5000;

bj::value confidences() {
  bj::object c;
  for (int i = 0; i < kFields; ++i) c["f" + std::to_string(i)] = 0.8;
  return c;
}

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid lister = platform::Uuid::v4();
  platform::Uuid type_id;

  Server() : BenchServer("review") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1), ($2)", {pg::uuid(user), pg::uuid(lister)});
    type_id = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
                  *pool, user, {"Bench", std::nullopt, zarvo_bench::field_list(kFields)}, std::nullopt)
                  .entity_type_id;
    // The listed queue: 5,000 changes of another user over five types.
    std::vector<platform::Uuid> types;
    for (int t = 0; t < 5; ++t)
      types.push_back(zarvo_backend::services::entity_type_service::create_entity_type_with_group(
                          *pool, lister,
                          {"Listed " + std::to_string(t), std::nullopt, zarvo_bench::field_list(kFields)},
                          std::nullopt)
                          .entity_type_id);
    const auto data = zarvo_bench::row_data(kFields);
    const auto conf = confidences();
    for (int i = 0; i < kListed; ++i)
      review::enqueue(*pool, lister, types[i % types.size()], std::nullopt, "create", data, conf, "agent",
                      platform::Uuid::v4(), std::nullopt);
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

void rate(benchmark::State& state) {
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each iteration approves one of 1,000 create changes queued before the timing starts.
void BM_ApproveCreate(benchmark::State& state) {
  auto& s = server();
  const auto data = zarvo_bench::row_data(kFields);
  const auto conf = confidences();
  std::vector<platform::Uuid> queued;
  for (int i = 0; i < kWrites; ++i)
    queued.push_back(review::enqueue(*s.pool, s.user, s.type_id, std::nullopt, "create", data, conf, "agent",
                                     platform::Uuid::v4(), std::nullopt)
                         .change_id);
  std::size_t next = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        review::approve_change(*s.pool, s.user, queued[next++], VerificationAction::Keep));
  rate(state);
}
BENCHMARK(BM_ApproveCreate)->Iterations(kWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same 1,000 rows written directly.
void BM_CreateRowDirect(benchmark::State& state) {
  auto& s = server();
  const auto data = zarvo_bench::row_data(kFields);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        rows::create_entity_row(*s.pool, s.user, s.type_id, {data, std::nullopt}, "user"));
  rate(state);
}
BENCHMARK(BM_CreateRowDirect)->Iterations(kWrites)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The whole pending queue of 5,000 changes over five types, with type names and run counts.
void BM_ListPending(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    auto listed = review::list_pending_changes(*s.pool, s.lister, std::string("pending"), std::nullopt);
    if (listed.size() != kListed) state.SkipWithError("unexpected queue length");
    benchmark::DoNotOptimize(listed);
  }
  rate(state);
}
BENCHMARK(BM_ListPending)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace review_queue_bench

BENCHMARK_MAIN();
