#include "services/files/fs_browser_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "platform/trash.hpp"
#include "services/review/fs_ripple_service.hpp"

namespace zarvo_backend::services::fs_browser_service {

namespace safe = platform::safe_files;
namespace m = models::filesystem;
using error::AppError;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::fs_browser_service";
constexpr std::uint64_t kDefaultListLimit = 500;
constexpr std::uint64_t kMaxListLimit = 2000;

std::string as_text(std::string_view path) {
  return platform::text::from_utf8_lossy(path);
}

// The version of a file's bytes as read and write answer it.
std::string content_version(std::string_view bytes) {
  return "sha256:" + platform::crypto::hex_encode(platform::crypto::sha256(bytes));
}

std::string max_bytes_text() {
  return std::to_string(kMaxFileBytes);
}

// Writes of one file through these routes take turns, so a version check and the rename
// it guards are one step for every writer of this process (files share a lock by the hash
// of their location).
std::mutex& write_lock_of(const std::string& canonical) {
  static std::array<std::mutex, 64> locks;  // each guards the check-and-replace of its files
  return locks[std::hash<std::string>{}(canonical) % locks.size()];
}

AppError changed_since_read(const std::string& canonical) {
  return AppError::conflict("File changed since it was read: " + as_text(canonical));
}

void check_content_size(const std::string& content) {
  if (content.size() > kMaxFileBytes)
    throw AppError::bad_request("Content too large: " + std::to_string(content.size()) + " bytes (max " +
                                max_bytes_text() + " bytes).");
}

// A path with a NUL byte would name a shorter path in every system call.
void refuse_nul(const std::string& requested) {
  if (requested.find('\0') != std::string::npos)
    throw AppError::bad_request("Cannot access " + as_text(requested) +
                                ": file name contained an unexpected NUL byte");
}

AppError link_refusal(const std::string& location) {
  return AppError::bad_request("Symbolic links are not followed: " + as_text(location));
}

// Where an existing `requested` lies and what stands there: absolute, "." and ".." resolved
// as text, every folder on the way and the last name looked at without following a link (a
// link answers bad request "Symbolic links are not followed: …"). A missing target answers
// bad request `not_found` + the requested text; a relative path lies under no root.
struct Located {
  std::string path;
  safe::Stat stat;
};

Located locate(const std::string& requested, const std::vector<std::string>& roots,
               std::string_view not_found) {
  refuse_nul(requested);
  auto lexical = safe::lexical_path(requested);
  if (!lexical) throw AppError::bad_request("Path outside allowed roots: " + as_text(requested));
  const auto path = platform::path_scope::below_canonical_root(*lexical, roots);
  std::optional<safe::Stat> st;
  try {
    st = safe::stat_path(path);
  } catch (const safe::Failure& e) {
    if (e.is_link()) throw link_refusal(path);
    throw AppError::internal("Cannot access " + as_text(requested) + ": " + e.what());
  }
  if (!st) throw AppError::bad_request(std::string(not_found) + as_text(requested));
  if (st->is_link) throw link_refusal(path);
  return {path, *st};
}

void require_under_roots(const std::string& canonical, const std::vector<std::string>& roots,
                         std::string_view message = "Path outside allowed roots: ") {
  if (!platform::path_scope::path_under_any_root(canonical, roots))
    throw AppError::bad_request(std::string(message) + as_text(canonical));
}

// A root itself, or a folder holding one, is never moved or deleted: one slip would take a
// whole allowed tree away.
void refuse_root(const std::string& canonical, const std::vector<std::string>& roots,
                 std::string_view message) {
  for (const auto& root : roots) {
    const std::string usable = safe::canonical(root).value_or(root);
    if (platform::path_scope::is_path_ancestor_or_equal(canonical, usable))
      throw AppError::bad_request(std::string(message) + as_text(canonical));
  }
}

// Reading a FIFO waits for a writer and a device reads forever: only regular files are read
// or written.
void require_regular(const safe::Stat& st, const std::string& canonical) {
  if (st.is_dir) throw AppError::bad_request("Path is a directory, not a file: " + as_text(canonical));
  if (!st.is_regular) throw AppError::bad_request("Not a regular file: " + as_text(canonical));
}

// The parts of a path as the route frame names them: the parent (the path without its last
// component; none for "/" and for the empty text, "" for a single relative name) and the
// last normal component (none when the path ends in ".." or has no component).
struct PathParts {
  std::optional<std::string> parent;
  std::optional<std::string> name;
};

PathParts parts_of(const std::string& requested) {
  const bool absolute = requested.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest(requested);
  bool first = true;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    // "." only counts at the very beginning of a relative path.
    if (!part.empty() && (part != "." || (first && !absolute))) parts.push_back(part);
    if (!part.empty() || slash == 0) first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  PathParts out;
  if (parts.empty()) return out;
  const auto last = parts.back();
  if (last != ".." && !(parts.size() == 1 && last == "." && !absolute)) out.name = std::string(last);
  std::string parent = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[i];
  }
  out.parent = std::move(parent);
  return out;
}

