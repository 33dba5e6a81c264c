#pragma once
// Entity types of a user: loading one (which doubles as the ownership check), listing them with
// their row counts, creating one together with its native row table, and the change history of
// type definitions. Every statement is scoped by the caller's user id, so another user's type
// behaves exactly like a missing one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::entity_type_service {

using models::orchestration::CreateEntityTypeRequest;
using models::orchestration::CustomEntityType;
using models::orchestration::EntityTypeListResponse;
using models::orchestration::FieldDefinition;
using models::orchestration::UpdateEntityTypeRequest;

// The caller's type with `row_count` 0. Throws AppError: not found "not found" when no type of
// the caller has the id, database on a failed statement.
CustomEntityType get_entity_type(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                                 const platform::Uuid& user_id);

// The same load inside the caller's transaction.
CustomEntityType get_entity_type(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id,
                                 const platform::Uuid& user_id);

// The key (platform::pg::with_key_lock, Transaction::hold_key) of one entity type: held
// exclusive by an import into the type, a field migration and a backfill; shared by row writes
// and changes of the type.
std::string type_key(const platform::Uuid& entity_type_id);

// The caller's type read inside `tx` with its row locked (SELECT ... FOR UPDATE) and its key
// held shared (platform::KeyBusy when an import holds it) until the transaction ends. Every change of a
// stored field list starts here, so two changes of one type take turns instead of writing over each other.
// Throws AppError: not found "not found"; pg::Error from the statement.
CustomEntityType lock_entity_type(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id,
                                  const platform::Uuid& user_id);

// Drops, inside `tx`, every CHECK constraint of the native table that covers the column alone
// (a select's value list), whatever its name; names are written quoted. Throws pg::Error.
void drop_value_list_checks(platform::pg::Transaction& tx, const std::string& table,
                            const std::string& column);

// The same load as get_entity_type, for callers that need to know the type is the caller's.
CustomEntityType verify_entity_type_ownership(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                                              const platform::Uuid& user_id);

// Every type of the caller ordered by name, each with its row count. Throws AppError (database)
// when the types cannot be loaded; failed counts are logged and count 0.
EntityTypeListResponse list_entity_types(platform::pg::Pool& pool, const platform::Uuid& user_id);
// The same types inside the caller's transaction, each with `row_count` 0.
std::vector<CustomEntityType> list_entity_types(platform::pg::Transaction& tx, const platform::Uuid& user_id);

// Sets `row_count` of every type: JSONB types from one grouped count of custom_entity_rows,
// native types from counts of their tables run concurrently. Never fails; a failed count logs a
// warning and leaves 0.
void attach_row_counts(platform::pg::Pool& pool, const platform::Uuid& user_id,
                       std::vector<CustomEntityType>& types);

// The number of the caller's rows in a native table. Throws AppError (internal) with the message
// "Native COUNT failed on <table>: <database error>".
std::int64_t count_rows(platform::pg::Pool& pool, std::string_view table, const platform::Uuid& user_id);

// Appends one entry to entity_type_change_history with source 'user'. Throws AppError (database)
// on failure, a change type the table does not admit included.
void log_entity_type_change(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                            const platform::Uuid& user_id, std::string_view change_type,
                            const boost::json::value& change_data);

// The same entry written inside the caller's transaction.
void log_entity_type_change(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id,
                            const platform::Uuid& user_id, std::string_view change_type,
                            const boost::json::value& change_data);

// Of several array elements that are objects with the same string "name", keeps only the last,
// at its own position; every other element is kept. A value that is not an array is returned as
// it is.
boost::json::value dedup_field_definitions(const boost::json::value& field_definitions);

// The field list a caller sent, as a type stores it. Each definition of an array must read as a
// field definition, but a definition object that leaves out "required" is taken as not required
// and gains "required": false, and one given in the array form is stored in the object form;
// other members, unknown ones included, stay as sent. A value that is not an array is returned as
// it is. Throws AppError bad request "Invalid field_definitions: <reader's message>" for a
// definition that does not read (not an object, a kind that does not exist, a member of the wrong
// type): the type would get no columns for its fields and every value written to them would be
// dropped.
boost::json::value requested_field_definitions(const boost::json::value& field_definitions);

