/*
 * Instantiates the JSON record code for the schedule and calendar types; `CalendarParams` alone
 * passes an extra option, `all_default`, since both its members are optional.
 */
#include "models/workflows/schedule_history.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::workflow {

ZARVO_JSON_RECORD_IMPL(SchedulerStatusResponse)
ZARVO_JSON_RECORD_IMPL(ScheduleRunEntry)
ZARVO_JSON_RECORD_IMPL(ScheduleRunsResponse)
ZARVO_JSON_RECORD_IMPL(PerModelStats)
ZARVO_JSON_RECORD_IMPL(ScheduleStatsResponse)
ZARVO_JSON_RECORD_IMPL(CalendarParams, .all_default = true)
ZARVO_JSON_RECORD_IMPL(CalendarPastRun)
ZARVO_JSON_RECORD_IMPL(CalendarScheduleEntry)
ZARVO_JSON_RECORD_IMPL(CalendarResponse)

}  // namespace zarvo_backend::models::workflow
