#pragma once
// Schedules: a cron expression read in an IANA zone that fires one workflow or one connector sync.
// The row as read, the schedule as served, its per-schedule run overrides, the create and update
// bodies, the scheduler's in-memory events and the next-run preview.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/workflows/workflow_specs.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::workflow {

using platform::Timestamp;

// What each firing of a workflow schedule runs over, in place of the workflow's own input, with
// its fan-out and caps. Written with `input` always and the other members only when set.
struct ScheduleRunOverrides {
  RunInputSpec input;
  std::optional<ConcurrencyMode> concurrency;
  std::optional<std::uint64_t> max_input_tokens;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_cost_micro_usd;

  bool operator==(const ScheduleRunOverrides&) const = default;
};
BOOST_DESCRIBE_STRUCT(ScheduleRunOverrides, (),
                      (input, concurrency, max_input_tokens, max_total_tokens, max_cost_micro_usd))
ZARVO_JSON_RECORD(ScheduleRunOverrides)

// One row of workflow_schedules, the 22 columns every schedule query selects, in that order.
struct ScheduleRow {
  Uuid schedule_id;
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> connector_id;
  std::optional<std::string> connector_kind;
  Uuid user_id;
  std::string name;
  std::string cron_expression;
  std::string timezone;
  bool is_active = true;
  bool require_approval = false;
  std::optional<Timestamp> last_run_at;
  std::optional<Timestamp> next_run_at;
  std::int32_t consecutive_failures = 0;
  std::int32_t max_consecutive_failures = 5;
  std::optional<boost::json::value> run_overrides;
  std::optional<Uuid> currently_running_run_id;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> first_run_at;
  std::optional<std::string> model_id_override;
  std::optional<boost::json::value> end_of_run_row_updates_override;
  std::optional<std::int32_t> expected_duration_seconds;
};

// A schedule as served and as the scheduler fires it; every key is written, null when absent.
struct WorkflowSchedule {
  Uuid schedule_id;
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> connector_id;
  std::optional<std::string> connector_kind;
  Uuid user_id;
  std::string name;
  std::string cron_expression;
  std::string timezone;
  bool is_active = true;
  bool require_approval = false;
  std::optional<Timestamp> last_run_at;
  std::optional<Timestamp> next_run_at;
  std::optional<Timestamp> first_run_at;
  std::optional<std::string> model_id_override;
  std::optional<std::vector<EndOfRunRowUpdate>> end_of_run_row_updates_override;
  std::optional<std::int32_t> expected_duration_seconds;
  std::int32_t consecutive_failures = 0;
  std::int32_t max_consecutive_failures = 5;
  std::optional<ScheduleRunOverrides> run_overrides;
  std::optional<Uuid> currently_running_run_id;
  Timestamp created_at;
  Timestamp updated_at;
};
BOOST_DESCRIBE_STRUCT(WorkflowSchedule, (),
                      (schedule_id, workflow_id, connector_id, connector_kind, user_id, name, cron_expression,
                       timezone, is_active, require_approval, last_run_at, next_run_at, first_run_at,
                       model_id_override, end_of_run_row_updates_override, expected_duration_seconds,
                       consecutive_failures, max_consecutive_failures, run_overrides,
                       currently_running_run_id, created_at, updated_at))
ZARVO_JSON_RECORD(WorkflowSchedule)

// The row's values with its two JSON columns decoded; a stored value that does not decode is
// served as none, and the schedule fires as if the column were NULL.
WorkflowSchedule schedule_from_row(const ScheduleRow& row);

struct CreateScheduleRequest {
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> connector_id;
  std::optional<std::string> connector_kind;
  std::string name;
  std::string cron_expression;
  std::string timezone = "UTC";
  bool is_active = true;
  bool require_approval = false;
  std::optional<ScheduleRunOverrides> run_overrides;
  std::optional<Timestamp> first_run_at;
  std::optional<std::string> model_id_override;
  std::optional<std::vector<EndOfRunRowUpdate>> end_of_run_row_updates_override;
  std::optional<std::int32_t> expected_duration_seconds;
};
BOOST_DESCRIBE_STRUCT(CreateScheduleRequest, (),
                      (workflow_id, connector_id, connector_kind, name, cron_expression, timezone, is_active,
                       require_approval, run_overrides, first_run_at, model_id_override,
                       end_of_run_row_updates_override, expected_duration_seconds))
ZARVO_JSON_RECORD(CreateScheduleRequest)

// A partial change. The first six keep the stored value when absent or null; the last four are
// none when absent (keep), some(none) when null (clear) and some(value) when given.
struct UpdateScheduleRequest {
  std::optional<std::string> name;
  std::optional<std::string> cron_expression;
  std::optional<std::string> timezone;
  std::optional<bool> is_active;
  std::optional<bool> require_approval;
  std::optional<ScheduleRunOverrides> run_overrides;
  std::optional<std::optional<Timestamp>> first_run_at;
  std::optional<std::optional<std::string>> model_id_override;
  std::optional<std::optional<std::vector<EndOfRunRowUpdate>>> end_of_run_row_updates_override;
  std::optional<std::optional<std::int32_t>> expected_duration_seconds;
};
BOOST_DESCRIBE_STRUCT(UpdateScheduleRequest, (),
                      (name, cron_expression, timezone, is_active, require_approval, run_overrides,
                       first_run_at, model_id_override, end_of_run_row_updates_override,
                       expected_duration_seconds))
ZARVO_JSON_RECORD(UpdateScheduleRequest)

// What the scheduler did, as its event ring keeps it.
enum class SchedulerEventKind {
  TickStart,
  TickEmpty,
  ClaimSkipped,
  AutoPaused,
  RunStart,
  OverrideFailed,
  OverrideEmpty,
  GateEnqueued,
  WorkflowOk,
  WorkflowError,
  NextAdvanced,
};
BOOST_DESCRIBE_ENUM(SchedulerEventKind, TickStart, TickEmpty, ClaimSkipped, AutoPaused, RunStart,
                    OverrideFailed, OverrideEmpty, GateEnqueued, WorkflowOk, WorkflowError, NextAdvanced)
ZARVO_JSON_ENUM(SchedulerEventKind)

// One event; the ids are left out of the JSON when absent.
struct SchedulerEvent {
  Timestamp at;
  SchedulerEventKind kind = SchedulerEventKind::TickEmpty;
  std::optional<Uuid> schedule_id;
  std::optional<Uuid> workflow_id;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(SchedulerEvent, (), (at, kind, schedule_id, workflow_id, message))
ZARVO_JSON_RECORD(SchedulerEvent)

struct PreviewNextRunRequest {
  std::string cron_expression;
  std::optional<std::string> timezone;
};
BOOST_DESCRIBE_STRUCT(PreviewNextRunRequest, (), (cron_expression, timezone))
ZARVO_JSON_RECORD(PreviewNextRunRequest)

struct PreviewNextRunResponse {
  std::optional<Timestamp> next_run_at;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(PreviewNextRunResponse, (), (next_run_at, error))
ZARVO_JSON_RECORD(PreviewNextRunResponse)

}  // namespace zarvo_backend::models::workflow
