#pragma once
// Tag-triggered workflow runs: one agent session applies a workflow to one tagged line of a
// Markdown file. The run row and the session are written, the run announced ("tag_run_start")
// and the process slot taken before the call returns; a background task then runs the agent
// once, closes the run and reports "tag_run_done".
//
//   auto events = run_tag_triggered_workflow(std::move(run));
//   while (auto frame = events.receive()) send(*frame);  // ends after "tag_run_done"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/workflows/agent_workflow_run.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

// The texts a tagged line's session is told: the system prompt's closing section, the session's
// title (the file's last two path components) and the opening user message (the whole path).
std::string tag_prompt_addendum(const models::workflow::TagTriggeredInput& tag);
std::string tag_session_title(const models::workflow::TagTriggeredInput& tag);
std::string tag_user_message(std::string_view workflow_name, const models::workflow::TagTriggeredInput& tag);

// Prepares the session of a tagged line under `setup.run_id`: the tag's values and the workflow's
// config in the steps, the system prompt with the playbook and the tag section, the session
// (entry point "tag_triggered_run" under the run's id) with its "workflow_start" step, the turn's
// tool allow-list, tool context and loop limits (the workflow's spend caps applied). No input row.
// Throws AppError (database) when the prompt, the session or the limits cannot be read or written.
AgentRunPrep prepare_tag_triggered_run(const AgentRunSetup& setup,
                                       const models::workflow::TagTriggeredInput& tag);

// A tag-triggered run, as the run entry hands it over.
struct TagTriggeredRun {
  std::shared_ptr<platform::pg::Pool> pool;
  LlmProviderPtr provider;
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<workflow_run_streams::WorkflowRunRegistry> registry;
  std::shared_ptr<process_gate::ProcessGate> gate;
  models::workflow::UnifiedWorkflow workflow;  // the request's overrides applied
  models::workflow::TagTriggeredInput tag_input;
  platform::Uuid user_id;
  platform::Uuid process_id;  // nil: no process, no gate
  std::optional<std::string> model_override;
  // A dry run proposes every write for review instead of making it.
  bool is_dry_run = false;
  bool require_approval = true;
  // The schedule that started the run: written on its run row.
  std::optional<models::workflow::ScheduleStamp> schedule_stamp;
};

// Starts the run: reads the steps and settings, inserts the run row, prepares the session, stores
// it on the run, registers the run's live stream and its stop source (under the run id and the
// session id), sends "tag_run_start" and waits for the process slot; then a detached task runs the
// agent, closes the run ('completed', or 'failed' with the error; a cancelled run stays
// cancelled), sends "tag_run_done" and gives the slot back as done. Returns the receiving end of
// the run's events. Throws AppError: bad request for unreadable guardrails, database (nothing
// written); the preparation's error or a refused slot, after which the run is 'failed' with it
// and a queued process failed.
platform::Receiver<models::orchestration::SseFrame> run_tag_triggered_workflow(TagTriggeredRun run);

}  // namespace zarvo_backend::services::unified_workflow_run_service
