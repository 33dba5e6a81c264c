#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/safe_files.hpp"

namespace platform::trash {

namespace safe = platform::safe_files;

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Longest extension kept when a name is shortened ("report.final.pdf" keeps ".pdf").
constexpr std::size_t kMaxKeptExtension = 16;
// Names tried for one item before the Trash counts as unable to take it.
constexpr int kMaxAttempts = 1000;

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

struct stat fstat_of(int fd, std::string_view what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw Failure(fmt::format("cannot look at {}: {}", what, safe::os_error_text(errno)));
  return st;
}

// The folder `name` of `at`, made with mode 0700 when missing. It must be a real folder
// (never a link) owned by this user, as the Trash layout asks.
safe::Dir own_dir_at(const safe::Dir& at, const std::string& name) {
  const std::string path = join(at.path(), name);
  if (::mkdirat(at.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
    throw Failure(fmt::format("cannot make {}: {}", path, safe::os_error_text(errno)));
  int fd = ::openat(at.fd(), name.c_str(), kDirFlags);
  if (fd < 0) throw Failure(fmt::format("cannot open {}: {}", path, safe::os_error_text(errno)));
  safe::Dir dir(fd, path);
  if (fstat_of(dir.fd(), path).st_uid != ::geteuid())
    throw Failure(fmt::format("{} belongs to another user", path));
  return dir;
}

// A Trash folder with its two halves.
struct Bin {
  std::string trash;
  safe::Dir files;
  safe::Dir info;
  // The folder the `.trashinfo` paths are relative to ("" for the home Trash: absolute).
  std::string relative_to;
};

Bin bin_in(const safe::Dir& trash, std::string relative_to) {
  auto files = own_dir_at(trash, "files");
  auto info = own_dir_at(trash, "info");
  return Bin{trash.path(), std::move(files), std::move(info), std::move(relative_to)};
}

// The canonical form of a folder of our own configuration: the deepest existing part
// resolved (the home itself may lie behind a link), the rest appended.
std::string canonical_config_path(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

// $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::string> data_home_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return std::string(data_home);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return join(home, ".local/share");
  return std::nullopt;
}

// The home Trash, when it lies on `device`.
std::optional<Bin> home_bin(dev_t device) {
  auto folder = data_home_folder();
  if (!folder) return std::nullopt;
  const std::string data_home = canonical_config_path(*folder);
  std::optional<safe::Dir> base;
  try {
    base.emplace(safe::open_dir_creating(data_home));
  } catch (const safe::Failure& e) {
    throw Failure(fmt::format("cannot open {}: {}", data_home, e.what()));
  }
  if (fstat_of(base->fd(), data_home).st_dev != device) return std::nullopt;
  auto trash = own_dir_at(*base, "Trash");
  return bin_in(trash, "");
}

// The top of the mount holding `dir`: up through ".." while the device stays the same.
// Walking by descriptor makes the answer the real mount top even when names on the way
// were renamed; its path is `dir.path()` less one name per step.
safe::Dir mount_top(const safe::Dir& dir) {
  const dev_t device = fstat_of(dir.fd(), dir.path()).st_dev;
  std::vector<std::string> names;
  for (std::string_view rest(dir.path()); !rest.empty();) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (!part.empty()) names.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Failure(fmt::format("cannot look at {}: {}", dir.path(), safe::os_error_text(errno)));
  safe::Dir current(fd, dir.path());
  std::size_t depth = names.size();
  for (;;) {
    const struct stat here = fstat_of(current.fd(), current.path());
    int up = ::openat(current.fd(), "..", kDirFlags);
    if (up < 0)
      throw Failure(fmt::format("cannot look above {}: {}", current.path(), safe::os_error_text(errno)));
    safe::Dir above(up, "");
    const struct stat there = fstat_of(above.fd(), "..");
    const bool at_root = there.st_dev == here.st_dev && there.st_ino == here.st_ino;
    if (at_root || there.st_dev != device) return current;
    // More steps up than the path has names: the folder was moved meanwhile; its path
    // would be wrong in the `.trashinfo`.
    if (depth == 0) throw Failure(fmt::format("{} moved while it was being trashed", dir.path()));
    --depth;
    std::string path = "/";
    for (std::size_t i = 0; i < depth; ++i) path = join(path, names[i]);
    current = safe::Dir(::fcntl(above.fd(), F_DUPFD_CLOEXEC, 0), path);
    if (current.fd() < 0)
      throw Failure(fmt::format("cannot look at {}: {}", path, safe::os_error_text(errno)));
  }
}

// The Trash at the top of another mount: `$top/.Trash/$uid` when `.Trash` is a real sticky
// folder, else `$top/.Trash-$uid`.
Bin top_bin(const safe::Dir& parent) {
  auto top = mount_top(parent);
  const std::string uid = std::to_string(::geteuid());
  int shared = ::openat(top.fd(), ".Trash", kDirFlags);
  if (shared >= 0) {
    safe::Dir admin(shared, join(top.path(), ".Trash"));
    if ((fstat_of(admin.fd(), admin.path()).st_mode & S_ISVTX) != 0) {
      try {
        auto mine = own_dir_at(admin, uid);
        return bin_in(mine, top.path());
      } catch (const Failure&) {
        // The shared Trash would not take us; the per-user one below may.
      }
    }
  }
  auto mine = own_dir_at(top, ".Trash-" + uid);
  return bin_in(mine, top.path());
}

// `path` percent-encoded as the `.trashinfo` wants it: every byte but the unreserved ones
// and "/" as %XX.
std::string encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string info_text(std::string_view path) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", encode_path(path), date);
}

// `text` cut to at most `bytes` bytes, never inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// The name tried at `attempt` (0 first): the name itself when it fits, else (and on later
// attempts) its stem cut to fit, a mark of the whole name when it was cut, the attempt's
// number, and its extension.
std::string candidate_name(std::string_view name, int attempt) {
  if (attempt == 0 && name.size() <= kMaxStoredName) return std::string(name);
  std::string_view stem = name, extension;
  if (auto dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string mark;
  if (name.size() > kMaxStoredName)
    mark = fmt::format("~{:08x}", std::hash<std::string_view>{}(name)&0xffffffffu);
  const std::string number = attempt == 0 ? "" : "." + std::to_string(attempt + 1);
  const std::size_t room = kMaxStoredName - mark.size() - number.size() - extension.size();
  return std::string(cut_utf8(stem, room)) + mark + number + std::string(extension);
}

std::string temporary_info_name() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".zarvo-{:016x}.tmp", random());
}

}  // namespace

