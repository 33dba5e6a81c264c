#pragma once
// Single-row statements over an entity type's native row table (select one row, update some
// columns of one row, delete one row, select all of a user's rows) and the helpers they share:
// the field column list, the cast of a field's placeholder, the bind form of a JSON value, the
// mapping of a native row onto CustomEntityRow, and the row source that reads a native table as
// if it were custom_entity_rows.
//
// Every statement is scoped by the caller's user id, so another user's row behaves exactly like
// a missing one. The table name is written bare (the row source quotes it), column names are quoted with
// platform::pg::quote_ident, and values are always numbered parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "error.hpp"
#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::query_builder {

// The error of a failed statement on a native table: internal "Native <verb> failed on <table>:
// <database text>", or, for the request's lock time-out, the 409 that AppError::database answers.
error::AppError native_failure(std::string_view verb, std::string_view table, const platform::pg::Error& e);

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
std::string_view placeholder_cast(FieldType type, bool is_reference);

// The whole SQL expression of parameter `number` holding the prepared `value` of a field: "$4"
// and the placeholder cast, except for the geo kinds, whose values are turned into geometry of
// SRID 4326 explicitly: point text "(lng,lat)" through ST_MakePoint, an object (GeoJSON) through
// ST_GeomFromGeoJSON, any other text (WKT, or the hexadecimal form a read gives) through the
// geometry input; a null is the bare parameter.
std::string value_placeholder(int number, FieldType type, bool is_reference, const boost::json::value& value);

// A copy of `text` without NUL characters.
std::string strip_nuls(std::string_view text);

// The value as it is to be bound: the first element of an array for a reference field, point
// text for a geo_point object, range text for a range object; anything else unchanged.
boost::json::value prepare_value_for_bind(FieldType type, const boost::json::value& value, bool is_reference);

// Appends one parameter holding `value` (already prepared) bound for the field's kind.
void bind_value(std::vector<platform::pg::Param>& params, FieldType type, const boost::json::value& value);

// The JSON value of the column `column` of the row read for a field of kind `type`: numbers
// (not finite: null), integers, booleans, json as stored, text arrays as arrays; decimal and
// currency as the exact text with the column's scale ("12.50"); datetime as RFC 3339 in UTC with
// "+00:00" and 0, 3, 6 or 9 fraction digits; time as HH:MM:SS with 0, 3, 6 or 9 fraction digits;
// duration as D:HH:MM when it is whole minutes of days, hours and minutes, else the database's
// text; range and geo kinds as the database's text; a reference field's column as its UUID text.
// Null when the row lacks the column, holds NULL or a value of another type.
boost::json::value extract_column_value(const platform::pg::Row& row, std::string_view column, FieldType type,
                                        bool is_reference);

// Appends a timestamptz's text as a UTC session writes it ("2026-03-01 08:15:30.5+00") as
// the quoted JSON text that format_rfc3339 makes of it ("2026-03-01T08:15:30.500Z"),
// without parsing it. False, with nothing appended, for any other shape (a year past 9999,
// BC, infinity, another zone).
bool append_utc_text_as_rfc3339(std::string& out, std::string_view text);

// Reads native rows of one result: the column of every system column and field is looked up once,
// from the result's first row, and then read by index from every row.
class RowDecoder {
 public:
  RowDecoder(const platform::pg::Row& sample, const std::vector<FieldDefinition>& fields);

  // See row_to_entity_row.
  CustomEntityRow entity_row(const platform::pg::Row& row, const platform::Uuid& entity_type_id) const;
  // See row_data_json.
  boost::json::object data(const platform::pg::Row& row) const;
  // Appends the JSON text of entity_row(row, entity_type_id), as to_string writes it, without
  // building the row first. Throws as entity_row does.
  void append_json(std::string& out, const platform::pg::Row& row, std::string_view entity_type_id) const;

 private:
  struct Field {
    std::string name;
    std::string key;  // the name as the JSON text of a key, with its colon
    int column = -1;  // -1: the result has no such column
    FieldType type = FieldType::Text;
    bool is_reference = false;
  };
  int row_id_ = -1, user_id_ = -1, created_at_ = -1, updated_at_ = -1, source_ = -1, field_metadata_ = -1,
      document_ = -1;
  std::vector<Field> fields_;
  std::vector<std::size_t> by_name_;  // indices into fields_, in the order of their names
};

