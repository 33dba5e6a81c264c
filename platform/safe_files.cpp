/*
 * Opens, reads, lists and replaces files by way of folder descriptors. Opens of a whole path try
 * openat2 first and fall back to a walk, name by name, where the kernel lacks it; a process-wide
 * atomic flag remembers that answer. An absolute path is checked as text, its folder becomes a
 * Dir, and the functions ending in _at then work on single names in it. Replacing content depends
 * on its order: temporary, owner, mode, flush, rename, flush of the folder. Errors leave as
 * Failure built from errno, so errno is saved before cleanup calls that could change it.
 */
#include "platform/safe_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace platform::safe_files {

namespace {

// O_NOFOLLOW guards only the last name of a path, which is why the walk opens one name per call
// with these flags.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A string_view need not end in a NUL, which the system calls require. Used as z(name).c_str(),
// the copy lives until the end of the full expression, long enough for the call.
std::string z(std::string_view name) {
  return std::string(name);
}

Stat to_stat(const struct stat& st) {
  Stat s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  // The cast comes before the multiplication so that it is done in 64 bits; 2 s and 5 ns give
  // 2000000005.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Drops the file type bits: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_link = S_ISLNK(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  return s;
}

// The names of an absolute canonical path; EINVAL for anything else.
std::vector<std::string_view> components(std::string_view path) {
  // The returned views point into `path`, so the caller's text must outlive them. Repeated and
  // trailing slashes yield no names: "//a//b/" gives a and b.
  if (path.empty() || path.front() != '/') throw Failure(EINVAL);
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) {
      auto name = path.substr(i, end - i);
      if (name == "." || name == "..") throw Failure(EINVAL);
      names.push_back(name);
    }
    i = end;
  }
  return names;
}

// openat of a folder, retried on EINTR.
int open_dir_at(int at, const std::string& name) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(), kDirFlags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Set once the kernel answered that it has no openat2 (or a filter refused it): every later
// open takes the walk instead.
std::atomic<bool> no_openat2{false};

// openat2 of `path` relative to `at` with `resolve` (RESOLVE_NO_SYMLINKS, RESOLVE_BENEATH),
// retried on EINTR. ENOSYS when the kernel has no openat2; the caller then walks instead.
int open_resolved(int at, const std::string& path, int flags, std::uint64_t resolve) {
  // Relaxed order is enough: the flag stands alone and no other data is published through it.
  if (no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  // Zeroed as a whole because openat2 refuses a non-zero mode when no file is to be created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = resolve;
  long fd;
  // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename elsewhere races with the
  // lookup, so that answer is retried like EINTR.
  do {
    fd = ::syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // EPERM is rewritten to ENOSYS so that callers need to test one value only to choose the walk.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    no_openat2.store(true, std::memory_order_relaxed);
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

// The names of a relative path below a folder ("a/b"); EINVAL for an absolute path, an
// empty one, or a "." or ".." component.
std::vector<std::string_view> relative_components(std::string_view relative) {
  // The views point into `relative`; open_beneath relies on that to compute an offset. Doubled and
  // trailing slashes are passed over: "a//b/" gives a and b.
  if (relative.empty() || relative.front() == '/') throw Failure(EINVAL);
  std::vector<std::string_view> names;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto name = relative.substr(0, slash);
    if (name == "." || name == "..") throw Failure(EINVAL);
    if (!name.empty()) names.push_back(name);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  if (names.empty()) throw Failure(EINVAL);
  return names;
}

// "/" and the names joined by "/".
std::string joined_path(std::string path, const std::vector<std::string_view>& names) {
  for (auto name : names) {
    // Adds no second slash after the root: "/" with a and b gives "/a/b", and "/r" with a gives
    // "/r/a".
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
  }
  return path;
}

// openat of the folder `name` of `at` that tells a link apart: O_DIRECTORY | O_NOFOLLOW on a
// link answers ELOOP or ENOTDIR depending on the kernel's order of checks, so an ENOTDIR where a
// link stands is ELOOP. An ENOTDIR where a folder stands now means the entry was swapped in
// between (a link or a file for a folder and back): the open is tried again.
int open_folder_at(int at, const std::string& name) {
  // At most 17 opens: 16 retries while a folder is seen, after which ENOTDIR is reported, so an
  // entry that keeps changing cannot hold the loop forever.
  for (int tries = 0;; ++tries) {
    const int fd = open_dir_at(at, name);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
      }
      if (S_ISDIR(st.st_mode) && tries < 16) continue;
    }
    // Set again because the fstatat above may have replaced the errno of the open.
    errno = ENOTDIR;
    return -1;
  }
}

// Each name is opened relative to the descriptor of the folder before it, so a rename higher up
// does not disturb the rest of the walk. `created` grows as folders are made and keeps them even
// when a later step throws, which lets the caller undo them.
Dir walk(std::string_view path, bool create, std::vector<std::string>* created) {
  auto names = components(path);
  int fd = ::open("/", kDirFlags);
  if (fd < 0) throw Failure(errno);
  Dir current(fd, "/");
  std::string walked;
  for (auto name : names) {
    walked += '/';
    walked += name;
    std::string n = z(name);
    int next = open_folder_at(current.fd(), n);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.fd(), n.c_str(), 0755) == 0) {
        if (created) created->push_back(walked);
      } else if (errno != EEXIST) {
        // EEXIST is no failure here: someone else made the entry between the open and the mkdirat.
        // It is not added to `created`, and the second open decides whether it is a folder or a
        // link.
        throw Failure(errno);
      }
      next = open_folder_at(current.fd(), n);
    }
    if (next < 0) throw Failure(errno);
    // The move assignment closes the parent's descriptor, so the walk holds two at most, whatever
    // the depth.
    current = Dir(next, walked);
  }
  return current;
}

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Failure::Failure(int code) : std::runtime_error(os_error_text(code)), code_(code) {}

