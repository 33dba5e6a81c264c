// Row updates through the row service on a type with 20 enabled watch rules that never fire,
// beside the same updates on a type without rules, in the same run: the cost of the rule query
// every changing update makes.
//   zarvo_bench watch_rules [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder with two native types of 20 fields and
// one row each; each benchmark runs 10,000 updates that change two fields (BM_InTurn 10,000 of
// each kind, alternating).
#include "zarvo_bench.hpp"

#include <chrono>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench_server.hpp"
#include "entity_bench_data.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/notification_service.hpp"

namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = zarvo_backend::services::entity_row_service;
namespace notify = zarvo_backend::services::notification_service;

namespace watch_rules_bench {

constexpr int kFields = 20;
constexpr int kRules = 20;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid plain_row, watched_row;

  Server() : BenchServer("watch") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    auto make_row = [&](const std::string& name) {
      const auto type = zarvo_backend::services::entity_type_service::create_entity_type_with_group(
          *pool, user, {name, std::nullopt, zarvo_bench::field_list(kFields)}, std::nullopt);
      return std::pair{type.entity_type_id,
                       rows::create_entity_row(*pool, user, type.entity_type_id,
                                               {zarvo_bench::row_data(kFields), std::nullopt}, "user")
                           .row_id};
    };
    plain_row = make_row("Plain").second;
    const auto [watched_type, row] = make_row("Watched");
    watched_row = row;
    // Rules on the two fields every update changes and on others, with targets no update writes.
    for (int r = 0; r < kRules; ++r)
      notify::create_rule(*pool, user,
                          {"rule " + std::to_string(r),
                           watched_type,
                           "f" + std::to_string(r % 2   ? 1
                                                : r % 4 ? 2
                                                        : 0),
                           "never " + std::to_string(r),
                           {"gmail"},
                           std::nullopt,
                           std::nullopt});
    pool->exec("ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

void update(const platform::Uuid& row, std::int64_t n) {
  auto& s = server();
  bj::object data{{"f0", "text " + std::to_string(n)}, {"f1", static_cast<double>(n)}};
  rows::update_entity_row(*s.pool, s.user, row, {bj::value(data), std::nullopt, std::nullopt});
}

void run_updates(benchmark::State& state, const platform::Uuid& row) {
  std::int64_t n = 0;
  for (auto _ : state) update(row, ++n);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UpdateWithoutRules(benchmark::State& state) {
  run_updates(state, server().plain_row);
}
BENCHMARK(BM_UpdateWithoutRules)->Iterations(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UpdateWith20SilentRules(benchmark::State& state) {
  run_updates(state, server().watched_row);
}
BENCHMARK(BM_UpdateWith20SilentRules)->Iterations(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two kinds in turn, each timed on its own, so that a load that changes during the run weighs
// on both alike: the mean of each and their ratio.
void BM_InTurn(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  clock::duration plain{}, watched{};
  std::int64_t n = 1000000;
  for (auto _ : state) {
    const auto t0 = clock::now();
    update(server().plain_row, ++n);
    const auto t1 = clock::now();
    update(server().watched_row, n);
    watched += clock::now() - t1;
    plain += t1 - t0;
  }
  const double count = static_cast<double>(state.iterations());
  const double plain_us = std::chrono::duration<double, std::micro>(plain).count() / count;
  const double watched_us = std::chrono::duration<double, std::micro>(watched).count() / count;
  state.counters["without_us"] = plain_us;
  state.counters["with_rules_us"] = watched_us;
  state.counters["ratio"] = watched_us / plain_us;
}
BENCHMARK(BM_InTurn)->Iterations(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace watch_rules_bench

BENCHMARK_MAIN();
