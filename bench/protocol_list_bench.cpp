// The protocol list of a user with 200 protocols of 12 steps each (every other step depends on
// the one before it), with the dependency check of each protocol, through the definition
// store, beside pgbench running a bare SELECT of the same protocol rows on the same database in
// the same run (extended protocol, one client), as rates.
//   zarvo_bench protocol_list [--benchmark_*]
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_service.hpp"

namespace pg = platform::pg;
namespace store = zarvo_backend::services::protocol_service;

namespace protocol_list_bench {

constexpr int kProtocols = 200;
constexpr int kStepsEach = 12;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();

  Server() : BenchServer("protocols") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    pool->exec(
        "INSERT INTO protocols (user_id, name) SELECT $1, 'Protocol ' || i FROM generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kProtocols)});
    pool->exec(
        "INSERT INTO protocol_steps (protocol_id, step_name, sort_order) SELECT p.protocol_id, 'Step ' || j, "
        "j "
        "FROM protocols p, generate_series(0, $2 - 1) AS j WHERE p.user_id = $1",
        {pg::uuid(user), pg::int4(kStepsEach)});
    pool->exec(
        "UPDATE protocol_steps d SET depends_on_step_id = t.step_id FROM protocol_steps t, protocols p WHERE "
        "p.user_id = $1 AND d.protocol_id = p.protocol_id AND t.protocol_id = p.protocol_id AND d.sort_order "
        "% "
        "2 = 1 AND t.sort_order = d.sort_order - 1",
        {pg::uuid(user)});
    pool->exec("VACUUM ANALYZE");
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ProtocolList(benchmark::State& state) {
  auto& s = server();
  const std::string script =
      "SELECT protocol_id, user_id, name, description, protocol_type, category, variant_of_protocol_id, "
      "created_at, "
      "updated_at FROM protocols WHERE user_id = '" +
      s.user.str() + "' ORDER BY name;\n";
  const double pgbench_tps = s.pgbench(script, 3);
  std::size_t listed = 0, warnings = 0;
  for (auto _ : state) {
    auto list = store::list_protocols(*s.pool, s.user);
    listed = list.data.size();
    warnings = 0;
    for (const auto& p : list.data) warnings += p.validation_warnings.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["warnings"] = static_cast<double>(warnings);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
BENCHMARK(BM_ProtocolList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace protocol_list_bench

BENCHMARK_MAIN();
