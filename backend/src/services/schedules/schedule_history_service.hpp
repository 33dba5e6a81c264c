#pragma once
// Read-only views of the scheduler for the caller: its status strip and recent events, a
// schedule's latest runs and outcome statistics, and the calendar of all the caller's schedules
// with their projected firings, the runs that fell in the window and a typical run length.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "models/workflows/schedule_history.hpp"
#include "models/workflows/workflow_schedule.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::scheduler_events {
class SchedulerEventRing;
}

namespace zarvo_backend::services::schedule_history_service {

using models::workflow::CalendarParams;
using models::workflow::CalendarResponse;
using models::workflow::SchedulerEvent;
using models::workflow::SchedulerStatusResponse;
using models::workflow::ScheduleRunsResponse;
using models::workflow::ScheduleStatsResponse;
using platform::Timestamp;
using platform::Uuid;

// At most this many firings are projected per schedule.
inline constexpr std::size_t kMaxProjectedFirings = 1000;
// The runs list holds the newest this many runs.
inline constexpr std::int64_t kRunsListLimit = 100;
// The calendar's typical run length is the median of this many latest completed runs.
inline constexpr std::int64_t kMedianSample = 10;
// The calendar lists at most this many runs per schedule.
inline constexpr std::int64_t kPastRunsLimit = 500;
// The calendar's window when "to" is not given: 30 days from now.
inline constexpr std::int64_t kDefaultWindowSeconds = 30LL * 24 * 3600;
// A window of this many seconds (367 days) or more is refused.
inline constexpr std::int64_t kMaxWindowSeconds = 367LL * 24 * 3600;

// The current time, the start of the scheduler's latest pass (none before the first) and the
// earliest next firing among the caller's active schedules. Throws AppError (database).
SchedulerStatusResponse scheduler_status(platform::pg::Pool& pool, const Uuid& user_id);

// The ring's events, oldest first, that the caller may see: those about no schedule and those
// of the caller's own schedules. Another user's schedule ids and error texts stay hidden.
std::vector<SchedulerEvent> visible_events(platform::pg::Pool& pool,
                                           const scheduler_events::SchedulerEventRing& ring,
                                           const Uuid& user_id);

// The newest 100 runs of the caller's schedule (runs that never started last) and their total.
// Throws AppError not found "not found" for a schedule the caller does not have.
ScheduleRunsResponse list_schedule_runs(platform::pg::Pool& pool, const Uuid& user_id,
                                        const Uuid& schedule_id);

// Outcome counts, achievement rate, per-model token and duration averages and the mean run length.
// Throws AppError not found "not found" for a schedule the caller does not have.
ScheduleStatsResponse get_schedule_stats(platform::pg::Pool& pool, const Uuid& user_id,
                                         const Uuid& schedule_id);

// The calendar of every schedule of the caller over [from, to] (default: now to now + 30 days).
// Throws AppError bad request "`to` must be strictly after `from`" and "Calendar window cannot
// exceed 366 days", and the database error of the schedule and name look-ups.
CalendarResponse schedule_calendar(platform::pg::Pool& pool, const Uuid& user_id,
                                   const CalendarParams& params, Timestamp now);
CalendarResponse schedule_calendar(platform::pg::Pool& pool, const Uuid& user_id,
                                   const CalendarParams& params);

// The firings of an expression read in a zone strictly after `start` and not after `end`,
// ascending, at most 1,000; empty for an expression or zone that does not read. Never throws.
std::vector<Timestamp> project_cron_firings(std::string_view expression, std::string_view timezone,
                                            Timestamp start, Timestamp end);

// The middle value of the sorted list; for an even count the mean of the two middle values,
// truncated toward zero. None for an empty list.
std::optional<std::int64_t> median_i64(std::vector<std::int64_t> values);

}  // namespace zarvo_backend::services::schedule_history_service
