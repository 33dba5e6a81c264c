#pragma once
// Spreadsheet import under /api/orchestration/excel-import: preview an uploaded workbook, commit
// a sheet into an entity type, and the saved mappings (save, list by type, delete, resync with a
// new copy of the workbook). Uploads are multipart forms with the workbook in the part "file".

#include "routes/registry.hpp"

namespace zarvo_backend::routes::excel_import {

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::excel_import
