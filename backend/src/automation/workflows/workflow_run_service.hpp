#pragma once
// Runs of library chains (rows of `workflows`, the older template chains): every step applies
// its prompt template to each combination of the current input rows, one model call at a
// time in combination order, and queues each answer as a pending "create" change (source
// "workflow", the run id as source). A step's created values are the only input of the next.
// Each run is one `workflow_runs` row with one `workflow_step_results` row per finished step.

#include <memory>

#include "models/workflows/orchestration_runs.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_llm_core::provider {
class LlmProvider;
}

namespace zarvo_backend::services::workflow_run_service {

// Runs the caller's chain over the request's rows to its end and answers the replay of its
// events ("step_start", "error", "step_done", "workflow_done") on a channel of 32 events.
// Throws AppError before any run row exists: not found "not found" for a chain that is not the
// caller's, bad request "Workflow has no steps". Once the run row exists, an error (an input
// type, a row, a template or an output type that cannot be had) marks the run 'failed' with
// its text and is thrown. A step whose template has no output type, or with more than 500
// combinations, ends the chain and the run 'failed'; a step whose rows all failed fails the
// run (the steps after it get no rows).
platform::Receiver<models::orchestration::SseFrame> run_workflow(
    std::shared_ptr<platform::pg::Pool> pool,
    std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider, const platform::Uuid& user_id,
    const platform::Uuid& workflow_id, const models::orchestration::RunWorkflowRequest& request);

}  // namespace zarvo_backend::services::workflow_run_service
