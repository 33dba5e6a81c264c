#pragma once
// Folder batches: one agent-mode workflow over every matching file of a folder. The batch row
// in `workflow_run_batches` counts the files; each file becomes a run of its own in
// `unified_workflow_runs` (with `batch_id` and `input_file_path`) with its own agent session.
// A coordinator task starts the files in the run's concurrency mode and stops starting new ones
// once the batch reads 'cancelling'; the files already running finish.
//
//   auto events = run_file_batch(std::move(batch));     // "file_batch_start" first
//   while (auto frame = events.receive()) send(*frame);  // ends after every file and "file_batch_done"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/workflows/agent_workflow_run.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/workflow_folder_walk.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

// A folder batch as the run entry or the scheduler hands it over.
struct FileBatchRun {
  std::shared_ptr<platform::pg::Pool> pool;
  LlmProviderPtr provider;
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<process_gate::ProcessGate> gate;
  models::workflow::UnifiedWorkflow workflow;  // the request's overrides applied
  platform::Uuid user_id;
  // The folder and its filters, resolved by the caller; `folder_path` as the user gave it.
  std::string folder_path;
  bool recursive = true;
  std::optional<std::string> include_glob;
  std::vector<std::string> extensions;
  std::optional<models::workflow::FrontmatterQuery> frontmatter_query;
  std::optional<std::uint32_t> limit;  // the most files the batch takes, unless files are selected
  // Given: only the walked files whose absolute location is one of these (none when empty).
  std::optional<std::vector<std::string>> selected_files;
  std::vector<std::string> fs_roots;
  std::vector<std::string> fs_write_roots;
  models::workflow::ConcurrencyMode concurrency;
  std::optional<std::string> model_override;
  bool require_approval = true;
  platform::Uuid process_id;  // nil: no process, no gate
  // The schedule that started the batch: written on every per-file run row.
  std::optional<models::workflow::ScheduleStamp> schedule_stamp;
};

// The outcome of one file: "ok" or "error", with the error text for "error".
using FileOutcome = std::pair<std::string, std::optional<std::string>>;

// What every file of one batch shares.
struct FileBatchShared {
  AgentRunSetup setup;
  std::shared_ptr<AbortHandles> abort_handles;
  std::vector<std::string> default_read_roots;
  std::vector<std::string> default_write_roots;
  WorkflowEventEmitter events;
  platform::Uuid batch_id;
  std::uint64_t total = 0;
  std::optional<models::workflow::ScheduleStamp> schedule_stamp;
};

// Walks and selects the files, inserts the batch row, sends "file_batch_start", takes the
// process slot, loads the steps and starts the coordinator; an empty batch ends at once
// ("file_batch_done" with zeros, 'completed', no slot taken). Returns the batch's events.
// Throws AppError: the walk's bad requests, "folder walk join: …" (internal), bad request for
// guardrails that do not read, database; a slot that cannot be taken or steps that cannot be
// read end the batch 'cancelled', fail its queued process and are thrown on. The batch's stop
// source is registered under its batch id before the slot is asked for: a cancel while queued
// ends the batch 'cancelled' with no file started ("file_batch_done" with status "cancelled"),
// a cancel later starts no further file, not even one that was waiting for a concurrency slot.
// Called by a task, never by a request's handler: the walk and the wait for the slot block.
platform::Receiver<models::orchestration::SseFrame> run_file_batch(FileBatchRun batch);

// Adds one to the batch's `completed_count` (success) or `failed_count` in one statement.
// Failures are logged.
void bump_batch_counter(platform::pg::Pool& pool, const platform::Uuid& batch_id, bool success);

// True only while the batch row reads 'cancelling'; a missing row or a failed read is false.
bool is_batch_cancelling(platform::pg::Pool& pool, const platform::Uuid& batch_id);

// The agent session of one file (entry point "file_batch_run" under the file's run id), with the
// file's values in the steps, the prompt's file addendum, the workflow's tool allow-list and the
// read and write roots (the workflow's lists when it has them, else the defaults). Throws
// AppError (database) when the prompt or the session cannot be written.
AgentRunPrep prepare_file_run(const FileBatchShared& batch, const FileTriggeredInput& input,
                              const platform::Uuid& run_id);

// One file of a batch: its run row, its session, "file_batch_file_start", the agent run, the
// run's closing status and "file_batch_file_done". Never throws.
FileOutcome run_one_file_in_batch(const FileBatchShared& batch, const FileTriggeredInput& input,
                                  std::uint64_t index);

}  // namespace zarvo_backend::services::unified_workflow_run_service
