#pragma once
// What an agent session of a workflow run is set up with: its model, the playbook section of its
// system prompt, the row-write guardrails of its tools and the column writes on its input row at
// the end of the run; and the text of a time inside placeholder values. Plain functions over
// values in memory, but for open_run_session, which stores the session every kind of run opens.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/workflows/workflow.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::models::workflow {
struct ScheduleStamp;
}

namespace zarvo_backend::services::unified_workflow_run_service {

struct AgentRunSetup;
struct AgentRunPrep;

// The model of a run whose request, workflow and user name none.
inline constexpr std::string_view kDefaultRunModel = "claude-sonnet-4-20250514";

// The first of: the override trimmed (when not blank); the workflow config's "model_id" string
// as stored (even empty); the fallback (the user's active cloud model) trimmed (when not
// blank); kDefaultRunModel.
std::string resolve_agent_model(const models::workflow::UnifiedWorkflow& workflow,
                                const std::optional<std::string>& model_override,
                                const std::optional<std::string>& fallback_model);

// The "## Workflow Playbook" section appended to a run's system prompt: the name, the
// description, one paragraph per step (templates, tool calls with their inputs, user prompts as
// context) numbered by their stored step order, and the closing paragraph of an unattended run.
std::string build_workflow_playbook(std::string_view name, const std::optional<std::string>& description,
                                    const std::vector<models::workflow::UnifiedWorkflowStep>& steps);

// How a run names its row: the row's "name", "title" or "description" (the first present decides)
// when it is a string, cut to 60 bytes on a character boundary with "..."; else the first 8
// characters of the id.
std::string workflow_row_label(const std::optional<boost::json::value>& row_data,
                               const platform::Uuid& row_id);

// RFC 3339 in UTC: YYYY-MM-DDTHH:MM:SS, the fraction of the second with 3, 6 or 9 digits (the
// fewest that show it exactly; none when it is zero), "Z".
std::string format_timestamp_iso8601(std::chrono::sys_time<std::chrono::nanoseconds> t);

// The workflow's `row_write_constraints` read as a list of constraints; a stored value that does
// not read (not an array, a bad element) gives the reader's message, prefixed with
// "row_write_constraints: ", instead.
models::workflow::ConstraintsCheck parse_workflow_constraints(
    const models::workflow::UnifiedWorkflow& workflow);
// The guardrails a run's tools enforce. A run is never started without the guardrails its
// workflow asks for: a stored value that does not read refuses the run with AppError bad
// request "row_write_constraints: <message>", before the run writes anything.
std::vector<models::workflow::RowWriteConstraint> require_workflow_constraints(
    const models::workflow::UnifiedWorkflow& workflow);

// The column writes on a run's input rows at its end: a copy of the override when given (an
// empty one switches them off), else the workflow config's "end_of_run_row_updates" when it
// reads as a non-empty list, else none.
std::optional<std::vector<models::workflow::EndOfRunRowUpdate>> resolve_end_of_run_row_updates(
    const models::workflow::UnifiedWorkflow& workflow,
    const std::optional<std::vector<models::workflow::EndOfRunRowUpdate>>& override_updates);

// Inserts a run's row, 'running' and started now, with its process (none when nil) and the
// schedule that started it (none for a run started by hand); returns the run id. A database
// failure is thrown as AppError::database.
platform::Uuid insert_running_run(platform::pg::Pool& pool, const platform::Uuid& workflow_id,
                                  const platform::Uuid& user_id, std::string_view execution_mode,
                                  const platform::Uuid& process_id,
                                  const std::optional<models::workflow::ScheduleStamp>& stamp);

// What tells the sessions of one kind of run (rows, files of a folder, a tagged line) apart.
struct RunSession {
  std::string entry_point;        // the session's entry point, e.g. "workflow_run"
  platform::Uuid entry_point_id;  // the run whose journal records what the session changes
  platform::Uuid input_row_id;    // nil when the session works on no row
  std::string title;
  std::string prompt_addendum;  // appended to the system prompt after the playbook
  std::string start_text;       // the content of the session's "workflow_start" step
  std::string user_message;     // the turn's opening instruction
  // The folders the tools may read and write when the workflow names none.
  std::vector<std::string> default_read_roots;
  std::vector<std::string> default_write_roots;
};

// Opens the agent session of one input of a run: the system prompt (the user's context for the
// run's types and the input row, the playbook of `steps` (their placeholders already filled),
// the addendum), the session row with the workflow's `enabled_tools`, its "workflow_start" step
// (the steps as JSON; a step that is not stored is logged and the run goes on), the loop limits
// (the user's (cloud, workflow) profile with the workflow's spend caps, read once the session
// exists), the turn's state with the same tool allow-list, and the tool context with the
// workflow's folders (else the defaults). Makes no model call. Throws AppError (database) when
// the session or the limits cannot be written or read.
AgentRunPrep open_run_session(const AgentRunSetup& setup,
                              const std::vector<models::workflow::UnifiedWorkflowStep>& steps,
                              RunSession session);

// The text both playbooks share: that of a workflow run and that of a recorded workflow a
// conversation follows.
namespace playbook {
// "## Workflow Playbook", the name, the description and the line that introduces the steps.
std::string opening(std::string_view name, const std::optional<std::string>& description);
// "**Step N.** Call `tool` with <phrase>:" and the input in a json fence.
std::string tool_call_step(std::int64_t number, std::string_view tool_name, std::string_view phrase,
                           std::string_view input_json);
// "**Step N.** (Context) The user asked: "content"".
std::string user_prompt_step(std::int64_t number, std::string_view content);
// The line after the steps.
inline constexpr std::string_view kAdaptLine =
    "Adapt the tool inputs to match the current data context. Use the same tool sequence but with "
    "appropriate "
    "values for the data you're working with.\n";
}  // namespace playbook

}  // namespace zarvo_backend::services::unified_workflow_run_service
