// The outbox list and count of a user with 10,000 actions (one in five pending, four tool names)
// beside 2,000 of another user, through the queue's service, each beside pgbench running the
// same statement on the same database in the same run (extended protocol, one client), as rates.
//   zarvo_bench outbox_list [--benchmark_*]
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace pg = platform::pg;
namespace outbox = zarvo_backend::services::pending_external_action_service;

namespace outbox_list_bench {

// Compares the outbox service's list and count calls with pgbench running equivalent SQL against
// one seeded private database. The first benchmark to ask for the server builds and fills it, and
// the others reuse it. Each benchmark runs pgbench first, then times its own loop, so the two
// loads never overlap, and hands both rates to one reporting function.
constexpr int kActions = 10000;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid other = platform::Uuid::v4();

  Server() : BenchServer("outbox") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1), ($2)", {pg::uuid(user), pg::uuid(other)});
    // Everything derives from i, so the data is the same on each run apart from ids and times.
    // PostgreSQL arrays start at 1, hence the + 1: i = 7 gives element 4, 'extend_scope', and, as
    // 7 % 5 is not 0, status element 2, 'failed'. Each row is one second older than the one
    // before, so created_at has no ties.
    const std::string seed =
        "INSERT INTO pending_external_actions (user_id, tool_name, tool_input, display_summary, status, "
        "created_at) SELECT $1, (ARRAY['send_email','http_request','create_persona','extend_scope'])[i % 4 + "
        "1], "
        "jsonb_build_object('to', 'someone' || i || '@example.com', 'subject', 'Subject ' || i, 'body', "
        "repeat('text ', 40)), 'Action ' || i, CASE WHEN i % 5 = 0 THEN 'pending' ELSE "
        "(ARRAY['executed','failed','rejected'])[i % 3 + 1] END, now() - make_interval(secs => i) "
        "FROM generate_series(1, $2) AS i";
    pool->exec(seed, {pg::uuid(user), pg::int4(kActions)});
    pool->exec(seed, {pg::uuid(other), pg::int4(kActions / 5)});
    // Refreshes the planner's statistics after the bulk insert, before anything is measured.
    pool->exec("VACUUM ANALYZE");
  }
  // The id is written into the SQL as a literal because the pgbench script gets no bound
  // parameters here.
  std::string where() const { return "WHERE user_id = '" + user.str() + "'"; }
};

Server& server() {
  static Server s;
  return s;
}

void report(benchmark::State& state, std::size_t rows, double pgbench_tps) {
  state.counters["rows"] = static_cast<double>(rows);
  // kIsRate divides the iterations by the elapsed time, wall time under UseRealTime, which makes
  // it comparable with pgbench's figure, already a rate.
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}

void BM_OutboxList(benchmark::State& state) {
  auto& s = server();
  // Both NULL tests are true, so neither filter removes a row and all 10,000 of the user's actions
  // come back.
  const double tps = s.pgbench(
      "SELECT * FROM pending_external_actions " + s.where() +
          " AND (NULL::text IS NULL OR status = NULL) AND (NULL::text IS NULL OR tool_name = NULL) ORDER BY "
          "created_at DESC;\n",
      3);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto list = outbox::list_pending(*s.pool, s.user, std::nullopt, std::nullopt);
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  report(state, rows, tps);
}
BENCHMARK(BM_OutboxList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutboxListPendingEmails(benchmark::State& state) {
  auto& s = server();
  const double tps =
      s.pgbench("SELECT * FROM pending_external_actions " + s.where() +
                    " AND status = 'pending' AND tool_name = 'send_email' ORDER BY created_at DESC;\n",
                3);
  std::size_t rows = 0;
  for (auto _ : state) {
    // 'send_email' needs i % 4 = 0 and 'pending' needs i % 5 = 0, so every twentieth action
    // matches: 500 rows.
    auto list = outbox::list_pending(*s.pool, s.user, std::string("pending"), std::string("send_email"));
    rows = list.size();
    benchmark::DoNotOptimize(list);
  }
  report(state, rows, tps);
}
BENCHMARK(BM_OutboxListPendingEmails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutboxCount(benchmark::State& state) {
  auto& s = server();
  const double tps = s.pgbench(
      "SELECT count(*) FROM pending_external_actions " + s.where() + " AND status = 'pending';\n", 3);
  std::int64_t count = 0;
  for (auto _ : state) {
    count = outbox::count_pending(*s.pool, s.user);
    benchmark::DoNotOptimize(count);
  }
  // "rows" carries the counted value here, 2,000 pending actions, not the single row the statement
  // returns.
  report(state, static_cast<std::size_t>(count), tps);
}
BENCHMARK(BM_OutboxCount)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace outbox_list_bench

BENCHMARK_MAIN();
