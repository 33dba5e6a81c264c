#pragma once
// One record of the workflow change journal (`workflow_change_journal`): a mutation made for a
// workflow run with its states before and after, and the result of undoing a run.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::workflow_change_journal {

using platform::Uuid;
using platform::json::Timestamp;

// Every column in table order; JSON has all thirteen members, null for an absent one.
struct JournalEntry {
  Uuid journal_id;
  Uuid user_id;
  Uuid workflow_run_id;
  std::optional<Uuid> session_id;
  std::optional<std::string> tool_use_id;
  std::string mutation_kind;
  std::optional<Uuid> target_entity_type_id;
  std::optional<Uuid> target_row_id;
  std::optional<std::string> target_path;
  boost::json::value previous_state;
  boost::json::value new_state;
  Timestamp created_at;
  std::optional<Timestamp> reverted_at;

  static JournalEntry from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(JournalEntry, (),
                      (journal_id, user_id, workflow_run_id, session_id, tool_use_id, mutation_kind,
                       target_entity_type_id, target_row_id, target_path, previous_state, new_state,
                       created_at, reverted_at))
ZARVO_JSON_RECORD(JournalEntry)

// What a revert did: records undone (by kind), records left alone as not revertable, and the
// records whose undo failed with the reason. `message` says why nothing was undone when the run
// has nothing recorded or everything recorded is undone already; it is left out of the JSON
// when none.
struct RevertSummary {
  std::uint64_t reverted_count = 0;
  std::map<std::string, std::uint64_t> by_kind;
  std::vector<std::string> skipped_non_revertable;
  std::map<std::string, std::string> failed;
  std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(RevertSummary, (), (reverted_count, by_kind, skipped_non_revertable, failed, message))
ZARVO_JSON_RECORD(RevertSummary)

// The journal of one run as the journal route answers it.
struct RunJournalResponse {
  Uuid run_id;
  std::vector<JournalEntry> entries;
};
BOOST_DESCRIBE_STRUCT(RunJournalResponse, (), (run_id, entries))
ZARVO_JSON_RECORD(RunJournalResponse)

// The refusal of a revert that later runs' records stand in the way of.
struct RevertConflictResponse {
  std::string message;
  std::vector<JournalEntry> conflicts;
};
BOOST_DESCRIBE_STRUCT(RevertConflictResponse, (), (message, conflicts))
ZARVO_JSON_RECORD(RevertConflictResponse)

}  // namespace zarvo_backend::models::workflow_change_journal
