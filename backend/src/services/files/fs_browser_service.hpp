#pragma once
// The file browser of the web UI: list, read, write, create, move and delete on the local
// disk, each inside the roots its request names. Every operation checks in the same order:
// the roots, the body's own limits, the target's location ("." and ".." resolved as text,
// below a root's canonical location when named below the root as configured), its
// containment in a root, and its kind; messages quote the requested text before that and the
// location after it. Only the roots are resolved through links: below them every folder and
// file is reached through folder descriptors without following a link (platform/safe_files),
// so a link anywhere on a requested path is refused ("Symbolic links are not followed: …"),
// FIFOs and devices are never opened for reading, and writes replace a file by one rename of
// a staged sibling.
//
// Failures are AppError: bad request for what the caller can mend, internal for what the
// disk refused. Nothing here refuses cloud mode: the handlers do.

#include <string>
#include <string_view>
#include <vector>

#include "models/filesystem.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::fs_browser_service {

// Largest file read and largest content written, in bytes.
inline constexpr std::uint64_t kMaxFileBytes = 262144;
// Bytes looked at for a zero byte before a file counts as binary.
inline constexpr std::size_t kBinaryProbeBytes = 4096;

// The roots of a request: its strings without the empty ones, in order.
std::vector<std::string> request_roots(const std::vector<std::string>& roots);
// The same, refused with bad request when none is left ("No filesystem roots are
// configured. …") or one is relative ("Filesystem roots must be absolute paths: …"): a
// relative root would be taken against the server's working folder, which no client chose.
std::vector<std::string> required_roots(const std::vector<std::string>& roots);

// Lines by the browser's line model: cut after every line feed, a final piece without one
// counts, an empty text has none.
std::uint64_t count_lines(std::string_view text);

// The frame's steps for an existing target, in order: the location of `requested`, reached
// without following a link (a link answers bad request "Symbolic links are not followed: …",
// a missing target bad request `not_found` + the requested text, another failure internal
// "Cannot access …"), which must lie under one of `roots`.
std::string canonical_inside_roots(const std::string& requested, const std::vector<std::string>& roots,
                                   std::string_view not_found);

models::filesystem::DirectoryListing list_directory(const models::filesystem::ListDirectoryRequest& request);
models::filesystem::FileContents read_file(const models::filesystem::ReadFileRequest& request);

// A write given `expected_version` replaces only the content of that version (else
// conflict, "File changed since it was read: …"); the file keeps its owner and group where
// the process may, and never a set-id bit.
models::filesystem::WriteFileResponse write_file(const models::filesystem::WriteFileRequest& request);
models::filesystem::FsOpResponse create_file(const models::filesystem::WriteFileRequest& request);
models::filesystem::FsOpResponse create_folder(const models::filesystem::CreateFolderRequest& request);

// Moves never replace anything; a root itself (or a folder holding one) is never moved or
// deleted. After the disk changed, the records naming the old location are cleaned up on
// `pool` for `user_id` (the ripple clean-up), whatever that reports.
models::filesystem::MoveResponse move_path(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                           const models::filesystem::MoveRequest& request);
// Into the Trash of the item's device (platform/trash, by the folder's descriptor), or for
// good only when the request says `permanent`; an item the Trash cannot take is refused
// with conflict and stays.
models::filesystem::DeleteResponse delete_path(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                               const models::filesystem::DeleteRequest& request);

}  // namespace zarvo_backend::services::fs_browser_service
