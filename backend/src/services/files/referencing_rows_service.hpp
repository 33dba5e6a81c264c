#pragma once
// The entity rows that point at a file: rows of the caller's native types whose
// `file_reference` fields hold the file's UID, grouped by type, with the caller's
// verification marks.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::referencing_rows_service {

struct ReferencingRow {
  std::string row_id;
  std::vector<std::string> matched_fields;  // the reference fields holding the UID, in definition order
  bool verified = false;
  boost::json::object data;
};
BOOST_DESCRIBE_STRUCT(ReferencingRow, (), (row_id, matched_fields, verified, data))
ZARVO_JSON_RECORD(ReferencingRow)

struct ReferencingRowGroup {
  platform::Uuid entity_type_id;
  std::string type_name;
  std::uint64_t count = 0;
  std::vector<std::string> columns;  // every field of the type, in definition order
  std::vector<ReferencingRow> rows;
};
BOOST_DESCRIBE_STRUCT(ReferencingRowGroup, (), (entity_type_id, type_name, count, columns, rows))
ZARVO_JSON_RECORD(ReferencingRowGroup)

struct ReferencingRowsResponse {
  std::optional<std::string> uid;
  std::vector<ReferencingRowGroup> groups;
};
BOOST_DESCRIBE_STRUCT(ReferencingRowsResponse, (), (uid, groups))
ZARVO_JSON_RECORD(ReferencingRowsResponse)

// The groups for `uid`, in the order of the type names; types without a native table or
// without matching rows are left out. One statement per type with reference fields (names
// quoted, the UID bound), then one for the verification marks. Throws AppError.
std::vector<ReferencingRowGroup> find_referencing_rows(platform::pg::Pool& pool,
                                                       const platform::Uuid& user_id, const std::string& uid);

// Files that may carry a UID: extension "md", "markdown", "txt", "yml" or "yaml", ignoring
// ASCII case.
bool is_uid_capable(std::string_view path);

// The UID of the file at `path` (inside `roots`, by the file browser's checks) and the rows
// that reference it; `uid` none and no groups for a file that cannot carry one (its kind,
// a folder, above 262,144 bytes, no UID in its front matter). Throws AppError.
ReferencingRowsResponse referencing_rows_of_file(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                 const std::vector<std::string>& roots,
                                                 const std::string& path);

}  // namespace zarvo_backend::services::referencing_rows_service
