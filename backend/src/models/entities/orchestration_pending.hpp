#pragma once
// Pending entity changes: proposals to change rows and entity types that wait for review, the
// forms the review endpoints answer with, and the conflict check of an approval.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::orchestration {

// A row of `pending_entity_changes`.
//
// Beside the fourteen members of its JSON form the record carries `baseline` (JSONB column
// `baseline`, nullable), which is not part of the JSON: for an "update" change, the values
// that the proposed fields had in the row when the change was proposed, as an object holding each
// proposed field that the row had then (a field the row lacked is absent from it); none for the
// other change types and for changes proposed before baselines were kept. An approval reports a
// conflict for a field only when the row's value moved away from this baseline since the proposal
// (find_conflicts).
struct PendingEntityChange {
  Uuid change_id;
  Uuid user_id;
  Uuid entity_type_id;
  std::optional<Uuid> entity_row_id;
  std::string change_type;  // "create", "update", "delete", "add_column", "rename_column"
  std::optional<boost::json::value> proposed_values;
  std::optional<boost::json::value> field_confidence;
  std::string source_type;  // "agent", "template", "workflow", "ingest", "extraction"
  std::optional<Uuid> source_id;
  std::optional<std::string> triggering_tool_call_id;
  std::string status;  // "pending", "approved", "rejected"
  std::optional<Uuid> reviewed_by;
  std::optional<Timestamp> reviewed_at;
  Timestamp created_at;
  // Not in the JSON form (see above).
  std::optional<boost::json::value> baseline;

  // Reads the fourteen columns and `baseline` by name. Throws platform::pg::Error.
  static PendingEntityChange from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(PendingEntityChange, (),
                      (change_id, user_id, entity_type_id, entity_row_id, change_type, proposed_values,
                       field_confidence, source_type, source_id, triggering_tool_call_id, status, reviewed_by,
                       reviewed_at, created_at))
ZARVO_JSON_RECORD(PendingEntityChange)

// The column that holds PendingEntityChange::baseline.
inline constexpr std::string_view kBaselineColumn = "baseline";

// Value sets.
bool is_pending_change_type(std::string_view text);
bool is_pending_source_type(std::string_view text);
bool is_pending_status(std::string_view text);

// Another pending change on the same row, shown beside the change under review.
struct SiblingChangeSummary {
  Uuid change_id;
  std::string change_type;
  std::string source_type;
  std::optional<boost::json::value> proposed_values;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(SiblingChangeSummary, (),
                      (change_id, change_type, source_type, proposed_values, created_at))
ZARVO_JSON_RECORD(SiblingChangeSummary)

SiblingChangeSummary sibling_summary(const PendingEntityChange& change);

// One change as the review endpoints show it: the fourteen members of the change at the top
// level, then these (the last four left out when none).
struct PendingChangeDetail : PendingEntityChange {
  std::string entity_type_name;  // "(deleted)" when the type cannot be read
  std::optional<boost::json::value> current_values;
  std::optional<std::vector<SiblingChangeSummary>> sibling_changes;  // never written empty
  std::optional<Uuid> extraction_run_id;
  std::optional<std::int64_t> extraction_run_change_count;
};
BOOST_DESCRIBE_STRUCT(PendingChangeDetail, (PendingEntityChange),
                      (entity_type_name, current_values, sibling_changes, extraction_run_id,
                       extraction_run_change_count))
ZARVO_JSON_RECORD(PendingChangeDetail)

inline constexpr std::string_view kDeletedEntityTypeName = "(deleted)";

// One field that an approval reports as changed in the row since the change was proposed.
struct ConflictField {
  std::string field_name;
  boost::json::value value_at_proposal;  // the row's value when proposed; null when it had none
  boost::json::value value_now;          // the row's value at approval; null when it has none