// The flag set by the private constructor is what tells this case from a malformed path, which
// also carries EINVAL.
Failure Failure::not_regular() {
  return Failure(EINVAL, "not a regular file (a pipe, socket or device)");
}

// Relies on open_folder_at having turned the ENOTDIR of a link into ELOOP.
bool Failure::is_link() const {
  return code_ == ELOOP;
}

bool Failure::is_not_found() const {
  return code_ == ENOENT;
}

// Closes the folder held so far before taking the other. The source is left with -1, so its
// destructor closes nothing; the self check keeps an object from closing its own descriptor.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir open_dir(std::string_view path) {
  auto names = components(path);  // refuses what is not absolute and canonical
  int fd = open_resolved(AT_FDCWD, std::string(path), kDirFlags, RESOLVE_NO_SYMLINKS);
  // The path is rebuilt from the names, so "/a//b/" is stored as "/a/b", just as the walk would
  // store it.
  if (fd >= 0) return Dir(fd, joined_path("/", names));
  if (errno != ENOSYS && errno != ENOTDIR) throw Failure(errno);
  // The walk tells a link from a file where a folder was expected.
  return walk(path, false, nullptr);
}

// Takes the walk directly, as openat2 resolves a path in one step and cannot create the folders
// between.
Dir open_dir_creating(std::string_view path, std::vector<std::string>* created) {
  return walk(path, true, created);
}

std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // For "/" the slash is the last character and no name follows, so there is no parent. For "/c"
  // the parent text is empty and becomes "/".
  if (slash == std::string_view::npos || slash + 1 >= path.size()) return std::nullopt;
  auto parent = path.substr(0, slash);
  return std::pair{parent.empty() ? std::string("/") : std::string(parent),
                   std::string(path.substr(slash + 1))};
}

std::optional<Stat> stat_at(const Dir& dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir.fd(), z(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure(errno);
  }
  return to_stat(st);
}

std::optional<Stat> stat_following_at(const Dir& dir, std::string_view name) {
  struct stat st {};
  // Flag 0 follows a link, so the result may describe something outside `dir`.
  if (::fstatat(dir.fd(), z(name).c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure(errno);
  }
  return to_stat(st);
}

namespace {

// Takes the descriptor of an open that must be a regular file; closes it on refusal.
ReadFile regular_or_refused(int fd) {
  // Callers pass the result of the open as it is, with no call in between, because a negative
  // descriptor is explained by errno here.
  if (fd < 0) throw Failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    throw Failure(code);
  }
  // The type is tested on the open descriptor, not on the name, so the entry cannot be exchanged
  // between the test and the reads.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) throw Failure(EISDIR);
    throw Failure::not_regular();
  }
  // Reads of a regular file never wait; the flag only kept the open from waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ReadFile(fd, to_stat(st));
}

