#pragma once
// The agent session every kind of workflow run opens for one of its inputs (rows, files of a
// folder, a tagged line), and the label a run gives its row.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/workflows/workflow.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

struct AgentRunSetup;
struct AgentRunPrep;

// How a run names its row: the row's "name", "title" or "description" (the first present decides)
// when it is a string, cut to 60 bytes on a character boundary with "..."; else the first 8
// characters of the id.
std::string workflow_row_label(const std::optional<boost::json::value>& row_data,
                               const platform::Uuid& row_id);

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

}  // namespace zarvo_backend::services::unified_workflow_run_service
