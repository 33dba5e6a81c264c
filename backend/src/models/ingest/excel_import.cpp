/*
 * Reads a saved workbook mapping out of a database row and gives the import records their JSON
 * conversions, which mapping_from_row itself relies on for the column list.
 */
#include "models/ingest/excel_import.hpp"

#include <boost/json/parse.hpp>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::excel_import {

ZARVO_JSON_RECORD_IMPL(ColumnMapping)
ZARVO_JSON_RECORD_IMPL(PreviewParams, .defaults = {"entity_type_id", "sample_rows"})
ZARVO_JSON_RECORD_IMPL(PreviewColumn)
ZARVO_JSON_RECORD_IMPL(SheetPreview)
ZARVO_JSON_RECORD_IMPL(PreviewResponse)
ZARVO_JSON_RECORD_IMPL(CommitResult)
ZARVO_JSON_RECORD_IMPL(SaveMappingRequest, .defaults = {"key_fields"})
ZARVO_JSON_RECORD_IMPL(ExcelWorkbookMapping)
ZARVO_JSON_RECORD_IMPL(ResyncResult)

ExcelWorkbookMapping mapping_from_row(const platform::pg::Row& row) {
  ExcelWorkbookMapping m;
  // Columns are read by position, so indexes 0 to 11 must follow kMappingColumns exactly:
  // column_mapping is the eighth name there, hence index 7. Reordering one side alone misassigns
  // or fails the read.
  m.mapping_id = row.get<platform::Uuid>(0);
  m.user_id = row.get<platform::Uuid>(1);
  m.entity_type_id = row.get<platform::Uuid>(2);
  m.name = row.get<std::string>(3);
  m.file_name = row.get<std::string>(4);
  m.file_sha256 = row.get<std::string>(5);
  m.sheet_name = row.get<std::string>(6);
  // Parsing to a JSON value comes first; the typed read then checks it against ColumnMapping.
  m.column_mapping = platform::json::read<std::vector<ColumnMapping>>(boost::json::parse(row.raw(7)));
  m.key_fields = row.get<std::optional<std::vector<std::string>>>(8);
  m.last_synced_at = row.get<std::optional<Timestamp>>(9);
  m.created_at = row.get<Timestamp>(10);
  m.updated_at = row.get<Timestamp>(11);
  return m;
}

}  // namespace zarvo_backend::models::excel_import