// O_NONBLOCK lets the open of a pipe without a writer return at once, so that its type can be
// tested; O_NOCTTY keeps a terminal device from becoming the controlling terminal of the process.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads on from the descriptor's current offset, so a second call continues where the first ended.
// For 70000 bytes the first read asks for 65536 and, if filled, the next for 4464. A limit of 0
// reads nothing.
std::string ReadFile::read_up_to(std::size_t max_bytes) const {
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, max_bytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(errno);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

ReadFile open_regular(const std::string& path) {
  components(path);  // refuses what is not absolute and canonical
  int fd = open_resolved(AT_FDCWD, path, kReadFlags, RESOLVE_NO_SYMLINKS);
  // Any error but ENOSYS is final and is thrown by regular_or_refused. Below, the parent is opened
  // as a folder and the file by its last name; "/" has no parent and is a folder, hence EISDIR.
  if (fd >= 0 || errno != ENOSYS) return regular_or_refused(fd);
  auto parent = split_parent(path);
  if (!parent) throw Failure(EISDIR);
  return open_regular_at(open_dir(parent->first), parent->second);
}

Dir open_dir_beneath(const Dir& root, std::string_view relative) {
  if (relative.empty()) {
    // The duplicate gets its own lifetime but shares the directory offset with `root`, which is
    // why list_names rewinds before it reads.
    int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Failure(errno);
    return Dir(fd, root.path());
  }
  auto names = relative_components(relative);
  std::string rel(relative);
  int fd = open_resolved(root.fd(), rel, kDirFlags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd >= 0) return Dir(fd, joined_path(root.path(), names));
  if (errno != ENOSYS && errno != ENOTDIR) throw Failure(errno);
  std::optional<Dir> current;
  // The argument is evaluated before emplace destroys the old value, so the parent is still open
  // while its child is opened. relative_components never returns an empty list, so `current` is
  // set after the loop.
  for (auto name : names) current.emplace(open_subdir_at(current ? *current : root, name));
  return std::move(*current);
}

ReadFile open_beneath(const Dir& root, std::string_view relative) {
  auto names = relative_components(relative);
  std::string rel(relative);
  int fd = open_resolved(root.fd(), rel, kReadFlags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd >= 0 || errno != ENOSYS) return regular_or_refused(fd);
  if (names.size() == 1) return open_regular_at(root, names.front());
  // `last` points into `relative`, so the distance between the two is the length of the parent
  // part: for "a/b.txt" it is 2 and the parent is "a/".
  auto last = names.back();
  auto parent =
      open_dir_beneath(root, relative.substr(0, static_cast<std::size_t>(last.data() - relative.data())));
  return open_regular_at(parent, last);
}

std::optional<Stat> stat_path(std::string_view path) {
  components(path);
  auto parent = split_parent(path);
  try {
    // "/" is no entry of another folder, so its own descriptor is examined.
    if (!parent) {
      struct stat st {};
      if (::fstat(open_dir("/").fd(), &st) != 0) throw Failure(errno);
      return to_stat(st);
    }
    return stat_at(open_dir(parent->first), parent->second);
  } catch (const Failure& e) {
    // A missing folder on the way counts as nothing there, like a missing last name. Other errors,
    // a link on the way among them, are passed on.
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

std::optional<std::string> canonical(const std::string& path) {
  // c_str() would end at an embedded NUL and realpath would resolve a shorter, different path.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_folder(std::string_view path) {
  try {
    const auto st = stat_path(path);
    return st && st->is_dir;
  } catch (const Failure&) {
    // Doubt counts as no here, whereas occupied answers yes when the place cannot be examined.
    return false;
  }
}

std::optional<std::string> lexical_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < path.size();) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t end = std::min(path.find('/', i), path.size());
    const auto name = path.substr(i, end - i);
    // Traced on "/../x//y/..": the first ".." finds nothing to remove, x and y are added, the last
    // ".." removes y, and the result is "/x".
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    i = end;
  }
  return joined_path("/", names);
}

bool occupied(std::string_view path) {
  try {
    return stat_path(path).has_value();
  } catch (const Failure&) {
    return true;
  }
}

Contents read_path(const std::string& path, std::size_t limit) {
  auto file = open_regular(path);
  Contents out;
  out.stat = file.stat();
  // The largest limit means no limit; adding 1 to it would wrap to 0 and read nothing. With a
  // limit of 10, a result of 11 bytes tells that the file is larger.
  out.bytes = file.read_up_to(limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1);
  return out;
}

