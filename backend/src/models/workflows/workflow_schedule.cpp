/*
 * Builds the schedule that the API shows from its stored row and supplies the JSON conversions of
 * the schedule records. Plain columns are copied, while the two override columns hold raw JSON and
 * pass through decoders that turn unreadable content into none, so a bad override does not stop
 * the schedule from loading.
 */
#include "models/workflows/workflow_schedule.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::workflow {

// The four members named here are left out of the written JSON when they hold no value.
ZARVO_JSON_RECORD_IMPL(ScheduleRunOverrides, .skip_if_none = {"concurrency", "max_input_tokens",
                                                              "max_total_tokens", "max_cost_micro_usd"})
ZARVO_JSON_RECORD_IMPL(WorkflowSchedule)
ZARVO_JSON_RECORD_IMPL(CreateScheduleRequest, .defaults = {"timezone", "is_active", "require_approval"})
ZARVO_JSON_RECORD_IMPL(UpdateScheduleRequest)
ZARVO_JSON_ENUM_IMPL(SchedulerEventKind)
ZARVO_JSON_RECORD_IMPL(SchedulerEvent, .skip_if_none = {"schedule_id", "workflow_id"})
ZARVO_JSON_RECORD_IMPL(PreviewNextRunRequest)
ZARVO_JSON_RECORD_IMPL(PreviewNextRunResponse)

namespace {

std::optional<ScheduleRunOverrides> decoded_overrides(const std::optional<boost::json::value>& stored) {
  // An absent column and a stored JSON null both mean no overrides.
  if (!stored || stored->is_null()) return std::nullopt;
  try {
    return platform::json::read<ScheduleRunOverrides>(*stored);
  } catch (const platform::json::ReadError&) {
    return std::nullopt;
  }
}

// The list is decoded as a whole: if the second of three updates is unreadable, the result is
// none, not the other two. A stored [] gives an empty list, which stays distinct from none.
std::optional<std::vector<EndOfRunRowUpdate>> decoded_row_updates(
    const std::optional<boost::json::value>& stored) {
  if (!stored || !stored->is_array()) return std::nullopt;
  try {
    return platform::json::read<std::vector<EndOfRunRowUpdate>>(*stored);
  } catch (const platform::json::ReadError&) {
    // Only the reader's own error is absorbed; other exceptions pass on to the caller.
    return std::nullopt;
  }
}

}  // namespace

WorkflowSchedule schedule_from_row(const ScheduleRow& row) {
  WorkflowSchedule s;
  s.schedule_id = row.schedule_id;
  s.workflow_id = row.workflow_id;
  s.connector_id = row.connector_id;
  s.connector_kind = row.connector_kind;
  s.user_id = row.user_id;
  s.name = row.name;
  s.cron_expression = row.cron_expression;
  s.timezone = row.timezone;
  s.is_active = row.is_active;
  s.require_approval = row.require_approval;
  s.last_run_at = row.last_run_at;
  s.next_run_at = row.next_run_at;
  s.first_run_at = row.first_run_at;
  s.model_id_override = row.model_id_override;
  // A none here can mean either nothing stored or something unreadable; the raw value remains only
  // in the row.
  s.end_of_run_row_updates_override = decoded_row_updates(row.end_of_run_row_updates_override);
  s.expected_duration_seconds = row.expected_duration_seconds;
  s.consecutive_failures = row.consecutive_failures;
  s.max_consecutive_failures = row.max_consecutive_failures;
  s.run_overrides = decoded_overrides(row.run_overrides);
  s.currently_running_run_id = row.currently_running_run_id;
  s.created_at = row.created_at;
  s.updated_at = row.updated_at;
  return s;
}

}  // namespace zarvo_backend::models::workflow
