#pragma once
// The workflow change journal (`workflow_change_journal`): the mutations made on behalf of a
// workflow run, kept so that the run can be reverted.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::workflow_change_journal_service {

// One journal row, every column in table order.
struct JournalEntry {
  platform::Uuid journal_id;
  platform::Uuid user_id;
  platform::Uuid workflow_run_id;
  std::optional<platform::Uuid> session_id;
  std::optional<std::string> tool_use_id;
  std::string mutation_kind;
  std::optional<platform::Uuid> target_entity_type_id;
  std::optional<platform::Uuid> target_row_id;
  std::optional<std::string> target_path;
  boost::json::value previous_state;
  boost::json::value new_state;
  platform::Timestamp created_at;
  std::optional<platform::Timestamp> reverted_at;
};

// The workflow run a change with this source was made for: for "workflow" the source id
// itself; for "agent" the conversation's `entry_point_id` when the conversation was started
// by a workflow run ("workflow_run"); else none.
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

}  // namespace zarvo_backend::services::workflow_change_journal_service
