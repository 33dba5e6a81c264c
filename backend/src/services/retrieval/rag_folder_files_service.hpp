#pragma once
// The files of an enrolled folder as the per-file actions address them: the enrolment check,
// the joining of a folder and a location relative to it, the job insert and the filter of the
// folder's file listing; the paged listing of a folder's indexed and skipped files, the index
// state of one directory's files and subfolders, and the per-file exclude, reindex and retry,
// each of which changes what it changes and queues its job in one transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "models/rag_admin.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::rag_folder_files_service {

// Inserts one queued job of the kind for the target; a kind the table does not know fails
// with its check constraint. Throws AppError (Database).
void enqueue_job(platform::pg::Pool& pool, std::string_view job_kind, const boost::json::value& target);
void enqueue_job(platform::pg::Transaction& tx, std::string_view job_kind, const boost::json::value& target);

// Nothing when `root` is exactly the root_path of an enrolled folder (no normalisation:
// "/docs/" is not "/docs"); NotFound "not found" otherwise. Throws AppError.
void require_enrolled(platform::pg::Pool& pool, std::string_view root);

// The root without its trailing "/"s, then "/", then `relative` unchanged. BadRequest
// "relative_path is empty", "relative_path must be relative, not absolute" (a leading "/")
// or "relative_path may not contain `.` or `..` segments", checked in that order; empty
// segments pass. Touches neither the database nor the file system.
std::string join_inside_root(std::string_view root, std::string_view relative);

// The filter of a folder's file listing.
enum class FileKind { Indexed, Skipped };

// "indexed" or "skipped", compared after lower-casing ASCII letters; none for no text and for
// any other text.
std::optional<FileKind> file_kind_from(const std::optional<std::string>& text);

// The listing's paging and filter as the query gives them.
struct FolderFilesFilter {
  std::optional<std::string> kind;
  std::optional<std::string> q;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> limit;
};

// The page size: 100 when none is given, else clamped to 1..500; the offset: 0 when none or
// negative.
std::int64_t page_limit(const std::optional<std::int64_t>& limit);
std::int64_t page_offset(const std::optional<std::int64_t>& offset);

// `q` as a LIKE pattern that matches it as a lower-cased substring, its "\", "%" and "_" escaped
// (for ESCAPE '\').
std::string contains_pattern(std::string_view q);

// The indexed files (chunks whose path begins with the root's prefix as literal text) and the
// skipped files (skip rows of exactly this root) of an enrolled folder, each page ordered by
// relative path; a page the kind leaves out is empty with total 0. Four statements at most.
// NotFound "not found" for a root that is not enrolled. Throws AppError.
models::rag::FolderFilesResponse get_folder_files(platform::pg::Pool& pool, const std::string& root_path,
                                                  const FolderFilesFilter& filter);
models::rag::PagedIndexedFiles fetch_indexed(platform::pg::Pool& pool, const std::string& prefix,
                                             const std::optional<std::string>& pattern, std::int64_t offset,
                                             std::int64_t limit);
models::rag::PagedSkippedFiles fetch_skipped(platform::pg::Pool& pool, const std::string& root_path,
                                             const std::string& prefix,
                                             const std::optional<std::string>& pattern, std::int64_t offset,
                                             std::int64_t limit);

// Whether `dir` is an enrolled root, or lies below the prefix of a recursive one (bytes).
bool is_dir_in_scope(const std::vector<std::pair<std::string, bool>>& folders, std::string_view dir);

// The files directly in `dir` ("indexed" when any chunk names them, else "skipped" with the
// first skip row's reason) and its subfolders with the indexed and skipped files at any depth
// below them. Out of scope: empty. Throws AppError (database).
models::rag::FileStatusesResponse get_file_statuses(platform::pg::Pool& pool, const std::string& dir);

// Adds the relative path, escaped so that it matches only itself (platform::glob::escape), to
// the folder's exclusion list at most once and queues the removal of the file's chunks. The root
// of every file action and listing is looked up as rag_folder_walk::lookup_root resolves it. NotFound for a
// root not enrolled, BadRequest from join_inside_root.
void exclude_file(platform::pg::Pool& pool, const models::rag::FileActionRequest& request);
// Queues an embed_file job for the file.
void reindex_file(platform::pg::Pool& pool, const models::rag::FileActionRequest& request);
// Removes the file's "read_error" skip rows of the folder and queues an embed_file job.
// NotFound "not found" without a skip row; BadRequest "skip reason '<r>' is not retryable;
// only 'read_error' can be retried" for any other reason, changing nothing.
void retry_skipped_file(platform::pg::Pool& pool, const models::rag::FileActionRequest& request);

}  // namespace zarvo_backend::services::rag_folder_files_service