std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// The canonical parent of a target that must not exist yet, checked against the roots.
struct NewTarget {
  std::string parent;  // canonical
  std::string name;
  std::string final_path;
};

struct NewTargetWords {
  std::string_view no_parent;
  std::string_view parent_not_found;
  std::string_view outside;
  std::string_view no_name;
};

NewTarget new_target(const std::string& requested, const std::vector<std::string>& roots,
                     const NewTargetWords& words) {
  const auto parts = parts_of(requested);
  if (!parts.parent) throw AppError::bad_request(std::string(words.no_parent) + as_text(requested));
  auto not_found = [&](int code) {
    return AppError::bad_request(std::string(words.parent_not_found) + as_text(*parts.parent) +
                                 "): " + safe::os_error_text(code));
  };
  const auto lexical = safe::lexical_path(*parts.parent);
  if (!lexical) throw not_found(ENOENT);
  NewTarget out;
  out.parent = platform::path_scope::below_canonical_root(*lexical, roots);
  try {
    const auto st = safe::stat_path(out.parent);
    if (!st) throw not_found(ENOENT);
    if (st->is_link) throw link_refusal(out.parent);
  } catch (const safe::Failure& e) {
    if (e.is_link()) throw link_refusal(out.parent);
    throw not_found(e.code());
  }
  require_under_roots(out.parent, roots, words.outside);
  if (!parts.name) throw AppError::bad_request(std::string(words.no_name) + as_text(requested));
  out.name = *parts.name;
  out.final_path = join(out.parent, out.name);
  return out;
}

// Something stands at the new target `requested`, a link (a dangling one too) included. A
// path that passes a link, or whose last part names no entry, counts as nothing here: the
// parent's own check answers it.
bool taken(const std::string& requested, const std::vector<std::string>& roots) {
  const auto lexical = safe::lexical_path(requested);
  if (!lexical) return false;
  if (*lexical == "/") return true;
  if (!parts_of(requested).name) return false;
  try {
    return safe::stat_path(platform::path_scope::below_canonical_root(*lexical, roots)).has_value();
  } catch (const safe::Failure&) {
    return false;
  }
}

// The folder holding a canonical location and the location's name in it.
std::pair<safe::Dir, std::string> open_parent(const std::string& canonical) {
  auto split = safe::split_parent(canonical);
  if (!split) throw safe::Failure(EINVAL);
  return {safe::open_dir(split->first), split->second};
}

struct RawEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};

std::vector<RawEntry> read_entries(const std::string& folder, bool include_hidden) {
  std::vector<RawEntry> out;
  try {
    const auto dir = safe::open_dir(folder);
    for (auto& name : safe::list_names(dir)) {
      if (!include_hidden && name.starts_with('.')) continue;
      const auto st = safe::stat_at(dir, name);
      if (!st) continue;
      out.push_back({std::move(name), st->is_dir, static_cast<std::uint64_t>(st->size)});
    }
  } catch (const safe::Failure& e) {
    if (e.is_link()) throw link_refusal(folder);
    throw AppError::internal("Cannot read directory " + as_text(folder) + ": " + e.what());
  }
  return out;
}

}  // namespace

std::vector<std::string> request_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots)
    if (!r.empty()) out.push_back(r);
  return out;
}

std::vector<std::string> required_roots(const std::vector<std::string>& requested) {
  auto roots = request_roots(requested);
  if (roots.empty())
    throw AppError::bad_request(
        "No filesystem roots are configured. Add one in Settings \u2192 LLM \u2192 File access.");
  for (const auto& root : roots)
    if (!root.starts_with('/'))
      throw AppError::bad_request("Filesystem roots must be absolute paths: " + as_text(root));
  return roots;
}

std::string canonical_inside_roots(const std::string& requested, const std::vector<std::string>& roots,
                                   std::string_view not_found) {
  auto located = locate(requested, roots, not_found);
  require_under_roots(located.path, roots);
  return located.path;
}

