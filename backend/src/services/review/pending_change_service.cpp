/*
 * Holds proposed changes to a user's entity rows and types in pending_entity_changes until they
 * are decided. A proposal is checked and stored by enqueue, may be altered by edit_change while it
 * is pending, and ends in approve_change or reject_change. The status column is what these share:
 * each decision tests for 'pending' in the same statement that changes it, so a change is decided
 * once. An approval claims the change, applies it and journals it in one transaction, and lets
 * select fields take up new options after the commit. Updates carry a baseline of the row's
 * earlier values, from which an approval reports conflicts.
 */
#include "services/review/pending_change_service.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"

namespace zarvo_backend::services::pending_change_service {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace model = models::orchestration;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::pending_change_service";

// The system clock may tick finer than a microsecond, so the time is cut to microseconds before it
// is written as text.
std::string now_text() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return model::metadata_time_text(platform::Timestamp(now));
}

// An absent value becomes SQL NULL, while a present JSON null is serialized and becomes the jsonb
// value null. The two stay distinct in the table.
pg::Param json_param(const std::optional<bj::value>& v) {
  if (!v) return pg::null(pg::oid::kJsonb);
  return pg::jsonb(bj::serialize(*v));
}

std::vector<PendingEntityChange> changes_of(const pg::Result& result) {
  std::vector<PendingEntityChange> out;
  for (const auto& row : result) out.push_back(PendingEntityChange::from_row(row));
  return out;
}

// The type's name, or the marker of a type that can no longer be read.
std::string type_name_or_deleted(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  try {
    return entity_type_service::get_entity_type(pool, entity_type_id, user_id).name;
  } catch (const std::exception&) {
    return std::string(model::kDeletedEntityTypeName);
  }
}

// A row that cannot be read gives no value instead of an error, so a change whose row has been
// deleted can still be shown.
std::optional<bj::value> row_data_or_none(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id) {
  try {
    return entity_row_service::get_entity_row(pool, user_id, row_id).data;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Current values make sense for an update of a known row; other kinds of change get none, and no
// query is run for them.
std::optional<bj::value> current_values_of(pg::Pool& pool, const PendingEntityChange& change) {
  if (change.change_type != "update" || !change.entity_row_id) return std::nullopt;
  return row_data_or_none(pool, change.user_id, *change.entity_row_id);
}

// The assignment through the base reference fills the stored-change part of the detail and leaves
// the detail's own members at their defaults. The arguments are taken by value so that callers can
// move into them.
PendingChangeDetail detail_of(PendingEntityChange change, std::string type_name,
                              std::optional<bj::value> current_values) {
  PendingChangeDetail detail;
  static_cast<PendingEntityChange&>(detail) = std::move(change);
  detail.entity_type_name = std::move(type_name);
  detail.current_values = std::move(current_values);
  return detail;
}

// The source text of a row an approval creates: "<source_type>:<source_id>".
std::string created_row_source(const PendingEntityChange& change) {
  // The colon stays when there is no source id: "extraction" without one gives "extraction:".
  return change.source_type + ":" + (change.source_id ? change.source_id->str() : std::string());
}

// Runs a step whose failure must not undo the approval: inside a savepoint, errors swallowed.
template <class Fn>
void best_effort(pg::Transaction& tx, Fn&& fn) {
  try {
    // In PostgreSQL a failed statement aborts the whole transaction, and later statements are
    // refused until a rollback. The savepoint confines that to this step, so catching the
    // exception is enough to go on with `tx`.
    tx.savepoint(std::forward<Fn>(fn));
  } catch (const std::exception&) {
  }
}

// The row's data, locked until `tx` ends so that it is what the change then replaces.
std::optional<bj::value> row_data_in(pg::Transaction& tx, const Uuid& user_id, const Uuid& row_id) {
  // Stays empty when the row cannot be locked or read. The caller carries on without a previous
  // value, and the change itself then meets the missing row.
  std::optional<bj::value> data;
  best_effort(tx, [&] { data = entity_row_service::lock_entity_row(tx, user_id, row_id).data; });
  return data;
}

// The value as a JSONB column gives it back, the form the stored baseline has: numbers are
// compared with the baseline in one notation (a decimal 1E2 read from a row is stored as 100).
std::optional<bj::value> as_stored(pg::Transaction& tx, const std::optional<bj::value>& value) {
  if (!value) return value;
  return bj::parse(
      tx.exec("SELECT $1::jsonb::text", {pg::jsonb(bj::serialize(*value))}).one().get<std::string>(0));
}

}  // namespace

// The fields share one entry, written once, since nothing in it depends on the field. The names
// created_at, updated_at and uid get no entry, and data that is not an object gives an empty
// result.
bj::object build_human_field_metadata(const bj::value& data, const Uuid& user_id) {
  bj::object out;
  const auto* object = data.if_object();
  if (!object) return out;
  model::FieldMetadataEntry entry;
  entry.source = "human";
  entry.source_id = user_id.str();
  entry.updated_by = user_id.str();
  entry.updated_at = now_text();
  const bj::value written = platform::json::write(entry);
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "created_at" || key == "updated_at" || key == "uid") continue;
    out[key] = written;
  }
  return out;
}

