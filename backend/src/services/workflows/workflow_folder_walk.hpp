#pragma once
// The files of a folder that a folder-scoped workflow run works through: the folder must lie
// under the caller's read roots; hidden and ignored entries are left out; extensions, an include
// glob and a front-matter query narrow the rest. Blocking: callers run it on a thread of their
// own, never on a request's or a run's loop.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/entities/query.hpp"
#include "models/workflows/workflow_specs.hpp"
#include "platform/json.hpp"

namespace YAML {
class Node;
}

namespace zarvo_backend::services::unified_workflow_run_service {

// One matched file. Every member is text made from canonical locations (ill-formed UTF-8
// replaced by U+FFFD).
struct FileTriggeredInput {
  std::string file_path;           // canonical, absolute
  std::string file_name;           // the last component
  std::string file_extension;      // without its dot, lower case; empty when none
  std::string file_relative_path;  // below the walked folder
  std::string folder_path;         // the canonical walked folder
};
BOOST_DESCRIBE_STRUCT(FileTriggeredInput, (),
                      (file_path, file_name, file_extension, file_relative_path, folder_path))
ZARVO_JSON_RECORD(FileTriggeredInput)

// At most this many bytes of a Markdown file are read for its front matter.
inline constexpr std::size_t kFrontmatterHeadBytes = 16384;

// The files of `folder` (sorted by relative path, byte by byte) that pass the filters.
// `extensions` are lower case without dots (empty: any); a blank glob is none; a query without
// predicates keeps every file. With a limit n the walk stops once it holds n + 1 files.
// Throws AppError bad request: "No fs_roots could be resolved on disk", "Cannot resolve folder
// …: …", "Folder is outside fs_roots: …", "Path is not a directory: …", "invalid include_glob
// \"…\": …".
std::vector<FileTriggeredInput> walk_folder_blocking(
    std::string_view folder, bool recursive, const std::optional<std::string>& include_glob,
    const std::vector<std::string>& extensions, const std::vector<std::string>& fs_roots,
    const std::optional<models::workflow::FrontmatterQuery>& query, std::optional<std::size_t> limit);

// What may end a walk early: a stop (the client of a preview left), a number of entries looked
// at (folders and files), a deadline.
struct WalkBounds {
  std::stop_token stop;
  std::optional<std::size_t> max_entries;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The files a bounded walk found, and whether a bound ended it before the folder was done (the
// files are then the matches found so far, sorted).
struct BoundedFolderWalk {
  std::vector<FileTriggeredInput> files;
  bool cut_short = false;
};

// walk_folder_blocking within `bounds`.
BoundedFolderWalk walk_folder_bounded(std::string_view folder, bool recursive,
                                      const std::optional<std::string>& include_glob,
                                      const std::vector<std::string>& extensions,
                                      const std::vector<std::string>& fs_roots,
                                      const std::optional<models::workflow::FrontmatterQuery>& query,
                                      std::optional<std::size_t> limit, const WalkBounds& bounds);

// The walk of a preview: at most `limit` of the matches, in walk order. Throws as the walk.
std::vector<FileTriggeredInput> preview_folder_matches(
    std::string_view folder, const std::optional<std::string>& include_glob,
    const std::vector<std::string>& extensions,
    const std::optional<models::workflow::FrontmatterQuery>& query, bool recursive,
    const std::vector<std::string>& fs_roots, std::size_t limit);

// Whether the file at the canonical `path` passes `query` (which has predicates). A file that
// cannot be opened fails; an unreadable head or a missing block counts as no front matter.
bool file_matches_frontmatter(const std::string& path, const models::workflow::FrontmatterQuery& query);

// The value at the dotted `field` of a front-matter mapping, as JSON; none when a segment is
// missing, indexes past a sequence or meets a scalar, or when the value has no JSON form.
std::optional<boost::json::value> resolve_frontmatter_path(const YAML::Node& mapping, std::string_view field);

// Whether one predicate holds for the resolved `value` (none: the field is absent). `path`
// only names the file in the log.
bool evaluate_frontmatter_predicate(const std::optional<boost::json::value>& value, models::query::Op op,
                                    const boost::json::value& expected, std::string_view path);

// The last two "/"-separated components of `path` ("a/b/c.md" gives "b/c.md"); a text without
// "/" as it is.
std::string short_path(std::string_view path);

}  // namespace zarvo_backend::services::unified_workflow_run_service
