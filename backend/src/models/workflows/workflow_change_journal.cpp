/*
 * Turns journal rows into JournalEntry values and supplies the JSON conversions of the journal
 * records. from_row copies a database row column by column; the run listing and the conflict
 * answer both carry such entries in a vector.
 */
#include "models/workflows/workflow_change_journal.hpp"

#include <boost/json/parse.hpp>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::workflow_change_journal {

ZARVO_JSON_RECORD_IMPL(JournalEntry)
ZARVO_JSON_RECORD_IMPL(RevertSummary)
ZARVO_JSON_RECORD_IMPL(RunJournalResponse)
ZARVO_JSON_RECORD_IMPL(RevertConflictResponse)

JournalEntry JournalEntry::from_row(const platform::pg::Row& row) {
  JournalEntry e;
  e.journal_id = row.get<Uuid>("journal_id");
  e.user_id = row.get<Uuid>("user_id");
  e.workflow_run_id = row.get<Uuid>("workflow_run_id");
  e.session_id = row.get<std::optional<Uuid>>("session_id");
  e.tool_use_id = row.get<std::optional<std::string>>("tool_use_id");
  e.mutation_kind = row.get<std::string>("mutation_kind");
  e.target_entity_type_id = row.get<std::optional<Uuid>>("target_entity_type_id");
  e.target_row_id = row.get<std::optional<Uuid>>("target_row_id");
  e.target_path = row.get<std::optional<std::string>>("target_path");
  // Both states are read as JSON text. parse throws on malformed text, so a bad state gives an
  // exception and no entry, while the text null gives a JSON null value.
  e.previous_state = boost::json::parse(row.get<std::string>("previous_state"));
  e.new_state = boost::json::parse(row.get<std::string>("new_state"));
  e.created_at = row.get<Timestamp>("created_at");
  e.reverted_at = row.get<std::optional<Timestamp>>("reverted_at");
  return e;
}

}  // namespace zarvo_backend::models::workflow_change_journal
