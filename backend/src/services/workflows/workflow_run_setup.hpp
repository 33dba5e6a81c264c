#pragma once
// What an agent session of a workflow run is set up with: its model, the playbook section of its
// system prompt, the row-write guardrails of its tools and the column writes on its input row at
// the end of the run; and the text of a time inside placeholder values. Plain functions over
// values in memory, but for insert_running_run, which writes a run's row. The session a run opens
// with these is automation/workflows/workflow_run_session.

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
