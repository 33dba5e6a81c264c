/*
 * Plain data carriers for the schedule answers, with no logic of their own. They nest: run entries
 * sit in a runs answer, per-model figures in the statistics, and past runs in a calendar entry
 * inside the calendar answer. Each struct is followed by a Boost.Describe list and a JSON record
 * declaration, and its matching implementation line is in the .cpp file.
 */
#pragma once
// What the scheduler's status strip, a schedule's run history and statistics, and the calendar of
// all the user's schedules answer. Every member is written, null where a value is absent.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::workflow {

using platform::Timestamp;
using platform::Uuid;

// Is the loop alive, what time the server reads, and when the caller's next schedule is due.
struct SchedulerStatusResponse {
  Timestamp now_utc;
  std::optional<Timestamp> last_tick_at;
  std::optional<Timestamp> next_due_at;
};
// Boost.Describe exposes just the members named here, so a new field must be added to this list as
// well as to the struct. The empty second argument means there are no base classes.
BOOST_DESCRIBE_STRUCT(SchedulerStatusResponse, (), (now_utc, last_tick_at, next_due_at))
ZARVO_JSON_RECORD(SchedulerStatusResponse)

// One run a schedule started, with the model of its first session.
struct ScheduleRunEntry {
  Uuid run_id;
  std::string status;
  std::string execution_mode;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> completed_at;
  // Whole seconds; an absent duration stays distinct from a run that took 0 seconds.
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::string> error_message;
  std::optional<std::string> input_file_path;
  std::optional<std::string> model;
  std::optional<Uuid> first_session_id;
  // Three states: absent, false and true. Test for a value first, because an absent outcome is not
  // the same as one that did not fail.
  std::optional<bool> outcome_failed;
  // Not optional, so counts left unset are written as 0 and not as null.
  std::int32_t validators_total = 0;
  std::int32_t validators_passed = 0;
  std::string outcome_source;
};
BOOST_DESCRIBE_STRUCT(ScheduleRunEntry, (),
                      (run_id, status, execution_mode, started_at, completed_at, duration_seconds,
                       error_message, input_file_path, model, first_session_id, outcome_failed,
                       validators_total, validators_passed, outcome_source))
ZARVO_JSON_RECORD(ScheduleRunEntry)

// The newest runs of a schedule and how many it has in all.
struct ScheduleRunsResponse {
  std::vector<ScheduleRunEntry> runs;
  // Counted separately from `runs`, which holds just the newest ones: 20 entries may come with a
  // total of 134, so never derive one from the other.
  std::int64_t total_count = 0;
};
BOOST_DESCRIBE_STRUCT(ScheduleRunsResponse, (), (runs, total_count))
ZARVO_JSON_RECORD(ScheduleRunsResponse)

struct PerModelStats {
  std::string model_id;
  std::int64_t run_count = 0;
  // Millionths of a dollar, kept as a double because a mean can be fractional: 1500.5 is
  // $0.0015005.
  std::optional<double> avg_cost_micro_usd;
  std::optional<double> avg_input_tokens;
  std::optional<double> avg_output_tokens;
  std::optional<double> avg_duration_seconds;
};
BOOST_DESCRIBE_STRUCT(PerModelStats, (),
                      (model_id, run_count, avg_cost_micro_usd, avg_input_tokens, avg_output_tokens,
                       avg_duration_seconds))
ZARVO_JSON_RECORD(PerModelStats)

struct ScheduleStatsResponse {
  std::int64_t total_runs = 0;
  std::int64_t successful_runs = 0;
  std::int64_t failed_runs = 0;
  std::int64_t skipped_runs = 0;
  std::int64_t other_runs = 0;
  // Absent is distinct from 0.0, so a missing rate is not read as total failure.
  std::optional<double> achievement_rate;
  std::optional<double> avg_cost_micro_usd;
  std::optional<double> avg_input_tokens;
  std::optional<double> avg_output_tokens;
  // An integer here, while the per-model average of the same name is a double; a fractional mean
  // has to be converted before it is stored.
  std::optional<std::int64_t> avg_duration_seconds;
  std::vector<PerModelStats> per_model;
};
BOOST_DESCRIBE_STRUCT(ScheduleStatsResponse, (),
                      (total_runs, successful_runs, failed_runs, skipped_runs, other_runs, achievement_rate,
                       avg_cost_micro_usd, avg_input_tokens, avg_output_tokens, avg_duration_seconds,
                       per_model))
ZARVO_JSON_RECORD(ScheduleStatsResponse)

// The calendar's window, from the query string; both optional.
struct CalendarParams {
  // Either bound may be missing, whereas `CalendarResponse` has plain timestamps for both, so
  // whoever builds the answer must settle on concrete values.
  std::optional<Timestamp> from;
  std::optional<Timestamp> to;
};
BOOST_DESCRIBE_STRUCT(CalendarParams, (), (from, to))
ZARVO_JSON_RECORD(CalendarParams)

struct CalendarPastRun {
  Uuid run_id;
  // Required here but optional in `ScheduleRunEntry`: a run without a start time cannot be
  // represented as a past run.
  Timestamp started_at;
  std::optional<Timestamp> completed_at;
  std::string status;
  std::optional<std::int64_t> duration_seconds;
};
BOOST_DESCRIBE_STRUCT(CalendarPastRun, (), (run_id, started_at, completed_at, status, duration_seconds))
ZARVO_JSON_RECORD(CalendarPastRun)

struct CalendarScheduleEntry {
  Uuid schedule_id;
  // Both ids are optional and the struct does not enforce that either is set. `workflow_name` is a
  // plain string, so it is written even when there is no workflow id.
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> connector_id;
  std::string name;
  std::string workflow_name;
  std::string timezone;
  std::string cron_expression;
  bool is_active = true;
  bool require_approval = false;
  std::optional<std::int32_t> expected_duration_seconds;
  // Kept apart from the expected duration, and wider: 64 bits against 32. Either can be absent
  // without the other.
  std::optional<std::int64_t> median_duration_seconds;
  std::uint32_t sample_size = 0;
  std::vector<Timestamp> upcoming_firings;
  std::vector<CalendarPastRun> past_runs;
};
BOOST_DESCRIBE_STRUCT(CalendarScheduleEntry, (),
                      (schedule_id, workflow_id, connector_id, name, workflow_name, timezone, cron_expression,
                       is_active, require_approval, expected_duration_seconds, median_duration_seconds,
                       sample_size, upcoming_firings, past_runs))
ZARVO_JSON_RECORD(CalendarScheduleEntry)

struct CalendarResponse {
  Timestamp from;
  Timestamp to;
  Timestamp now;
  std::vector<CalendarScheduleEntry> schedules;
};
BOOST_DESCRIBE_STRUCT(CalendarResponse, (), (from, to, now, schedules))
ZARVO_JSON_RECORD(CalendarResponse)

}  // namespace zarvo_backend::models::workflow
