#pragma once
// Reads of entity rows whichever table stores them: a type whose `table_name` is set keeps its
// rows in its native table, a type without one in the shared table custom_entity_rows. Every
// statement is scoped by the caller's user id, so another user's row or type behaves exactly like
// a missing one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_row_service {

using models::orchestration::CreateEntityRowRequest;
using models::orchestration::CustomEntityRow;
using models::orchestration::FieldDefinition;
using models::orchestration::GlobalSearchResult;
using models::orchestration::PaginatedEntityRowResponse;
using models::orchestration::RowChangeHistory;
using models::orchestration::UpdateEntityRowRequest;

// The caller's row by its id alone. Probes custom_entity_rows first; a row found there is read
// from where its type keeps rows; otherwise the caller's native tables are searched one after
// another. Throws AppError: not found "not found"; database when the probe, the listing of
// native types or the shared-table read fails; the native read's internal error for a type
// known from the probe.
CustomEntityRow get_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& row_id);
// The same read inside the caller's transaction; a native table that fails is skipped inside a
// savepoint, so the transaction stays usable.
CustomEntityRow get_entity_row(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                               const platform::Uuid& row_id);
// The same read, holding the row's lock until the transaction ends: a write of anyone else to
// the row waits for it.
CustomEntityRow lock_entity_row(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                const platform::Uuid& row_id);

// The search over the caller's native tables: the first table holding the row answers it; a
// table that fails is skipped. Throws AppError: not found "not found" when no table holds it,
// database when the native types cannot be listed.
CustomEntityRow get_entity_row_from_native(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                           const platform::Uuid& row_id);

// Every row of the caller's type, newest first. Throws AppError: not found "not found" for a
// type that is missing or another user's; internal "Native SELECT failed on <table>: ..." when
// the native table cannot be read; a row's mapping error; database when the shared-table read
// fails.
std::vector<CustomEntityRow> list_entity_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                              const platform::Uuid& entity_type_id);
// The same list inside the caller's transaction (read without the type cache); the type is
// loaded with get_entity_type of that transaction.
std::vector<CustomEntityRow> list_entity_rows(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                              const platform::Uuid& entity_type_id);
// The same list as the JSON text {"data": [rows]} that to_string writes for it, encoded from the
// rows as they are read, without building them: the rows are read by keyset pages of 2,000, each
// on a short lease given back before the page is written, so a list of any length holds a page or
// two and about a megabyte of text in memory, and a slow reader holds no connection.
class EntityRowList {
 public:
  struct State;
  explicit EntityRowList(std::unique_ptr<State> state);
  ~EntityRowList();
  EntityRowList(const EntityRowList&) = delete;
  EntityRowList& operator=(const EntityRowList&) = delete;

  // Appends the next piece of the text to `out`: about a megabyte of rows, or the rest of
  // the page read last while the database reads the page after it on a lease that goes back
  // before this returns (the text's opening comes first, its close last). False once the text is
  // whole (a http::BodyProducer). Throws as list_entity_rows does when a later row cannot be
  // read. Called until it answers false, instead of each.
  bool next_piece(std::string& out);
  // Hands each row to `visit`, newest first, a page at a time; false as soon as `visit` answers
  // false. Throws as next_piece does. Called once, instead of next_piece.
  bool each(const std::function<bool(const CustomEntityRow&)>& visit);

 private:
  std::unique_ptr<State> state_;
};
// Checks the type and reads the first row of its list, so a missing type or an unreadable
// table fails here, before anything is written. Throws as list_entity_rows does.
std::unique_ptr<EntityRowList> open_entity_row_list(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                    const platform::Uuid& entity_type_id);
// The whole list's text at once.
std::string list_entity_rows_json(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& entity_type_id);

// The data of the caller's rows among `row_ids` that the type keeps, in one statement through the
// type's cached entry (two when the type is not cached yet). A row the statement does not find
// is missing from the answer, and so is every row when the type changed meanwhile or cannot be
// read: the caller reads those one by one with get_entity_row.
std::unordered_map<platform::Uuid, boost::json::value> row_data_of_type(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& entity_type_id,
    const std::vector<platform::Uuid>& row_ids);

