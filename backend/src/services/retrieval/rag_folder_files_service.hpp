#pragma once
// The files of an enrolled folder as the per-file actions address them: the enrolment check,
// the joining of a folder and a location relative to it, the job insert and the filter of the
// folder's file listing.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_folder_files_service {

// Inserts one queued job of the kind for the target; a kind the table does not know fails
// with its check constraint. Throws AppError (Database).
void enqueue_job(platform::pg::Pool& pool, std::string_view job_kind, const boost::json::value& target);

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

}  // namespace zarvo_backend::services::rag_folder_files_service
