/*
 * Releases workflow schedules whose claimed run is no longer pending or running, with one UPDATE
 * sent after a check that both tables exist. Database errors of either statement leave as
 * AppError.
 */
#include "services/workflows/schedule_service.hpp"

#include "error.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::schedule_service {

namespace {
constexpr std::string_view kTarget = "zarvo_backend::services::schedule_service";
}

std::int64_t sweep_orphaned_running_flags(platform::pg::Pool& pool) {
  try {
    // Nothing to clear before the schedule and run tables exist.
    if (pool.exec("SELECT to_regclass('workflow_schedules') IS NULL OR to_regclass('unified_workflow_runs') "
                  "IS NULL")
            .one()
            .get<bool>(0))
      return 0;
    // A claim on a run whose row is gone is cleared as well, as its id is not in the subquery. The
    // test needs run_id to be non-null: with one null among the active runs, NOT IN would hold for
    // no row.
    auto result = pool.exec(
        "UPDATE workflow_schedules SET currently_running_run_id = NULL WHERE currently_running_run_id IS NOT "
        "NULL "
        "AND currently_running_run_id NOT IN ( SELECT run_id FROM unified_workflow_runs WHERE status IN "
        "('pending', 'running') )");
    const auto n = result.rows_affected();
    if (n > 0)
      platform::log::info(kTarget, "[scheduler] Cleared {} stale currently_running_run_id flag(s) on startup",
                          n);
    return n;
  } catch (const platform::pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::schedule_service