// ---- Writes ------------------------------------------------------------------------------------
//
// A write runs its row statement and its history entry (with the re-embedding job, and for an
// update the near-conflict flag and the watch rules) in one transaction; the follow-up steps run
// in savepoints and never fail the write. The forms taking a pool open and commit their own
// transaction and then let select fields absorb new options; the forms taking a transaction run
// inside the caller's and leave option absorption to the caller after its commit (it writes the
// type's row from another connection). Refused values of native statements are probed in
// savepoints of the write's own transaction: a write never asks the pool for a second connection.

// The data and field metadata of a row about to be inserted.
struct PreparedRow {
  boost::json::value data;
  boost::json::object field_metadata;
};

// Validates `data`, numbers the auto-increment fields (the highest integer stored for the type
// plus one, or the field's start_at), gives uid and auto_id fields a new UUID, fills the default
// columns and, for the source "user" only, marks every value as entered by a person. Numbering
// reads the whole type, so the caller holds lock_numbering in the same transaction. Throws
// AppError: validation's bad request; database or internal when a numbering query fails.
PreparedRow prepare_row_for_insert(platform::pg::Transaction& tx, const std::vector<FieldDefinition>& fields,
                                   const boost::json::value& data, std::string_view source,
                                   const std::optional<std::string>& table_name,
                                   const platform::Uuid& entity_type_id, const platform::Uuid& user_id);

// The next number of an auto-increment field; see prepare_row_for_insert. JSON values that are
// not integers do not count.
std::int64_t next_auto_increment(platform::pg::Transaction& tx, const FieldDefinition& field,
                                 const std::optional<std::string>& table_name,
                                 const platform::Uuid& entity_type_id);

// Holds the per-type key under which numbers are drawn and stored, until the transaction ends.
// Never waits: held elsewhere, it throws platform::KeyBusy, and the request or task waits for it
// off its connection and runs again.
void lock_numbering(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id);

// created_at and updated_at default columns set to now; a default uid added when absent.
void inject_default_columns_create(boost::json::value& data, const std::vector<FieldDefinition>& fields);
// {"field": {"old": null, "new": value}} for every member of the data.
boost::json::object build_create_changed_fields(const boost::json::value& data);
// Moves the "_detached_ref" member of every reference field's object value into the result,
// leaving the field null.
boost::json::object extract_detached_refs(boost::json::value& data,
                                          const std::vector<FieldDefinition>& fields);

// Creates a row of the caller's type in the store of its type and records its 'create' entry.
// Throws AppError: not found "not found" for a type that is missing or another user's;
// validation's bad request; the refused-value bad request of a native INSERT; internal
// "Native INSERT failed on <table>: …"; database for the shared table.
CustomEntityRow create_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& entity_type_id, const CreateEntityRowRequest& request,
                                  std::string_view source);
CustomEntityRow create_entity_row(platform::pg::Pool& pool, platform::pg::Transaction& tx,
                                  const platform::Uuid& user_id, const platform::Uuid& entity_type_id,
                                  const CreateEntityRowRequest& request, std::string_view source);

// Appends a history entry and queues the row's re-embedding when its type is enrolled. Throws
// AppError (database) when the entry cannot be written; nothing is queued then.
void log_row_change(platform::pg::Transaction& tx, const platform::Uuid& entity_row_id,
                    const platform::Uuid& entity_type_id, const platform::Uuid& user_id,
                    std::string_view change_type, const boost::json::value& changed_fields,
                    std::string_view source, const std::optional<platform::Uuid>& source_id);
void log_row_change(platform::pg::Pool& pool, const platform::Uuid& entity_row_id,
                    const platform::Uuid& entity_type_id, const platform::Uuid& user_id,
                    std::string_view change_type, const boost::json::value& changed_fields,
                    std::string_view source, const std::optional<platform::Uuid>& source_id);