// Entries are built per field because the confidence may differ. With data {"price": 5, "name":
// "x"} and confidences {"price": 0.8}, price gets 0.8 and name has no confidence set. The time is
// taken once, so the fields of one change carry the same updated_at.
bj::object build_agent_field_metadata(const bj::value& data, const std::optional<bj::value>& field_confidence,
                                      const std::optional<Uuid>& source_id, const Uuid& user_id) {
  bj::object out;
  const auto* object = data.if_object();
  if (!object) return out;
  const bj::object* confidences = field_confidence ? field_confidence->if_object() : nullptr;
  const std::string updated_at = now_text();
  for (const auto& member : *object) {
    model::FieldMetadataEntry entry;
    entry.source = "agent";
    if (source_id) entry.source_id = source_id->str();
    if (confidences)
      if (const auto* c = confidences->if_contains(member.key()); c && c->is_number())
        entry.confidence = c->to_number<double>();
    entry.updated_at = updated_at;
    entry.updated_by = user_id.str();
    out[member.key()] = platform::json::write(entry);
  }
  return out;
}

// The ownership of the type and the row is checked before the values are looked at, and the insert
// comes last, so a refused proposal leaves nothing behind. The row returned is the one the
// database stored, with its defaults filled in.
PendingEntityChange enqueue(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                            const std::optional<Uuid>& row_id, std::string_view change_type,
                            const std::optional<bj::value>& proposed_values,
                            const std::optional<bj::value>& field_confidence, std::string_view source_type,
                            const std::optional<Uuid>& source_id,
                            const std::optional<std::string>& triggering_tool_call_id) {
  const auto type = entity_type_service::verify_entity_type_ownership(pool, entity_type_id, user_id);
  std::optional<model::CustomEntityRow> row;
  if (row_id) {
    row = entity_row_service::get_entity_row(pool, user_id, *row_id);
    // A user may own both the row and the type without the two belonging together. Stored like
    // that, the change would be listed under one type and applied to a row of another.
    if (row->entity_type_id != entity_type_id)
      throw AppError::bad_request("Row " + row_id->str() + " is not a row of entity type " +
                                  entity_type_id.str());
  }
  const auto fields = model::field_definitions_or_empty(type.field_definitions);
  std::optional<bj::value> stored = proposed_values;
  std::optional<bj::value> baseline;
  // Other kinds of change pass without a look at their values here; approve_change checks what
  // add_column and rename_column need when it applies them.
  if (change_type == "create" || change_type == "update") {
    if (!proposed_values || !proposed_values->is_object() || proposed_values->get_object().empty())
      throw AppError::bad_request("proposed_values must contain at least one field");
    entity_row_service::validate_row_data(fields, *proposed_values);
  }
  // The generated uid goes into the stored copy, so the pending change already shows the value the
  // new row is to get. It is added when the type has a default column named uid and the proposal
  // brings none; a proposed uid is kept. The cast to an object holds because the check above
  // refused absent and non-object values.
  if (change_type == "create") {
    auto& object = stored->as_object();
    for (const auto& field : fields)
      if (field.name == "uid" && field.default_column.value_or(false) && !object.contains("uid"))
        object["uid"] = Uuid::v4().str();
  }
  // Records what the row holds now for the proposed fields. At approval find_conflicts sets this
  // against the row as it is then, which shows edits made in between.
  if (change_type == "update" && row) baseline = model::capture_baseline(*proposed_values, row->data);
  auto inserted =
      pool.exec(
              "INSERT INTO pending_entity_changes (user_id, entity_type_id, entity_row_id, change_type, "
              "proposed_values, field_confidence, source_type, source_id, triggering_tool_call_id, "
              "baseline) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING *",
              {pg::uuid(user_id), pg::uuid(entity_type_id), pg::uuid(row_id), pg::text(change_type),
               json_param(stored), json_param(field_confidence), pg::text(source_type), pg::uuid(source_id),
               pg::text(triggering_tool_call_id), json_param(baseline)})
          .one();
  return PendingEntityChange::from_row(inserted);
}