// Stores a new type (field list read by requested_field_definitions, then deduplicated, group
// optional), builds its native table with its
// index, update trigger and foreign keys for reference fields into native types, sets its
// `table_name` and records a "create" history entry, all in one transaction: a failure leaves
// neither the type nor its table. Returns the stored type.
// Throws AppError: bad request "Invalid field_definitions: …" or "Field name must not be empty.";
// database when the insert or the
// table_name update fails; internal "Failed to create native table <table>: <database error>"
// when a table statement fails. With `entity_type_id` the type is stored under that id (a type
// received from another installation keeps the id its rows name); an id already taken fails the
// insert with the database error (unique violation).
CustomEntityType create_entity_type_with_group(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                               const CreateEntityTypeRequest& request,
                                               const std::optional<platform::Uuid>& group_id,
                                               const std::optional<platform::Uuid>& entity_type_id = {});

// The same creation inside the caller's transaction, which commits or rolls back the type and its
// table with the rest of its work; the history entry is written under a savepoint (its failure
// dropped). Throws the same AppErrors; after one, the caller rolls the transaction back.
CustomEntityType create_entity_type_with_group(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                               const CreateEntityTypeRequest& request,
                                               const std::optional<platform::Uuid>& group_id,
                                               const std::optional<platform::Uuid>& entity_type_id = {});

// Changes the members the request carries and leaves the others as stored (a null clears the
// clearable members; a null name, description or field list changes nothing). A new field list is
// read by requested_field_definitions (its refusal writes nothing) and deduplicated. A given
// `primary_geo_field` must name a geo field and a given `validity_window` two date fields, or two
// datetime fields, of the new list or, without one, of the stored list. With a new field list, a
// native table gains a column for every field name new to the list and loses the column of every
// name that left it. Records an "update" history entry. All in one transaction on the locked type
// row. Returns the stored type (`row_count` 0).
// Throws AppError: bad request for a field pointer that fails its test or a column statement the
// database refuses (nothing written), not found "not found" when the caller has no type of that
// id, database on a failed update statement.
CustomEntityType update_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id,
                                    const UpdateEntityTypeRequest& request);

// The same update inside the caller's transaction (the type row stays locked until it ends); the
// history entry is written under a savepoint (its failure dropped). Throws the same AppErrors;
// after one, the caller rolls the transaction back.
CustomEntityType update_entity_type(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id,
                                    const UpdateEntityTypeRequest& request);

// What a new field list would do to the stored values of `stored` (both lists as JSON; objects
// without a string name are passed over): the names of the stored fields it leaves out
// ("'pages'"), and those whose column it changes, with how ("'pages' (integer to text)" for
// another kind, "'price' (NUMERIC(12, 2) to NUMERIC(10, 0))" for the same kind with another
// precision or scale, "'author' (TEXT to UUID)" for a reference target given or taken away):
// the column would be dropped, or its values converted in place.
struct FieldListLosses {
  std::vector<std::string> removed;
  std::vector<std::string> retyped;
};
FieldListLosses field_list_losses(const boost::json::value& stored, const boost::json::value& proposed);

// For the writers nobody reviews (an MCP client, a schema push): throws AppError bad request
// "Refused: this change would remove the fields 'a', 'b' and retype the fields 'c' (x to y),
// which loses their stored values without review; use the app to remove or retype fields" when
// `losses` names any field.
void refuse_field_list_losses(const FieldListLosses& losses);

// Refuses a new field whose name clashes with one of `existing`: the first existing field whose
// name equals the new one with ASCII letters compared regardless of case, or whose column name
// equals the new field's column name. Throws AppError (bad request) "Field '<new>' already exists
// on this entity type (collides with '<existing>')."; no I/O.
void check_field_collision(const FieldDefinition& field, const std::vector<FieldDefinition>& existing);

// The collision check against the caller's stored type, writing nothing. Throws AppError: the
// errors of get_entity_type, or the clash of check_field_collision.
void preflight_add_field(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const platform::Uuid& entity_type_id, const FieldDefinition& field);