// Applies a partial update. Throws AppError: not found "not found"; bad request
// "expected_updated_at is not an RFC 3339 date-time"; conflict "Row was modified by another
// user. Reload and try again." when the stored updated_at is more than 1000 ms off the expected
// one; validation's bad request; the refused-value bad request; internal "Native UPDATE failed
// on <table>: …"; database for the shared table.
CustomEntityRow update_entity_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& row_id, const UpdateEntityRowRequest& request);
// The transaction's form records `source` as the writer in the history entry.
CustomEntityRow update_entity_row(platform::pg::Pool& pool, platform::pg::Transaction& tx,
                                  const platform::Uuid& user_id, const platform::Uuid& row_id,
                                  const UpdateEntityRowRequest& request, std::string_view source = "human");

// updated_at default column set to now; created_at and uid default columns removed.
void inject_default_columns_update(boost::json::value& data, const std::vector<FieldDefinition>& fields);
// {"field": {"old": …, "new": …}} for the members of the new data whose value differs.
boost::json::object build_update_changed_fields(const boost::json::value& old_data,
                                                const boost::json::value& new_data);

// Flags the row's newest history entry when another user wrote the row in the last 15 minutes.
// Throws AppError (database).
void detect_near_conflict(platform::pg::Transaction& tx, const platform::Uuid& row_id,
                          const platform::Uuid& user_id);

// Deletes the caller's row and records its 'delete' entry with every old value. Throws AppError:
// not found "not found" (also when the row was already gone); internal "Native DELETE failed on
// <table>: …"; database for the shared table.
void delete_entity_row(platform::pg::Pool& pool, const platform::Uuid& row_id, const platform::Uuid& user_id);
void delete_entity_row(platform::pg::Pool& pool, platform::pg::Transaction& tx, const platform::Uuid& row_id,
                       const platform::Uuid& user_id);
// {"field": {"old": value, "new": null}} for every member of the data.
boost::json::object build_delete_changed_fields(const boost::json::value& data);

// ---- Dry run, bulk create, backfill ----------------------------------------------------------

// Whether a create of `data` would succeed: the create's preparation, then for a native type its
// INSERT in a transaction that is always rolled back, for a shared type the required-field
// check. Leaves nothing behind; the numbers drawn are drawn again by the next create. Throws
// AppError: not found "not found"; validation's bad request; "Missing required field(s): …";
// the refused-value bad request; internal "Native INSERT failed on <table>: …".
void dry_run_insert(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& entity_type_id, const boost::json::value& data,
                    std::string_view source);

// Stores every row of the list in one transaction, or none. Rows are validated and completed
// first (detached references into field metadata, missing uid and auto_id values generated,
// default columns); absent auto-increment values are numbered consecutively in batch order
// under the create's numbering lock. No history, no re-embedding job, no document. Select fields
// absorb new options after the commit. Returns the number of rows. Throws AppError: not found
// "not found"; bad request "Row <i>: <display text of the row's error>" for a row that fails
// validation or whose value a column refuses; internal "Native INSERT failed on <table>: …";
// database.
std::uint64_t bulk_create_rows(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& entity_type_id,
                               const std::vector<boost::json::value>& rows, std::string_view source);
// The same store inside the caller's transaction, which commits the rows with the rest of its
// work; select fields do not absorb new options. `row_ids`, when not empty, gives row i the id
// row_ids[i] when that is set (a row brought from another installation keeps its id); an id
// that is taken fails the batch with bad request "Row <i>: row id <id> is taken".
std::uint64_t bulk_create_rows(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                               const platform::Uuid& entity_type_id,
                               const std::vector<boost::json::value>& rows, std::string_view source,
                               const std::vector<std::optional<platform::Uuid>>& row_ids = {});
// The same for a type the caller loaded (and owns) inside `tx`.
std::uint64_t bulk_create_rows(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                               const models::orchestration::CustomEntityType& type,
                               const std::vector<boost::json::value>& rows, std::string_view source);

// Deletes every row of the caller's type inside `tx`, from its native table or the shared one,
// with the verification marks, connector origins and bookmarks of those rows. No history.
// Returns the number of rows deleted. Throws AppError (database).
std::uint64_t delete_all_rows_for_type(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                       const models::orchestration::CustomEntityType& type);

