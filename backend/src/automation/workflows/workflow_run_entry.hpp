#pragma once
// The one entry of every run of a unified workflow, from the run route or from the scheduler:
// loads the workflow, settles the run's effective settings (spend caps, concurrency, approval,
// end-of-run row updates), resolves the run's input and hands the run to exactly one mode: the
// folder batch, the agent run over rows, the template chain or the tag-triggered run. The entry
// itself writes nothing: every refusal happens before a run row exists.
//
//   auto events = run_workflow(handles, user_id, workflow_id, process_id, request);
//   while (auto frame = events.receive()) send(*frame);

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"
#include "services/workflows/run_input_resolver.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_llm_core::provider {
class LlmProvider;
}
namespace zarvo_backend {
class AbortHandles;
}
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}
namespace zarvo_backend::services::workflow_run_streams {
class WorkflowRunRegistry;
}

namespace zarvo_backend::services::unified_workflow_run_service {

// The shared handles a run is started with (the ones of AppState).
struct WorkflowRunHandles {
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider;
  std::shared_ptr<process_gate::ProcessGate> gate;
  std::shared_ptr<workflow_run_streams::WorkflowRunRegistry> registry;
  std::shared_ptr<AbortHandles> abort_handles;
  // How long one entity type's row query may run.
  std::chrono::milliseconds query_time_limit = run_input_resolver::kQueryTimeLimit;
};

// A run's settings once the request's overrides are applied.
struct EffectiveRunSettings {
  // The caller's workflow with the request's spend caps written into its `config`.
  models::workflow::UnifiedWorkflow workflow;
  std::vector<models::workflow::UnifiedWorkflowStepDetail> steps;
  models::workflow::ConcurrencyMode concurrency;
  bool require_approval = true;
  std::optional<std::vector<models::workflow::EndOfRunRowUpdate>> end_of_run_row_updates;
};

// The mode's concurrency: the request's; else the workflow's `default_concurrency` when it
// reads; else the stored `default_row_concurrency` when it reads; else parallel_bounded with
// max 4. Throws AppError bad request "ParallelBounded.max must be >= 1" for a bounded mode of 0.
models::workflow::ConcurrencyMode effective_concurrency(
    platform::pg::Pool& pool, const models::workflow::UnifiedWorkflow& workflow,
    const models::workflow::RunUnifiedWorkflowRequest& request);

// Loads the caller's workflow and settles the settings. Throws AppError: the workflow read's
// (not found "not found"); bad request "Workflow has no steps", "ParallelBounded.max must be >= 1".
EffectiveRunSettings settle_run_settings(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                         const platform::Uuid& workflow_id,
                                         const models::workflow::RunUnifiedWorkflowRequest& request);

// Starts a run and answers the receiving end of its events. `process_id` is the process the
// caller queued for the run (nil: none, no gate permit). Throws AppError: the settings' and the
// input resolution's refusals; bad request for an input the mode does not take ("folder_path is
// required for folder-scoped runs (set it on the request or on the workflow's
// default_file_scope)", "Workflow does not declare 'files' in accepted_input_kinds",
// "Folder-scoped runs require execution_mode = 'agent'", "fs_roots is required for folder-scoped
// runs (set them on the desktop or as a per-workflow override)", "tag_triggered workflow run
// requires `tag_input`", "Unknown execution_mode: <mode>"); the mode's own errors.
platform::Receiver<models::orchestration::SseFrame> run_workflow(
    const WorkflowRunHandles& handles, const platform::Uuid& user_id, const platform::Uuid& workflow_id,
    const platform::Uuid& process_id, const models::workflow::RunUnifiedWorkflowRequest& request);

}  // namespace zarvo_backend::services::unified_workflow_run_service
