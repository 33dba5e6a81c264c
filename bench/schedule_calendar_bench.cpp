// The schedule calendar of a user with 200 schedules (four kinds of expression, 20 completed runs
// each) over a 30-day window that holds half of the runs: the service call, the route over HTTP,
// the same look-ups issued per schedule (two statements for each), and beside them the bare
// SELECT of those 200 schedules on the pool in the same run; the ratio of the times is the
// calendar's own cost.
//   zarvo_bench schedule_calendar [--benchmark_*]
// Starts a private PostgreSQL server in a temporary folder.
#include <stdlib.h>
#include "zarvo_bench.hpp"

#include <chrono>
#include <string>

#include "app_state.hpp"
#include "bench_server.hpp"
#include "connection_registry.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "router.hpp"
#include "services/schedules/schedule_history_service.hpp"

namespace http = platform::http;
namespace pg = platform::pg;
namespace history = zarvo_backend::services::schedule_history_service;
using platform::Timestamp;

namespace schedule_calendar_bench {

constexpr int kSchedules = 200;
constexpr int kRunsPerSchedule = 20;

Timestamp now_us() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

struct Rig {
  zarvo_bench::BenchServer db{"calendar"};
  platform::Uuid user = platform::Uuid::v4();
  zarvo_backend::AppState state;
  http::Server backend;
  platform::http_client::Client client;
  platform::http_client::Request request;
  zarvo_backend::models::workflow::CalendarParams params;