  bool operator==(const ConflictField&) const = default;
};
BOOST_DESCRIBE_STRUCT(ConflictField, (), (field_name, value_at_proposal, value_now))
ZARVO_JSON_RECORD(ConflictField)

// The answer of an approval: the change as stored after it, then "conflicts" (always written).
struct ApproveChangeResponse : PendingEntityChange {
  std::vector<ConflictField> conflicts;
};
BOOST_DESCRIBE_STRUCT(ApproveChangeResponse, (PendingEntityChange), (conflicts))
ZARVO_JSON_RECORD(ApproveChangeResponse)

// The baseline to store with a proposed "update": each member of `proposed_values` that
// `row_data` holds, with the row's value. None when either is not a JSON object (the row could
// not be read, or the proposal names no fields), in which case no conflicts can be reported later.
std::optional<boost::json::value> capture_baseline(const boost::json::value& proposed_values,
                                                   const boost::json::value& row_data);

// The conflicts of approving `change` against the row's current "data" (none: the row could not
// be read). Only an "update" that names a row and has object "proposed_values" and an object
// baseline can conflict. Proposed fields are taken in ascending name order; a field conflicts when
// the row's current value differs from its baseline (a field that appeared or went away counts),
// unless the current value already equals the proposed one. Equality is JSON equality (the
// integer 1 and the number 1.0 differ).
std::vector<ConflictField> find_conflicts(const PendingEntityChange& change,
                                          const std::optional<boost::json::value>& current_data);

// ------------------------------------------------------------------------------------------------
// Bulk action, edit, confidence and list.

struct BulkPendingChangeRequest {
  std::vector<Uuid> change_ids;
  std::string action;  // "approve" or "reject", checked by the endpoint
};
BOOST_DESCRIBE_STRUCT(BulkPendingChangeRequest, (), (change_ids, action))
ZARVO_JSON_RECORD(BulkPendingChangeRequest)

bool is_bulk_action(std::string_view action);
// "Invalid action: <action>. Must be 'approve' or 'reject'"
std::string invalid_bulk_action_message(std::string_view action);

struct BulkActionError {
  Uuid change_id;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(BulkActionError, (), (change_id, error))
ZARVO_JSON_RECORD(BulkActionError)

// "errors" is left out when empty.
struct BulkPendingChangeResponse {
  std::uint64_t processed = 0;
  std::vector<BulkActionError> errors;
};
BOOST_DESCRIBE_STRUCT(BulkPendingChangeResponse, (), (processed, errors))
ZARVO_JSON_RECORD(BulkPendingChangeResponse)

struct UpdatePendingChangeRequest {
  std::optional<boost::json::value> proposed_values;  // none is refused by the edit endpoint
};
BOOST_DESCRIBE_STRUCT(UpdatePendingChangeRequest, (), (proposed_values))
ZARVO_JSON_RECORD(UpdatePendingChangeRequest)

inline constexpr std::string_view kProposedValuesRequiredMessage = "proposed_values required";

struct SetFieldConfidenceRequest {
  std::string field;
  std::optional<double> confidence;
};
BOOST_DESCRIBE_STRUCT(SetFieldConfidenceRequest, (), (field, confidence))
ZARVO_JSON_RECORD(SetFieldConfidenceRequest)

// A stated confidence must lie in [0, 1].
bool is_valid_confidence(double confidence);
inline constexpr std::string_view kConfidenceRangeMessage = "confidence must be between 0.0 and 1.0";

// Query string of the list endpoint.
struct PendingChangesQuery {
  std::optional<std::string> status;
  std::optional<Uuid> entity_type_id;
};
BOOST_DESCRIBE_STRUCT(PendingChangesQuery, (), (status, entity_type_id))
ZARVO_JSON_RECORD(PendingChangesQuery)

struct PendingChangeListResponse {
  std::vector<PendingChangeDetail> data;
};
BOOST_DESCRIBE_STRUCT(PendingChangeListResponse, (), (data))
ZARVO_JSON_RECORD(PendingChangeListResponse)

struct PendingChangeCountResponse {
  std::int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(PendingChangeCountResponse, (), (count))
ZARVO_JSON_RECORD(PendingChangeCountResponse)

}  // namespace zarvo_backend::models::orchestration
