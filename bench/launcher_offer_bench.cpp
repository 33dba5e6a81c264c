// The launchers offered inside a conversation, for a user with 200 launchers of 3 subjects each
// (one folder each, none matching; one subject in three names one of the conversation's entity
// types), through the launcher service, beside pgbench running one query that joins the same
// launchers to their subjects on the same database in the same run (extended protocol, one
// client), as rates.
//   zarvo_bench launcher_offer [--benchmark_*]
#include "zarvo_bench.hpp"

#include <string>

#include "bench_server.hpp"
#include "models/agent.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/launcher_service.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace pg = platform::pg;
namespace store = zarvo_backend::services::agent_session_service;
namespace launchers = zarvo_backend::services::launcher_service;

namespace launcher_offer_bench {

constexpr int kLaunchers = 200;
constexpr int kSubjectsEach = 3;

struct Server : zarvo_bench::BenchServer {
  platform::Uuid user = platform::Uuid::v4();
  platform::Uuid type = platform::Uuid::v4();
  zarvo_backend::models::agent::AgentSession session;

  Server() : BenchServer("launchers") {
    pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    launchers::ensure_builtin_launchers(*pool, user);
    // Launcher i is dated i seconds back, so Launcher 1 is the newest and updated_at has no ties
    // among these rows. The persona subquery must yield at most one row, or the insert fails.
    pool->exec(
        "INSERT INTO launchers (user_id, name, persona_id, input_folders, updated_at) "
        "SELECT $1, 'Launcher ' || i, (SELECT persona_id FROM personas WHERE user_id = $1 AND is_built_in), "
        "ARRAY['/projects/p' || i], now() - make_interval(secs => i) FROM generate_series(1, $2) AS i",
        {pg::uuid(user), pg::int4(kLaunchers)});
    // Pairs the 200 launchers with j = 1 to 3, giving 600 subjects. Only the first subject of
    // launchers numbered 3, 6 and so on up to 198 gets the session's type, so 66 launchers have
    // one matching subject; the rest get random ids.
    pool->exec(
        "INSERT INTO launcher_subjects (launcher_id, scope_kind, scope_id) "
        "SELECT l.launcher_id, 'entity_type', CASE WHEN j = 1 AND l.n % 3 = 0 THEN $2 ELSE gen_random_uuid() "
        "END "
        "FROM (SELECT launcher_id, row_number() OVER () AS n FROM launchers WHERE user_id = $1 AND NOT "
        "is_built_in) l, generate_series(1, $3) AS j",
        {pg::uuid(user), pg::uuid(type), pg::int4(kSubjectsEach)});
    // The folder lies outside /projects, which leaves the entity type as the only link to the
    // launchers inserted above.
    store::NewSession s;
    s.user_id = user;
    s.model = "m";
    s.system_prompt = "s";
    s.input_folders = {"/elsewhere"};
    s.input_entity_type_ids = {type};
    session = store::create_session(*pool, s);
    // Comes after the inserts so that the planner has current statistics for both queries.
    // PostgreSQL refuses VACUUM inside a transaction block, so it must stay a statement of its
    // own.
    pool->exec("VACUUM ANALYZE");
  }
};

// Seeded on the first call and then reused, because the library may call the benchmark function
// several times while it settles on an iteration count.
Server& server() {
  static Server s;
  return s;
}

void BM_LaunchersOffered(benchmark::State& state) {
  auto& s = server();
  const std::string script =
      "SELECT l.launcher_id, l.user_id, l.name, l.persona_id, l.tool_preset_id, l.input_folders, "
      "l.scope_to_paths, "
      "l.write_folders, l.default_model, l.default_provider_kind, l.default_cloud_provider, "
      "l.default_local_provider_id, l.added_skills, l.is_built_in, l.created_at, l.updated_at, s.scope_kind, "
      "s.scope_id, s.is_default FROM launchers l LEFT JOIN launcher_subjects s ON s.launcher_id = "
      "l.launcher_id "
      "WHERE l.user_id = '" +
      s.user.str() + "' ORDER BY l.is_built_in DESC, l.updated_at DESC, s.scope_kind, s.scope_id;\n";
  // Stays ahead of the loop, where the timer is not yet running, so that pgbench neither counts
  // towards per_s nor competes with the timed calls.
  const double pgbench_tps = s.pgbench(script, 3);
  std::size_t offered = 0;
  for (auto _ : state) {
    auto list = launchers::list_launchers_for_session_context(*s.pool, s.user, s.session);
    offered = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["offered"] = static_cast<double>(offered);
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["pgbench_per_s"] = pgbench_tps;
}
// The database works in another process, so the rate has to come from wall time; this thread's CPU
// time would leave out the waiting.
BENCHMARK(BM_LaunchersOffered)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace launcher_offer_bench

BENCHMARK_MAIN();
