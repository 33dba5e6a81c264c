#pragma once
// Workflow schedules: reading cron expressions and zones, creating, reading, changing, switching
// and deleting the caller's schedules, and releasing a claim by hand.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/workflows/workflow_schedule.hpp"
#include "platform/cron.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::scheduler_events {
class SchedulerEventRing;
}

namespace zarvo_backend::services::schedule_service {

using models::workflow::CreateScheduleRequest;
using models::workflow::PreviewNextRunRequest;
using models::workflow::PreviewNextRunResponse;
using models::workflow::ScheduleRow;
using models::workflow::ScheduleRunOverrides;
using models::workflow::UpdateScheduleRequest;
using models::workflow::WorkflowSchedule;
using platform::Timestamp;
using platform::Uuid;

// The shortest distance allowed between two firings of a schedule.
inline constexpr std::int64_t kMinIntervalSeconds = 300;
// How far ahead, and over how many firings, the distance is checked.
inline constexpr int kIntervalCheckDays = 366;
inline constexpr int kIntervalCheckFirings = 1000;

// The zone of a schedule without one: "UTC".
std::string default_tz();

// The zone of an IANA name; blank and "UTC" in any letter case (blanks around ignored) are UTC.
// Throws AppError (bad request) "Invalid timezone '<name as given>' (expected IANA id)".
platform::cron::Zone parse_timezone(std::string_view name);

// The expression as the parser reads it: five fields get a seconds field of 0 in front.
std::string normalized_cron(std::string_view expression);

// Parses the expression and checks that no two of its firings within a year of `now` (at most
// 1,000 of them, read in UTC) are closer than five minutes. Throws AppError (bad request):
// "Invalid cron expression '<expr>': <fault>", "Schedule fires too frequently (<gap>s apart).
// Minimum interval is 300s (5 minutes).".
platform::cron::Expression validate_cron(std::string_view expression, Timestamp now);
platform::cron::Expression validate_cron(std::string_view expression);

// The first firing after `now` on the zone's wall clock; none for an expression or zone that
// does not read, or without a later firing. Never throws.
std::optional<Timestamp> compute_next_run(std::string_view expression, std::string_view timezone,
                                          Timestamp now);
std::optional<Timestamp> compute_next_run(std::string_view expression, std::string_view timezone);

// Checks the overrides' input against the workflow's input facts; throws AppError.
void validate_overrides_against_workflow(platform::pg::Pool& pool, const ScheduleRunOverrides& overrides,
                                         const boost::json::value& input_entity_type_ids,
                                         const std::vector<std::string>& accepted_input_kinds,
                                         const Uuid& user_id,
                                         const std::optional<std::vector<std::string>>& allowed_fs_roots);

// Checks the request and inserts the schedule; nothing is written unless every check passes.
// Throws AppError (bad request, not found, database).
WorkflowSchedule create_schedule(platform::pg::Pool& pool, const Uuid& user_id,
                                 const CreateScheduleRequest& request);

// Throws AppError not found "not found" for no schedule of the user.
WorkflowSchedule get_schedule(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id);

// The user's schedules, newest first.
std::vector<WorkflowSchedule> list_schedules(platform::pg::Pool& pool, const Uuid& user_id);

// Applies a partial change in one statement that writes only what the body gives, so a firing
// booked meanwhile keeps its next run and failure count unless the timing itself changed.
WorkflowSchedule update_schedule(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id,
                                 const UpdateScheduleRequest& request);

// Deletes the schedule if the user has it; an unknown id deletes nothing.
void delete_schedule(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id);

// Pauses an active schedule, or switches a paused one on with its failure count reset and a fresh
// next firing (its first-run anchor while it has never fired and the anchor lies ahead).
WorkflowSchedule toggle_schedule(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& schedule_id);

// Clears the schedule's claim and records "claim manually released"; not found for no schedule.
WorkflowSchedule release_claim(platform::pg::Pool& pool, scheduler_events::SchedulerEventRing& events,
                               const Uuid& user_id, const Uuid& schedule_id);

// The next firing of an expression being typed; every problem is the answer's "error".
PreviewNextRunResponse preview_next_run(const PreviewNextRunRequest& request);

// The active, unclaimed schedules of every user whose next firing has come, earliest first. A
// database failure is logged ("Failed to fetch due schedules: <error>") and reads as none.
std::vector<WorkflowSchedule> get_due_schedules(platform::pg::Pool& pool);

// Clears schedule claims that name no pending or running run. Returns how many were
// cleared; throws AppError (Database).
std::int64_t sweep_orphaned_running_flags(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::schedule_service
