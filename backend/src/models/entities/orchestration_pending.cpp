/*
 * Loads proposed entity changes from database rows, checks the words that classify them, and finds
 * where a proposal collides with later edits of its row. capture_baseline records the row's values
 * for the proposed fields, and find_conflicts later compares that record with the row's current
 * data and the proposal. The baseline therefore has to be taken from the row as it stood when the
 * change was proposed. The bulk answer has its own JSON reader and writer, because its error list
 * may be left out.
 */
#include "models/entities/orchestration_pending.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

#include "models/entities/orchestration_support.hpp"

namespace zarvo_backend::models::orchestration {

namespace {

namespace bj = boost::json;

// The object form of BulkPendingChangeResponse with "errors" optional, for reading it back.
struct BulkPendingChangeResponseForm {
  std::uint64_t processed = 0;
  // None when the key is absent; read_bulk_response turns that into an empty list.
  std::optional<std::vector<BulkActionError>> errors;
};
BOOST_DESCRIBE_STRUCT(BulkPendingChangeResponseForm, (), (processed, errors))
ZARVO_JSON_RECORD(BulkPendingChangeResponseForm)
ZARVO_JSON_RECORD_IMPL(BulkPendingChangeResponseForm, .defaults = {"errors"},
                       .name = "BulkPendingChangeResponse")

BulkPendingChangeResponse read_bulk_response(const bj::value& v, platform::json::Context& c) {
  auto form = platform::json::read<BulkPendingChangeResponseForm>(v, c);
  return {form.processed, form.errors.value_or(std::vector<BulkActionError>{})};
}

bj::value write_bulk_response(const BulkPendingChangeResponse& r) {
  bj::object o;
  o["processed"] = r.processed;
  // Written only when there are errors, so three processed changes without a failure give
  // {"processed": 3}. Reading that back yields the same empty list.
  if (!r.errors.empty()) o["errors"] = platform::json::write_ordered(r.errors);
  return o;
}

// A null pointer means the key is absent, while a key holding JSON null gives a valid pointer. The
// baseline comparison depends on telling the two apart.
const bj::value* member(const bj::object& o, std::string_view key) {
  return o.if_contains(key);
}

}  // namespace

ZARVO_JSON_RECORD_IMPL(PendingEntityChange)
ZARVO_JSON_RECORD_IMPL(SiblingChangeSummary)
ZARVO_JSON_RECORD_IMPL(PendingChangeDetail,
                       .defaults = {"current_values", "sibling_changes", "extraction_run_id",
                                    "extraction_run_change_count"},
                       .skip_if_none = {"current_values", "sibling_changes", "extraction_run_id",
                                        "extraction_run_change_count"})
ZARVO_JSON_RECORD_IMPL(ConflictField)
ZARVO_JSON_RECORD_IMPL(ApproveChangeResponse)
ZARVO_JSON_RECORD_IMPL(BulkPendingChangeRequest)
ZARVO_JSON_RECORD_IMPL(BulkActionError)
ZARVO_JSON_CUSTOM_IMPL(BulkPendingChangeResponse, read_bulk_response, write_bulk_response)
ZARVO_JSON_RECORD_IMPL(UpdatePendingChangeRequest)
ZARVO_JSON_RECORD_IMPL(SetFieldConfidenceRequest)
ZARVO_JSON_RECORD_IMPL(PendingChangesQuery)
ZARVO_JSON_RECORD_IMPL(PendingChangeListResponse)
ZARVO_JSON_RECORD_IMPL(PendingChangeCountResponse)

PendingEntityChange PendingEntityChange::from_row(const platform::pg::Row& row) {
  PendingEntityChange c;
  c.change_id = row.get<Uuid>("change_id");
  c.user_id = row.get<Uuid>("user_id");
  c.entity_type_id = row.get<Uuid>("entity_type_id");
  c.entity_row_id = row.get<std::optional<Uuid>>("entity_row_id");
  c.change_type = row.get<std::string>("change_type");
  c.proposed_values = support::optional_jsonb_column(row, "proposed_values");
  c.field_confidence = support::optional_jsonb_column(row, "field_confidence");
  c.source_type = row.get<std::string>("source_type");
  c.source_id = row.get<std::optional<Uuid>>("source_id");
  c.triggering_tool_call_id = row.get<std::optional<std::string>>("triggering_tool_call_id");
  c.status = row.get<std::string>("status");
  c.reviewed_by = row.get<std::optional<Uuid>>("reviewed_by");
  c.reviewed_at = row.get<std::optional<Timestamp>>("reviewed_at");
  c.created_at = row.get<Timestamp>("created_at");
  // Stays none when the column holds no value, in which case find_conflicts reports nothing for
  // this change.
  c.baseline = support::optional_jsonb_column(row, kBaselineColumn);
  return c;
}

// Exact, case-sensitive match. Of these types only "update" is examined by find_conflicts.
bool is_pending_change_type(std::string_view t) {
  return t == "create" || t == "update" || t == "delete" || t == "add_column" || t == "rename_column";
}

bool is_pending_source_type(std::string_view t) {
  return t == "agent" || t == "template" || t == "workflow" || t == "ingest" || t == "extraction";
}

bool is_pending_status(std::string_view t) {
  return t == "pending" || t == "approved" || t == "rejected";
}

SiblingChangeSummary sibling_summary(const PendingEntityChange& change) {
  // Filled by position, so the order here must follow the member order of SiblingChangeSummary.
  return {change.change_id, change.change_type, change.source_type, change.proposed_values,
          change.created_at};
}

// Copies from the row only the fields the proposal touches: proposing {b: 2, c: 3} on a row {a: 1,
// b: 1} gives {b: 1}. None is returned only when either value is not an object; if no field is
// shared, the result is an empty object, which still counts as a baseline.
std::optional<bj::value> capture_baseline(const bj::value& proposed_values, const bj::value& row_data) {
  if (!proposed_values.is_object() || !row_data.is_object()) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& kv : proposed_values.get_object()) names.push_back(kv.key());
  // Makes the baseline's key order independent of the proposal's. The views point into
  // proposed_values, which outlives them.
  std::sort(names.begin(), names.end());
  bj::object baseline;
  // A field the row lacks is left out and not stored as null; find_conflicts reads the gap as "did
  // not exist then".
  for (auto name : names)
    if (const auto* v = member(row_data.get_object(), name)) baseline[name] = *v;
  return bj::value(std::move(baseline));
}

