#pragma once
// The files behind a lineage row: the Markdown of its output opened for review, a user's edit
// saved over it, and its source file opened for download.
//
// A save writes the ".user-edit.partial" sibling of the output, flushes it and renames it onto
// the output, all while the row is held FOR UPDATE: saves of one document run one after the
// other (the last one wins whole), a lock set meanwhile waits for the save to end, and a crash
// leaves the old file or the new one. Files are reached without following links.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/ingest/smart_ingest.hpp"
#include "platform/json_record.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_doc_io_service {

using models::smart_ingest::ExtractedDocument;

// The largest output read for review; a larger one opens like a missing one.
inline constexpr std::size_t kMaxReviewBytes = 64u * 1024 * 1024;

// A lineage row with the text of its output ("content" null and "file_missing" true when the
// output is missing, unreadable, not a regular file or not UTF-8).
struct DocumentDetailResponse {
  ExtractedDocument document;
  std::optional<std::string> content;
  bool file_missing = false;
};
// Its JSON form: the document's members at the top level, then "content" and "file_missing".
std::string to_json(const DocumentDetailResponse& detail);

struct UpdateContentRequest {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(UpdateContentRequest, (), (content))
ZARVO_JSON_RECORD(UpdateContentRequest)

// An open source file and the Content-Type its extension names.
struct SourceFile {
  int fd = -1;  // owned by the caller once returned
  std::string content_type;
};

// Each works on a row of `owner` only (another user's row is missing) and throws AppError
// not_found "not found" for a missing row, database for a failed statement.
DocumentDetailResponse get_with_content(platform::pg::Pool& pool, const platform::Uuid& owner,
                                        const platform::Uuid& id);
// Saves `content` over the row's output and stores its SHA-256 as content_hash. A locked row
// is refused (bad_request "Document <id> is locked; unlock to edit."); a file failure is
// internal.
ExtractedDocument write_content(platform::pg::Pool& pool, const platform::Uuid& owner,
                                const platform::Uuid& id, std::string_view content);
// Opens the row's source without following a link. A missing or unreadable source is
// bad_request "source file no longer exists or is unreadable: <error>"; something that is no
// longer a regular file (a folder, a link, a pipe, a device) is not_found "not found".
SourceFile open_source(platform::pg::Pool& pool, const platform::Uuid& owner, const platform::Uuid& id);

// The Content-Type of a source by the lower-cased extension of its last name: pdf, png,
// jpg/jpeg, tiff; application/octet-stream otherwise.
std::string content_type_for_source(std::string_view path);

}  // namespace zarvo_backend::services::smart_ingest_doc_io_service