// Appends one field to the caller's type. In one transaction: the stored field list, the native
// table's new nullable column and, for a reference to a native type of the caller, its foreign
// key; a failure leaves all three unchanged. After the commit, a reference field brings the
// type's relationships in line (a failure there is logged) and an "add_column" history entry is
// written. Returns the stored type (`row_count` 0).
// Throws AppError: the errors of get_entity_type; bad request for a clash, for a refused
// ADD COLUMN ("Postgres rejected ALTER TABLE for column '<name>': ...") or foreign key ("Postgres
// rejected FK constraint for column '<name>': ..."); not found "not found" when the type vanished
// before the update; database for a failed transaction, look-up or commit.
CustomEntityType add_field_to_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& entity_type_id, const FieldDefinition& field);

// The same append inside the caller's transaction, which commits or rolls back everything with the
// rest of its work: the list, the column and the foreign key, then the relationship sync and the
// "add_column" history entry, each of these two under a savepoint whose failure is logged or
// dropped as above. Throws the same AppErrors; after one, the caller rolls the transaction back.
CustomEntityType add_field_to_entity_type(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                          const platform::Uuid& entity_type_id, const FieldDefinition& field);

// Checks a proposed rename of the field `old_name` to `new_name` and writes nothing: the field
// must exist (exact name), no other field may clash with the new name (only when the two columns
// differ), and nothing that cannot be rewritten may name the field: formulas of the type's
// fields, its match key and response fields, the caller's prompt template output mappings and
// saved views (a failing probe counts zero).
// Throws AppError: the errors of get_entity_type; bad request "field '<old>' not found on this
// entity type", "field '<new>' already exists on this entity type (collides with '<other>')", or
// "Rename refused — the following dependents reference '<old>':\n- " with one line per dependent.
void preflight_rename_field(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const platform::Uuid& entity_type_id, std::string_view old_name,
                            std::string_view new_name);

// Renames a field after the preflight. In one transaction: the type's field list (names and
// visibility conditions), the reference target and display fields of the caller's other types
// that point at this type, the foreign-key field of relationships whose source is this type, and
// the native column when the column name changes. After the commit a "rename_column" history
// entry is written (its failure is dropped). Returns the type as stored by the list update.
// Throws AppError: the errors of the preflight and of get_entity_type; internal
// "serialize field_definitions: ..."; not found "not found" when the type vanished; bad request
// "Postgres rejected RENAME COLUMN '<old>' → '<new>': ..." when the database refuses the column
// rename; database for a failed statement or commit. Every failure leaves everything unchanged.
CustomEntityType rename_field_on_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const platform::Uuid& entity_type_id, std::string_view old_name,
                                             std::string_view new_name);

// The same rename inside the caller's transaction: the preflight's checks read through `tx` (a
// failing probe rolls back to its savepoint and counts zero), then the statements, then the
// "rename_column" history entry under a savepoint (its failure dropped). Throws the same
// AppErrors; after one, the caller rolls the transaction back.
CustomEntityType rename_field_on_entity_type(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                             const platform::Uuid& entity_type_id, std::string_view old_name,
                                             std::string_view new_name);

// Deletes the caller's type for good, in one transaction: its row (the database's cascades take
// its shared rows, relationships and the other records tied to it), its native table with CASCADE
// (a refusal rolls back to a savepoint, is logged as a warning, and the deletion stands) and a
// "delete" history entry holding the name, description and field list as they were. A failure
// before the commit leaves the type, its table and its history unchanged.
// Throws AppError: not found "not found" when the caller has no such type, database when a
// statement or the commit fails.
void delete_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                        const platform::Uuid& entity_type_id);

// The same deletion for every type of the caller among `ids`, all in one transaction; ids that
// repeat, name no type or another user's type are skipped. Returns how many types were removed
// (0 without touching the database for an empty list). Throws AppError (database).
std::uint64_t bulk_delete_entity_types(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       const std::vector<platform::Uuid>& ids);

}  // namespace zarvo_backend::services::entity_type_service