std::optional<std::string> home_trash() {
  auto folder = data_home_folder();
  if (!folder) return std::nullopt;
  return join(*folder, "Trash");
}

Trashed move_to_trash_at(const safe::Dir& parent, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    throw Failure(fmt::format("not a name in a folder: {}", name));
  const std::string original = join(parent.path(), name);
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(parent.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw Failure(fmt::format("cannot look at {}: {}", original, safe::os_error_text(errno)));
  const dev_t device = fstat_of(parent.fd(), parent.path()).st_dev;
  if (st.st_dev != device) throw Failure(fmt::format("{} is a mount point", original));

  auto home = home_bin(device);
  Bin bin = home ? std::move(*home) : top_bin(parent);
  std::string info_path = original;
  if (!bin.relative_to.empty()) {
    // Relative to the top of the mount, so the item restores wherever the mount is.
    info_path = bin.relative_to == "/" ? original.substr(1) : original.substr(bin.relative_to.size() + 1);
  }

  const std::string staged = temporary_info_name();
  try {
    safe::write_new_at(bin.info, staged, info_text(info_path), 0600);
  } catch (const safe::Failure& e) {
    throw Failure(fmt::format("cannot write into {}: {}", bin.info.path(), e.what()));
  }
  auto drop_staged = [&] { ::unlinkat(bin.info.fd(), staged.c_str(), 0); };
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const std::string candidate = candidate_name(name, attempt);
    const std::string info_name = candidate + std::string(kInfoSuffix);
    // The `.trashinfo` takes its name first: that name reserves the item's name.
    if (::renameat2(bin.info.fd(), staged.c_str(), bin.info.fd(), info_name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      const int code = errno;
      drop_staged();
      throw Failure(fmt::format("cannot write into {}: {}", bin.info.path(), safe::os_error_text(code)));
    }
    // The info's content was flushed before it took its name, and a journaling file system
    // keeps the two renames in order: a crash never leaves an item in the Trash without an
    // info that restores it (at worst an info without its item, which restores nothing).
    if (::renameat2(parent.fd(), entry.c_str(), bin.files.fd(), candidate.c_str(), RENAME_NOREPLACE) == 0)
      return Trashed{bin.trash, candidate};
    const int code = errno;
    // Give the name back: a stray entry of `files/` holds it, or the move failed.
    if (code == EEXIST) {
      if (::renameat2(bin.info.fd(), info_name.c_str(), bin.info.fd(), staged.c_str(), RENAME_NOREPLACE) != 0)
        ::unlinkat(bin.info.fd(), info_name.c_str(), 0);
      if (::faccessat(bin.info.fd(), staged.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        try {
          safe::write_new_at(bin.info, staged, info_text(info_path), 0600);
        } catch (const safe::Failure& e) {
          throw Failure(fmt::format("cannot write into {}: {}", bin.info.path(), e.what()));
        }
      }
      continue;
    }
    ::unlinkat(bin.info.fd(), info_name.c_str(), 0);
    if (code == EXDEV) throw Failure(fmt::format("{} lies on another device than {}", original, bin.trash));
    throw Failure(
        fmt::format("cannot move {} into {}: {}", original, bin.files.path(), safe::os_error_text(code)));
  }
  drop_staged();
  throw Failure(fmt::format("no free name for {} in {}", original, bin.files.path()));
}

Trashed move_to_trash(std::string_view path) {
  auto split = safe::split_parent(path);
  if (!split) throw Failure(fmt::format("not a file or folder: {}", path));
  std::optional<safe::Dir> parent;
  try {
    parent.emplace(safe::open_dir(split->first));
  } catch (const safe::Failure& e) {
    throw Failure(fmt::format("cannot open {}: {}", split->first, e.what()));
  }
  return move_to_trash_at(*parent, split->second);
}

}  // namespace platform::trash
