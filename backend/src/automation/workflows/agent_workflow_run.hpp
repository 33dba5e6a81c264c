#pragma once
// Agent-mode workflow runs: one agent session per input row, each prepared before any row
// runs, then worked off by a background run task in the run's concurrency mode. One run row
// in `unified_workflow_runs` covers every row; its status is written once, after the last row.
//
//   auto events = run_agent_workflow(std::move(run));   // the run's events, "run_start" first
//   while (auto frame = events.receive()) send(*frame);  // ends after "run_done"
//
// The agent run of one prepared session (execute_agent_run) is shared with the other runners
// that open sessions of their own (folder batches, tagged lines).

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/loop/loop_limits.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/workflows/orchestration_runs.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/channel.hpp"
#include "platform/uuid.hpp"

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

using LlmProviderPtr = std::shared_ptr<const zarvo_llm_core::provider::LlmProvider>;

// One prepared agent session of a run, consumed by execute_agent_run.
struct AgentRunPrep {
  agent::types::ConversationState state;
  agent::tool::ToolContext tool_context;
  std::string user_message;
  agent::loop_limits::LoopConfig loop_limits;
  platform::Uuid session_id;
  platform::Uuid input_row_id;  // nil when the session works on no row
};

// What every session of one run shares, read once per run.
struct AgentRunSetup {
  std::shared_ptr<platform::pg::Pool> pool;
  LlmProviderPtr provider;
  models::workflow::UnifiedWorkflow workflow;
  std::vector<models::workflow::UnifiedWorkflowStep> steps;
  platform::Uuid run_id;
  // The workflow's input types (an unreadable list counts as none) and its output type.
  std::vector<platform::Uuid> input_entity_type_ids;
  std::vector<platform::Uuid> output_entity_type_ids;
  std::string model;
  bool require_approval = true;
  // The guardrails of the run's tools, as the tools read them.
  std::vector<boost::json::value> row_write_constraints;
  // Where the workers a session starts register their stop sources while they run.
  std::shared_ptr<AbortHandles> abort_handles;
};

// The workflow's `input_entity_type_ids` as ids in stored order, with its output type appended
// when it is not among them; an unreadable list gives none.
std::vector<platform::Uuid> run_input_entity_types(const models::workflow::UnifiedWorkflow& workflow);

// The setup of a run of `workflow`: its types, the model (`model_override`, the workflow's
// "model_id", the user's active cloud model, the default) and the guardrails. Throws AppError:
// bad request "row_write_constraints: …" for guardrails that do not read, database.
AgentRunSetup agent_run_setup(std::shared_ptr<platform::pg::Pool> pool, LlmProviderPtr provider,
                              models::workflow::UnifiedWorkflow workflow,
                              std::vector<models::workflow::UnifiedWorkflowStep> steps,
                              const std::optional<std::string>& model_override, bool require_approval);

// The opening instruction of a row's session.
std::string row_user_message(std::string_view workflow_name, std::string_view row_label);

// Prepares the session of one input row (read by the caller): the row's values in the steps, the
// system prompt with the playbook and the focus note, the session (entry point "workflow_run"
// under the run's id) with its "workflow_start" step, the turn's tool allow-list (the workflow's
// `enabled_tools`), tool context and loop limits (the user's (cloud, workflow) profile with the
// workflow's spend caps, read once the session exists). Makes no model call. Throws AppError
// (database) when the prompt, the session or the limits cannot be read or written.
AgentRunPrep prepare_agent_run(const AgentRunSetup& setup, const models::orchestration::CustomEntityRow& row);

// Runs one prepared session to its end: stores the user message as a step and a message, runs
// the turn with its steps recorded as they happen, stores the messages the turn added after the
// user message, adds the turn's tokens to the session and, when the turn ended without an error,
// writes the end-of-run row updates into the input row. Answers the turn's last error, the
// no-output text, or none for a run that went well. When `stop` fires the turn ends where it is
// and nothing after it is stored. Leaves the run's status to the caller. Never throws.
std::optional<std::string> execute_agent_run(
    AgentRunPrep prep, std::optional<std::vector<models::workflow::EndOfRunRowUpdate>> end_of_run_row_updates,
    std::shared_ptr<platform::pg::Pool> pool, const platform::Uuid& run_id, std::stop_token stop = {});

// Ends a run that failed before its agent ran: the run 'failed' with the message (a cancelled run
// stays as it is) and its process, while still queued, failed too.
void fail_unstarted_run(platform::pg::Pool& pool, const platform::Uuid& run_id,
                        const platform::Uuid& process_id, const std::string& message);

// An agent-mode run over rows, as the run entry hands it over.
struct AgentWorkflowRun {
  std::shared_ptr<platform::pg::Pool> pool;
  LlmProviderPtr provider;
  std::shared_ptr<AbortHandles> abort_handles;
  std::shared_ptr<workflow_run_streams::WorkflowRunRegistry> registry;
  std::shared_ptr<process_gate::ProcessGate> gate;
  models::workflow::UnifiedWorkflow workflow;  // the request's overrides applied
  std::vector<platform::Uuid> row_ids;         // in the order the rows run and report
  platform::Uuid user_id;
  std::optional<std::string> model_override;
  platform::Uuid process_id;  // nil: no process, no gate
  bool require_approval = true;
  models::workflow::ConcurrencyMode concurrency;
  std::optional<std::vector<models::workflow::EndOfRunRowUpdate>> end_of_run_row_updates;
  // The schedule that started the run: written on its run row.
  std::optional<models::workflow::ScheduleStamp> schedule_stamp;
};

// Starts the run: reads every input row, inserts the run row, prepares one session per row, sets
// the run's `session_ids`, registers its live stream and its stop source (under the run id; each
// running row's under its session id) and starts the run task. The run task announces the run
// ("run_start", one "row_start" per row), waits for the process gate, runs the rows, closes the
// run ('completed' when every row ended well, else 'failed' with "k of n rows failed"; a
// cancelled run stays cancelled), sends "run_done" and gives the permit back as done.
// Returns the receiving end of the run's events. Throws AppError: not found "not found" for a
// missing or foreign row (nothing written); bad request for unreadable guardrails; the
// preparation's error, after which the run is 'failed' with it and a queued process failed.
platform::Receiver<models::orchestration::SseFrame> run_agent_workflow(AgentWorkflowRun run);

}  // namespace zarvo_backend::services::unified_workflow_run_service
