#pragma once
// Spreadsheet import into entity rows. A workbook is read (platform::spreadsheet) before any
// connection is taken; a sheet's first non-empty row holds the headers and every row below it is
// one proposed row. A commit maps header columns onto the type's fields, turns every mapped cell
// into its field's value and validates it, then, in one transaction, updates each row whose key
// (the comparable texts of its key fields' values) matches a stored row and creates the others; a
// repeated new key keeps its last row. Any refused cell answers 400 naming its row and column and
// nothing is written. Saved mappings remember the sheet, the columns and the keys, so a new copy
// of the workbook resyncs under them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/ingest/excel_import.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::excel_import_service {

using models::excel_import::ColumnMapping;
using models::excel_import::CommitRequest;
using models::excel_import::CommitResult;
using models::excel_import::ExcelWorkbookMapping;
using models::excel_import::PreviewParams;
using models::excel_import::PreviewResponse;
using models::excel_import::ResyncResult;
using models::excel_import::SaveMappingRequest;

// The sheets, headers, samples and guessed kinds of the workbook; with a type, the suggested
// mapping of headers onto its fields and its key fields. Throws AppError: bad request for a file
// that is not a readable xlsx within the limits; not found for a type that is not the caller's.
PreviewResponse preview(platform::pg::Pool& pool, const platform::Uuid& user_id, const PreviewParams& params,
                        std::string_view file_name, std::string_view bytes);

// Reads the workbook and commits the sheet's rows into the type. Throws AppError: bad request for
// the file, the mapping ("Column 'x' is not a header of sheet 'S'", "'f' is not a field of the
// type") or a cell ("Row 7, column 'born' (C): …"); not found for a type that is not the caller's;
// the row writes' errors. Nothing is written when it throws.
CommitResult commit(platform::pg::Pool& pool, const platform::Uuid& user_id, const CommitRequest& request,
                    std::string_view bytes);

// 201's record. Checks the type is the caller's (404), the mapping's fields and key fields, a
// SHA-256 of 64 hex digits and a name of 1 to 200 characters; a second mapping of the same name
// for the type is a conflict.
ExcelWorkbookMapping save_mapping(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const SaveMappingRequest& request);

// The caller's mappings of the type, by name. 404 for a type that is not the caller's.
std::vector<ExcelWorkbookMapping> list_mappings_for_type(platform::pg::Pool& pool,
                                                         const platform::Uuid& user_id,
                                                         const platform::Uuid& entity_type_id);

// Throws AppError not found "Mapping not found" when the caller has no mapping of the id.
void delete_mapping(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& mapping_id);

// Commits a new copy of the workbook under the saved mapping and records its name, SHA-256 and
// the time, in the commit's transaction.
ResyncResult resync(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& mapping_id,
                    std::string_view file_name, std::string_view bytes);

}  // namespace zarvo_backend::services::excel_import_service
