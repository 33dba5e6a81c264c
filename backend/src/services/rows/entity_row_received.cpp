// The writes of rows that come from elsewhere (a peer's pushed changes, their resolutions, seed
// imports): the same statements and follow-ups as a person's writes, inside the caller's
// transaction, with the source and times the caller names.

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/log.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_batches.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/rows/notification_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::entity_row_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using models::orchestration::CustomEntityType;
using models::orchestration::field_definitions_or_empty;
using platform::Uuid;

namespace {

// Used both by the locking read and by the RETURNING of the shared update, so
// CustomEntityRow::from_row is given the same columns either way.
constexpr std::string_view kReceivedSharedColumns =
    "row_id, entity_type_id, user_id, data, source, created_at, updated_at, field_metadata, document";

void exec_or_throw(pg::Transaction& tx, const std::string& sql, std::initializer_list<pg::Param> params) {
  try {
    tx.exec(sql, params);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The verification marks, connector origins and bookmarks of rows: they have no foreign key (rows
// live in the shared table or a native one) and go with their row.
void delete_side_records(pg::Transaction& tx, const std::vector<Uuid>& row_ids) {
  // Only these fixed names are joined into the SQL text; the row ids travel as one array
  // parameter, so each table takes one statement however many rows go.
  for (const char* side : {"entity_row_verifications", "connector_row_origins", "view_row_bookmarks"})
    exec_or_throw(tx, std::string("DELETE FROM ") + side + " WHERE row_id = ANY($1)",
                  {pg::uuid_array(row_ids)});
}

constexpr std::string_view kReceivedTarget = "zarvo_backend::services::entity_row_service";

// The watch rules of an update; as for a person's update, their failure is logged, never the
// write's.
void run_watch_rules(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id, const Uuid& row_id,
                     const bj::value& old_data, const bj::value& new_data) {
  // Only AppError is caught here; an exception of another type still reaches the caller and ends
  // the write.
  try {
    notification_service::evaluate_and_enqueue(tx, user_id, entity_type_id, row_id, old_data, &new_data);
  } catch (const AppError& e) {
    platform::log::warn(kReceivedTarget, "[notify] rule evaluation failed for row {}: {}", row_id.str(),
                        e.display());
  }
}

// The field metadata of a batched write: each written member dated now, by `source`, so a peer
// that compares field times sees the change as the newer one.
bj::object written_metadata(const bj::value& data, std::string_view source, const Uuid& user_id) {
  // Data that is not an object yields empty metadata. The time is taken once before the loop, so
  // all the fields of a write carry the same `updated_at`, and the three names skipped in the loop
  // get no entry.
  bj::object out;
  const auto* object = data.if_object();
  if (!object) return out;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const bj::object entry{{"source", source},
                         {"updated_by", user_id.str()},
                         {"updated_at", models::orchestration::metadata_time_text(platform::Timestamp(now))}};
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "created_at" || key == "updated_at" || key == "uid") continue;
    out[key] = entry;
  }
  return out;
}

// With a `record` function the caller decides the shape of the history entry; without one the
// computed changes are logged as they are.
bj::value record_of(const bj::object& changes, const WriteSource& from) {
  return from.record ? from.record(changes) : bj::value(changes);
}

// The rows of `ids` the caller holds in the type's store, locked, by id.
std::unordered_map<Uuid, CustomEntityRow> lock_rows(pg::Transaction& tx, const Uuid& user_id,
                                                    const CustomEntityType& type,
                                                    const std::vector<FieldDefinition>& fields,
                                                    const std::vector<Uuid>& ids) {
  // Ids that are missing or belong to someone else are simply absent from the result, so a caller
  // has to check for each id it asked for. Both queries lock in row id order, which lets two
  // transactions locking overlapping rows wait for each other instead of deadlocking within this
  // statement.
  std::unordered_map<Uuid, CustomEntityRow> out;
  try {
    if (type.table_name) {
      const auto result = tx.exec("SELECT * FROM " + pg::quote_ident(*type.table_name) +
                                      " WHERE user_id = $1 AND row_id = ANY($2) ORDER BY row_id FOR UPDATE",
                                  {pg::uuid(user_id), pg::uuid_array(ids)});
      // The decoder is built from the first row, so an empty result has to leave before it.
      if (result.empty()) return out;
      const query_builder::RowDecoder decoder(result[0], fields);
      for (auto r : result) {
        auto row = decoder.entity_row(r, type.entity_type_id);
        out.emplace(row.row_id, std::move(row));
      }
      return out;
    }
    // The shared table holds the rows of many types, hence the extra condition on the type, which
    // a native table does not need.
    for (auto r : tx.exec("SELECT " + std::string(kReceivedSharedColumns) +
                              " FROM custom_entity_rows WHERE user_id = $1 AND entity_type_id = $2 "
                              "AND row_id = ANY($3) ORDER BY row_id FOR UPDATE",
                          {pg::uuid(user_id), pg::uuid(type.entity_type_id), pg::uuid_array(ids)})) {
      auto row = CustomEntityRow::from_row(r);
      out.emplace(row.row_id, std::move(row));
    }
  } catch (const pg::Error& e) {
    if (type.table_name) throw query_builder::native_failure("SELECT", *type.table_name, e);
    throw AppError::database(e);
  }
  return out;
}

}  // namespace

// Writes the history of a set of changes and queues their index jobs, in the order of `entries`.
// Both go through the caller's transaction, so they are kept or rolled back together with the row
// writes they describe. A row listed twice gets two history entries and, for an enrolled type, two
// jobs.
void log_row_changes(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& user_id,
                     std::string_view change_type, const std::vector<std::pair<Uuid, bj::value>>& entries,
                     const WriteSource& from) {
  if (entries.empty()) return;
  // Parallel arrays: ids[i] belongs to changed[i], and unnest pairs them again by position. One
  // that came out shorter would be padded with nulls by the database, so both must be filled
  // together.
  std::vector<Uuid> ids;
  std::vector<std::string> changed;
  ids.reserve(entries.size());
  changed.reserve(entries.size());
  for (const auto& [id, fields] : entries) {
    ids.push_back(id);
    changed.push_back(bj::serialize(fields));
  }
  try {
    // The ordinality column carries the position in the arrays, so entries are inserted in list
    // order. `$8` is false for a write that is not a person's, which leaves its near_conflict
    // false whatever the history holds.
    tx.exec(
        // A person's change within 15 minutes of another user's change of the row is a near
        // conflict, as for their edit.
        "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
        "changed_fields, source, sync_status, near_conflict) "
        "SELECT e.row_id, $2, $3, $4, e.changed::jsonb, $5, $6, $8 AND EXISTS (SELECT 1 FROM "
        "entity_row_change_history o WHERE o.entity_row_id = e.row_id AND o.user_id <> $3 AND o.created_at > "
        "now() - interval '15 minutes') FROM unnest($1::uuid[], $7::text[]) WITH ORDINALITY AS e(row_id, "
        "changed, n) ORDER BY e.n",
        {pg::uuid_array(ids), pg::uuid(entity_type_id), pg::uuid(user_id), pg::text(change_type),
         pg::text(from.source), pg::text(from.sync_status), pg::text_array(changed),
         pg::boolean(from.by_person)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The index queue of an enrolled type, one job per entry in one statement.
  if (change_type != "create" && change_type != "update" && change_type != "delete") return;
  // Other kinds of change have returned above, so whatever is not a delete here is a create or an
  // update and has its row embedded again.
  const std::string_view job_kind = change_type == "delete" ? "delete_chunks" : "embed_entity_row";
  try {
    // The EXISTS condition makes this insert nothing for a type that is not enrolled, so no
    // separate lookup is needed beforehand.
    tx.exec(
        "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT $4, jsonb_build_object('row_id', "
        "e.row_id::text, 'user_id', $3::text) FROM unnest($2::uuid[]) WITH ORDINALITY AS e(row_id, n) WHERE "
        "EXISTS (SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1) ORDER BY e.n",
        {pg::uuid(entity_type_id), pg::uuid_array(ids), pg::text(user_id.str()), pg::text(job_kind)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Inserts the row under the id and times it came with and returns whether it was new. An insert
// that adds nothing returns false before any history or index job is written, so receiving the
// same row again leaves no second trace. Existing rows are not updated here; that is the work of
// update_received_row.
bool create_received_row(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                         const ReceivedRow& row, const WriteSource& from) {
  const auto fields = field_definitions_or_empty(type.field_definitions);
  std::uint64_t inserted = 0;
  if (type.table_name) {
    inserted = query_builder::insert_row_tx(
        tx, *type.table_name, user_id, "sync", bj::value(row.field_metadata), row.document, row.data,
        query_builder::field_name_map(fields), {row.row_id, row.created_at, row.updated_at});
  } else {
    // The shared table keeps the values of the type's fields only, as a native table does.
    bj::object stored;
    // Nulls are dropped as well as unknown names: with fields a and b, {a: 1, b: null, c: 2} is
    // stored as {a: 1}. Data that is not an object is stored as {}.
    if (const auto* data = row.data.if_object())
      for (const auto& f : fields)
        if (const auto* value = data->if_contains(f.name); value && !value->is_null())
          stored[f.name] = *value;
    try {
      // A missing time is bound as null and COALESCE turns it into now(). The conflict is on
      // row_id alone, so an id already in the table, under any type or user, makes the count 0
      // instead of raising an error.
      inserted = static_cast<std::uint64_t>(
          tx.exec("INSERT INTO custom_entity_rows (row_id, entity_type_id, user_id, data, source, "
                  "field_metadata, "
                  "document, created_at, updated_at) VALUES ($1, $2, $3, $4, 'sync', $5, $6, COALESCE($7, "
                  "now()), "
                  "COALESCE($8, now())) ON CONFLICT (row_id) DO NOTHING",
                  {pg::uuid(row.row_id), pg::uuid(type.entity_type_id), pg::uuid(user_id),
                   pg::jsonb(bj::serialize(stored)), pg::jsonb(bj::serialize(row.field_metadata)),
                   pg::text(row.document), pg::timestamptz(row.created_at), pg::timestamptz(row.updated_at)})
              .rows_affected());
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  if (inserted == 0) return false;
  log_row_changes(tx, type.entity_type_id, user_id, "create",
                  {{row.row_id, record_of(build_create_changed_fields(row.data), from)}}, from);
  return true;
}

// Merges the received values into the row, then logs and runs the watch rules against `current`.
// That must be the row as it stood before this call, since the old values are not read again here;
// a stale copy would give a wrong list of changes.
CustomEntityRow update_received_row(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                                    const CustomEntityRow& current, const bj::value& data,
                                    const bj::object& field_metadata,
                                    const std::optional<std::string>& document, const WriteSource& from) {
  const auto fields = field_definitions_or_empty(type.field_definitions);
  CustomEntityRow row;
  if (type.table_name) {
    row = query_builder::update_row(tx, *type.table_name, type.entity_type_id, current.row_id, user_id,
                                    fields, data, field_metadata, document);
  } else {
    std::optional<pg::Row> written;
    try {
      // `||` merges top-level members only: {b: 2} over {a: 1, b: 1} gives {a: 1, b: 2}, while a
      // nested object is replaced whole. A null document keeps the stored one through COALESCE.
      written =
          tx.exec(
                "UPDATE custom_entity_rows SET data = data || $3, field_metadata = field_metadata || $4, "
                "document = COALESCE($5, document) WHERE row_id = $1 AND user_id = $2 AND entity_type_id = "
                "$6 RETURNING " +
                    std::string(kReceivedSharedColumns),
                {pg::uuid(current.row_id), pg::uuid(user_id), pg::jsonb(bj::serialize(data)),
                 pg::jsonb(bj::serialize(field_metadata)), pg::text(document), pg::uuid(type.entity_type_id)})
              .maybe_one();
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    // No match on id, owner and type means there is nothing to update; throwing here keeps history
    // and rules from recording a write that did not happen.
    if (!written) throw AppError::not_found("not found");
    row = CustomEntityRow::from_row(*written);
  }
  const bj::object changes = build_update_changed_fields(current.data, data);
  // An update that changes no value is normally left out of the history. With a `record` function
  // it is logged all the same, because the function may have something to note even for empty
  // changes.
  if (!changes.empty() || from.record)
    log_row_changes(tx, type.entity_type_id, user_id, "update", {{current.row_id, record_of(changes, from)}},
                    from);
  run_watch_rules(tx, user_id, type.entity_type_id, current.row_id, current.data, data);
  return row;
}

// Deletes the row from its store, then what hangs on it, then logs. The history entry is built
// from `current`, as the row's values can no longer be read once the delete has run.
void delete_received_row(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                         const CustomEntityRow& current, const WriteSource& from) {
  std::uint64_t deleted = 0;
  if (type.table_name) {
    deleted = query_builder::delete_row(tx, *type.table_name, current.row_id, user_id);
  } else {
    try {
      deleted = static_cast<std::uint64_t>(
          tx.exec("DELETE FROM custom_entity_rows WHERE row_id = $1 AND user_id = $2 AND entity_type_id = $3",
                  {pg::uuid(current.row_id), pg::uuid(user_id), pg::uuid(type.entity_type_id)})
              .rows_affected());
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }
  // Checked before the side records go, because their deletes match by row id alone; without this
  // stop, the marks of a row the caller does not hold would be removed.
  if (deleted == 0) throw AppError::not_found("not found");
  delete_side_records(tx, {current.row_id});
  log_row_changes(tx, type.entity_type_id, user_id, "delete",
                  {{current.row_id, record_of(build_delete_changed_fields(current.data), from)}}, from);
}

namespace {

// One statement of a batched update: rows that set the same fields (so the same field metadata,
// $2), as VALUES rows ($1 the owner; per row its id and its values).
// One statement of a batched update: rows that set the same fields (so the same field metadata,
// $2) to values and clear the same ones, as VALUES rows ($1 the owner; per row its id and its
// values of `columns`).
query_builder::Statement native_update_batch(std::string_view table, const Uuid& user_id,
                                             const std::vector<const query_builder::FieldColumn*>& columns,
                                             const std::vector<const query_builder::FieldColumn*>& cleared,
                                             std::span<RowUpdate* const> rows, const std::string& metadata) {
  query_builder::Statement b;
  b.params.push_back(pg::uuid(user_id));
  b.params.push_back(pg::jsonb(metadata));
  std::string values;
  // $1 and $2 are taken, and each row uses one number for its id and one per column. With two
  // columns the first row takes $3 to $5 and the second $6 to $8. Every placeholder must be
  // matched by exactly one bound parameter in the same order, or all later values shift.
  int next = 3;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    values += i ? ", ($" : "($";
    values += std::to_string(next++) + "::uuid";
    b.params.push_back(pg::uuid(rows[i]->row_id));
    for (const auto* col : columns) {
      // `at` throws when the member is missing, so each row must have every field in `columns`;
      // the grouping in bulk_update_rows ensures that.
      const bj::value prepared = query_builder::prepare_value_for_bind(
          col->field_type, rows[i]->data.at(col->field_name), col->is_reference);
      values += ", " + query_builder::value_placeholder(next++, col->field_type, col->is_reference, prepared);
      query_builder::bind_value(b.params, col->field_type, prepared);
    }
    values += ")";
  }
  std::string sets = "field_metadata = t.field_metadata || $2";
  std::string names = "id";
  // The VALUES columns are named by position (c0, c1, and so on) in the same order in which the
  // loop above bound them, so no field name has to serve as an alias.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    sets += ", " + pg::quote_ident(columns[c]->column) + " = v.c" + std::to_string(c);
    names += ", c" + std::to_string(c);
  }
  // Cleared columns are written as a literal NULL and take no parameter, so they add nothing to
  // the row tuples.
  for (const auto* col : cleared) sets += ", " + pg::quote_ident(col->column) + " = NULL";
  b.sql = "UPDATE " + std::string(table) + " AS t SET " + sets + " FROM (VALUES " + values + ") AS v(" +
          names + ") WHERE t.row_id = v.id AND t.user_id = $1";
  return b;
}

query_builder::Statement shared_update_batch(const Uuid& user_id, const Uuid& entity_type_id,
                                             std::span<RowUpdate* const> rows, const std::string& metadata) {
  // Three parameters are fixed, then row i takes $(4 + 2i) for its id and the next for its data:
  // $4 and $5, then $6 and $7. A cleared field stays in the stored object as a JSON null, since
  // `||` overwrites members but does not remove them.
  query_builder::Statement b;
  b.params.push_back(pg::uuid(user_id));
  b.params.push_back(pg::uuid(entity_type_id));
  b.params.push_back(pg::jsonb(metadata));
  std::string values;
  int next = 4;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    values +=
        (i ? ", ($" : "($") + std::to_string(next) + "::uuid, $" + std::to_string(next + 1) + "::jsonb)";
    next += 2;
    b.params.push_back(pg::uuid(rows[i]->row_id));
    b.params.push_back(pg::jsonb(bj::serialize(rows[i]->data)));
  }
  b.sql =
      "UPDATE custom_entity_rows AS t SET data = t.data || v.d, field_metadata = t.field_metadata || $3, "
      "updated_at = now() FROM (VALUES " +
      values + ") AS v(id, d) WHERE t.row_id = v.id AND t.user_id = $1 AND t.entity_type_id = $2";
  return b;
}

// Asked once per bulk update: without an enabled rule the old values of the rows need not be
// copied and the evaluation is skipped.
bool has_watch_rules(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id) {
  try {
    return !tx.exec(
                  "SELECT 1 FROM notification_watch_rules WHERE enabled AND user_id = $1 AND "
                  "entity_type_id = $2 LIMIT 1",
                  {pg::uuid(user_id), pg::uuid(entity_type_id)})
                .empty();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

// Validates the whole list first, so a bad row stops the call before anything is written. Then,
// batch by batch, it collects the old values, merges the updates of a repeated row, writes groups
// of alike rows, logs the changes and runs the watch rules. Any refusal throws out of the call
// with earlier batches already written, so undoing them is up to the caller's transaction.
std::uint64_t bulk_update_rows(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                               std::vector<RowUpdate>& rows, const WriteSource& from) {
  if (rows.empty()) return 0;
  const auto fields = field_definitions_or_empty(type.field_definitions);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The data is moved out for validation and moved back after the defaults are added. When
    // validation throws, this row's data is left moved from, so the list cannot be used again
    // after a failure.
    bj::value data(std::move(rows[i].data));
    try {
      validate_row_data(fields, data);
    } catch (const AppError& e) {
      // Positions count from zero: the first row of the list is "Row 0".
      throw AppError::bad_request("Row " + std::to_string(i) + ": " + e.display());
    }
    inject_default_columns_update(data, fields);
    rows[i].data = std::move(data.as_object());
  }
  const bool rules = has_watch_rules(tx, user_id, type.entity_type_id);
  const auto all_columns = query_builder::field_name_map(fields);
  // Points into `all_columns`, which must neither change nor go away while the batches run.
  std::unordered_map<std::string_view, const query_builder::FieldColumn*> column_of;
  for (const auto& col : all_columns) column_of.emplace(col.field_name, &col);
  // A native row binds at most its id and every column, a shared row its id and one JSON value.
  // With 29 columns that is 60000 / 30 = 2000 rows, or 60,002 parameters with the two fixed ones;
  // shared rows reach the cap of 5000.
  const std::size_t per_batch = rows_per_statement(type.table_name ? 1 + all_columns.size() : 2);
  std::uint64_t updated = 0;
  for (std::size_t start = 0; start < rows.size(); start += per_batch) {
    const std::size_t end = std::min(rows.size(), start + per_batch);
    // Each row's values before its update: the caller's, else read here with the row locked. A
    // row named twice sees the first update's values.
    std::unordered_map<Uuid, bj::value> before;
    std::vector<Uuid> unread;
    std::unordered_set<Uuid> asked;
    // Values supplied by the caller spare a read. `asked` keeps an id that appears several times
    // from being requested more than once.
    for (std::size_t i = start; i < end; ++i) {
      if (before.contains(rows[i].row_id)) continue;
      if (rows[i].stored)
        before.emplace(rows[i].row_id, *rows[i].stored);
      else if (asked.insert(rows[i].row_id).second)
        unread.push_back(rows[i].row_id);
    }
    if (!unread.empty()) {
      auto locked = lock_rows(tx, user_id, type, fields, unread);
      for (const auto& id : unread) {
        const auto found = locked.find(id);
        // A row that could not be locked fails the whole call before this batch writes anything.
        if (found == locked.end()) throw AppError::not_found("not found");
        // emplace leaves an existing entry alone, so if one mention of the row came with stored
        // values and another without, the supplied ones stay.
        before.emplace(id, std::move(found->second.data));
      }
    }
    // One write per row (a row named twice takes its updates merged in turn), one history entry
    // per update that changes a value, the watch rules of every update.
    std::vector<RowUpdate> writes;
    std::vector<std::size_t> first_of;  // the list position each write names in an error
    std::unordered_map<Uuid, std::size_t> write_of;
    std::vector<std::pair<Uuid, bj::value>> logged;
    std::vector<std::pair<std::size_t, bj::value>> watched;  // (position, values before)
    for (std::size_t i = start; i < end; ++i) {
      // A reference into `before`, brought forward below after each update. The comparison and the
      // copy for the rules must come before that merge, or they would see the new values as the
      // old. For a row with a = 1 and updates a = 2, then a = 3, the second is compared with 2.
      auto& now = before.at(rows[i].row_id);
      auto changes = build_update_changed_fields(now, bj::value(rows[i].data));
      if (rules) watched.emplace_back(i, now);
      if (auto* object = now.if_object())
        for (const auto& m : rows[i].data) (*object)[m.key()] = m.value();
      if (!changes.empty()) logged.emplace_back(rows[i].row_id, bj::value(std::move(changes)));
      // The index recorded is the one the push_back below is about to fill, so a later update of
      // the same row finds its write.
      const auto [at, fresh] = write_of.try_emplace(rows[i].row_id, writes.size());
      if (fresh) {
        // Copied, not moved, because the watch rules read rows[i].data again after the write.
        writes.push_back({rows[i].row_id, rows[i].data, std::nullopt});
        first_of.push_back(i);
      } else {
        // The later update wins field by field: {a: 2, b: 5} followed by {a: 3} is written once as
        // {a: 3, b: 5}.
        for (const auto& m : rows[i].data) writes[at->second].data[m.key()] = m.value();
        // The statement counts the merged row once, so each further update is added here: three
        // updates of one row give 2 here and 1 from the statement.
        ++updated;  // written with the row's first update
      }
    }
    // Writes that set the same fields, and clear the same ones, share one UPDATE … FROM
    // (VALUES …): a column cleared is set to NULL in the statement, so every VALUES column holds
    // values of its field's kind.
    std::map<std::vector<std::pair<std::string, bool>>, std::vector<std::size_t>> groups;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      std::vector<std::pair<std::string, bool>> names;  // (field, cleared)
      for (const auto& m : writes[w].data) {
        const auto col = column_of.find(m.key());
        // A value that preparation turns into null counts as cleared as well, so the test uses the
        // same preparation as the binding in native_update_batch.
        const bool cleared =
            m.value().is_null() ||
            (col != column_of.end() && query_builder::prepare_value_for_bind(
                                           col->second->field_type, m.value(), col->second->is_reference)
                                           .is_null());
        names.emplace_back(m.key(), cleared);
      }
      // Sorted so that member order does not split a group: {a: 1, b: null} and {b: null, a: 5}
      // share a statement, while {a: 1, b: 2} needs another because b is not cleared there.
      std::sort(names.begin(), names.end());
      groups[std::move(names)].push_back(w);
    }
    for (const auto& [names, members] : groups) {
      std::vector<const query_builder::FieldColumn*> columns, cleared;
      // Names without a column are left out of the native statement; the shared one does not use
      // these lists and merges the whole data object.
      for (const auto& [name, clears] : names)
        if (const auto col = column_of.find(name); col != column_of.end())
          (clears ? cleared : columns).push_back(col->second);
      std::vector<RowUpdate*> group;
      group.reserve(members.size());
      // `writes` no longer grows at this point, so the pointers hold. group[k] and members[k]
      // describe the same write, which `refused` relies on.
      for (const auto w : members) group.push_back(&writes[w]);
      // Each written field dated now, by the person or the source: the same for the whole group.
      const bj::value sample(group.front()->data);
      const bj::object metadata = from.by_person
                                      ? pending_change_service::build_human_field_metadata(sample, user_id)
                                      : written_metadata(sample, from.source, user_id);
      const std::string metadata_text = bj::serialize(metadata);
      const std::span<RowUpdate* const> all(group);
      // `first` counts within the group. Each call builds its statement anew with parameters
      // numbered from the start, so write_finding_refusal can run it on any half.
      const auto write = [&](std::size_t first, std::size_t count) {
        const auto st = type.table_name ? native_update_batch(*type.table_name, user_id, columns, cleared,
                                                              all.subspan(first, count), metadata_text)
                                        : shared_update_batch(user_id, type.entity_type_id,
                                                              all.subspan(first, count), metadata_text);
        return tx.exec(st.sql, st.params).rows_affected();
      };
      // Leads from the group position back to the caller's list: with members {0, 3}, k = 1 is
      // write 3, and first_of[3] = 7 gives "Row 7". For merged updates that is the position of the
      // row's first mention in the batch.
      const auto refused = [&](std::size_t k, const pg::Error& e) {
        const std::string row = "Row " + std::to_string(first_of[members[k]]) + ": ";
        if (type.table_name) {
          try {
            // The refused row is written once more on its own, for the error text update_row gives
            // a single row. Only a bad request gets the row prefix; other kinds pass on unchanged.
            // Should this write go through, the throw below still reports the original refusal.
            query_builder::update_row(tx, *type.table_name, type.entity_type_id, group[k]->row_id, user_id,
                                      fields, bj::value(group[k]->data), metadata, std::nullopt);
          } catch (const AppError& refusal) {
            if (refusal.kind() != AppError::Kind::BadRequest) throw;
            throw AppError::bad_request(row + refusal.display());
          }
        }
        throw AppError::bad_request(row + "the value was refused: " + e.message());
      };
      updated += write_finding_refusal(tx, 0, group.size(), write, refused);
    }
    // Logged after all groups of the batch are written, in list order and not group order. An
    // empty list returns at once.
    log_row_changes(tx, type.entity_type_id, user_id, "update", logged, from);
    if (watched.empty()) continue;
    // The watch rules of the batch's updates, their entries in one statement; as for a person's
    // update, their failure is logged, never the write's.
    std::vector<bj::value> after;
    // Needed for more than speed: `changes` keeps pointers to the elements of `after`, and a
    // reallocation during the loop would leave them dangling. The old values are pointed to inside
    // `watched`, which is complete by now.
    after.reserve(watched.size());
    std::vector<notification_service::WatchedChange> changes;
    for (const auto& [i, old] : watched) {
      after.emplace_back(rows[i].data);
      changes.push_back({rows[i].row_id, &old, &after.back()});
    }
    try {
      notification_service::evaluate_and_enqueue(tx, user_id, type.entity_type_id, changes);
    } catch (const AppError& e) {
      platform::log::warn(kReceivedTarget, "[notify] rule evaluation failed for {} rows: {}", changes.size(),
                          e.display());
    }
  }
  // Counts updates, not distinct rows, because merged ones were added above.
  return updated;
}

}  // namespace zarvo_backend::services::entity_row_service
