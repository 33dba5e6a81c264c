// One turn of a protocol walk: submit_answer (which works out the next turn) through a protocol
// of 12 steps with one free-text prompt each, plus next_turn_for as the reminder and the tools
// read it, beside pgbench running one SELECT of the session row per turn on the same database
// in the same run (extended protocol, one client), as rates. The statements of a turn are
// counted by pg_stat_statements over one whole walk (BEGIN and COMMIT included).
//   zarvo_bench protocol_walk [--benchmark_*]
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_service.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace pg = platform::pg;
namespace mp = zarvo_backend::models::protocol;
namespace walk = zarvo_backend::services::protocol_session_service;

namespace protocol_walk_bench {

constexpr int kSteps = 12;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid protocol;
  // One connection, so every statement of the walk is a transaction of one backend.
  std::shared_ptr<pg::Pool> walk_pool;

  Server() : BenchServer("protocol-walk") {
    // The statement counter needs its library loaded at server start.
    pool->exec("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'");
    pool->close();
    manager->stop();
    manager->start();
    pool = pg::Pool::connect(url);
    pool->exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    std::string steps;
    for (int i = 0; i < kSteps; ++i)
      steps += std::string(i ? "," : "") + R"({"step_name":"Step )" + std::to_string(i) +
               R"(","sort_order":)" + std::to_string(i) + R"(,"prompts":[{"prompt_text":"Question )" +
               std::to_string(i) + R"(?","sort_order":0}]})";
    protocol =
        zarvo_backend::services::protocol_service::create_protocol(
            *pool, user,
            platform::json::parse<mp::CreateProtocolRequest>(R"({"name":"Walk","steps":[)" + steps + "]}"))
            .protocol_id;
    pg::Pool::Options one;
    one.max_connections = 1;
    walk_pool = pg::Pool::connect(url, one);
  }

  // A conversation walking the protocol from its first step.
  platform::Uuid conversation() const {
    auto conversation =
        pool->exec(
                "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') "
                "RETURNING session_id",
                {pg::uuid(user)})
            .one()
            .get<platform::Uuid>(0);
    pool->exec(
        "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, agent_session_id) SELECT $1, "
        "$2, "
        "step_id, $3 FROM protocol_steps WHERE protocol_id = $1 ORDER BY sort_order LIMIT 1",
        {pg::uuid(protocol), pg::uuid(user), pg::uuid(conversation)});
    return conversation;
  }

  // Statements the database has run since the last reset, the counter's own left out.
  std::int64_t statements() const {
    return pool
        ->exec(
            "SELECT coalesce(sum(calls), 0)::int8 FROM pg_stat_statements WHERE dbid = (SELECT oid FROM "
            "pg_database WHERE datname = current_database()) AND query NOT LIKE '%pg_stat_statements%'")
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
  const auto root = walk::get_active_session(*s.pool->acquire(), conversation, s.user)->session_id;
  const double pgbench_tps = s.pgbench(
      "SELECT session_id, protocol_id, path_id, user_id, current_step_id, status, agent_session_id, "
      "parent_session_id, session_context, loop_stack, created_at, updated_at FROM protocol_sessions WHERE "
      "session_id = '" +
          root.str() + "';\n",
      3);

  // Statements of the turns of one whole walk, counted apart from the timing.
  const auto counted = s.conversation();
  s.pool->exec("SELECT pg_stat_statements_reset()");
  for (int i = 0; i < kSteps; ++i) {
    const auto session = walk::get_active_session(*s.walk_pool->acquire(), counted, s.user)->session_id;
    walk::next_turn_for(*s.walk_pool, session);
    walk::submit_answer(*s.walk_pool, s.user, counted, boost::json::value("answer " + std::to_string(i)));
  }
  const auto statements = s.statements();

  std::int64_t turns = 0;
  for (auto _ : state) {
    if (turns % kSteps == 0) {
      state.PauseTiming();
      conversation = s.conversation();
      state.ResumeTiming();
    }
    const auto session = walk::get_active_session(*s.walk_pool->acquire(), conversation, s.user)->session_id;
    benchmark::DoNotOptimize(walk::next_turn_for(*s.walk_pool, session));
    benchmark::DoNotOptimize(
        walk::submit_answer(*s.walk_pool, s.user, conversation, boost::json::value("answer")));
    ++turns;
  }
  state.counters["statements_per_turn"] = static_cast<double>(statements) / kSteps;
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
BENCHMARK(BM_ProtocolTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace protocol_walk_bench

BENCHMARK_MAIN();