std::uint64_t count_lines(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

m::DirectoryListing list_directory(const m::ListDirectoryRequest& request) {
  const auto roots = required_roots(request.roots);
  const std::string requested = request.path && !request.path->empty() ? *request.path : roots.front();
  const auto [canonical, st] = locate(requested, roots, "Directory not found: ");
  require_under_roots(canonical, roots);
  if (!st.is_dir) throw AppError::bad_request("Path is not a directory: " + as_text(canonical));
  const std::uint64_t limit =
      request.limit ? std::clamp<std::uint64_t>(*request.limit, 1, kMaxListLimit) : kDefaultListLimit;

  auto entries = read_entries(canonical, request.include_hidden);
  std::stable_sort(entries.begin(), entries.end(), [](const RawEntry& a, const RawEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;  // byte order: "B" before "a"
  });
  m::DirectoryListing out;
  out.path = as_text(canonical);
  out.total_entries = entries.size();
  out.truncated = entries.size() > limit;
  const auto kept = std::min<std::uint64_t>(entries.size(), limit);
  out.entries.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& e = entries[i];
    out.entries.push_back({as_text(e.name), as_text(join(canonical, e.name)), e.is_dir,
                           e.is_dir ? std::nullopt : std::optional(e.size)});
  }
  for (const auto& r : roots) out.roots.push_back(as_text(r));
  return out;
}

m::FileContents read_file(const m::ReadFileRequest& request) {
  const auto roots = required_roots(request.roots);
  const auto [canonical, st] = locate(request.path, roots, "File not found: ");
  require_under_roots(canonical, roots);
  require_regular(st, canonical);
  auto too_large = [](std::uint64_t size) {
    return AppError::bad_request("File too large: " + std::to_string(size) + " bytes (max " +
                                 max_bytes_text() + " bytes). Use offset/limit to page.");
  };
  if (static_cast<std::uint64_t>(st.size) > kMaxFileBytes) throw too_large(st.size);

  safe::Contents contents;
  try {
    auto [dir, name] = open_parent(canonical);
    contents = safe::read_regular_at(dir, name, kMaxFileBytes);
  } catch (const safe::Failure& e) {
    if (e.is_link()) throw link_refusal(canonical);
    throw AppError::internal("Failed to read " + as_text(canonical) + ": " + e.what());
  }
  // The file grew past the cap after it was looked at.
  if (contents.bytes.size() > kMaxFileBytes) throw too_large(contents.bytes.size());
  const std::string_view probe(contents.bytes.data(), std::min(contents.bytes.size(), kBinaryProbeBytes));
  if (probe.find('\0') != std::string_view::npos)
    throw AppError::bad_request("File appears to be binary: " + as_text(canonical));

  const std::string text = platform::text::from_utf8_lossy(contents.bytes);
  // Line starts: line i is text[starts[i], starts[i + 1]).
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < text.size();) {
    starts.push_back(at);
    auto feed = text.find('\n', at);
    at = feed == std::string::npos ? text.size() : feed + 1;
  }
  const std::uint64_t total = starts.size();
  starts.push_back(text.size());
  const std::uint64_t start =
      request.offset ? std::min<std::uint64_t>(total, *request.offset == 0 ? 0 : *request.offset - 1) : 0;
  const std::uint64_t wanted = std::max<std::uint64_t>(1, request.limit.value_or(total));
  const std::uint64_t unbounded_end = wanted > UINT64_MAX - start ? UINT64_MAX : start + wanted;
  const std::uint64_t end = std::min(unbounded_end, total);

  m::FileContents out;
  out.path = as_text(canonical);
  out.size = static_cast<std::uint64_t>(contents.stat.size);
  out.total_lines = total;
  out.offset = start + 1;
  out.limit = end - start;
  out.content = text.substr(starts[start], starts[end] - starts[start]);
  out.truncated = unbounded_end < total;
  out.version = content_version(contents.bytes);
  return out;
}

