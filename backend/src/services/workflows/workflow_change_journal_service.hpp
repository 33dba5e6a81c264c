#pragma once
// The workflow change journal (`workflow_change_journal`): the mutations made on behalf of a
// workflow run, kept so that the run can be reverted.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "models/workflows/workflow_change_journal.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::workflow_change_journal_service {

using models::workflow_change_journal::JournalEntry;
using models::workflow_change_journal::RevertSummary;

// The workflow run a change with this source was made for: for "workflow" the source id
// itself; for "agent" the conversation's `entry_point_id` when the conversation is a run's own
// (entry point "workflow_run", "file_batch_run" or "tag_triggered_run"); else none.
std::optional<platform::Uuid> resolve_workflow_run_id(platform::pg::Pool& pool, std::string_view source_type,
                                                      const std::optional<platform::Uuid>& source_id);
// The same read inside the caller's transaction.
std::optional<platform::Uuid> resolve_workflow_run_id(platform::pg::Transaction& tx,
                                                      std::string_view source_type,
                                                      const std::optional<platform::Uuid>& source_id);

// Journals one file mutation ("file_write", "file_edit" or "file_move") and returns the row.
JournalEntry record_file_mutation(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& workflow_run_id,
                                  const std::optional<platform::Uuid>& session_id,
                                  const std::optional<std::string>& tool_use_id,
                                  std::string_view mutation_kind, std::string_view target_path,
                                  const boost::json::value& previous_state,
                                  const boost::json::value& new_state);

// Journals one entity mutation ("entity_create", "entity_update", "entity_delete" or
// "schema_modify") inside the caller's transaction and returns the row. Throws pg::Error.
JournalEntry record_entity_mutation(
    platform::pg::Transaction& tx, const platform::Uuid& user_id, const platform::Uuid& workflow_run_id,
    const std::optional<platform::Uuid>& session_id, const std::optional<std::string>& tool_use_id,
    std::string_view mutation_kind, const platform::Uuid& target_entity_type_id,
    const std::optional<platform::Uuid>& target_row_id, const boost::json::value& previous_state,
    const boost::json::value& new_state);

// Where a row write comes from: an agent's tool call ("agent" and its session) or the run itself
// ("workflow" and the run id, as the end-of-run row updates are).
struct WriteSource {
  std::string_view source_type;
  std::optional<platform::Uuid> source_id;
  std::optional<std::string> tool_use_id;
};

// A row write made without review and, when its source belongs to a workflow run, its journal
// record, in one transaction: a run's write and its record stand or fall together. The record
// keeps what `new_state_of_create` and `new_state_of_update` give. Throws AppError as
// entity_row_service::create_entity_row and update_entity_row do; database for the journal.
models::orchestration::CustomEntityRow create_row_journaled(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const WriteSource& source,
    const platform::Uuid& entity_type_id, const models::orchestration::CreateEntityRowRequest& request,
    std::string_view row_source);
models::orchestration::CustomEntityRow update_row_journaled(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const WriteSource& source,
    const platform::Uuid& row_id, const models::orchestration::UpdateEntityRowRequest& request);

// The new state a created row is journaled with: every value of the stored row but the system
// columns (a revert deletes the row only while all of them are still these).
boost::json::object new_state_of_create(const boost::json::value& stored_data,
                                        const std::vector<models::orchestration::FieldDefinition>& fields);
// The new state of an update: the keys the update set (system columns aside), each with the value
// the row stored for it (a revert sets back exactly these, each only while it still holds it).
boost::json::object new_state_of_update(const boost::json::value& stored_data,
                                        const boost::json::value& request_data,
                                        const std::vector<models::orchestration::FieldDefinition>& fields);

// Throws AppError not found "not found" unless the run is the user's.
void check_run_owner(platform::pg::Pool& pool, const platform::Uuid& user_id,
                     const platform::Uuid& workflow_run_id);

// Every record of the user's run, reverted ones included, oldest first; empty for another
// user's run. Throws AppError (database).
std::vector<JournalEntry> list_for_run(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const platform::Uuid& workflow_run_id);

// The later records of other runs that touched a row or file of the run's active records.
std::vector<JournalEntry> find_conflicting_subsequent_writes(platform::pg::Pool& pool,
                                                             const platform::Uuid& user_id,
                                                             const platform::Uuid& workflow_run_id,
                                                             const std::vector<JournalEntry>& active);

// The run's records whose rows were changed since the run (outside any run, so with no record of
// their own): the revert refuses them as a whole rather than overwrite the change.
struct ChangedSinceRun {
  std::vector<JournalEntry> records;
};

// Undoes the run's active records, newest first, unless later records of other runs touched the
// same rows or files (then those records, and nothing is undone) or a row the run wrote was
// changed since (then ChangedSinceRun, and nothing is undone). An update is undone key by key:
// only the keys the run wrote go back to their earlier values; a created row is deleted only
// while none of its values differs from what the run wrote. A file is restored or removed only
// inside `allowed_write_roots`, through folders reached without links, and only while it still
// holds what the run wrote (else it is listed in `failed`). What could not be undone stays active.
// A run with nothing to undo gets a summary with a message saying so. Throws AppError (database)
// when the records cannot be read or marked.
using RevertOutcome = std::variant<RevertSummary, std::vector<JournalEntry>, ChangedSinceRun>;
RevertOutcome revert_workflow_run(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& workflow_run_id,
                                  const std::vector<std::string>& allowed_write_roots);

// Writes `text` over `target` through a hidden temporary sibling and one rename; the folder is
// reached without following links and is not created. Returns the failure text, or none.
std::optional<std::string> atomic_write_revert(const std::string& target, std::string_view text);

}  // namespace zarvo_backend::services::workflow_change_journal_service
