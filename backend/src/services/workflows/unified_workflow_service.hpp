#pragma once
// The store of unified workflows: create, read, list, update and archive a user's workflows with
// their ordered steps and outcome validators, the raw steps for the run executor, and the check
// that the template steps of a template chain fit together. Also the step definitions that a
// conversation's recorded steps stand for, with the values of one particular row or file
// replaced by placeholders so that the workflow can run again on other inputs.
//
// Every operation but load_steps is scoped to the caller: another user's workflow behaves like
// a missing one (AppError NotFound "not found"). Failures are AppError; a failing statement is
// its Database variant, and a create or update that fails stores nothing.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/agent.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Connection;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::unified_workflow_service {

// The headroom kept above every step and validator position: a position is refused above
// 2^31 - 1 - kStepShift, so that a list can always be moved past its positions without leaving
// the 32-bit column.
inline constexpr std::int32_t kStepShift = 100000;

// Stores a new workflow with its steps (at the positions given) and validators and answers it
// read back. Without an execution mode: "template_chain" when there are steps and all are
// "template" steps, else "agent". Checks, in this order, before any write: the template chain,
// the concurrency mode, the config, the row-write constraints, the input kinds (default
// ["rows"]; no "files" on a template chain), the default file scope, each validator's kind.
models::workflow::UnifiedWorkflowDetail create_workflow(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const models::workflow::CreateUnifiedWorkflowRequest& request);

// One workflow of the caller (archived ones too) with its steps in order, each with the name of
// its prompt template, and its validators in order.
models::workflow::UnifiedWorkflowDetail get_workflow(platform::pg::Pool& pool,
                                                     const platform::Uuid& workflow_id,
                                                     const platform::Uuid& user_id);

// The caller's active workflows, most recently updated first.
std::vector<models::workflow::UnifiedWorkflow> list_workflows(platform::pg::Pool& pool,
                                                              const platform::Uuid& user_id);

// The partial update of one workflow in one transaction: members not given keep their value;
// the clearable members follow split_override; a given `steps` list replaces the steps (kept ones
// named by id are rewritten in full, the others deleted, new ones inserted), a given `validators`
// list the validators likewise. Answers the workflow read back.
models::workflow::UnifiedWorkflowDetail update_workflow(
    platform::pg::Pool& pool, const platform::Uuid& workflow_id, const platform::Uuid& user_id,
    const models::workflow::UpdateUnifiedWorkflowRequest& request);

// Archives the workflow (its only delete); archiving again succeeds again.
void delete_workflow(platform::pg::Pool& pool, const platform::Uuid& workflow_id,
                     const platform::Uuid& user_id);

// The workflow's steps by position, whoever owns it: callers read the workflow for the user
// first.
std::vector<models::workflow::UnifiedWorkflowStep> load_steps(platform::pg::Pool& pool,
                                                              const platform::Uuid& workflow_id);

// One template step of a chain: its position and its template.
struct ChainEntry {
  std::int32_t step_order = 0;
  std::optional<platform::Uuid> template_id;
};

// With two or more entries, checks the neighbours in step order: both must name a template of
// the caller, and the earlier template's output type must be among the later one's input types
// when that is a non-empty array of UUIDs. Reads on `conn` (the caller's transaction or a lease).
// BadRequest "template step missing template_id" / "Step N output type is not in step M input
// types"; NotFound "not found" for a template that is not the caller's.
void validate_template_chain(platform::pg::Connection& conn, const std::vector<ChainEntry>& entries,
                             const platform::Uuid& user_id);

// Inserts the steps at the positions they give, in order.
void insert_steps(platform::pg::Transaction& tx, const platform::Uuid& workflow_id,
                  const std::vector<models::workflow::CreateStepRequest>& steps);

// A three-state update member as what to store: `clear` stores NULL, else `value` when there is
// one, else the column is kept.
template <class T>
struct Override {
  std::optional<T> value;
  bool clear = false;
};
// Absent: keep; null: clear; a value: set it.
Override<std::vector<std::string>> split_override(
    const std::optional<std::optional<std::vector<std::string>>>& member);
Override<boost::json::value> split_override(const std::optional<std::optional<boost::json::value>>& member);

// A new "agent" workflow made from the caller's conversation: its recorded steps as step
// definitions (extract_step_definitions, with the conversation's first input row and its one
// input entity type), its input types, its first output type, and the conversation as source;
// the conversation then names it as its extracted workflow. Answers the workflow read back.
// NotFound "not found" for another user's conversation; BadRequest "No tool calls found in this
// session. A workflow needs at least one tool call step." when no step comes out.
models::workflow::UnifiedWorkflowDetail extract_from_session(platform::pg::Pool& pool,
                                                             const platform::Uuid& session_id,
                                                             const platform::Uuid& user_id,
                                                             const std::string& name,
                                                             const std::optional<std::string>& description);

// The definitions of a conversation's steps (given in `step_order`), numbered from 1, none
// with a template: each tool call (the result step right after it dropped; reads of stored
// tool results skipped) with its object input generalised, and each user message with text
// or pinned references as a prompt. Every other step yields nothing. Pure; never fails.
//
// Generalising, member by member at the top level of the input: a string naming the input
// row's id or the input entity type's id becomes "${input_row.id}" or
// "${input_row.entity_type_id}"; a string of more than 7 bytes equal to a member of the row
// data becomes "${input_row.<member>}" (the longest member name, the first in byte order among
// equals); "data" of create_row and update_row becomes {}; "video" of
// youtube_transcript_fetcher and every string that reads as a local path ("~/…", or "/"
// followed by a letter, digit, "." or "_"; not a URL, not a placeholder, more than 3 bytes)
// become "${input_row.from_context}".
std::vector<models::workflow::CreateStepRequest> extract_step_definitions(
    const std::vector<models::agent::AgentStep>& steps, const std::optional<platform::Uuid>& input_row_id,
    const std::optional<platform::Uuid>& input_entity_type_id,
    const std::optional<boost::json::value>& input_row_data);

}  // namespace zarvo_backend::services::unified_workflow_service
