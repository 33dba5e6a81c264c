#pragma once
// The records of spreadsheet import: the preview of an uploaded workbook, the column mapping
// onto an entity type's fields, a commit's counts, and a saved mapping (a row of
// `excel_workbook_mappings`) that a later copy of the workbook resyncs through.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::excel_import {

using Timestamp = platform::json::Timestamp;

// One sheet column (named by its header text) onto one field of the type.
struct ColumnMapping {
  std::string column;
  std::string field;
};
BOOST_DESCRIBE_STRUCT(ColumnMapping, (), (column, field))
ZARVO_JSON_RECORD(ColumnMapping)

// The query of a preview: the type to suggest a mapping onto, and how many data rows to sample
// per sheet (5 by default, at most 50).
struct PreviewParams {
  std::optional<platform::Uuid> entity_type_id;
  std::optional<std::int64_t> sample_rows;
};
BOOST_DESCRIBE_STRUCT(PreviewParams, (), (entity_type_id, sample_rows))
ZARVO_JSON_RECORD(PreviewParams)

struct PreviewColumn {
  std::string header;  // the header cell's text ("Column C" when the header cell is empty)
  std::string letter;  // "C"
  // The field kind the column's data suggests: "text", "number", "integer", "boolean", "date",
  // "datetime", "email" or "empty".
  std::string guessed_kind;
  std::optional<std::string> suggested_field;  // the type's field whose name matches the header
};
BOOST_DESCRIBE_STRUCT(PreviewColumn, (), (header, letter, guessed_kind, suggested_field))
ZARVO_JSON_RECORD(PreviewColumn)

struct SheetPreview {
  std::string name;
  std::uint32_t header_row = 0;  // the sheet row (from 1) holding the headers; 0 for an empty sheet
  std::uint32_t data_rows = 0;   // rows below the header row in the used range
  std::vector<PreviewColumn> columns;
  std::vector<std::vector<boost::json::value>> samples;  // cell values per sampled row, null when empty
};
BOOST_DESCRIBE_STRUCT(SheetPreview, (), (name, header_row, data_rows, columns, samples))
ZARVO_JSON_RECORD(SheetPreview)

struct PreviewResponse {
  std::string file_name;
  std::string file_sha256;
  std::vector<SheetPreview> sheets;
  std::vector<ColumnMapping> suggested_mapping;  // for the first sheet with data, when a type was named
  std::vector<std::string> key_fields;           // the type's match_key_fields
};
BOOST_DESCRIBE_STRUCT(PreviewResponse, (), (file_name, file_sha256, sheets, suggested_mapping, key_fields))
ZARVO_JSON_RECORD(PreviewResponse)

// The fields of a commit's form besides its file ("mapping" and "key_fields" as JSON arrays).
struct CommitRequest {
  platform::Uuid entity_type_id;
  std::optional<std::string> sheet;  // the first sheet when absent
  std::vector<ColumnMapping> mapping;
  std::optional<std::vector<std::string>> key_fields;  // the type's match_key_fields when absent
};

struct CommitResult {
  std::string sheet;
  std::uint64_t rows_read = 0;  // data rows with at least one mapped value
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;    // rows whose mapped cells are all empty
  std::uint64_t merged = 0;     // rows that repeated the key of a later row of the same sheet
  std::uint64_t unchanged = 0;  // key-matched rows whose mapped values equal the stored ones: not written
  std::vector<std::string> key_fields;
};
BOOST_DESCRIBE_STRUCT(CommitResult, (),
                      (sheet, rows_read, created, updated, skipped, merged, unchanged, key_fields))
ZARVO_JSON_RECORD(CommitResult)

struct SaveMappingRequest {
  platform::Uuid entity_type_id;
  std::string name;
  std::string file_name;
  std::string file_sha256;
  std::string sheet_name;
  std::vector<ColumnMapping> column_mapping;
  std::optional<std::vector<std::string>> key_fields;
};
BOOST_DESCRIBE_STRUCT(SaveMappingRequest, (),
                      (entity_type_id, name, file_name, file_sha256, sheet_name, column_mapping, key_fields))
ZARVO_JSON_RECORD(SaveMappingRequest)

// A row of `excel_workbook_mappings`.
struct ExcelWorkbookMapping {
  platform::Uuid mapping_id;
  platform::Uuid user_id;
  platform::Uuid entity_type_id;
  std::string name;
  std::string file_name;
  std::string file_sha256;
  std::string sheet_name;
  std::vector<ColumnMapping> column_mapping;
  std::optional<std::vector<std::string>> key_fields;
  std::optional<Timestamp> last_synced_at;
  Timestamp created_at{};
  Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(ExcelWorkbookMapping, (),
                      (mapping_id, user_id, entity_type_id, name, file_name, file_sha256, sheet_name,
                       column_mapping, key_fields, last_synced_at, created_at, updated_at))
ZARVO_JSON_RECORD(ExcelWorkbookMapping)

struct ResyncResult {
  ExcelWorkbookMapping mapping;
  CommitResult result;
  bool file_changed = false;  // the new copy's SHA-256 differs from the one saved
};
BOOST_DESCRIBE_STRUCT(ResyncResult, (), (mapping, result, file_changed))
ZARVO_JSON_RECORD(ResyncResult)

// The columns of excel_workbook_mappings as every statement of the service selects them.
inline constexpr const char* kMappingColumns =
    "mapping_id, user_id, entity_type_id, name, file_name, file_sha256, sheet_name, column_mapping, "
    "key_fields, last_synced_at, created_at, updated_at";
// Reads a row selected with kMappingColumns. Throws platform::pg::Error / json::ReadError.
ExcelWorkbookMapping mapping_from_row(const platform::pg::Row& row);

}  // namespace zarvo_backend::models::excel_import