m::WriteFileResponse write_file(const m::WriteFileRequest& request) {
  const auto roots = required_roots(request.roots);
  check_content_size(request.content);
  const auto [canonical, st] = locate(request.path, roots, "File not found: ");
  require_under_roots(canonical, roots);
  require_regular(st, canonical);

  auto split = safe::split_parent(canonical);
  if (!split) throw AppError::bad_request("Path is a directory, not a file: " + as_text(canonical));
  const auto& [folder, name] = *split;
  std::lock_guard turn(write_lock_of(canonical));
  std::optional<safe::Dir> dir;
  std::optional<safe::Stat> current;
  try {
    dir.emplace(safe::open_dir(folder));
    current = safe::stat_at(*dir, name);
  } catch (const safe::Failure& e) {
    throw AppError::internal("Failed to stage a write to " + as_text(canonical) + ": " + e.what());
  }
  // Replaced by something else since it was looked at (a link, a folder, nothing).
  if (!current || current->is_dir || current->is_link) throw changed_since_read(canonical);
  std::optional<safe::Stat> checked;
  if (request.expected_version) {
    try {
      auto before = safe::read_regular_at(*dir, name, kMaxFileBytes);
      if (before.bytes.size() > kMaxFileBytes || content_version(before.bytes) != *request.expected_version)
        throw changed_since_read(canonical);
      checked = before.stat;
    } catch (const safe::Failure& e) {
      if (e.is_link() || e.is_not_found() || e.is_not_regular() || e.code() == EISDIR)
        throw changed_since_read(canonical);
      throw AppError::internal("Failed to read " + as_text(canonical) + ": " + e.what());
    }
  }
  // The content goes to a temporary of a fixed-length name (any name the folder can hold can
  // be written), which takes the name in one rename.
  std::string staged;
  try {
    // The replacement keeps the file's mode (never a set-id bit) and, where the process
    // may, its owner and group.
    staged = safe::write_temporary_at(*dir, request.content, current->mode,
                                      safe::Owner{current->uid, current->gid});
  } catch (const safe::Failure& e) {
    throw AppError::internal("Failed to stage a write to " + as_text(canonical) + ": " + e.what());
  }
  auto drop_staged = [&] {
    try {
      safe::unlink_at(*dir, staged);
    } catch (const safe::Failure&) {
      // The failure that made us drop it is what the caller needs to hear.
    }
  };
  if (checked) {
    // An outside writer between the check and now: its content stays.
    std::optional<safe::Stat> now;
    try {
      now = safe::stat_at(*dir, name);
    } catch (const safe::Failure&) {
      // Unreadable now: it counts as changed.
    }
    if (!now || !now->same_version(*checked)) {
      drop_staged();
      throw changed_since_read(canonical);
    }
  }
  try {
    safe::rename_at(*dir, staged, *dir, name, safe::Replace::Allow);
  } catch (const safe::Failure& e) {
    drop_staged();
    throw AppError::internal("Failed to commit write to " + as_text(canonical) + ": " + e.what());
  }
  try {
    safe::sync(*dir);
  } catch (const safe::Failure& e) {
    platform::log::warn(kTarget, "flushing {} after a write failed: {}", as_text(folder), e.what());
  }
  std::optional<safe::Stat> after;
  try {
    after = safe::stat_at(*dir, name);
  } catch (const safe::Failure& e) {
    throw AppError::internal("Cannot stat " + as_text(canonical) + ": " + e.what());
  }
  if (!after) throw changed_since_read(canonical);
  return {as_text(canonical), static_cast<std::uint64_t>(after->size), count_lines(request.content),
          content_version(request.content)};
}

m::FsOpResponse create_file(const m::WriteFileRequest& request) {
  const auto roots = required_roots(request.roots);
  check_content_size(request.content);
  refuse_nul(request.path);
  if (taken(request.path, roots))
    throw AppError::bad_request("A file already exists at " + as_text(request.path) + ".");
  const auto target = new_target(request.path, roots,
                                 {"Path has no parent: ", "Parent directory not found (",
                                  "Path outside allowed roots: ", "Path has no filename: "});
  // The content goes to a staged sibling first and takes the name in one rename, so the name
  // never shows half a file, even when the process dies in the middle of the write.
  std::optional<safe::Dir> dir;
  std::string staged;
  try {
    dir.emplace(safe::open_dir(target.parent));
    staged = safe::write_temporary_at(*dir, request.content, 0644);
  } catch (const safe::Failure& e) {
    throw AppError::internal("Failed to create " + as_text(target.final_path) + ": " + e.what());
  }
  try {
    // Never replacing: whatever appeared meanwhile, a link included, is left alone.
    safe::rename_at(*dir, staged, *dir, target.name, safe::Replace::Never);
  } catch (const safe::Failure& e) {
    try {
      safe::unlink_at(*dir, staged);
    } catch (const safe::Failure&) {
      // The creation's failure is what the caller needs to hear.
    }
    throw AppError::internal("Failed to create " + as_text(target.final_path) + ": " + e.what());
  }
  try {
    safe::sync(*dir);
  } catch (const safe::Failure& e) {
    platform::log::warn(kTarget, "flushing {} after a create failed: {}", as_text(target.parent), e.what());
  }
  return {as_text(target.final_path), false};
}

