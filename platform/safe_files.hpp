#pragma once
// File writes that cannot be led astray by symbolic links and that survive a crash: every
// folder is reached from "/" one name at a time without following links (openat with
// O_NOFOLLOW | O_DIRECTORY), and every operation afterwards goes through that folder's
// descriptor (the *at calls), so a folder swapped for a link after the walk is not
// followed. New content goes to a fresh temporary sibling (O_EXCL, mode 0600 until it is
// complete), is flushed, and replaces the target by one rename; the folder is flushed
// after the rename.
//
//   auto dir = safe_files::open_dir("/home/me/notes");         // throws Failure
//   auto before = safe_files::read_at(dir, "plan.md");          // bytes and identity
//   safe_files::write_new_at(dir, ".plan.md.tmp", text, before.stat.mode);
//   safe_files::rename_at(dir, ".plan.md.tmp", dir, "plan.md", safe_files::Replace::Allow);
//   safe_files::sync(dir);

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::safe_files {

// A failed file operation: the errno value and the text "<strerror> (os error <n>)".
class Failure : public std::runtime_error {
 public:
  explicit Failure(int code);
  // A pipe, socket or device stood where a regular file was expected (code EINVAL, the text
  // "not a regular file (a pipe, socket or device)").
  static Failure not_regular();
  int code() const { return code_; }
  // A symbolic link stood where a folder or file was expected (ELOOP).
  bool is_link() const;
  bool is_not_found() const;
  bool is_not_regular() const { return not_regular_; }

 private:
  Failure(int code, const std::string& text) : std::runtime_error(text), code_(code), not_regular_(true) {}
  int code_;
  bool not_regular_ = false;
};

// "<strerror> (os error <n>)".
std::string os_error_text(int code);

// What identifies one version of a file: a change of any member means someone wrote,
// replaced or removed it. `mode` holds the permission bits.
struct Stat {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool is_dir = false;
  bool is_link = false;
  bool is_regular = false;
  bool same_version(const Stat& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
  }
};

// An open folder, reached without following links; closed on destruction.
class Dir {
 public:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  Dir& operator=(Dir&& o) noexcept;
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// Opens the absolute folder `path` from "/" one component at a time. A component that is a
// symbolic link fails with ELOOP, a missing one with ENOENT, a "." or ".." component (not a
// canonical path) with EINVAL, a relative path with EINVAL.
Dir open_dir(std::string_view path);
// The same, creating missing folders (mode 0755) on the way; the folders it made are
// appended to `created`, outermost first. A link met on the way fails as above.
Dir open_dir_creating(std::string_view path, std::vector<std::string>* created = nullptr);

// The folder `name` of `dir`, reached without following a link (ELOOP when it is one).
Dir open_subdir_at(const Dir& dir, std::string_view name);
// The names in `dir` but "." and "..", in the order the file system lists them.
std::vector<std::string> list_names(const Dir& dir);

// The parent folder and the last name of an absolute path ("/a/b/c" -> "/a/b", "c"); none
// for "/" and for a path without a name.
std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path);

// The entry `name` of `dir` without following a link; none when nothing is there.
std::optional<Stat> stat_at(const Dir& dir, std::string_view name);
// Likewise, but a link is followed to what it points at (none for a dangling link).
std::optional<Stat> stat_following_at(const Dir& dir, std::string_view name);

// A regular file open for reading; closed on destruction.
class ReadFile {
 public:
  ReadFile(int fd, const Stat& stat) : fd_(fd), stat_(stat) {}
  ReadFile(ReadFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), stat_(o.stat_) {}
  ReadFile& operator=(ReadFile&&) = delete;
  ReadFile(const ReadFile&) = delete;
  ~ReadFile();
  int fd() const { return fd_; }
  const Stat& stat() const { return stat_; }
  // Up to `max_bytes` more bytes, fewer only at the end of the file.
  std::string read_up_to(std::size_t max_bytes) const;

 private:
  int fd_;
  Stat stat_;
};

// Opens the file `path` (or `name` in `dir`) for reading. Nothing a user's folder holds can
// make the call wait or lead it elsewhere: no component of the path is followed as a link
// (ELOOP; `path` is absolute and canonical, else EINVAL, and is resolved from "/" in one
// openat2 with RESOLVE_NO_SYMLINKS, or by the open_dir walk where the kernel lacks it), the
// open does not block (a named pipe without a writer), and only a regular file is taken: a
// folder fails with EISDIR, a pipe, socket or device with Failure::not_regular().
ReadFile open_regular(const std::string& path);
ReadFile open_regular_at(const Dir& dir, std::string_view name);
// The regular file `relative` ("a/b.txt", no "." or ".." component, else EINVAL) below
// `root`, opened as open_regular opens it; nothing outside `root` is ever reached.
ReadFile open_beneath(const Dir& root, std::string_view relative);
// The folder `relative` below `root` (the root itself for ""), reached the same way.
Dir open_dir_beneath(const Dir& root, std::string_view relative);

// The entry at the absolute canonical `path` without following a link on the way or as the
// last name (its parent folder is opened as open_dir opens it); none when nothing is there.
std::optional<Stat> stat_path(std::string_view path);

struct Contents {
  std::string bytes;
  Stat stat;  // of the file that was read
};
// The whole regular file `name` of `dir`, opened as open_regular_at opens it.
Contents read_at(const Dir& dir, std::string_view name);

// At most `limit` + 1 bytes of the regular file `name` of `dir` (one more than `limit` tells
// the caller the file is larger), opened as open_regular_at opens it.
Contents read_regular_at(const Dir& dir, std::string_view name, std::size_t limit);
// The canonical form of a path a user named (links resolved, "." and ".." gone): what a
// request stores and later opens with the calls above, so a link that appears afterwards is
// refused. None when it cannot be formed (missing, a NUL byte, no permission).
std::optional<std::string> canonical(const std::string& path);
// The absolute `path` with repeated separators, "." and ".." resolved as text ("/a/./b/../c"
// -> "/a/c", ".." of "/" stays "/"); none for a relative path or one holding a NUL byte. No
// file is looked at: the result is what open_dir and open_regular then reach without
// following a link, so a ".." can only climb the folders the path itself names.
std::optional<std::string> lexical_path(std::string_view path);
// True when a folder stands at the absolute canonical `path`, reached as stat_path reaches it
// (a link on the way or as the last name is no folder).
bool is_folder(std::string_view path);
// True when anything stands at the absolute canonical `path` (a link, a dangling one
// included), and also when the path runs through a link or cannot be looked at: a place that
// a new file may not take.
bool occupied(std::string_view path);
// The whole regular file `path` (at most `limit` + 1 bytes, as read_regular_at reads), opened as open_regular
// opens it.
Contents read_path(const std::string& path, std::size_t limit);

// One entry met by walk_tree: the open folder it is in (valid during the visit only), its
// name there, its path below the walked folder ("a/b.txt") and its own stat (a link is
// reported as one, never followed).
struct TreeEntry {
  const Dir& dir;
  std::string_view name;
  std::string relative;
  Stat stat;
  std::size_t depth;  // 1 for the entries of the walked folder itself
};
// What the visitor wants after an entry: go on (into a folder, too), pass over what a folder
// holds, or end the walk.
enum class Visit { Continue, SkipFolder, Stop };
// Visits every entry under `root` depth first, in the order the file system lists them,
// entering each folder from its parent's descriptor without following a link, so a folder
// swapped for a link during the walk is reported as a link and never entered. Folders that
// cannot be opened or listed, and entries that vanish, are passed over. `max_depth` 1 visits
// the direct entries only. Returns false when the visitor ended the walk.
bool walk_tree(const Dir& root, const std::function<Visit(const TreeEntry&)>& visit,
               std::optional<std::size_t> max_depth = std::nullopt);

// Creates the folder `name` in `dir` (the mode before the process's umask); EEXIST when
// anything, a link included, is there.
void make_dir_at(const Dir& dir, std::string_view name, mode_t mode);

// Removes `name` of `dir` for good: a file or link as itself, a folder with everything
// inside it. Folders are entered through their descriptors without following links, so a
// link inside the tree is removed, never what it points at.
void remove_tree_at(const Dir& dir, std::string_view name);

// Who a file belongs to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Creates the file `name` in `dir`, which must not exist yet (O_EXCL, no link followed),
// with mode 0600, writes `content` whole, gives it to `owner` where the process may (else
// keeps the group where it may, else leaves it to the process's user), sets `mode` without
// its set-user-id and set-group-id bits (new content never inherits a privilege) and
// flushes it to disk. On failure the partial file is removed.
void write_new_at(const Dir& dir, std::string_view name, std::string_view content, mode_t mode,
                  const std::optional<Owner>& owner = std::nullopt);

// Makes a fresh hidden temporary of `dir` holding `content`, as write_new_at makes it, and
// returns its name: ".zarvo-" and 16 hexadecimal digits, the same length whatever the file it
// will replace is called, so any name the folder can hold can be written through it.
std::string write_temporary_at(const Dir& dir, std::string_view content, mode_t mode,
                               const std::optional<Owner>& owner = std::nullopt);

enum class Replace { Allow, Never };
// Renames `from` in `from_dir` to `to` in `to_dir` in one step. With Replace::Never an
// existing `to` is left alone and the call fails with EEXIST.
void rename_at(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to,
               Replace replace);
// Removes the file (not a folder) `name` of `dir`; a missing file is no failure.
void unlink_at(const Dir& dir, std::string_view name);
// Flushes the folder's entries (after a rename or an unlink) to disk.
void sync(const Dir& dir);

// Replaces (or creates) the file `name` of `dir` with `content` in one step: the bytes go to
// a fresh temporary of a fixed-length name (never built from `name`, so any name the folder
// can hold can be written), made as write_new_at makes it with `mode`, then renamed over
// `name` and the folder flushed. A link at `name` is replaced, never followed.
void replace_at(const Dir& dir, std::string_view name, std::string_view content, mode_t mode);
// The same for the absolute canonical `path`, its folder opened as open_dir opens it.
void replace_path(std::string_view path, std::string_view content, mode_t mode);
// The longest name a folder entry may have (bytes).
inline constexpr std::size_t kMaxNameBytes = 255;

namespace detail {
// Makes every open take the walk instead of openat2 (false) or try openat2 again (true): the
// walk is what a kernel without openat2 gets, and tests run both.
void set_openat2_enabled(bool enabled);
}  // namespace detail

}  // namespace platform::safe_files
