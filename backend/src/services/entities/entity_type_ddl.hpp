#pragma once
// The shape of an entity type's native row table: its name, the column name and type of each
// field, and the statements that create the table, add and drop columns, drop the table and add
// foreign keys for reference fields. Pure functions: they build SQL text and run nothing.
//
// A native table has the system columns row_id, user_id, field_metadata, document, source,
// created_at and updated_at, and one column per field (fields marked `default_column` have none).
// Table names are written bare ("et_" and hexadecimal digits need no quoting); column names are
// always written through the identifier quoting helper; values never appear in the text.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/entities/orchestration_fields.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::ddl_builder {

using models::orchestration::FieldDefinition;

// "et_" and the first eight hexadecimal digits of the id, lower case ("et_1a2b3c4d"); creation
// asks for more digits (12, 16 ... 32) when a table of the shorter name exists already.
std::string table_name_for(const platform::Uuid& entity_type_id, std::size_t hex_digits = 8);

// PostgreSQL keeps the first 63 bytes of an identifier.
inline constexpr std::size_t kMaxIdentifierBytes = 63;

// A name we derive, made to fit an identifier: unchanged up to 63 bytes, otherwise cut on a
// character boundary and ended with "_" and eight hexadecimal digits of a stable hash of the whole
// name, so two long names that share their beginning stay apart.
std::string fit_identifier(std::string_view name);

// The column of a field: the name lower-cased (Unicode), every character that is not a Unicode
// letter or digit replaced by "_", and "f_" put in front of a result that begins with an ASCII
// digit or equals a system column name. "Due Date" -> "due_date", "Source" -> "f_source". A
// result over 63 bytes goes through fit_identifier.
std::string sanitize_column_name(std::string_view field_name);
// The same function under its public name for the row services.
std::string sanitize_column_name_pub(std::string_view field_name);

// The column type: "UUID" for a reference field, otherwise by kind ("NUMERIC(12, 2)" for a
// decimal without precision and scale).
std::string effective_pg_type(const FieldDefinition& field);

// The three statements that create the table, its user index and its update trigger, in the
// order they are to run. Each is safe to run again.
std::vector<std::string> build_create_table(std::string_view table,
                                            const std::vector<FieldDefinition>& fields);

// Adds one field's column with its type only (no NOT NULL, CHECK or DEFAULT).
std::string build_add_column(std::string_view table, const FieldDefinition& field);

// Drops the column of the field named `field_name`.
std::string build_drop_column(std::string_view table, std::string_view field_name);

// Drops the column `column` (a column name, not a field name).
std::string build_drop_column_named(std::string_view table, std::string_view column);

// Whether the field's column carries a value list CHECK: a select without new options allowed
// and with a non-empty option list.
bool has_value_list(const FieldDefinition& field);

// The explicit name a value list CHECK gets when it is added again: "<table>_<column>_check", fit.
std::string value_list_check_name(std::string_view table, std::string_view column);

// Adds the field's value list CHECK under value_list_check_name, NOT VALID: rows stored under the
// old list keep their values, new writes must be in the list.
std::string build_add_value_list_check(std::string_view table, const FieldDefinition& field);

// The statements that give a field's column the type of its new kind: "ALTER TABLE <table>
// ALTER COLUMN <column> TYPE <type> USING <conversion>", run after the column's CHECK and
// foreign key constraints and its default are dropped. The first statement converts directly
// (a cast, or a conversion made for the pair of kinds); the second goes through the value's
// text, for pairs the database has no direct cast for. Empty when the SQL type stays.
std::vector<std::string> build_alter_column_type(std::string_view table, const FieldDefinition& before,
                                                 const FieldDefinition& after);

// The CHECK constraints of the field's kind (value list, rating bounds, geometry kind), each as
// "ALTER TABLE … ADD CONSTRAINT … CHECK (…) NOT VALID": rows stored before keep their values,
// new writes must pass. Named "<table>_<column>_check", "_rating_check" or "_geo_check" (fit).
std::vector<std::string> build_kind_checks(std::string_view table, const FieldDefinition& field);

// Drops the table and, through CASCADE, the foreign keys that point at it.
std::string build_drop_table(std::string_view table);

// One statement per reference field whose target type is a key of `native_tables` (entity type
// id -> table name), in field order: a foreign key "fk_<table>_<column>" onto the target's
// row_id, ON DELETE SET NULL, added only when no constraint of that name exists.
std::vector<std::string> build_foreign_keys(std::string_view table,
                                            const std::vector<FieldDefinition>& fields,
                                            const std::map<platform::Uuid, std::string>& native_tables);

// By field name (exact): the fields of `after` whose names `before` lacks, in `after` order, and
// the names of fields of `before` that `after` lacks, in `before` order. Default-column fields are
// in neither result.
std::pair<std::vector<FieldDefinition>, std::vector<std::string>> diff_fields(
    const std::vector<FieldDefinition>& before, const std::vector<FieldDefinition>& after);

// What a new field list changes in the native table, by column name: the fields whose column is
// new (in `after` order), the columns no field of `after` has (in `before` order), and the
// select fields that keep their column but whose value list changed. A field whose name changes
// but maps to the same column is in none of them. Default-column fields take no part.
// A field that keeps its column but changes kind (or becomes or stops being a reference) is in
// `kinds_changed` with its definition before and after, and not in `value_lists_changed`.
struct KindChange {
  FieldDefinition before;
  FieldDefinition after;
};
struct ColumnDiff {
  std::vector<FieldDefinition> added;
  std::vector<std::string> removed;
  std::vector<FieldDefinition> value_lists_changed;
  std::vector<KindChange> kinds_changed;
};
ColumnDiff diff_columns(const std::vector<FieldDefinition>& before,
                        const std::vector<FieldDefinition>& after);

}  // namespace zarvo_backend::services::ddl_builder