m::FsOpResponse create_folder(const m::CreateFolderRequest& request) {
  const auto roots = required_roots(request.roots);
  refuse_nul(request.path);
  if (taken(request.path, roots))
    throw AppError::bad_request("A file or folder already exists at " + as_text(request.path) + ".");
  const auto target = new_target(request.path, roots,
                                 {"Path has no parent: ", "Parent directory not found (",
                                  "Path outside allowed roots: ", "Path has no name: "});
  try {
    auto dir = safe::open_dir(target.parent);
    safe::make_dir_at(dir, target.name, 0777);
  } catch (const safe::Failure& e) {
    throw AppError::internal("Failed to create directory " + as_text(target.final_path) + ": " + e.what());
  }
  return {as_text(target.final_path), true};
}

m::MoveResponse move_path(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const m::MoveRequest& request) {
  const auto roots = required_roots(request.roots);
  const auto located = locate(request.from_path, roots, "Source not found: ");
  const auto& source = located.path;
  const auto& st = located.stat;
  require_under_roots(source, roots, "Source outside allowed roots: ");
  refuse_root(source, roots, "Cannot move an allowed root: ");
  const bool is_dir = st.is_dir;
  refuse_nul(request.to_path);
  if (taken(request.to_path, roots))
    throw AppError::bad_request("Destination already exists: " + as_text(request.to_path));
  const auto target = new_target(request.to_path, roots,
                                 {"Destination has no parent: ", "Destination parent not found (",
                                  "Destination outside allowed roots: ", "Destination has no name: "});
  try {
    auto [from_dir, from_name] = open_parent(source);
    auto to_dir = safe::open_dir(target.parent);
    safe::rename_at(from_dir, from_name, to_dir, target.name, safe::Replace::Never);
  } catch (const safe::Failure& e) {
    throw AppError::internal("Failed to move " + as_text(source) + " \u2192 " + as_text(target.final_path) +
                             ": " + e.what());
  }
  fs_ripple_service::cleanup_path_ripple(pool, user_id, source, is_dir);
  return {as_text(source), as_text(target.final_path), is_dir};
}

m::DeleteResponse delete_path(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const m::DeleteRequest& request) {
  const auto roots = required_roots(request.roots);
  const auto located = locate(request.path, roots, "Path not found: ");
  const auto& canonical = located.path;
  const auto& st = located.stat;
  require_under_roots(canonical, roots);
  refuse_root(canonical, roots, "Cannot delete an allowed root: ");
  const bool is_dir = st.is_dir;
  // From here on the item is named by its folder's descriptor, never by its path again: a
  // folder on the way swapped for a link fails the walk, and the entry found must be the
  // one that was checked.
  auto changed = [&] {
    return AppError::conflict("Path changed while it was being deleted: " + as_text(canonical));
  };
  std::optional<safe::Dir> dir;
  std::string name;
  try {
    auto opened = open_parent(canonical);
    dir.emplace(std::move(opened.first));
    name = std::move(opened.second);
    auto entry = safe::stat_at(*dir, name);
    if (!entry || entry->is_link || entry->dev != st.dev || entry->ino != st.ino) throw changed();
  } catch (const safe::Failure& e) {
    // A folder on the way that became a link or something else, or went away.
    if (e.is_link() || e.is_not_found() || e.code() == ENOTDIR) throw changed();
    throw AppError::internal("Failed to delete " + as_text(canonical) + ": " + e.what());
  }
  if (request.permanent) {
    try {
      safe::remove_tree_at(*dir, name);
    } catch (const safe::Failure& e) {
      throw AppError::internal("Failed to delete " + as_text(canonical) + ": " + e.what());
    }
  } else {
    // Nothing goes for good unless the caller asked for it: an item the Trash cannot take
    // stays where it is, and the answer says so.
    try {
      platform::trash::move_to_trash_at(*dir, name);
    } catch (const platform::trash::Failure& e) {
      throw AppError::conflict("Cannot move " + as_text(canonical) + " to the Trash: " + e.what() +
                               ". Delete it with \"permanent\": true to remove it for good.");
    }
  }
  fs_ripple_service::cleanup_path_ripple(pool, user_id, canonical, is_dir);
  return {as_text(canonical), is_dir, !request.permanent};
}

}  // namespace zarvo_backend::services::fs_browser_service