// A three-way comparison per proposed field. With baseline 1 and proposal 3, a current value of 1
// is no conflict, 3 is none either, and 2 is reported with its old value 1 and current value 2.
// Fields edited outside the proposal are not looked at.
std::vector<ConflictField> find_conflicts(const PendingEntityChange& change,
                                          const std::optional<bj::value>& current_data) {
  std::vector<ConflictField> out;
  // Only an update of a known row can collide; other change types give an empty list.
  if (change.change_type != "update" || !change.entity_row_id) return out;
  if (!change.proposed_values || !change.proposed_values->is_object()) return out;
  if (!current_data || !current_data->is_object()) return out;
  // Without a baseline there is nothing to tell a change of the row from the proposal itself.
  if (!change.baseline || !change.baseline->is_object()) return out;
  const auto& proposed = change.proposed_values->get_object();
  const auto& now = current_data->get_object();
  const auto& baseline = change.baseline->get_object();
  std::vector<std::string_view> names;
  for (const auto& kv : proposed) names.push_back(kv.key());
  // Conflicts come out in ascending field name order, whatever order the proposal kept.
  std::sort(names.begin(), names.end());
  for (auto name : names) {
    const bj::value* current = member(now, name);
    const bj::value* before = member(baseline, name);
    if (current && *current == proposed.at(name)) continue;  // already what is proposed
    // Unchanged means present on both sides with equal values, or absent on both. A field added or
    // removed since the baseline therefore counts as changed.
    bool unchanged = current ? (before && *before == *current) : before == nullptr;
    if (unchanged) continue;
    // A side on which the field is absent is reported as JSON null.
    out.push_back(
        {std::string(name), before ? *before : bj::value(nullptr), current ? *current : bj::value(nullptr)});
  }
  return out;
}

bool is_bulk_action(std::string_view action) {
  return action == "approve" || action == "reject";
}

// Puts the rejected word into the text unaltered; the two words named must stay in step with
// is_bulk_action.
std::string invalid_bulk_action_message(std::string_view action) {
  return "Invalid action: " + std::string(action) + ". Must be 'approve' or 'reject'";
}

bool is_valid_confidence(double confidence) {
  // Both ends are allowed. NaN fails both comparisons and is refused.
  return confidence >= 0.0 && confidence <= 1.0;
}

}  // namespace zarvo_backend::models::orchestration
