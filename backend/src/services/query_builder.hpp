#pragma once
// Single-row statements over an entity type's native row table (select one row, update some
// columns of one row, delete one row, select all of a user's rows) and the helpers they share:
// the field column list, the cast suffix of a field's placeholder, the bind form of a JSON value
// and the mapping of a native row onto CustomEntityRow.
//
// Every statement is scoped by the caller's user id, so another user's row behaves exactly like
// a missing one. The table name is written bare, column names are quoted with
// platform::pg::quote_ident, and values are always numbered parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/orchestration_entities.hpp"
#include "models/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::query_builder {

using models::orchestration::CustomEntityRow;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;

// One field that owns a column of the native table.
struct FieldColumn {
  std::string field_name;
  std::string column;  // sanitize_column_name of the field name, unquoted
  FieldType field_type = FieldType::Text;
  bool is_reference = false;

  bool operator==(const FieldColumn&) const = default;
};

// One entry per field whose `default_column` is not true, in definition order.
std::vector<FieldColumn> field_name_map(const std::vector<FieldDefinition>& fields);

// The text written right after a field value's placeholder ("::date", "" for plain kinds);
// "::uuid" for every reference field.
std::string_view cast_suffix(FieldType type, bool is_reference);

// A copy of `text` without NUL characters.
std::string strip_nuls(std::string_view text);

// The value as it is to be bound: the first element of an array for a reference field, point
// text for a geo_point object, range text for a range object; anything else unchanged.
boost::json::value prepare_value_for_bind(FieldType type, const boost::json::value& value, bool is_reference);

// Appends one parameter holding `value` (already prepared) bound for the field's kind.
void bind_value(std::vector<platform::pg::Param>& params, FieldType type, const boost::json::value& value);

// Maps a row of a native table (system columns and field columns by name). Throws AppError
// (internal, the database client's text) when row_id, user_id, created_at or updated_at cannot be
// read; other unreadable columns fall back or are left out of `data`.
CustomEntityRow row_to_entity_row(const platform::pg::Row& row, const platform::Uuid& entity_type_id,
                                  const std::vector<FieldDefinition>& fields);

// The text and parameters of update_row, without running it.
struct Statement {
  std::string sql;
  std::vector<platform::pg::Param> params;
};
Statement build_update_row(std::string_view table, const platform::Uuid& row_id,
                           const platform::Uuid& user_id, const std::vector<FieldDefinition>& fields,
                           const boost::json::value& data, const boost::json::object& field_metadata,
                           const std::optional<std::string>& document);

// The caller's row `row_id` of the table. Throws AppError: not found "not found"; internal
// "Native SELECT failed on <table>: <database text>"; or the mapping's error.
CustomEntityRow select_one(platform::pg::Pool& pool, std::string_view table,
                           const platform::Uuid& entity_type_id, const std::vector<FieldDefinition>& fields,
                           const platform::Uuid& row_id, const platform::Uuid& user_id);

// Assigns the merged metadata, the document when given and the columns of the fields that
// `data` names; returns the row after the change. Throws AppError: not found "not found";
// internal "Native UPDATE failed on <table>: <database text>"; or the mapping's error.
CustomEntityRow update_row(platform::pg::Pool& pool, std::string_view table,
                           const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                           const platform::Uuid& user_id, const std::vector<FieldDefinition>& fields,
                           const boost::json::value& data, const boost::json::object& field_metadata,
                           const std::optional<std::string>& document);

// The number of rows removed (0 when the caller has no such row). Throws AppError: internal
// "Native DELETE failed on <table>: <database text>".
std::uint64_t delete_row(platform::pg::Pool& pool, std::string_view table, const platform::Uuid& row_id,
                         const platform::Uuid& user_id);

// Every row of the caller in the table, newest first. Throws AppError: internal
// "Native SELECT failed on <table>: <database text>"; or the first mapping error.
std::vector<CustomEntityRow> select_all(platform::pg::Pool& pool, std::string_view table,
                                        const platform::Uuid& entity_type_id,
                                        const std::vector<FieldDefinition>& fields,
                                        const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::query_builder
