#include "platform/safe_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace platform::safe_files {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string z(std::string_view name) {
  return std::string(name);
}

Stat to_stat(const struct stat& st) {
  Stat s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.mode = st.st_mode & 07777;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_link = S_ISLNK(st.st_mode);
  return s;
}

// The names of an absolute canonical path; EINVAL for anything else.
std::vector<std::string_view> components(std::string_view path) {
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
    int next = open_dir_at(current.fd(), n);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.fd(), n.c_str(), 0755) == 0) {
        if (created) created->push_back(walked);
      } else if (errno != EEXIST) {
        throw Failure(errno);
      }
      next = open_dir_at(current.fd(), n);
    }
    if (next < 0) {
      int code = errno;
      // O_DIRECTORY | O_NOFOLLOW on a link answers ELOOP or ENOTDIR depending on the kernel's
      // order of checks; say "link" whenever the entry is one.
      struct stat st {};
      if (code == ENOTDIR && ::fstatat(current.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        code = ELOOP;
      throw Failure(code);
    }
    current = Dir(next, walked);
  }
  return current;
}

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

Failure::Failure(int code) : std::runtime_error(os_error_text(code)), code_(code) {}

Failure Failure::not_regular() {
  return Failure(EINVAL, "not a regular file (a pipe, socket or device)");
}

bool Failure::is_link() const {
  return code_ == ELOOP;
}

bool Failure::is_not_found() const {
  return code_ == ENOENT;
}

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
  return walk(path, false, nullptr);
}

Dir open_dir_creating(std::string_view path, std::vector<std::string>* created) {
  return walk(path, true, created);
}

std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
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
  if (::fstatat(dir.fd(), z(name).c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure(errno);
  }
  return to_stat(st);
}

namespace {

// Takes the descriptor of an open that must be a regular file; closes it on refusal.
ReadFile regular_or_refused(int fd) {
  if (fd < 0) throw Failure(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    throw Failure(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) throw Failure(EISDIR);
    throw Failure::not_regular();
  }
  // Reads of a regular file never wait; the flag only kept the open from waiting.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return ReadFile(fd, to_stat(st));
}

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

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
  int fd;
  do {
    fd = ::open(path.c_str(), kReadFlags);
  } while (fd < 0 && errno == EINTR);
  return regular_or_refused(fd);
}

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
  int fd = open_dir_at(dir.fd(), n);
  if (fd < 0) {
    int code = errno;
    struct stat st {};
    if (code == ENOTDIR && ::fstatat(dir.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      code = ELOOP;
    throw Failure(code);
  }
  return Dir(fd, dir.path() == "/" ? "/" + n : dir.path() + "/" + n);
}

std::vector<std::string> list_names(const Dir& dir) {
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
  auto fail = [&](int code) {
    ::close(fd);
    ::unlinkat(dir.fd(), n.c_str(), 0);
    throw Failure(code);
  };
  const char* p = content.data();
  std::size_t left = content.size();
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
    if (errno != EPERM) fail(errno);
    if (::fchown(fd, static_cast<uid_t>(-1), owner->gid) != 0 && errno != EPERM) fail(errno);
  }
  // After the owner: a change of owner clears the set-id bits, and they stay cleared.
  if (::fchmod(fd, mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlinkat(dir.fd(), n.c_str(), 0);
    throw Failure(code);
  }
}

void rename_at(const Dir& from_dir, std::string_view from, const Dir& to_dir, std::string_view to,
               Replace replace) {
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

}  // namespace platform::safe_files
