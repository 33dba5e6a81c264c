#include "services/workflows/unified_workflow_run_service.hpp"

#include "error.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

namespace {
constexpr std::string_view kRunsTarget = "zarvo_backend::workflow_runs";
}

void sweep_orphan_runs(platform::pg::Pool& pool) {
  namespace log = platform::log;
  try {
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

models::workflow::WorkflowRunBatchDetail get_workflow_batch(platform::pg::Pool& pool,
                                                            const platform::Uuid& batch_id,
                                                            const platform::Uuid& user_id) {
  namespace pg = platform::pg;
  try {
    auto row = pool.exec("SELECT * FROM workflow_run_batches WHERE batch_id = $1 AND user_id = $2",
                         {pg::uuid(batch_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) throw error::AppError::not_found("not found");
    models::workflow::WorkflowRunBatchDetail batch;
    static_cast<models::workflow::WorkflowRunBatch&>(batch) =
        models::workflow::WorkflowRunBatch::from_row(*row);
    auto runs = pool.exec(
        "SELECT run_id, session_ids, input_file_path, status::text AS status, error_message "
        "FROM unified_workflow_runs WHERE batch_id = $1 AND user_id = $2 "
        "ORDER BY started_at ASC NULLS LAST, run_id ASC",
        {pg::uuid(batch_id), pg::uuid(user_id)});
    for (const auto& run : runs) {
      auto sessions = run.get<std::optional<std::vector<platform::Uuid>>>("session_ids");
      batch.files.push_back({run.get<platform::Uuid>("run_id"),
                             sessions && !sessions->empty() ? std::optional(sessions->front()) : std::nullopt,
                             run.get<std::optional<std::string>>("input_file_path"),
                             run.get<std::string>("status"),
                             run.get<std::optional<std::string>>("error_message")});
    }
    return batch;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