// Numbers, in created_at order and continuing after the highest stored number (never below
// start_at), the caller's rows of the type that lack a value of an auto-increment field; rows of
// a native table too, one UPDATE per row. Runs in one transaction under the numbering lock.
// Returns the number of row updates. Throws AppError: not found "not found"; database; internal
// "Native UPDATE failed on <table>: …".
std::uint64_t backfill_auto_increment_columns(platform::pg::Pool& pool,
                                              const std::vector<FieldDefinition>& fields,
                                              const platform::Uuid& user_id,
                                              const platform::Uuid& entity_type_id);

// Fills, in the caller's shared-table rows of the type, the default-column fields that are absent
// or null: "created_at" from the row's own creation time, "updated_at" with the time of this call
// (the same for every row), "uid" with a new UUID; a default-column field of another name gets no
// value but its row is still written back and counted. The rows are read FOR UPDATE and written in
// one transaction, so a write landing meanwhile is neither lost nor overwritten. Then numbers the
// rows lacking auto-increment values (backfill_auto_increment_columns). Returns the number of row
// writes of both steps. Throws AppError: not found "not found"; database; the numbering's errors.
std::uint64_t backfill_default_columns(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const platform::Uuid& entity_type_id);

// ---- Received and batched writes ---------------------------------------------------------------
//
// Rows written for a peer or an import rather than by a person: another installation's pushed
// changes and their resolutions, and seed imports. Each runs inside the caller's transaction with
// the follow-ups of the ordinary writes: the history entry with old and new values (its source and
// sync status as given), a delete's side records, the watch rules of an update and the index
// queue. They take the rows as the caller locked and read them.

struct WriteSource {
  std::string_view source;                   // the history's source: 'sync', 'sync_resolve', 'seed'
  std::string_view sync_status = "pending";  // 'synced' for what must never be sent back
  // The history entry's changed_fields from the write's {"field": {"old", "new"}} changes; unset:
  // the changes themselves.
  std::function<boost::json::value(const boost::json::object& changes)> record;
  // A person's write (an import): the field metadata names the person as their edit does, and an
  // entry within 15 minutes of another user's change of the row is a near conflict.
  bool by_person = false;
};

// One history entry per (row id, changed fields) of the type, all in one INSERT in list order,
// then each row's re-embedding job. Throws AppError (database).
void log_row_changes(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id,
                     const platform::Uuid& user_id, std::string_view change_type,
                     const std::vector<std::pair<platform::Uuid, boost::json::value>>& entries,
                     const WriteSource& from);

// A row as another installation holds it.
struct ReceivedRow {
  platform::Uuid row_id;
  boost::json::value data;  // an object of field values; members naming no field are not stored
  boost::json::object field_metadata;
  std::optional<std::string> document;
  std::optional<platform::Timestamp> created_at;  // none: now
  std::optional<platform::Timestamp> updated_at;  // none: now
};

// Inserts the row under its own id into the store of its type (row source 'sync'), every value
// bound as its column's type, and logs its 'create' entry. Returns false, writing nothing, when
// the id is taken. Throws AppError: the refused-value bad request of a native INSERT; internal
// "Native INSERT failed on <table>: …"; database.
bool create_received_row(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                         const models::orchestration::CustomEntityType& type, const ReceivedRow& row,
                         const WriteSource& from);
// Writes the members of `data` into the row `current` (a member it lacks keeps its value), merges
// the field metadata, replaces the document when given, then logs the members whose value changed
// (no entry when none did) and runs the watch rules on them. Returns the row as written. Throws
// AppError: not found "not found" when the row is gone; the refused-value bad request; internal
// "Native UPDATE failed on <table>: …"; database.
CustomEntityRow update_received_row(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                    const models::orchestration::CustomEntityType& type,
                                    const CustomEntityRow& current, const boost::json::value& data,
                                    const boost::json::object& field_metadata,
                                    const std::optional<std::string>& document, const WriteSource& from);
// Deletes the row `current` with its verification marks, connector origins and bookmarks, and
// logs its 'delete' entry with every old value. Throws AppError: not found "not found" when the
// row is gone; internal "Native DELETE failed on <table>: …"; database.
void delete_received_row(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                         const models::orchestration::CustomEntityType& type, const CustomEntityRow& current,
                         const WriteSource& from);