// Maps a row of a native table (system columns and field columns by name). Throws AppError
// (internal, the database client's text) when row_id, user_id, created_at or updated_at cannot be
// read; other unreadable columns fall back or are left out of `data`.
CustomEntityRow row_to_entity_row(const platform::pg::Row& row, const platform::Uuid& entity_type_id,
                                  const std::vector<FieldDefinition>& fields);

// The caller's rows of the native table, newest first, as the database sent them. Throws
// AppError internal "Native SELECT failed on <table>: <database text>".
platform::pg::Result select_all_result(platform::pg::Pool& pool, std::string_view table,
                                       const platform::Uuid& user_id);

// Every field of the list (default columns included) under its name, null where nothing reads.
boost::json::object row_data_json(const platform::pg::Row& row, const std::vector<FieldDefinition>& fields);

// The value of a column inside the normalised row source: to_jsonb of list kinds, json as it is,
// every other kind as its text.
std::string jsonb_value_expr(std::string_view column, FieldType type);

// A row source with the columns row_id, entity_type_id, user_id, created_at, updated_at and data
// for either storage: "custom_entity_rows" without a table, otherwise a sub-select over the native
// table whose data object is built from the field columns (at most 50 pairs per
// jsonb_build_object call, the calls joined with ||), null members stripped.
std::string normalized_row_source(const platform::Uuid& entity_type_id,
                                  const std::optional<std::string>& table,
                                  const std::vector<FieldDefinition>& fields);

// The error of a native write whose statement failed with `e`. A value the database refuses
// (SQLSTATE classes 22 and 23, and a geometry the spatial extension cannot read) is a bad
// request "Value refused by the database for field '<field>': <database text>", the field found
// from the error's column or by trying each bound value alone; without a field,
// "Value refused by the database: <database text>". Anything else is the internal
// "Native <verb> failed on <table>: <database text>".
struct BoundField {
  std::string field_name;
  std::string column;
  FieldType type = FieldType::Text;
  bool is_reference = false;
  boost::json::value value;  // as prepared for binding
};
// The probes run on the pool, or in savepoints of the caller's transaction (which must still be
// usable: its failed statement ran in a savepoint), never on a second connection.
error::AppError native_write_error(platform::pg::Pool& pool, std::string_view verb, std::string_view table,
                                   const platform::pg::Error& e, const std::vector<BoundField>& bound);
error::AppError native_write_error(platform::pg::Transaction& tx, std::string_view verb,
                                   std::string_view table, const platform::pg::Error& e,
                                   const std::vector<BoundField>& bound);

// The text and parameters of update_row, without running it, and the fields it assigns.
struct Statement {
  std::string sql;
  std::vector<platform::pg::Param> params;
  std::vector<BoundField> bound;
};
Statement build_update_row(std::string_view table, const platform::Uuid& row_id,
                           const platform::Uuid& user_id, const std::vector<FieldDefinition>& fields,
                           const boost::json::value& data, const boost::json::object& field_metadata,
                           const std::optional<std::string>& document);

// What a row brings from elsewhere (a row received from another installation): its own id and
// times, which otherwise the table's defaults give. With `row_id`, a row of that id already in
// the table makes the INSERT insert nothing (ON CONFLICT (row_id) DO NOTHING).
struct RowFrame {
  std::optional<platform::Uuid> row_id;
  std::optional<platform::Timestamp> created_at;
  std::optional<platform::Timestamp> updated_at;
};

// The text and parameters of insert_row, without running it: the row id and times of `frame`
// when given, the system columns user_id, source and field_metadata, the document when given,
// then the column of every entry whose field the data holds with a value other than null;
// "RETURNING *" when `returning`.
Statement build_insert_row(std::string_view table, const platform::Uuid& user_id, std::string_view source,
                           const boost::json::value& field_metadata,
                           const std::optional<std::string>& document, const boost::json::value& data,
                           const std::vector<FieldColumn>& columns, bool returning = true,
                           const RowFrame& frame = {});

// The same INSERT without RETURNING, inside `tx` in a savepoint (a failure leaves the
// transaction usable); the number of rows inserted (0 only when `frame` names a row id that is
// taken). Throws AppError: the refused-value bad request of native_write_error; internal
// "Native INSERT failed on <table>: <database text>".
std::uint64_t insert_row_tx(platform::pg::Transaction& tx, std::string_view table,
                            const platform::Uuid& user_id, std::string_view source,
                            const boost::json::value& field_metadata,
                            const std::optional<std::string>& document, const boost::json::value& data,
                            const std::vector<FieldColumn>& columns, const RowFrame& frame = {});