// The test for 'pending' is part of the update, so of two simultaneous decisions only one finds
// the change. An unknown id, another user's change and one already decided all give the same "not
// found".
PendingEntityChange reject_change(pg::Pool& pool, const Uuid& user_id, const Uuid& change_id) {
  auto row =
      pool.exec(
              "UPDATE pending_entity_changes SET status = 'rejected', reviewed_by = $2, reviewed_at = now() "
              "WHERE change_id = $1 AND user_id = $2 AND status = 'pending' RETURNING *",
              {pg::uuid(change_id), pg::uuid(user_id)})
          .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return PendingEntityChange::from_row(*row);
}

std::int64_t count_pending(pg::Pool& pool, const Uuid& user_id) {
  return pool
      .exec("SELECT COUNT(*) FROM pending_entity_changes WHERE user_id = $1 AND status = 'pending'",
            {pg::uuid(user_id)})
      .one()
      .get<std::int64_t>(0);
}

// The excluded id keeps the change being viewed out of its own list of siblings. Decided changes
// of the row are left out too.
std::vector<PendingEntityChange> find_sibling_changes(pg::Pool& pool, const Uuid& user_id, const Uuid& row_id,
                                                      const Uuid& exclude_change_id) {
  return changes_of(pool.exec(
      "SELECT * FROM pending_entity_changes WHERE user_id = $1 AND entity_row_id = $2 AND change_id <> $3 "
      "AND status = 'pending' ORDER BY created_at DESC",
      {pg::uuid(user_id), pg::uuid(row_id), pg::uuid(exclude_change_id)}));
}