  Rig() {
    setenv("ZARVO_USER_ID", user.str().c_str(), 1);
    db.pool->exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    db.pool->exec(
        "INSERT INTO unified_workflows (user_id, name) SELECT $1, 'Workflow ' || i FROM generate_series(1, "
        "20) i",
        {pg::uuid(user)});
    // Every minute of a quarter hour, every two hours, daily, weekday mornings.
    db.pool->exec(
        "INSERT INTO workflow_schedules (workflow_id, user_id, name, cron_expression, timezone, next_run_at, "
        "created_at) SELECT w.workflow_id, $1, 'Schedule ' || i, (ARRAY['*/15 * * * *', '0 */2 * * *', "
        "'0 9 * * *', '30 8 * * 1-5'])[1 + i % 4], (ARRAY['UTC', 'Europe/Berlin', 'Asia/Tokyo'])[1 + i % 3], "
        "now() + interval '1 hour', now() - i * interval '1 second' FROM generate_series(1, $2) i "
        "JOIN LATERAL (SELECT workflow_id FROM unified_workflows WHERE user_id = $1 ORDER BY name "
        "OFFSET i % 20 LIMIT 1) w ON TRUE",
        {pg::uuid(user), pg::int4(kSchedules)});
    // Runs every day over the last 20 days, lasting 1 to 10 minutes.
    db.pool->exec(
        "INSERT INTO unified_workflow_runs (workflow_id, user_id, status, schedule_id, started_at, "
        "completed_at) "
        "SELECT s.workflow_id, $1, 'completed', s.schedule_id, now() - d * interval '1 day', "
        "now() - d * interval '1 day' + (1 + (d % 10)) * interval '1 minute' FROM workflow_schedules s, "
        "generate_series(1, $2) d WHERE s.user_id = $1",
        {pg::uuid(user), pg::int4(kRunsPerSchedule)});
    db.pool->exec("VACUUM ANALYZE");

    state.pool = db.pool;
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", db.pool, std::nullopt, std::nullopt});
    state.connections = registry;
    backend.bind("127.0.0.1", 0);
    state.server_port = std::make_shared<std::atomic<std::uint16_t>>(backend.local_port());
    backend.serve(zarvo_backend::create_router(state));

    // Half of the window lies behind: ten days of runs fall in it.
    const auto now = now_us();
    params.from = now - std::chrono::days(10);
    params.to = now + std::chrono::days(20);
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(backend.local_port()) +
                  "/api/orchestration/schedules/calendar?from=" + platform::format_rfc3339(*params.from) +
                  "&to=" + platform::format_rfc3339(*params.to);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_CalendarService(benchmark::State& state) {
  auto& r = rig();
  std::size_t firings = 0, past = 0;
  for (auto _ : state) {
    auto answer = history::schedule_calendar(*r.db.pool, r.user, r.params);
    if (answer.schedules.size() != kSchedules) state.SkipWithError("unexpected schedule count");
    firings = past = 0;
    for (const auto& s : answer.schedules) {
      firings += s.upcoming_firings.size();
      past += s.past_runs.size();
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["firings"] = static_cast<double>(firings);
  state.counters["past_runs"] = static_cast<double>(past);
}
BENCHMARK(BM_CalendarService)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarRoute(benchmark::State& state) {
  auto& r = rig();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = r.client.send(r.request, std::chrono::seconds(60));
    if (answer.head.status != 200) state.SkipWithError("unexpected answer");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CalendarRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The run look-ups done one schedule at a time, two statements each, without the projection.
void BM_PerScheduleStatements(benchmark::State& state) {
  auto& r = rig();
  const auto ids =
      r.db.pool->exec("SELECT schedule_id FROM workflow_schedules WHERE user_id = $1", {pg::uuid(r.user)});
  for (auto _ : state) {
    for (const auto& row : ids) {
      const auto id = row.get<platform::Uuid>(0);
      benchmark::DoNotOptimize(r.db.pool->exec(
          "SELECT EXTRACT(EPOCH FROM (completed_at - started_at))::BIGINT FROM unified_workflow_runs WHERE "
          "schedule_id = $1 AND started_at IS NOT NULL AND completed_at IS NOT NULL AND status = 'completed' "
          "ORDER BY started_at DESC LIMIT $2",
          {pg::uuid(id), pg::int8(10)}));
      benchmark::DoNotOptimize(r.db.pool->exec(
          "SELECT run_id, started_at, completed_at, status::TEXT FROM unified_workflow_runs WHERE "
          "schedule_id = $1 "
          "AND started_at IS NOT NULL AND started_at >= $2 AND started_at <= $3 ORDER BY started_at ASC "
          "LIMIT $4",
          {pg::uuid(id), pg::timestamptz(*r.params.from), pg::timestamptz(*r.params.to), pg::int8(500)}));
    }
  }
}
BENCHMARK(BM_PerScheduleStatements)->Unit(benchmark::kMillisecond)->UseRealTime();

// The firings alone: 200 projections over the window.
void BM_ProjectionOnly(benchmark::State& state) {
  auto& r = rig();
  const auto rows = r.db.pool->exec(
      "SELECT cron_expression, timezone FROM workflow_schedules WHERE user_id = $1", {pg::uuid(r.user)});
  for (auto _ : state)
    for (const auto& row : rows)
      benchmark::DoNotOptimize(history::project_cron_firings(row.get<std::string>(0), row.get<std::string>(1),
                                                             now_us(), *r.params.to));
}
BENCHMARK(BM_ProjectionOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare SELECT of the user's 200 schedules, as the schedule list reads them.
void BM_BareScheduleSelect(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    auto rows = r.db.pool->exec(
        "SELECT schedule_id, workflow_id, connector_id, connector_kind, user_id, name, cron_expression, "
        "timezone, "
        "is_active, require_approval, last_run_at, next_run_at, consecutive_failures, "
        "max_consecutive_failures, "
        "run_overrides, currently_running_run_id, created_at, updated_at, first_run_at, model_id_override, "
        "end_of_run_row_updates_override, expected_duration_seconds FROM workflow_schedules WHERE user_id = "
        "$1 "
        "ORDER BY created_at DESC",
        {pg::uuid(r.user)});
    if (rows.size() != kSchedules) state.SkipWithError("unexpected row count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BareScheduleSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace schedule_calendar_bench

BENCHMARK_MAIN();