// Inserts one prepared row inside `tx`, in a savepoint, and returns it as stored. A value the
// column refuses is the bad request of native_write_error (probed on `tx`; the transaction stays
// usable). Throws AppError: that bad request; internal "Native INSERT failed on <table>:
// <database text>"; or the mapping's error.
CustomEntityRow insert_row(platform::pg::Transaction& tx, std::string_view table,
                           const platform::Uuid& user_id, std::string_view source,
                           const boost::json::value& field_metadata,
                           const std::optional<std::string>& document, const boost::json::value& data,
                           const std::vector<FieldColumn>& columns, const platform::Uuid& entity_type_id,
                           const std::vector<FieldDefinition>& fields);

// The caller's row `row_id` of the table. Throws AppError: not found "not found"; internal
// "Native SELECT failed on <table>: <database text>"; or the mapping's error.
CustomEntityRow select_one(platform::pg::Pool& pool, std::string_view table,
                           const platform::Uuid& entity_type_id, const std::vector<FieldDefinition>& fields,
                           const platform::Uuid& row_id, const platform::Uuid& user_id);
CustomEntityRow select_one(platform::pg::Transaction& tx, std::string_view table,
                           const platform::Uuid& entity_type_id, const std::vector<FieldDefinition>& fields,
                           const platform::Uuid& row_id, const platform::Uuid& user_id);
// The same read, holding the row's lock until the transaction ends.
CustomEntityRow select_one_for_update(platform::pg::Transaction& tx, std::string_view table,
                                      const platform::Uuid& entity_type_id,
                                      const std::vector<FieldDefinition>& fields,
                                      const platform::Uuid& row_id, const platform::Uuid& user_id);

// Assigns the merged metadata, the document when given and the columns of the fields that
// `data` names; returns the row after the change. Throws AppError: not found "not found";
// internal "Native UPDATE failed on <table>: <database text>"; or the mapping's error.
CustomEntityRow update_row(platform::pg::Pool& pool, std::string_view table,
                           const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                           const platform::Uuid& user_id, const std::vector<FieldDefinition>& fields,
                           const boost::json::value& data, const boost::json::object& field_metadata,
                           const std::optional<std::string>& document);
// The same inside `tx`, in a savepoint; refused values are probed on `tx`.
CustomEntityRow update_row(platform::pg::Transaction& tx, std::string_view table,
                           const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                           const platform::Uuid& user_id, const std::vector<FieldDefinition>& fields,
                           const boost::json::value& data, const boost::json::object& field_metadata,
                           const std::optional<std::string>& document);

// The number of rows removed (0 when the caller has no such row). Throws AppError: internal
// "Native DELETE failed on <table>: <database text>".
std::uint64_t delete_row(platform::pg::Pool& pool, std::string_view table, const platform::Uuid& row_id,
                         const platform::Uuid& user_id);
std::uint64_t delete_row(platform::pg::Transaction& tx, std::string_view table, const platform::Uuid& row_id,
                         const platform::Uuid& user_id);

// Every row of the caller in the table, newest first. Throws AppError: internal
// "Native SELECT failed on <table>: <database text>"; or the first mapping error.
std::vector<CustomEntityRow> select_all(platform::pg::Pool& pool, std::string_view table,
                                        const platform::Uuid& entity_type_id,
                                        const std::vector<FieldDefinition>& fields,
                                        const platform::Uuid& user_id);

// One page of the caller's rows, newest first, and the number of all of them (counted first).
// Throws AppError: internal "Native COUNT failed on <table>: …" or "Native SELECT failed on
// <table>: …"; or the first mapping error.
struct RowPage {
  std::vector<CustomEntityRow> rows;
  std::int64_t total_count = 0;
};
RowPage select_all_paginated(platform::pg::Pool& pool, std::string_view table,
                             const platform::Uuid& entity_type_id, const std::vector<FieldDefinition>& fields,
                             const platform::Uuid& user_id, std::int64_t limit, std::int64_t offset);

}  // namespace zarvo_backend::services::query_builder
