#pragma once
// How the indexing worker sees an enrolled folder: the walk (hidden and ignored entries left
// out, links never followed into folders, a link to a file taken only when it leads to a
// regular file inside the folder), the exclude patterns, extensions, the prefix tests and the
// bounded read of one file (no link followed on the way, a pipe or device refused).

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob.hpp"
#include "platform/time.hpp"

namespace zarvo_backend::services::rag_folder_walk {

// The exclude patterns of a folder, matched against a file's location relative to the folder.
// "*" and "?" never cross "/", "**" as a whole component spans folders, an unclosed "[" does
// not compile. An empty relative location never matches.
class ExcludeMatcher {
 public:
  // Every pattern must compile: AppError internal "invalid exclude_glob \"<pattern>\": <why>".
  static ExcludeMatcher strict(const std::vector<std::string>& patterns);
  // A pattern that does not compile is left out.
  static ExcludeMatcher lenient(const std::vector<std::string>& patterns);
  bool empty() const { return globs_.empty(); }
  bool matches(std::string_view relative) const;

 private:
  std::vector<platform::glob::Glob> globs_;
};

struct FolderFile {
  std::string location;  // the walked root joined with `relative` (bytes not UTF-8 replaced)
  std::string relative;  // below the root, components joined by "/"
};

// Whether anything stands at the stored root `root` (looked at from "/" without following a
// link): a root that is gone, or reached through a link now, is not walked.
bool folder_present(const std::string& root);

// Visits the regular files under `root` (a stored root: absolute and canonical; direct entries
// only unless `recursive`), every folder entered from its parent's descriptor. A link is never
// followed, wherever it leads, and a pipe, a socket or a device is passed over. False when the
// root cannot be read or is reached through a link.
bool walk_files(const std::string& root, bool recursive, const std::function<void(const FolderFile&)>& visit);

// The text after the last full stop of the file name (none when the name has none or only a
// leading one), lower-cased; "" when there is none or it is not valid UTF-8.
std::string extension_of(std::string_view location);

// The extensions of an enrolment as files are compared with them: ASCII letters lower-cased.
std::vector<std::string> lowered(std::vector<std::string> extensions);

// `root` with every trailing "/" removed, then "/".
std::string folder_prefix(std::string_view root);
// `root` with one "/" appended unless it ends in one.
std::string root_with_slash(std::string_view root);
// Whether `location` begins with root_with_slash(root), compared literally.
bool lies_inside(std::string_view location, std::string_view root);

// The stored form of a folder root: the absolute text with "." and ".." segments and repeated
// and trailing "/" resolved ("/" stays "/"). None for a text that is not absolute.
std::optional<std::string> lexical_root(std::string_view sent);

// The root an enrolment stores and answers: lexical_root of `sent`, which must be an existing
// folder reached from "/" without a symbolic link. BadRequest "root_path must be an absolute
// folder path: <sent>", "folder does not exist: <root>", "not a folder: <root>" or "folder <root>
// is reached through a symbolic link; enrol its real location <real>".
std::string enrolment_root(std::string_view sent);

// The root a route that names an enrolled folder looks up: lexical_root of `sent` (the text as
// sent when not absolute), or its real location when that path leads through a symbolic link (a
// row stored before roots were kept canonical is rewritten to it at start-up).
std::string lookup_root(std::string_view sent);

// A file's state as the fingerprints store it: the modification time at the database's
// microsecond resolution and the length.
struct FileState {
  platform::Timestamp mtime{};
  std::int64_t size = 0;
};

struct FileRead {
  std::string bytes;  // empty when too_large
  FileState state;
  bool too_large = false;
};

// A read that failed: the system's text, and whether the file is simply gone.
class ReadError : public std::runtime_error {
 public:
  ReadError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }
  bool vanished() const { return code_ == ENOENT || code_ == ENOTDIR; }

 private:
  int code_;
};

// Reads `location` (absolute and canonical: every folder and the file itself opened from "/"
// without following a link, never blocking on a pipe; a link anywhere fails with ELOOP).
// Up to `limit` bytes; a larger file comes back too_large without its bytes. Throws ReadError
// with the system's text.
FileRead read_bounded(const std::string& location, std::size_t limit);

// The state of the regular file at `location`, looked at from "/" without following a link;
// none when it cannot be, or is no regular file (a link included).
std::optional<FileState> file_state(const std::string& location);

// Whether nothing is at `location` any more (its folder or its name missing), its folders opened
// without following a link.
bool file_gone(const std::string& location);

}  // namespace zarvo_backend::services::rag_folder_walk
