/*
 * Answers a user's questions about schedules from the run tables, the in-memory event ring and the
 * cron expressions. The run list and the statistics query the runs first and look the schedule up
 * only when there are none. The calendar starts from the user's schedules, fetches names, run
 * lengths and past runs for all of them together, and then assembles one entry per schedule in
 * memory, adding projected firings. Errors in the per-model statistics, the run lengths or the
 * past runs are logged and leave those parts empty, while errors in the main queries reach the
 * caller.
 */
#include "services/schedules/schedule_history_service.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "platform/cron.hpp"
#include "platform/log.hpp"
#include "services/schedules/schedule_service.hpp"
#include "services/schedules/scheduler_events.hpp"

namespace zarvo_backend::services::schedule_history_service {

namespace pg = platform::pg;
namespace wf = models::workflow;
using error::AppError;

namespace {

constexpr std::string_view kHistoryTarget = "zarvo_backend::services::schedule_history_service";

// Cut to microseconds, the resolution PostgreSQL keeps, so the value compares evenly with times
// read from the tables.
Timestamp history_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Whole seconds from `start` to `end`, truncated toward zero.
std::int64_t whole_seconds(Timestamp start, Timestamp end) {
  // A run of 59.9 seconds counts as 59.
  return std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
}

// A run that lacks either time has no length, which keeps it apart from a run of zero seconds.
std::optional<std::int64_t> run_length(const std::optional<Timestamp>& started,
                                       const std::optional<Timestamp>& completed) {
  if (!started || !completed) return std::nullopt;
  return whole_seconds(*started, *completed);
}

// The start of the latest pass, from its Unix milliseconds; none for 0 or a value no
// timestamp can hold.
std::optional<Timestamp> tick_time(std::int64_t unix_ms) {
  if (unix_ms == 0) return std::nullopt;
  // The limit is divided before the value is multiplied, because overflow of a signed product is
  // undefined. The largest value that passes is 9223372036854775, whose product with 1000 still
  // fits.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  if (unix_ms > kMax || unix_ms < -kMax) return std::nullopt;
  return Timestamp(std::chrono::microseconds(unix_ms * 1000));
}

// The run's first session is any one of its sessions that still exists.
constexpr const char* kFirstSessionJoin =
    " LEFT JOIN LATERAL (SELECT s2.session_id, s2.model, s2.total_input_tokens, s2.total_output_tokens "
    "FROM unnest(r.session_ids) AS sess_id(sid) JOIN agent_sessions s2 ON s2.session_id = sess_id.sid "
    "LIMIT 1) s ON TRUE ";

// The names of the given targets of the user, by id; `table` and `id_column` are fixed texts.
std::unordered_map<Uuid, std::string> target_names(pg::Pool& pool, std::string_view table,
                                                   std::string_view id_column, const std::vector<Uuid>& ids,
                                                   const Uuid& user_id) {
  std::unordered_map<Uuid, std::string> names;
  // Without ids there is nothing to look up, so the round trip is saved.
  if (ids.empty()) return names;
  // Identifiers cannot be SQL parameters, so table and column are spliced in as text while the ids
  // and the user are bound. An id that is missing or belongs to another user is simply absent from
  // the map, and the caller must supply a substitute name.
  const auto rows = pool.exec("SELECT " + std::string(id_column) + ", name FROM " + std::string(table) +
                                  " WHERE " + std::string(id_column) + " = ANY($1) AND user_id = $2",
                              {pg::uuid_array(ids), pg::uuid(user_id)});
  for (const auto& row : rows) names.emplace(row.get<Uuid>(0), row.get<std::string>(1));
  return names;
}

// Keeps the order of first appearance and needs nothing but equality. Each call searches the whole
// list, so it suits short lists.
template <class T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

SchedulerStatusResponse scheduler_status(pg::Pool& pool, const Uuid& user_id) {
  // MIN over no rows still returns one row holding NULL, so one() succeeds and the optional reads
  // as none when nothing is due.
  const auto next_due = pool.exec(
                                "SELECT MIN(next_run_at) FROM workflow_schedules WHERE user_id = $1 AND "
                                "is_active = TRUE AND next_run_at IS NOT NULL",
                                {pg::uuid(user_id)})
                            .one()
                            .get<std::optional<Timestamp>>(0);
  SchedulerStatusResponse out;
  out.now_utc = history_now();
  // This comes from the scheduler's own state and not from a table, and takes no user: all callers
  // are told about the same pass.
  out.last_tick_at = tick_time(scheduler_events::last_tick_at());
  out.next_due_at = next_due;
  return out;
}

// Works on a snapshot of the ring and asks the database once for all the schedules named in it,
// instead of once per event.
std::vector<SchedulerEvent> visible_events(pg::Pool& pool, const scheduler_events::SchedulerEventRing& ring,
                                           const Uuid& user_id) {
  auto events = ring.snapshot();
  std::vector<Uuid> named;
  for (const auto& event : events)
    if (event.schedule_id) push_unique(named, *event.schedule_id);
  // Events without a schedule are visible to everyone, so when no event names one there is nothing
  // to filter.
  if (named.empty()) return events;
  std::unordered_set<Uuid> own;
  for (const auto& row : pool.exec("SELECT schedule_id FROM workflow_schedules WHERE user_id = $1 AND "
                                   "schedule_id = ANY($2)",
                                   {pg::uuid(user_id), pg::uuid_array(named)}))
    own.insert(row.get<Uuid>(0));
  // An id the query did not return belongs to another user or to a schedule that no longer exists,
  // and its events go in both cases. Erasing keeps the remaining events in their order.
  std::erase_if(events,
                [&](const SchedulerEvent& e) { return e.schedule_id && !own.contains(*e.schedule_id); });
  return events;
}

ScheduleRunsResponse list_schedule_runs(pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id) {
  // The total rides on every listed row: the window count is taken before the limit. A run of the
  // caller's that names the schedule shows it exists (deleting a schedule clears its runs' link), so
  // only an empty list needs the schedule looked up, to tell "no runs" from "no such schedule".
  const auto rows = pool.exec(
      "SELECT r.run_id, r.status::TEXT AS status, r.execution_mode, r.started_at, r.completed_at, "
      "r.error_message, r.input_file_path, s.model AS model, s.session_id AS first_session_id, "
      "r.outcome_failed, r.validators_total, r.validators_passed, r.outcome_source, "
      "COUNT(*) OVER () AS total_count FROM unified_workflow_runs r" +
          std::string(kFirstSessionJoin) +
          "WHERE r.schedule_id = $1 AND r.user_id = $2 ORDER BY r.started_at DESC NULLS LAST, r.run_id DESC "
          "LIMIT $3",
      {pg::uuid(schedule_id), pg::uuid(user_id), pg::int8(kRunsListLimit)});
  // Called for its exception alone. When the schedule exists the answer is an empty list.
  if (rows.empty()) (void)schedule_service::get_schedule(pool, user_id, schedule_id);
  ScheduleRunsResponse out;
  out.runs.reserve(static_cast<std::size_t>(rows.size()));
  for (const auto& row : rows) {
    wf::ScheduleRunEntry e;
    e.run_id = row.get<Uuid>("run_id");
    e.status = row.get<std::string>("status");
    e.execution_mode = row.get<std::string>("execution_mode");
    e.started_at = row.get<std::optional<Timestamp>>("started_at");
    e.completed_at = row.get<std::optional<Timestamp>>("completed_at");
    // Worked out from the two times just read, so a run still in progress has no duration.
    e.duration_seconds = run_length(e.started_at, e.completed_at);
    e.error_message = row.get<std::optional<std::string>>("error_message");
    e.input_file_path = row.get<std::optional<std::string>>("input_file_path");
    e.model = row.get<std::optional<std::string>>("model");
    e.first_session_id = row.get<std::optional<Uuid>>("first_session_id");
    e.outcome_failed = row.get<std::optional<bool>>("outcome_failed");
    e.validators_total = row.get<std::int32_t>("validators_total");
    e.validators_passed = row.get<std::int32_t>("validators_passed");
    e.outcome_source = row.get<std::string>("outcome_source");
    // Each row carries the same total, so overwriting it is harmless. With 250 runs the list has
    // 100 entries and the total is 250. The session join yields at most one row per run and so
    // does not inflate the count.
    out.total_count = row.get<std::int64_t>("total_count");
    out.runs.push_back(std::move(e));
  }
  return out;
}

ScheduleStatsResponse get_schedule_stats(pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id) {
  // Shared by both statements below, which must therefore keep $1 for the schedule and $2 for the
  // user.
  const std::vector<pg::Param> params{pg::uuid(schedule_id), pg::uuid(user_id)};
  // Counts and the mean run length over the runs that have both times, in one pass.
  const auto counts = pool.exec(
                              "SELECT COUNT(*) AS total_runs, "
                              "COUNT(*) FILTER (WHERE status = 'completed') AS successful_runs, "
                              "COUNT(*) FILTER (WHERE status = 'failed') AS failed_runs, "
                              "COUNT(*) FILTER (WHERE status = 'skipped_no_matches') AS skipped_runs, "
                              "COUNT(*) FILTER (WHERE status NOT IN ('completed', 'failed', "
                              "'skipped_no_matches')) AS other_runs, "
                              "ROUND(AVG(EXTRACT(EPOCH FROM (completed_at - started_at))) FILTER (WHERE "
                              "started_at IS NOT NULL AND completed_at IS NOT NULL))::BIGINT AS avg_duration "
                              "FROM unified_workflow_runs WHERE schedule_id = $1 AND user_id = $2",
                              params)
                          .one();
  ScheduleStatsResponse out;
  out.total_runs = counts.get<std::int64_t>("total_runs");
  // As for the list: without a run, the schedule itself tells whether it is the caller's.
  if (out.total_runs == 0) (void)schedule_service::get_schedule(pool, user_id, schedule_id);
  // The first three counts each take one status, and other_runs takes the statuses not named
  // there, so the four together account for the total.
  out.successful_runs = counts.get<std::int64_t>("successful_runs");
  out.failed_runs = counts.get<std::int64_t>("failed_runs");
  out.skipped_runs = counts.get<std::int64_t>("skipped_runs");
  out.other_runs = counts.get<std::int64_t>("other_runs");
  // The average covers runs of any status, unlike the calendar's median, which looks at completed
  // runs alone. It is none when no run has both times.
  out.avg_duration_seconds = counts.get<std::optional<std::int64_t>>("avg_duration");
  // Skipped and other runs do not weigh on the rate: 6 successful, 2 failed and 5 skipped runs
  // give 6 / 8 * 100 = 75. With nothing decided the field keeps its default and the division by
  // zero is avoided.
  if (const auto decided = out.successful_runs + out.failed_runs; decided > 0)
    out.achievement_rate = static_cast<double>(out.successful_runs) / static_cast<double>(decided) * 100.0;

  // Groups the runs by the model of their first session; runs with no session or no model fall
  // under 'unknown'. The averages ignore NULLs, so a model none of whose runs has a value reads as
  // none.
  try {
    const auto rows = pool.exec(
        "SELECT COALESCE(s.model, 'unknown') AS model_id, COUNT(DISTINCT r.run_id)::BIGINT AS run_count, "
        "AVG(s.total_input_tokens)::FLOAT8 AS avg_input_tokens, "
        "AVG(s.total_output_tokens)::FLOAT8 AS avg_output_tokens, "
        "AVG(EXTRACT(EPOCH FROM (r.completed_at - r.started_at)))::FLOAT8 AS avg_duration "
        "FROM unified_workflow_runs r" +
            std::string(kFirstSessionJoin) +
            "WHERE r.schedule_id = $1 AND r.user_id = $2 GROUP BY s.model ORDER BY run_count DESC, model_id",
        params);
    for (const auto& row : rows) {
      wf::PerModelStats m;
      m.model_id = row.get<std::string>("model_id");
      m.run_count = row.get<std::int64_t>("run_count");
      m.avg_input_tokens = row.get<std::optional<double>>("avg_input_tokens");
      m.avg_output_tokens = row.get<std::optional<double>>("avg_output_tokens");
      m.avg_duration_seconds = row.get<std::optional<double>>("avg_duration");
      out.per_model.push_back(std::move(m));
    }
  } catch (const pg::Error& e) {
    // The counts stand without the per-model lines.
    platform::log::warn(kHistoryTarget, "schedule {} per-model statistics failed: {}", schedule_id.str(),
                        e.what());
    // Drops lines added before the failure, so that no partial list is shown or averaged below.
    out.per_model.clear();
  }
  // Lines without a value still count in the divisor.
  if (!out.per_model.empty()) {
    // Each model weighs the same, whatever its number of runs: means of 100 over 9 runs and 300
    // over 1 run give 200.
    double input = 0, output = 0;
    for (const auto& m : out.per_model) {
      input += m.avg_input_tokens.value_or(0.0);
      output += m.avg_output_tokens.value_or(0.0);
    }
    const auto lines = static_cast<double>(out.per_model.size());
    out.avg_input_tokens = input / lines;
    out.avg_output_tokens = output / lines;
  }
  return out;
}

CalendarResponse schedule_calendar(pg::Pool& pool, const Uuid& user_id, const CalendarParams& params,
                                   Timestamp now) {
  const auto from = params.from.value_or(now);
  // The default end is counted from now and not from `from`, so a `from` 40 days ahead needs its
  // own `to`; without one the next check refuses it.
  const auto to = params.to.value_or(now + std::chrono::seconds(kDefaultWindowSeconds));
  if (to <= from) throw AppError::bad_request("`to` must be strictly after `from`");
  // The order check above has made the span positive. Fractions of a second are dropped before the
  // comparison, so a window of 366 days and 23 hours still passes.
  if (whole_seconds(from, to) >= kMaxWindowSeconds)
    throw AppError::bad_request("Calendar window cannot exceed 366 days");

  // This list decides which entries the calendar has and in what order; the look-ups below only
  // fill them in.
  const auto schedules = schedule_service::list_schedules(pool, user_id);
  CalendarResponse out{from, to, now, {}};
  if (schedules.empty()) return out;

  // Several schedules may run the same workflow or connector, so those ids are collected without
  // repeats to keep the look-ups small.
  std::vector<Uuid> schedule_ids, workflow_ids, connector_ids;
  for (const auto& s : schedules) {
    schedule_ids.push_back(s.schedule_id);
    if (s.workflow_id) push_unique(workflow_ids, *s.workflow_id);
    if (s.connector_id) push_unique(connector_ids, *s.connector_id);
  }
  const auto workflow_names = target_names(pool, "unified_workflows", "workflow_id", workflow_ids, user_id);
  std::unordered_map<Uuid, std::string> connector_names;
  // API connectors live in a table of their own that an installation may not have yet; then
  // every connector schedule shows the unknown name.
  if (!connector_ids.empty() &&
      pool.exec("SELECT to_regclass('api_connectors') IS NOT NULL").one().get<bool>(0))
    connector_names = target_names(pool, "api_connectors", "connector_id", connector_ids, user_id);

  // Run lengths and past runs of all schedules, one statement each; a failure leaves every
  // schedule without them and is logged.
  std::unordered_map<Uuid, std::vector<std::int64_t>> lengths;
  std::unordered_map<Uuid, std::vector<wf::CalendarPastRun>> past;
  // The lateral subquery is evaluated per schedule, so each gets its own latest runs; one limit
  // over a plain join would let a busy schedule crowd out the rest. This query and the next have
  // separate try blocks, so one can fail without costing the other's result.
  try {
    for (const auto& row : pool.exec(
             "SELECT t.schedule_id, l.secs FROM unnest($1::uuid[]) AS t(schedule_id) CROSS JOIN LATERAL "
             "(SELECT EXTRACT(EPOCH FROM (completed_at - started_at))::BIGINT AS secs "
             "FROM unified_workflow_runs WHERE schedule_id = t.schedule_id AND user_id = $2 "
             "AND started_at IS NOT NULL AND completed_at IS NOT NULL AND status = 'completed' "
             "ORDER BY started_at DESC LIMIT $3) l",
             {pg::uuid_array(schedule_ids), pg::uuid(user_id), pg::int8(kMedianSample)}))
      lengths[row.get<Uuid>(0)].push_back(row.get<std::int64_t>(1));
  } catch (const pg::Error& e) {
    platform::log::warn(kHistoryTarget, "calendar run lengths failed: {}", e.what());
    // Removes what was collected before the failure, so that no median rests on part of a sample.
    lengths.clear();
  }
  try {
    // Both ends of the window are included. Because the order is ascending, a schedule with more
    // runs than the limit shows the earliest ones of the window.
    for (const auto& row : pool.exec(
             "SELECT t.schedule_id, p.run_id, p.started_at, p.completed_at, p.status "
             "FROM unnest($1::uuid[]) AS t(schedule_id) CROSS JOIN LATERAL "
             "(SELECT run_id, started_at, completed_at, status::TEXT AS status FROM unified_workflow_runs "
             "WHERE schedule_id = t.schedule_id AND user_id = $2 AND started_at IS NOT NULL "
             "AND started_at >= $3 AND started_at <= $4 ORDER BY started_at ASC LIMIT $5) p",
             {pg::uuid_array(schedule_ids), pg::uuid(user_id), pg::timestamptz(from), pg::timestamptz(to),
              pg::int8(kPastRunsLimit)})) {
      wf::CalendarPastRun run;
      run.run_id = row.get<Uuid>("run_id");
      run.started_at = row.get<Timestamp>("started_at");
      run.completed_at = row.get<std::optional<Timestamp>>("completed_at");
      run.status = row.get<std::string>("status");
      run.duration_seconds = run_length(run.started_at, run.completed_at);
      past[row.get<Uuid>("schedule_id")].push_back(std::move(run));
    }
  } catch (const pg::Error& e) {
    platform::log::warn(kHistoryTarget, "calendar past runs failed: {}", e.what());
    past.clear();
  }

  // Firings are projected from now at the earliest, as the past is shown by real runs. For a
  // window that ended before now this lies at or after `to`, and the check in the loop then
  // projects nothing.
  const auto firings_from = std::max(from, now);
  out.schedules.reserve(schedules.size());
  for (const auto& s : schedules) {
    wf::CalendarScheduleEntry e;
    e.schedule_id = s.schedule_id;
    e.workflow_id = s.workflow_id;
    e.connector_id = s.connector_id;
    e.name = s.name;
    // A workflow takes precedence when both ids are set. A name the look-up did not return gets a
    // fixed text, so the entry is still listed.
    if (s.workflow_id) {
      const auto it = workflow_names.find(*s.workflow_id);
      e.workflow_name = it != workflow_names.end() ? it->second : "Unknown workflow";
    } else if (s.connector_id) {
      const auto it = connector_names.find(*s.connector_id);
      e.workflow_name = it != connector_names.end() ? it->second : "Unknown feed";
    } else {
      e.workflow_name = "Unknown";
    }
    e.timezone = s.timezone;
    e.cron_expression = s.cron_expression;
    e.is_active = s.is_active;
    e.require_approval = s.require_approval;
    e.expected_duration_seconds = s.expected_duration_seconds;
    if (auto it = lengths.find(s.schedule_id); it != lengths.end()) {
      // The size has to be read before the next line moves the vector away. Schedules without a
      // sample keep the defaults.
      e.sample_size = static_cast<std::uint32_t>(it->second.size());
      e.median_duration_seconds = median_i64(std::move(it->second));
    }
    if (auto it = past.find(s.schedule_id); it != past.end()) e.past_runs = std::move(it->second);
    // An inactive schedule keeps its past runs and its median but gets no firings.
    if (s.is_active && firings_from < to)
      e.upcoming_firings = project_cron_firings(s.cron_expression, s.timezone, firings_from, to);
    out.schedules.push_back(std::move(e));
  }
  return out;
}

// Reads the clock once and passes it on, so the default window, the reported time and the start of
// the projection agree.
CalendarResponse schedule_calendar(pg::Pool& pool, const Uuid& user_id, const CalendarParams& params) {
  return schedule_calendar(pool, user_id, params, history_now());
}

// Errors in the expression or the zone end in an empty list, so one unreadable schedule does not
// take the whole calendar down.
std::vector<Timestamp> project_cron_firings(std::string_view expression, std::string_view timezone,
                                            Timestamp start, Timestamp end) {
  std::vector<Timestamp> out;
  std::optional<platform::cron::Expression> parsed;
  try {
    parsed = platform::cron::Expression::parse(schedule_service::normalized_cron(expression));
  } catch (const platform::cron::CronError&) {
    return out;
  }
  std::optional<platform::cron::Zone> zone;
  try {
    zone = schedule_service::parse_timezone(timezone);
  } catch (const AppError&) {
    return out;
  }
  // Each firing is the starting point of the next search, so the list ascends without sorting. The
  // cap matters for frequent schedules: one that fires each minute reaches 1,000 after 16 hours
  // and 40 minutes.
  for (auto next = parsed->next_after(start, *zone);
       next && *next <= end && out.size() < kMaxProjectedFirings; next = parsed->next_after(*next, *zone))
    out.push_back(*next);
  return out;
}

// Takes the list by value because it sorts it; callers that no longer need theirs can move it in.
std::optional<std::int64_t> median_i64(std::vector<std::int64_t> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For an odd count this is the middle index: 1, 5, 9 gives index 1 and the answer 5. For an even
  // count it is the upper of the two middle ones: 3, 4, 8, 9 gives index 2, and (4 + 8) / 2 = 6.
  const auto mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  // The sum is taken wide so that two large values do not overflow; division truncates toward zero.
  return static_cast<std::int64_t>((static_cast<__int128>(values[mid - 1]) + values[mid]) / 2);
}

}  // namespace zarvo_backend::services::schedule_history_service
