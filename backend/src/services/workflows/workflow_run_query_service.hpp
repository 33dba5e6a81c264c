#pragma once
// The reads of the automation API over a user's workflow runs: the live panel of runs that are
// running or ended moments ago, a workflow's run history, one run in full and a run's validator
// results. Every read is scoped by the caller: steps, sessions and results are looked up only
// for ids taken from the caller's own run rows.

#include "models/workflows/workflow_run_views.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend {
class AbortHandles;
}

namespace zarvo_backend::services::workflow_run_query_service {

// How long a run that ended stays in the live panel, as PostgreSQL interval text.
inline constexpr const char* kRecentlyEnded = "12 seconds";
// How many runs a workflow's history lists.
inline constexpr int kHistoryLimit = 20;

// The caller's running runs and those that ended within kRecentlyEnded, newest start first
// (unstarted first). A session counts as live while its task is registered in `live`; the
// newest step and the input row of live sessions are read in one query each, and only when
// there are any: three queries at most. A best-effort snapshot: a session that ended between
// the two looks at `live` counts as completed. Throws AppError (Database).
models::workflow::ActiveRunsResponse list_active_runs(platform::pg::Pool& pool, AbortHandles& live,
                                                      const platform::Uuid& user_id);

// The caller's kHistoryLimit newest runs of the workflow (unstarted last, equal starts by run id
// descending) with the counts of their journal. Another user's workflow gives an empty list.
// Throws AppError (Database).
models::workflow::WorkflowRunsResponse list_workflow_runs(platform::pg::Pool& pool,
                                                          const platform::Uuid& user_id,
                                                          const platform::Uuid& workflow_id);

// The caller's run with its workflow's and schedule's names (null when not the caller's), its
// whole seconds, and its sessions oldest first with their token sums (null unless above 0). A
// failed session read leaves the sessions empty. Throws AppError: NotFound "not found",
// Database.
models::workflow::RunDetailResponse get_run_detail(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   const platform::Uuid& run_id);

// The verdicts stored for the caller's run, by validator order; verdicts of deleted validators
// are left out. Throws AppError: NotFound "not found", Database.
models::workflow::RunValidatorsResponse list_run_validators(platform::pg::Pool& pool,
                                                            const platform::Uuid& user_id,
                                                            const platform::Uuid& run_id);

}  // namespace zarvo_backend::services::workflow_run_query_service
