/*
 * Closes workflow runs that an earlier process left unfinished in a single UPDATE and logs how
 * many rows it changed, while a database error is logged and goes no further.
 */
#include "services/unified_workflow_run_service.hpp"

#include "platform/log.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {
constexpr std::string_view kRunsTarget = "zarvo_backend::workflow_runs";
}

void sweep_orphan_runs(platform::pg::Pool& pool) {
  namespace log = platform::log;
  try {
    // The filter cannot tell a live run from a stale one, so this has to run before new runs
    // start. COALESCE keeps an error message or completion time already stored.
    auto result = pool.exec(
        "UPDATE unified_workflow_runs\n"
        "SET status = 'failed',\n"
        "error_message = COALESCE(error_message,\n"
        "'Backend restarted before run completed'),\n"
        "completed_at = COALESCE(completed_at, now())\n"
        "WHERE status IN ('pending', 'running')");
    const auto n = result.rows_affected();
    if (n > 0)
      log::emit(log::Level::Warn, kRunsTarget, "marked orphan workflow runs as failed at startup",
                {log::display("orphaned_runs", std::to_string(n))});
    else
      log::emit(log::Level::Info, kRunsTarget, "no orphan workflow runs to sweep");
  } catch (const platform::pg::Error& e) {
    log::emit(log::Level::Error, kRunsTarget, "orphan-run sweep failed; phantom 'running' rows may persist",
              {log::display("error", e.what())});
  }
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