// Rows of a bulk create per history INSERT, and of the shared table per INSERT.
inline constexpr std::size_t kRowWriteBatch = 1000;

// bulk_create_rows of the transaction with every row's id given, that also logs each row's
// 'create' entry (source `source`, one INSERT per batch) and queues its re-embedding.
std::uint64_t bulk_create_rows_logged(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                      const models::orchestration::CustomEntityType& type,
                                      const std::vector<boost::json::value>& rows,
                                      const std::vector<platform::Uuid>& row_ids, std::string_view source);

// One row's update for bulk_update_rows: the fields to set (a null clears one) and, when the
// caller read the row, the values stored before (for the history and the watch rules).
struct RowUpdate {
  platform::Uuid row_id;
  boost::json::object data;
  std::optional<boost::json::object> stored;
};

// Updates rows of a type the caller loaded (and owns) inside `tx`, in list order (a row named
// twice takes both updates in turn), as update_entity_row does without its version check:
// validation and the updated_at default column first, then per batch of rows the values before
// (the caller's `stored`, else read with the rows locked), one UPDATE … FROM (VALUES …) per set
// of fields written, one history INSERT of the changed values (`from`), the index queue, and the
// watch rules of each update when the type has any. No savepoint per row (one per statement),
// so the transaction's lock entries do not grow with its rows. Returns the number of updates
// written. Throws AppError: not found "not found" for a row that is gone (read here); bad request
// "Row <i>: …" for a row that fails validation or whose value a column refuses; database.
std::uint64_t bulk_update_rows(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                               const models::orchestration::CustomEntityType& type,
                               std::vector<RowUpdate>& rows, const WriteSource& from);

// ---- History -----------------------------------------------------------------------------------

// The caller's history entries of the row id, newest first, at most 100. The row is not looked
// up: a deleted row keeps its entries, an unknown id has none. Throws AppError (database).
std::vector<RowChangeHistory> get_row_history(platform::pg::Pool& pool, const platform::Uuid& row_id,
                                              const platform::Uuid& user_id);

// ---- Paging ------------------------------------------------------------------------------------

struct RowPageRequest {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// One page of the caller's rows of the type, newest first: limit 20 by default, clamped to
// 1..500; offset 0 by default, negative counts as 0; has_more computed without overflow.
// Throws AppError: not found "not found"; internal "Native COUNT failed on …" / "Native SELECT
// failed on …"; database for the shared table.
PaginatedEntityRowResponse list_entity_rows_paginated(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                      const platform::Uuid& entity_type_id,
                                                      const RowPageRequest& page);

// ---- Search ------------------------------------------------------------------------------------

// The caller's rows whose text contains `query` (case-insensitive; "%" and "_" act as LIKE
// wildcards in the database test), over all of the caller's types or those listed (by type or
// by group; an empty list filters nothing), newest first, `offset` hits skipped and at most
// `limit` kept. A native row is tested over every column, system columns included; a shared row
// over its data. matching_fields names, in byte order, the data members whose text, lower-cased
// with full Unicode rules, contains the lower-cased query. A type whose statement fails gives no
// hits. Each type's statement reads at most offset + limit rows when that sum is finite. With
// `total_matches`, every match is counted there before paging (a type whose count fails counts
// none). Throws AppError: the errors of list_entity_types.
std::vector<GlobalSearchResult> search_across_entities(
    platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view query,
    const std::optional<std::vector<platform::Uuid>>& entity_type_ids,
    const std::optional<std::vector<platform::Uuid>>& group_ids, std::uint64_t limit, std::uint64_t offset,
    std::int64_t* total_matches = nullptr);

// The text lower-cased with full Unicode rules (ICU, root locale).
std::string unicode_lower(std::string_view text);

// Whether rows lie beyond offset + limit of total (offset not negative), without overflowing.
bool page_has_more(std::int64_t offset, std::int64_t limit, std::int64_t total);

}  // namespace zarvo_backend::services::entity_row_service