// `name` is to be a single entry name, since O_NOFOLLOW applies to the last component only.
ReadFile open_regular_at(const Dir& dir, std::string_view name) {
  int fd;
  do {
    fd = ::openat(dir.fd(), z(name).c_str(), kReadFlags);
  } while (fd < 0 && errno == EINTR);
  return regular_or_refused(fd);
}

Contents read_at(const Dir& dir, std::string_view name) {
  auto file = open_regular_at(dir, name);
  Contents out;
  // Taken when the file was opened, before its bytes are read; a writer active meanwhile can make
  // the size differ from what is returned.
  out.stat = file.stat();
  out.bytes = file.read_up_to(std::numeric_limits<std::size_t>::max());
  return out;
}

Contents read_regular_at(const Dir& dir, std::string_view name, std::size_t limit) {
  auto file = open_regular_at(dir, name);
  Contents out;
  out.stat = file.stat();
  out.bytes = file.read_up_to(limit + 1);
  return out;
}

void make_dir_at(const Dir& dir, std::string_view name, mode_t mode) {
  if (::mkdirat(dir.fd(), z(name).c_str(), mode) != 0) throw Failure(errno);
}

Dir open_subdir_at(const Dir& dir, std::string_view name) {
  std::string n = z(name);
  int fd = open_folder_at(dir.fd(), n);
  if (fd < 0) throw Failure(errno);
  return Dir(fd, dir.path() == "/" ? "/" + n : dir.path() + "/" + n);
}

std::vector<std::string> list_names(const Dir& dir) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `dir` stays
  // usable.
  int listing = ::dup(dir.fd());
  if (listing < 0) throw Failure(errno);
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    int code = errno;
    ::close(listing);
    throw Failure(code);
  }
  // A fresh descriptor of the folder may share its offset with one read before.
  ::rewinddir(stream);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only a changed errno tells them apart,
  // so it has to start at 0.
  errno = 0;
  while (dirent* entry = ::readdir(stream)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  int read_error = errno;
  ::closedir(stream);
  if (read_error != 0) throw Failure(read_error);
  return names;
}

namespace {

// Returns false only when the visitor asked to stop, and every level passes that up at once. A
// folder that cannot be listed returns true, so its siblings are still visited.
bool walk_level(const Dir& dir, const std::string& relative, std::size_t depth,
                const std::function<Visit(const TreeEntry&)>& visit, std::optional<std::size_t> max_depth) {
  std::vector<std::string> names;
  try {
    // The names are collected before the first visit, so a visitor may remove entries without
    // disturbing the listing. What it adds to this folder is not seen.
    names = list_names(dir);
  } catch (const Failure&) {
    return true;
  }
  for (const auto& name : names) {
    std::optional<Stat> st;
    try {
      st = stat_at(dir, name);
    } catch (const Failure&) {
    }
    if (!st) continue;
    // The entry refers to `dir` and `name` without copying them; a visitor that keeps something
    // should copy `relative` and `stat`.
    TreeEntry entry{dir, name, relative.empty() ? name : relative + "/" + name, *st, depth};
    const Visit next = visit(entry);
    if (next == Visit::Stop) return false;
    // A link has is_dir false because stat_at does not follow it, so it is never entered. With
    // max_depth 1, entries at depth 1 are visited but their contents are not.
    if (next == Visit::SkipFolder || !st->is_dir || (max_depth && depth >= *max_depth)) continue;
    std::optional<Dir> sub;
    try {
      sub.emplace(open_subdir_at(dir, name));
    } catch (const Failure&) {
      continue;  // swapped for a link or removed since it was listed
    }
    // Each level keeps its folder open while the deeper ones run, so a walk needs one descriptor
    // per level of depth.
    if (!walk_level(*sub, entry.relative, depth + 1, visit, max_depth)) return false;
  }
  return true;
}

}  // namespace

bool walk_tree(const Dir& root, const std::function<Visit(const TreeEntry&)>& visit,
               std::optional<std::size_t> max_depth) {
  return walk_level(root, "", 1, visit, max_depth);
}

// Tries a plain unlink first, which handles files and links without asking for the type. A folder
// is emptied by recursion and then removed; an entry added meanwhile makes that last step fail. A
// missing name is a failure here, unlike in unlink_at, and an error midway leaves the tree partly
// removed.
void remove_tree_at(const Dir& dir, std::string_view name) {
  std::string n = z(name);
  if (::unlinkat(dir.fd(), n.c_str(), 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) throw Failure(errno);
  Dir sub = open_subdir_at(dir, n);
  for (const auto& entry_name : list_names(sub)) remove_tree_at(sub, entry_name);
  if (::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR) != 0) throw Failure(errno);
}

