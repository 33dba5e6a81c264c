// The next-turn preview of a conversation of 2,000 messages beside loading those messages alone,
// in one run; the ratio of the two is the cost of the assembly, the summary resolution and the
// context window look-up on top of the read.
//   zarvo_bench next_turn_preview [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder with one conversation of 2,000
// messages of about 300 bytes each, a pre-summary anchored at message 1,000 and 50 overrides.
#include "zarvo_bench.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "routes/chat/agent_next_turn.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace pg = platform::pg;
namespace store = zarvo_backend::services::agent_session_service;

namespace next_turn_preview_bench {

constexpr int kMessages = 2000;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid session;
  zarvo_backend::AppState state;

  Server() : BenchServer("next-turn") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    session = pool->exec(
                      "INSERT INTO agent_sessions (user_id, model, system_prompt, next_turn_default_n) "
                      "VALUES ($1, 'm', repeat('You help with plans. ', 200), 20) RETURNING session_id",
                      {pg::uuid(user)})
                  .one()
                  .get<platform::Uuid>(0);
    pool->exec("ALTER TABLE agent_messages DISABLE TRIGGER agent_messages_dedup_before_insert");
    pool->exec(
        "INSERT INTO agent_messages (session_id, role, content, seq, created_at) "
        "SELECT $1, CASE WHEN j % 2 = 0 THEN 'user' ELSE 'assistant' END,"
        " jsonb_build_array(jsonb_build_object('type', 'text', 'text', 'message ' || j || ' ' || "
        "repeat(md5(j::text), 9))), j, now() - make_interval(secs => $2 - j) "
        "FROM generate_series(0, $2 - 1) AS j",
        {pg::uuid(session), pg::int4(kMessages)});
    pool->exec("ALTER TABLE agent_messages ENABLE TRIGGER agent_messages_dedup_before_insert");
    pool->exec(
        "UPDATE agent_sessions SET pre_summary_text = repeat('Summary line. ', 100), "
        "pre_summary_anchor_message_id = (SELECT message_id FROM agent_messages WHERE session_id = $1 AND "
        "seq = "
        "1000) WHERE session_id = $1",
        {pg::uuid(session)});
    pool->exec(
        "INSERT INTO agent_message_overrides (session_id, message_id, included) "
        "SELECT session_id, message_id, seq % 2 = 0 FROM agent_messages WHERE session_id = $1 AND seq % 40 = "
        "3",
        {pg::uuid(session)});
    pool->exec("VACUUM ANALYZE");
    state.pool = pool;
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_LoadMessages(benchmark::State& state) {
  auto& s = server();
  std::size_t n = 0;
  for (auto _ : state) {
    auto messages = store::load_messages(*s.pool, s.session);
    n = messages.size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["messages"] = static_cast<double>(n);
}
BENCHMARK(BM_LoadMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NextTurnPreview(benchmark::State& state) {
  auto& s = server();
  const zarvo_backend::auth::AuthUser caller{s.user, s.user, std::nullopt};
  std::size_t sent = 0;
  for (auto _ : state) {
    auto preview = zarvo_backend::routes::agent::get_next_turn_context(s.state, caller, s.session);
    sent = preview.messages_for_llm.size();
    benchmark::DoNotOptimize(preview);
  }
  state.counters["messages_for_llm"] = static_cast<double>(sent);
}
BENCHMARK(BM_NextTurnPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace next_turn_preview_bench

BENCHMARK_MAIN();
