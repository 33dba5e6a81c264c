// One turn of a protocol walk: submit_answer (which works out the next turn) through a protocol
// of 12 steps with one free-text prompt each, plus next_turn_for as the reminder and the tools
// read it, beside pgbench running one SELECT of the session row per turn on the same database
// in the same run (extended protocol, one client), as rates. The statements of a turn are
// counted from the transactions the server committed (each statement of the walk runs alone).
//   protocol_walk_bench [--benchmark_*]
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench_server.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_service.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace pg = platform::pg;
namespace mp = zarvo_backend::models::protocol;
namespace walk = zarvo_backend::services::protocol_session_service;

namespace {

constexpr int kSteps = 12;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid protocol;
  // One connection, so every statement of the walk is a transaction of one backend.
  std::shared_ptr<pg::Pool> walk_pool;

  Server() : BenchServer("protocol-walk") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    std::string steps;
    for (int i = 0; i < kSteps; ++i)
      steps += std::string(i ? "," : "") + R"({"step_name":"Step )" + std::to_string(i) + R"(","sort_order":)" +
               std::to_string(i) + R"(,"prompts":[{"prompt_text":"Question )" + std::to_string(i) +
               R"(?","sort_order":0}]})";
    protocol = zarvo_backend::services::protocol_service::create_protocol(
                   *pool, user, platform::json::parse<mp::CreateProtocolRequest>(R"({"name":"Walk","steps":[)" + steps + "]}"))
                   .protocol_id;
    pg::Pool::Options one;
    one.max_connections = 1;
    walk_pool = pg::Pool::connect(url, one);
  }

  // A conversation walking the protocol from its first step.
  platform::Uuid conversation() const {
    auto conversation = pool->exec("INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') "
                                   "RETURNING session_id",
                                   {pg::uuid(user)})
                            .one()
                            .get<platform::Uuid>(0);
    pool->exec("INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, agent_session_id) SELECT $1, $2, "
               "step_id, $3 FROM protocol_steps WHERE protocol_id = $1 ORDER BY sort_order LIMIT 1",
               {pg::uuid(protocol), pg::uuid(user), pg::uuid(conversation)});
    return conversation;
  }

  // Transactions the database has committed so far, with the walk connection's counts flushed.
  std::int64_t committed() const {
    walk_pool->exec("SELECT pg_stat_force_next_flush()");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    return pool->exec("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()")
        .one()
        .get<std::int64_t>(0);
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_ProtocolTurn(benchmark::State& state) {
  auto& s = server();
  auto conversation = s.conversation();
  const auto root = walk::get_active_session(*s.pool, conversation, s.user)->session_id;
  const double pgbench_tps = s.pgbench(
      "SELECT session_id, protocol_id, path_id, user_id, current_step_id, status, agent_session_id, "
      "parent_session_id, session_context, loop_stack, created_at, updated_at FROM protocol_sessions WHERE "
      "session_id = '" + root.str() + "';\n",
      3);

  // Statements of the turns of one whole walk, counted apart from the timing.
  const auto counted = s.conversation();
  const auto before = s.committed();
  const auto baseline = s.committed() - before;  // the counting's own statements
  const auto start = s.committed();
  for (int i = 0; i < kSteps; ++i) {
    walk::next_turn_for(*s.walk_pool, walk::get_active_session(*s.walk_pool, counted, s.user)->session_id);
    walk::submit_answer(*s.walk_pool, s.user, counted, boost::json::value("answer " + std::to_string(i)));
  }
  const auto statements = s.committed() - start - baseline;

  std::int64_t turns = 0;
  for (auto _ : state) {
    if (turns % kSteps == 0) {
      state.PauseTiming();
      conversation = s.conversation();
      state.ResumeTiming();
    }
    auto session = walk::get_active_session(*s.walk_pool, conversation, s.user);
    benchmark::DoNotOptimize(walk::next_turn_for(*s.walk_pool, session->session_id));
    benchmark::DoNotOptimize(walk::submit_answer(*s.walk_pool, s.user, conversation, boost::json::value("answer")));
    ++turns;
  }
  state.counters["statements_per_turn"] = static_cast<double>(statements) / kSteps;
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
BENCHMARK(BM_ProtocolTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
