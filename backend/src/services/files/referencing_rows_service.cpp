/*
 * Finds the entity rows that refer to a file through the UID written in its text. One path starts
 * from a file: its name, kind and size are checked first, then its text is read and the UID
 * extracted with the user's reference keys. The other starts from a UID, and the first path ends
 * by calling it. It queries the user's entity tables one type at a time, collecting groups and row
 * ids, then marks verified rows with one last lookup over the collected ids. Nothing is kept
 * between calls, and the queries here are bound to the user's id.
 */
#include "services/files/referencing_rows_service.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/json_record.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/files/fs_browser_service.hpp"
#include "services/files/uid_index_service.hpp"
#include "services/files/user_file_settings_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::services::referencing_rows_service {

ZARVO_JSON_RECORD_IMPL(ReferencingRow)
ZARVO_JSON_RECORD_IMPL(ReferencingRowGroup)
ZARVO_JSON_RECORD_IMPL(ReferencingRowsResponse)

namespace pg = platform::pg;
using error::AppError;
using models::orchestration::FieldType;
using platform::Uuid;

namespace {

constexpr std::array<std::string_view, 5> kUidCapable = {"md", "txt", "yml", "yaml", "markdown"};
// Largest file read for its UID.
constexpr std::size_t kMaxUidFileBytes = 262144;

}  // namespace

// Only the last path component counts, and only what follows its last dot: "a.b/notes" has no
// extension, "x.tar.MD" gives "md". A leading dot alone does not start an extension, so ".md" is
// refused.
bool is_uid_capable(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  if (!platform::text::is_valid_utf8(extension)) return false;
  // Lowercases by hand so the result does not depend on the locale: 'M' (77) becomes 'm' (109),
  // and bytes outside A-Z stay as they are.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return std::find(kUidCapable.begin(), kUidCapable.end(), extension) != kUidCapable.end();
}

ReferencingRowsResponse referencing_rows_of_file(pg::Pool& pool, const Uuid& user_id,
                                                 const std::vector<std::string>& roots,
                                                 const std::string& path) {
  namespace safe = platform::safe_files;
  const auto canonical = fs_browser_service::canonical_inside_roots(path, roots, "File not found: ");
  // For error messages only; the file is opened by the canonical path's own bytes.
  const auto shown = platform::text::from_utf8_lossy(canonical);
  if (!is_uid_capable(canonical)) return {};
  std::string text;
  try {
    // Opened without following a link and never a pipe: only a regular file carries a UID.
    const auto file = safe::open_regular(canonical);
    if (static_cast<std::uint64_t>(file.stat().size) > kMaxUidFileBytes) return {};
    // One byte past the cap tells a file that fits exactly (262,144 bytes) from one that grew
    // after the size check (262,145 returned).
    auto bytes = file.read_up_to(kMaxUidFileBytes + 1);
    // Grown past the cap since it was looked at: too large to carry a UID here.
    if (bytes.size() > kMaxUidFileBytes) return {};
    text = platform::text::from_utf8_lossy(bytes);
  } catch (const safe::Failure& e) {
    // A folder named like "x.md" passes the extension check and ends here, answered like a file
    // without a UID; other failures become an error.
    if (e.code() == EISDIR || e.is_not_regular()) return {};
    throw AppError::internal("Failed to read " + shown + ": " + e.what());
  }
  const auto keys = user_file_settings_service::get_reference_keys(pool, user_id);
  auto uid = uid_index_service::extract_uid(text, keys);
  if (!uid) return {};
  return {uid, find_referencing_rows(pool, user_id, *uid)};
}

std::vector<ReferencingRowGroup> find_referencing_rows(pg::Pool& pool, const Uuid& user_id,
                                                       const std::string& uid) {
  const auto types = entity_type_service::list_entity_types(pool, user_id);
  std::vector<ReferencingRowGroup> groups;
  std::vector<Uuid> found;
  for (const auto& type : types.data) {
    if (!type.table_name) continue;
    const auto fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
    // These point into `fields`, which must stay unchanged until the end of this iteration.
    std::vector<const models::orchestration::FieldDefinition*> references;
    for (const auto& f : fields)
      if (f.field_type == FieldType::FileReference) references.push_back(&f);
    // Without a reference field the condition below would be an empty "()", which is not valid
    // SQL.
    if (references.empty()) continue;
    // Two reference columns a and b give a = $2 OR b = $2, with quoted names and one shared
    // parameter.
    std::string conditions;
    for (const auto* f : references) {
      if (!conditions.empty()) conditions += " OR ";
      conditions += pg::quote_ident(ddl_builder::sanitize_column_name(f->name)) + " = $2";
    }
    pg::Result result;
    try {
      // The parentheses matter: AND binds tighter than OR, so without them a match in the second
      // column would return other users' rows.
      result = pool.exec("SELECT * FROM " + pg::quote_ident(*type.table_name) + " WHERE user_id = $1 AND (" +
                             conditions + ")",
                         {pg::uuid(user_id), pg::text(uid)});
    } catch (const pg::Error& e) {
      throw AppError::internal("Referencing-rows query failed on " + *type.table_name + ": " + e.what());
    }
    ReferencingRowGroup group;
    group.entity_type_id = type.entity_type_id;
    group.type_name = type.name;
    for (const auto& f : fields) group.columns.push_back(f.name);
    for (auto row : result) {
      Uuid row_id;
      try {
        row_id = row.get<Uuid>("row_id");
      } catch (const pg::Error& e) {
        throw AppError::internal(std::string("row_id decode failed: ") + e.what());
      }
      ReferencingRow out;
      out.row_id = row_id.str();
      out.data = query_builder::row_data_json(row, fields);
      // The query tells that some reference column matched, not which one, so the row's JSON is
      // compared again under the field names.
      for (const auto* f : references)
        if (const auto* v = out.data.if_contains(f->name); v && v->is_string() && v->as_string() == uid)
          out.matched_fields.push_back(f->name);
      found.push_back(row_id);
      group.rows.push_back(std::move(out));
    }
    if (!group.rows.empty()) groups.push_back(std::move(group));
  }
  // Groups are stored only when they have rows, so the list is empty here too and the lookup can
  // be skipped.
  if (found.empty()) return groups;
  // Ids are held in the text form that `row_id` uses, both made by `str()`, so the two compare
  // directly.
  std::set<std::string> verified;
  try {
    for (auto row :
         pool.exec("SELECT row_id FROM entity_row_verifications WHERE user_id = $1 AND row_id = ANY($2)",
                   {pg::uuid(user_id), pg::uuid_array(found)}))
      verified.insert(row.get<Uuid>(0).str());
  } catch (const pg::Error& e) {
    throw AppError::internal(std::string("Verification lookup failed: ") + e.what());
  }
  for (auto& group : groups) {
    for (auto& row : group.rows) row.verified = verified.contains(row.row_id);
    group.count = group.rows.size();
  }
  return groups;
}

}  // namespace zarvo_backend::services::referencing_rows_service
