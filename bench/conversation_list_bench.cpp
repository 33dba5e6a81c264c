// The first page of the conversation list and of a conversation search through the session
// store, beside pgbench running the same statements with the same values on the same database
// in the same run (extended protocol, one client), as ratios.
//   zarvo_bench conversation_list [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder and fills it with 10,000
// conversations of 100 messages each (1,000,000 messages); one conversation in 100 has the
// searched word in its title, one message in 200 in its text.
#include "zarvo_bench.hpp"

#include <string>
#include <vector>

#include "bench_server.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace pg = platform::pg;
namespace store = zarvo_backend::services::agent_session_service;

namespace conversation_list_bench {

constexpr int kConversations = 10000;
constexpr int kMessagesEach = 100;
constexpr const char* kWord = "kiwi";

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();

  Server() : BenchServer("conversations") {
    pool->exec(
        "INSERT INTO agent_sessions (user_id, title, model, system_prompt, created_at, updated_at) "
        "SELECT $1, 'Conversation ' || i || CASE WHEN i % 100 = 0 THEN ' kiwi' ELSE '' END, 'm', 's',"
        " now() - make_interval(mins => i), now() - make_interval(mins => i) FROM generate_series(1, $2) AS "
        "i",
        {pg::uuid(user), pg::int4(kConversations)});
    // A bulk load of distinct rows: the duplicate guard would only look each one up.
    pool->exec("ALTER TABLE agent_messages DISABLE TRIGGER agent_messages_dedup_before_insert");
    pool->exec(
        "INSERT INTO agent_messages (session_id, role, content, created_at) "
        "SELECT s.session_id, CASE WHEN j % 2 = 0 THEN 'user' ELSE 'assistant' END,"
        " jsonb_build_array(jsonb_build_object('type', 'text', 'text', 'message ' || j || ' of the plan "
        "about '"
        " || (ARRAY['alpha','bravo','charlie','delta','echo','foxtrot','golf','hotel'])[j % 8 + 1]"
        " || CASE WHEN (j * 7 + s.n) % 200 = 0 THEN ' with a kiwi' ELSE '' END || ' ' || md5(s.n || '-' || "
        "j))),"
        " s.created_at + make_interval(secs => j) "
        "FROM (SELECT session_id, created_at, row_number() OVER (ORDER BY created_at) AS n FROM "
        "agent_sessions) s,"
        " generate_series(1, $1) AS j",
        {pg::int4(kMessagesEach)});
    pool->exec("ALTER TABLE agent_messages ENABLE TRIGGER agent_messages_dedup_before_insert");
    pool->exec("VACUUM ANALYZE");
  }

  // The statements of one page with the page's values written in: what the store sends.
  std::string page_script(bool search) {
    store::ConversationListQuery q;
    if (search) q.search = kWord;
    auto page = store::search_or_list_conversations(*pool, user, q);
    std::string ids = "'{";
    for (std::size_t i = 0; i < page.items.size(); ++i)
      ids += (i ? "," : "") + page.items[i].summary.session_id.str();
    ids += "}'::uuid[]";
    // The store's page statement with its parameters written in as literals.
    std::vector<std::string> values = {
        "'" + user.str() + "'::uuid", "'{}'::text[]", "false", "NULL::text", "NULL::uuid", "51", "0"};
    if (search) values.insert(values.begin(), std::string("'") + kWord + "'");
    std::string script = store::conversation_page_sql(search, false);
    for (std::size_t n = values.size(); n >= 1; --n) {
      const std::string marker = "$" + std::to_string(n);
      for (auto at = script.find(marker); at != std::string::npos; at = script.find(marker, at))
        script.replace(at, marker.size(), values[n - 1]);
    }
    script += ";\n";
    script +=
        "SELECT session_id, tool_output->>'model' AS model, COUNT(*)::BIGINT AS calls,"
        " COALESCE(SUM(input_tokens), 0)::BIGINT AS input_tokens,"
        " COALESCE(SUM(output_tokens), 0)::BIGINT AS output_tokens FROM agent_steps"
        " WHERE session_id = ANY(" +
        ids +
        ") AND step_type = 'subagent_model_usage' AND tool_output ? 'model'"
        " GROUP BY session_id, tool_output->>'model' ORDER BY session_id, model;\n"
        "SELECT to_regclass('unified_workflow_runs') IS NOT NULL;\n";
    if (search)
      script +=
          "WITH q AS (SELECT plainto_tsquery('simple', 'kiwi') AS query),"
          " ranked AS (SELECT m.session_id, m.message_id, m.role, m.created_at, m.content, ROW_NUMBER() OVER "
          "("
          " PARTITION BY m.session_id ORDER BY ts_rank(m.content_tsv, q.query) DESC, m.created_at ASC) AS rn"
          " FROM agent_messages m, q WHERE m.session_id = ANY(" +
          ids +
          ") AND m.content_tsv @@ q.query) SELECT r.session_id, r.message_id, r.role, r.created_at,"
          " ts_headline('simple', COALESCE(agent_message_searchable_text(r.content), ''), q.query,"
          " 'StartSel=<mark>, StopSel=</mark>, MaxWords=20, MinWords=10, MaxFragments=1') AS headline"
          " FROM ranked r, q WHERE r.rn <= 3 ORDER BY r.session_id, r.rn;\n";
    return script;
  }
};

Server& server() {
  static Server s;
  return s;
}

void BM_FirstPage(benchmark::State& state) {
  auto& s = server();
  const bool search = state.range(0) != 0;
  const double pgbench_tps = s.pgbench(s.page_script(search), 3);
  store::ConversationListQuery q;
  if (search) q.search = kWord;
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = store::search_or_list_conversations(*s.pool, s.user, q);
    items = page.items.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
BENCHMARK(BM_FirstPage)->ArgName("search")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace conversation_list_bench

BENCHMARK_MAIN();