// Finds the change whatever its status, so decided ones can be opened as well. The lookups of the
// type's name and the row's values fall back when they fail, so a deleted type or row does not
// hide the change.
PendingChangeDetail get_pending_change(pg::Pool& pool, const Uuid& user_id, const Uuid& change_id) {
  auto row = pool.exec("SELECT * FROM pending_entity_changes WHERE change_id = $1 AND user_id = $2",
                       {pg::uuid(change_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  auto change = PendingEntityChange::from_row(*row);
  auto name = type_name_or_deleted(pool, user_id, change.entity_type_id);
  auto current = current_values_of(pool, change);
  auto detail = detail_of(change, std::move(name), std::move(current));
  if (change.entity_row_id) {
    auto siblings = find_sibling_changes(pool, user_id, *change.entity_row_id, change.change_id);
    // Without siblings the field stays unset rather than becoming an empty list.
    if (!siblings.empty()) {
      detail.sibling_changes.emplace();
      for (const auto& s : siblings) detail.sibling_changes->push_back(model::sibling_summary(s));
    }
  }
  // The count covers the run's changes in whatever status, so it does not shrink as they are
  // decided.
  if (change.source_type == "extraction" && change.source_id) {
    detail.extraction_run_id = change.source_id;
    detail.extraction_run_change_count = pool.exec(
                                                 "SELECT COUNT(*) FROM pending_entity_changes WHERE "
                                                 "source_type = 'extraction' AND source_id = $1",
                                                 {pg::uuid(*change.source_id)})
                                             .one()
                                             .get<std::int64_t>(0);
  }
  return detail;
}

std::vector<PendingChangeDetail> list_pending_changes(pg::Pool& pool, const Uuid& user_id,
                                                      const std::optional<std::string>& status,
                                                      const std::optional<Uuid>& entity_type_id) {
  // The type's name and an extraction run's change count come with each change, so the list is
  // one statement plus the current values of the rows that updates would change.
  const auto result = pool.exec(
      "SELECT c.*, t.name AS listed_type_name,"
      " CASE WHEN c.source_type = 'extraction' AND c.source_id IS NOT NULL THEN"
      " (SELECT COUNT(*) FROM pending_entity_changes r WHERE r.source_type = 'extraction'"
      " AND r.source_id = c.source_id) END AS listed_run_change_count"
      " FROM pending_entity_changes c LEFT JOIN custom_entity_types t"
      " ON t.entity_type_id = c.entity_type_id AND t.user_id = $1"
      " WHERE c.user_id = $1 AND ($2::text IS NULL OR c.status = $2)"
      " AND ($3::uuid IS NULL OR c.entity_type_id = $3) ORDER BY c.created_at DESC",
      {pg::uuid(user_id), pg::text(status), pg::uuid(entity_type_id)});
  // Read in the order of the result, so that index i means the same change in both; the last loop
  // relies on this to pair them.
  std::vector<PendingEntityChange> changes;
  changes.reserve(static_cast<std::size_t>(result.size()));
  for (const auto& row : result) changes.push_back(PendingEntityChange::from_row(row));
  // The rows updates would change, read one statement per type; a row not found that way is
  // read by itself as before.
  std::unordered_map<Uuid, std::vector<Uuid>> updated_rows;
  // Groups the row ids by type and drops repeats: three updates of one row put its id in the list
  // once.
  for (const auto& c : changes)
    if (c.change_type == "update" && c.entity_row_id) {
      auto& ids = updated_rows[c.entity_type_id];
      if (std::find(ids.begin(), ids.end(), *c.entity_row_id) == ids.end()) ids.push_back(*c.entity_row_id);
    }
  std::unordered_map<Uuid, bj::value> current_rows;
  for (const auto& [type, ids] : updated_rows)
    for (auto& [id, data] : entity_row_service::row_data_of_type(pool, user_id, type, ids))
      current_rows.emplace(id, std::move(data));

  std::vector<PendingChangeDetail> out;
  out.reserve(changes.size());
  for (int i = 0; i < result.size(); ++i) {
    const auto row = result[i];
    auto& change = changes[static_cast<std::size_t>(i)];
    auto name = row.get<std::optional<std::string>>("listed_type_name");
    std::optional<bj::value> current;
    // The values are copied out of the map, not moved, because several pending updates may concern
    // the same row and each needs them.
    if (change.change_type == "update" && change.entity_row_id) {
      if (auto found = current_rows.find(*change.entity_row_id); found != current_rows.end())
        current = found->second;
      else
        current = current_values_of(pool, change);
    }
    // Taken before the change is moved into the detail below; afterwards its source fields could
    // no longer be relied on.
    std::optional<Uuid> run;
    if (change.source_type == "extraction") run = change.source_id;
    auto detail =
        detail_of(std::move(change), name ? std::move(*name) : std::string(model::kDeletedEntityTypeName),
                  std::move(current));
    if (run) {
      detail.extraction_run_id = run;
      detail.extraction_run_change_count =
          row.get<std::optional<std::int64_t>>("listed_run_change_count").value_or(0);
    }
    out.push_back(std::move(detail));
  }
  return out;
}

// Rows live either in the shared custom_entity_rows table or in their type's own table. The shared
// one is tried first, and the number of rows it touched tells whether the row was there. If
// neither place can be found, the metadata is left unwritten and nothing is thrown.
void merge_field_metadata(pg::Transaction& tx, const Uuid& user_id, const Uuid& row_id,
                          const bj::object& metadata, bool replace) {
  const std::string value = bj::serialize(metadata);
  // The jsonb || operator merges at the top level with the right side winning: {"a": 1, "b": 2} ||
  // {"b": 3} gives {"a": 1, "b": 3}. Fields the change does not name thus keep their entries,
  // while replacing drops them.
  const char* set = replace ? "field_metadata = $3" : "field_metadata = field_metadata || $3";
  auto shared =
      tx.exec(std::string("UPDATE custom_entity_rows SET ") + set + " WHERE row_id = $1 AND user_id = $2",
              {pg::uuid(row_id), pg::uuid(user_id), pg::jsonb(value)});
  if (shared.rows_affected() > 0) return;
  std::optional<model::CustomEntityType> type;
  best_effort(tx, [&] {
    auto row = entity_row_service::get_entity_row(tx, user_id, row_id);
    type = entity_type_service::get_entity_type(tx, row.entity_type_id, user_id);
  });
  // A table name cannot be passed as a statement parameter, so it is quoted as an identifier and
  // joined into the text. The values still go in as parameters.
  if (!type || !type->table_name) return;
  tx.exec(
      "UPDATE " + pg::quote_ident(*type->table_name) + " SET " + set + " WHERE row_id = $1 AND user_id = $2",
      {pg::uuid(row_id), pg::uuid(user_id), pg::jsonb(value)});
}

namespace {

// Select fields that allow new options take up the values an approved change stored. The change
// stands whatever happens here.
void absorb_options_after_approval(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                   const bj::value& data) {
  // Reads the type again, so the options are judged by its definitions as they stand after the
  // commit.
  try {
    const auto type = entity_type_service::get_entity_type(pool, entity_type_id, user_id);
    entity_type_service::absorb_new_select_options(
        pool, user_id, entity_type_id, model::field_definitions_or_empty(type.field_definitions), data);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "Select options not absorbed after approving a change of entity type {}: {}",
                        entity_type_id.str(), e.what());
  }
}

}  // namespace

// Works in a fixed order: claim the change, lock its row, find conflicts, apply, journal, commit.
// An exception before the commit leaves the claim uncommitted along with the rest, so the change
// remains pending and can be tried again. Conflicts are reported in the response and do not stop
// the approval.
ApproveChangeResponse approve_change(pg::Pool& pool, const Uuid& user_id, const Uuid& change_id,
                                     verification_service::VerificationAction action) {
  // Held apart so that its connection goes back to the pool before the absorption takes one.
  auto held = std::make_unique<pg::Transaction>(pool.begin());
  auto& tx = *held;
  // The claim: a change another approval holds right now is skipped rather than waited for, so
  // that a burst of approvals of one change answers at once and ties up no connections.
  auto claimed = tx.exec(
                       "UPDATE pending_entity_changes SET status = 'approved', reviewed_by = $2, "
                       "reviewed_at = now() WHERE change_id = (SELECT change_id FROM pending_entity_changes "
                       "WHERE change_id = $1 AND user_id = $2 AND status = 'pending' FOR UPDATE SKIP LOCKED) "
                       "RETURNING *",
                       {pg::uuid(change_id), pg::uuid(user_id)})
                     .maybe_one();
  // Also reached when another approval or an edit holds the change at this moment, since a locked
  // row is skipped and looks the same as a missing one.
  if (!claimed) throw AppError::not_found("not found");
  const auto change = PendingEntityChange::from_row(*claimed);
  const auto run_id =
      workflow_change_journal_service::resolve_workflow_run_id(tx, change.source_type, change.source_id);
  const bool row_change =
      (change.change_type == "update" || change.change_type == "delete") && change.entity_row_id;
  // Must be read before the change is applied: both the conflict check and the journal's previous
  // state need the values that are about to be replaced or deleted.
  std::optional<bj::value> before;
  if (row_change) before = row_data_in(tx, user_id, *change.entity_row_id);

  ApproveChangeResponse response;
  static_cast<PendingEntityChange&>(response) = change;
  if (change.change_type == "update" && change.entity_row_id && change.proposed_values)
    response.conflicts = model::find_conflicts(change, as_stored(tx, before));

  // Names what was applied, for the journal. It stays empty when a branch finds nothing to apply,
  // and the journal step is then skipped.
  std::string mutation;
  std::optional<Uuid> target_row = change.entity_row_id;
  // The data a create or an update stored, for its select fields to take up new options once the
  // approval has committed (as a direct write does).
  std::optional<bj::value> stored_data;
  bj::value previous = nullptr;
  bj::value next = change.proposed_values.value_or(bj::value(nullptr));
  if (change.change_type == "create") {
    if (change.proposed_values) {
      model::CreateEntityRowRequest request{*change.proposed_values, std::nullopt};
      auto row = entity_row_service::create_entity_row(pool, tx, user_id, change.entity_type_id, request,
                                                       created_row_source(change));
      // The final true replaces the metadata, since a row just created has no earlier entries
      // worth keeping. The update below passes false, so fields it does not touch keep theirs.
      merge_field_metadata(tx, user_id, row.row_id,
                           build_agent_field_metadata(*change.proposed_values, change.field_confidence,
                                                      change.source_id, user_id),
                           true);
      mutation = "entity_create";
      target_row = row.row_id;
      stored_data = row.data;
    }
  } else if (change.change_type == "update") {
    if (change.entity_row_id && change.proposed_values) {
      model::UpdateEntityRowRequest request{*change.proposed_values, std::nullopt, std::nullopt};
      stored_data =
          entity_row_service::update_entity_row(pool, tx, user_id, *change.entity_row_id, request).data;
      merge_field_metadata(tx, user_id, *change.entity_row_id,
                           build_agent_field_metadata(*change.proposed_values, change.field_confidence,
                                                      change.source_id, user_id),
                           false);
      mutation = "entity_update";
      previous = before.value_or(bj::value(nullptr));
      // The caller's choice about the verified mark takes effect for updates only; a delete clears
      // the mark whatever was asked, and a create does not consult it.
      verification_service::apply_row_action(tx, user_id, *change.entity_row_id, action);
    }
  } else if (change.change_type == "delete") {
    if (change.entity_row_id) {
      entity_row_service::delete_entity_row(pool, tx, *change.entity_row_id, user_id);
      // The row is gone, and its verified mark with it.
      verification_service::apply_row_action(tx, user_id, *change.entity_row_id,
                                             verification_service::VerificationAction::Clear);
      mutation = "entity_delete";
      previous = before.value_or(bj::value(nullptr));
      next = nullptr;
    }
  } else if (change.change_type == "add_column") {
    // Column changes set no stored_data and no previous value, so the journal gets the proposal
    // itself as the new state and no options are absorbed afterwards.
    if (!change.proposed_values) throw AppError::bad_request("add_column change is missing proposed_values");
    model::FieldDefinition field;
    // The read error is turned into an AppError, which bulk_action records against this one change
    // instead of ending the whole list.
    try {
      field = platform::json::read<model::FieldDefinition>(*change.proposed_values);
    } catch (const platform::json::ReadError& e) {
      throw AppError::bad_request("add_column proposed_values is not a valid FieldDefinition: " +
                                  e.message());
    }
    entity_type_service::add_field_to_entity_type(tx, user_id, change.entity_type_id, field);
    mutation = "schema_modify";
  } else if (change.change_type == "rename_column") {
    if (!change.proposed_values)
      throw AppError::bad_request("rename_column change is missing proposed_values");
    // Shared by both names, so a proposal that is not an object, lacks the key or holds a
    // non-string there gives an error naming the key. Both are read before the type is touched.
    auto name = [&](std::string_view key) {
      const auto* object = change.proposed_values->if_object();
      const auto* v = object ? object->if_contains(key) : nullptr;
      if (!v || !v->is_string())
        throw AppError::bad_request("rename_column proposed_values missing '" + std::string(key) + "'");
      return std::string(v->get_string());
    };
    const auto old_name = name("old_name");
    const auto new_name = name("new_name");
    entity_type_service::rename_field_on_entity_type(tx, user_id, change.entity_type_id, old_name, new_name);
    mutation = "schema_modify";
  } else {
    throw AppError::bad_request("Unknown change type: " + change.change_type);
  }
  // A run's change reaches its journal in the change's own transaction: no record, no change. A
  // row's record keeps what the row stored, so that a revert can tell whether it still holds it.
  if (run_id && !mutation.empty()) {
    // Creates and updates journal what the row really stored, which may differ from the proposal.
    // For an update, `next` still holds the proposed values when it is passed in and is then
    // overwritten by the result. Deletes skip this and keep null.
    if (stored_data) {
      const auto fields = model::field_definitions_or_empty(
          entity_type_service::get_entity_type(tx, change.entity_type_id, user_id).field_definitions);
      next =
          mutation == "entity_create"
              ? bj::value(workflow_change_journal_service::new_state_of_create(*stored_data, fields))
              : bj::value(workflow_change_journal_service::new_state_of_update(*stored_data, next, fields));
    }
    workflow_change_journal_service::record_entity_mutation(
        tx, user_id, *run_id, change.source_id, change.triggering_tool_call_id, mutation,
        change.entity_type_id, target_row, previous, next);
  }
  tx.commit();
  // `tx` refers to the transaction destroyed here, so nothing below may use it. The absorption
  // takes its own connection from the pool, and a failure there no longer affects the committed
  // approval.
  held.reset();
  if (stored_data) absorb_options_after_approval(pool, user_id, change.entity_type_id, *stored_data);
  return response;
}

// Each change is decided on its own, so one failure does not undo the others. With three ids of
// which the second was already decided, processed is 2 and errors has one entry. An id listed
// twice succeeds once and is then reported as not found. The action is checked before the loop, so
// an unknown one changes nothing.
BulkPendingChangeResponse bulk_action(pg::Pool& pool, const Uuid& user_id,
                                      const std::vector<Uuid>& change_ids, std::string_view action) {
  if (!model::is_bulk_action(action)) throw AppError::bad_request(model::invalid_bulk_action_message(action));
  BulkPendingChangeResponse out;
  for (const auto& id : change_ids) {
    // Repeats for one change only while its type is busy; success or a recorded error reaches the
    // break at the end and moves on to the next id.
    for (int attempt = 0;; ++attempt) {
      try {
        if (action == "approve")
          approve_change(pool, user_id, id, verification_service::VerificationAction::Keep);
        else
          reject_change(pool, user_id, id);
        ++out.processed;
      } catch (const platform::KeyBusy& busy) {
        // The change's type is busy (an import holds it): this change waits for it off its
        // connection and is tried again. Thrown on, the whole list would run again and find the
        // changes done so far no longer pending.
        if (!pg::wait_out(busy, pg::LongWork::stop_token(), attempt)) throw;
        // Goes through the loop's increment, so the next wait is told a higher attempt number: 0
        // for the first, then 1, and so on.
        continue;
      } catch (const AppError& e) {
        out.errors.push_back({id, e.display()});
      } catch (const pg::Error& e) {
        // Database errors are wrapped so that their text has the same form as the other entries.
        // Exceptions of other kinds are not caught and end the whole call.
        out.errors.push_back({id, AppError::database(e).display()});
      }
      break;
    }
  }
  return out;
}

// The new values replace the proposal as a whole; they are not merged into it. The row lock is
// held until the commit: an approval in the meantime skips the change and answers "not found",
// while a rejection waits for the edit to finish.
PendingEntityChange edit_change(pg::Pool& pool, const Uuid& user_id, const Uuid& change_id,
                                const std::optional<bj::value>& proposed_values) {
  if (!proposed_values || proposed_values->is_null())
    throw AppError::bad_request(std::string(model::kProposedValuesRequiredMessage));
  auto tx = pool.begin();
  auto row = tx.exec(
                   "SELECT * FROM pending_entity_changes WHERE change_id = $1 AND user_id = $2 "
                   "AND status = 'pending' FOR UPDATE",
                   {pg::uuid(change_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  auto change = PendingEntityChange::from_row(*row);
  auto baseline = change.baseline;
  // A field the proposal names for the first time is judged against the row as it is now.
  if (change.change_type == "update" && change.entity_row_id && baseline && baseline->is_object() &&
      proposed_values->is_object()) {
    // Fields already in the baseline keep their old values, so earlier conflicts still show. With
    // baseline {"price": 10}, a row now at {"price": 11, "name": "y"} and a proposal of price and
    // name, the baseline becomes {"price": 10, "name": "y"}. A field the row lacks is not added,
    // and an unreadable row leaves the baseline as it was.
    if (auto now = row_data_in(tx, user_id, *change.entity_row_id); now && now->is_object()) {
      bj::object added = baseline->get_object();
      for (const auto& member : proposed_values->get_object())
        if (!added.contains(member.key()))
          if (const auto* v = now->get_object().if_contains(member.key())) added[member.key()] = *v;
      baseline = bj::value(std::move(added));
    }
  }
  // The status need not be tested again, because the lock taken above keeps the change pending
  // until this commit.
  auto updated = tx.exec(
                       "UPDATE pending_entity_changes SET proposed_values = $3, baseline = $4 "
                       "WHERE change_id = $1 AND user_id = $2 RETURNING *",
                       {pg::uuid(change_id), pg::uuid(user_id), pg::jsonb(bj::serialize(*proposed_values)),
                        json_param(baseline)})
                     .one();
  tx.commit();
  return PendingEntityChange::from_row(updated);
}

}  // namespace zarvo_backend::services::pending_change_service