void write_new_at(const Dir& dir, std::string_view name, std::string_view content, mode_t mode,
                  const std::optional<Owner>& owner) {
  std::string n = z(name);
  int fd = ::openat(dir.fd(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure(errno);
  // The code is passed by value, so errno is read before close and unlinkat can change it.
  auto fail = [&](int code) {
    ::close(fd);
    ::unlinkat(dir.fd(), n.c_str(), 0);
    throw Failure(code);
  };
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail(errno);
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // Only a privileged process may give a file away; one that may not keeps it, with the
  // group where it is a member of it.
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
    // EPERM leads to a second attempt with the user left as it is (-1) and only the group changed.
    // If that is refused as well, the file stays with the process's user and group.
    if (errno != EPERM) fail(errno);
    if (::fchown(fd, static_cast<uid_t>(-1), owner->gid) != 0 && errno != EPERM) fail(errno);
  }
  // After the owner: a change of owner clears the set-id bits, and they stay cleared.
  if (::fchmod(fd, mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) fail(errno);
  // The bytes must be on disk before a caller renames the file into place; otherwise a crash could
  // leave the new name with incomplete content.
  if (::fsync(fd) != 0) fail(errno);
  // Does not use `fail`, which would close the descriptor a second time; its number may already
  // belong to another thread's file.
  if (::close(fd) != 0) {
    int code = errno;
    ::unlinkat(dir.fd(), n.c_str(), 0);
    throw Failure(code);
  }
}

void rename_at(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to,
               Replace replace) {
  // With RENAME_NOREPLACE the kernel tests for the target and renames in one step, leaving no gap
  // in which another process could create it.
  unsigned flags = replace == Replace::Never ? RENAME_NOREPLACE : 0;
  if (::renameat2(from_dir.fd(), z(from).c_str(), to_dir.fd(), z(to).c_str(), flags) != 0)
    throw Failure(errno);
}

void unlink_at(const Dir& dir, std::string_view name) {
  if (::unlinkat(dir.fd(), z(name).c_str(), 0) != 0 && errno != ENOENT) throw Failure(errno);
}

void sync(const Dir& dir) {
  if (::fsync(dir.fd()) != 0) throw Failure(errno);
}

std::string write_temporary_at(const Dir& dir, std::string_view content, mode_t mode,
                               const std::optional<Owner>& owner) {
  for (int tries = 0;; ++tries) {
    std::uint64_t nonce = 0;
    // Without random bytes the name is built from the process id and the attempt: process 5 on
    // attempt 2 gives 0000000500000002, so a retry still changes the name.
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
      nonce = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(tries);
    std::string temp = fmt::format(".zarvo-{:016x}", nonce);
    try {
      write_new_at(dir, temp, content, mode, owner);
      return temp;
    } catch (const Failure& e) {
      // Only a name already taken is worth another attempt, nine in all; any other failure would
      // recur.
      if (e.code() != EEXIST || tries >= 8) throw;
    }
  }
}

void replace_at(const Dir& dir, std::string_view name, std::string_view content, mode_t mode) {
  // Checked before anything is written, so a bad name leaves no temporary behind.
  if (name.empty() || name.size() > kMaxNameBytes || name.find('/') != std::string_view::npos)
    throw Failure(name.size() > kMaxNameBytes ? ENAMETOOLONG : EINVAL);
  // Made in the same folder as the target because a rename cannot cross file systems.
  const std::string temp = write_temporary_at(dir, content, mode);
  try {
    rename_at(dir, temp, dir, name, Replace::Allow);
  } catch (const Failure&) {
    unlink_at(dir, temp);
    throw;
  }
  // A Failure from this flush comes after the rename: the new content is already in place, but may
  // not survive a crash.
  sync(dir);
}

void replace_path(std::string_view path, std::string_view content, mode_t mode) {
  components(path);
  auto parent = split_parent(path);
  if (!parent) throw Failure(EISDIR);
  // The parent folder must already exist, as open_dir creates none.
  replace_at(open_dir(parent->first), parent->second, content, mode);
}

void detail::set_openat2_enabled(bool enabled) {
  // Enabling only clears the remembered answer. On a kernel without openat2 the next open_resolved
  // sets the flag again.
  no_openat2.store(!enabled, std::memory_order_relaxed);
}

}  // namespace platform::safe_files
