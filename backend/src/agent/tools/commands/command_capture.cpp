#include "agent/tools/commands/command_capture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "agent/tool.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/review/pending_filesystem_change_service.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace fs = std::filesystem;
namespace service = services::pending_filesystem_change_service;
using tool::ToolError;

namespace {

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// An eligible file's content, or none. A link is never followed; a FIFO or a device is never
// waited on and never read (only regular files are).
std::optional<std::string> read_eligible(const platform::safe_files::Dir& dir, const char* name) {
  std::optional<platform::safe_files::ReadFile> file;
  try {
    file.emplace(platform::safe_files::open_regular_at(dir, name));
  } catch (const platform::safe_files::Failure&) {
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(file->stat().size) > kMaxCapturedFileBytes) return std::nullopt;
  std::string bytes;
  try {
    // One byte more than the limit tells a file that grew past it while being read.
    bytes = file->read_up_to(kMaxCapturedFileBytes + 1);
  } catch (const platform::safe_files::Failure&) {
    return std::nullopt;
  }
  const std::size_t got = bytes.size();
  if (got > kMaxCapturedFileBytes) return std::nullopt;
  if (std::memchr(bytes.data(), '\0', std::min(got, kNulScanBytes))) return std::nullopt;
  if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// The walk shared by the capture and the detection: every eligible file under the roots, in
// the order the folders list them, given to `visit(path, content)`. Every folder is reached
// from its parent's descriptor without following a link (a root from "/", where a link on its
// path refuses it), every file is opened so too: a link is never followed, whether it was
// there before the walk or swapped in during it. Hidden folders (a name starting with ".")
// are not entered, nor are `others` (by device and inode). A folder is entered once by device
// and inode; a root that cannot be read fails, another folder is passed over.
template <class Visit>
void walk(const std::vector<fs::path>& roots, const std::vector<fs::path>& others, Visit&& visit) {
  namespace safe = platform::safe_files;
  std::set<std::pair<dev_t, ino_t>> entered;
  for (const auto& other : others) {
    try {
      if (const auto st = safe::stat_path(other.string()); st && st->is_dir) entered.emplace(st->dev, st->ino);
    } catch (const safe::Failure&) {
      // A root reached through a link now is not entered from here either.
    }
  }
  struct Pending {
    std::shared_ptr<const safe::Dir> parent;  // none for the root
    std::string name;
    fs::path path;
  };
  for (const auto& root : roots) {
    std::shared_ptr<const safe::Dir> root_dir;
    try {
      root_dir = std::make_shared<const safe::Dir>(safe::open_dir(root.string()));
    } catch (const safe::Failure& e) {
      throw ToolError::internal(
          fmt::format("Failed to read directory '{}': {}", root.string(), errno_text(e.code())));
    }
    std::vector<Pending> stack{{nullptr, {}, root}};
    while (!stack.empty()) {
      Pending next = std::move(stack.back());
      stack.pop_back();
      std::shared_ptr<const safe::Dir> dir = root_dir;
      if (next.parent) {
        try {
          dir = std::make_shared<const safe::Dir>(safe::open_subdir_at(*next.parent, next.name));
        } catch (const safe::Failure&) {
          continue;  // gone, swapped for a link, or unreadable
        }
      }
      const int fd = ::dup(dir->fd());
      DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
      if (!listing) {
        const int code = errno;
        if (fd >= 0) ::close(fd);
        if (!next.parent)
          throw ToolError::internal(
              fmt::format("Failed to read directory '{}': {}", root.string(), errno_text(code)));
        continue;
      }
      std::unique_ptr<DIR, int (*)(DIR*)> guard(listing, ::closedir);
      ::rewinddir(listing);
      struct stat self {};
      if (::fstat(dir->fd(), &self) != 0 || !entered.emplace(self.st_dev, self.st_ino).second) continue;
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
          if (errno != 0) throw ToolError::internal("Failed to read directory entry: " + errno_text(errno));
          break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The review queue names files by UTF-8 text: another name could not be staged as itself.
        if (!platform::text::is_valid_utf8(name)) continue;
        struct stat st {};
        if (::fstatat(dir->fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        fs::path path = next.path / entry->d_name;
        if (S_ISDIR(st.st_mode)) {
          if (is_skipped_dir(name) || name.front() == '.') continue;
          if (entered.contains({st.st_dev, st.st_ino})) continue;
          stack.push_back({dir, std::string(name), std::move(path)});
        } else if (S_ISREG(st.st_mode)) {
          if (auto content = read_eligible(*dir, entry->d_name)) visit(std::move(path), std::move(*content));
        }
      }
    }
  }
}

[[noreturn]] void too_many(const std::vector<fs::path>& roots, const fs::path& path) {
  // The root the file was found under, as the caller gave it.
  std::string root = roots.empty() ? path.string() : roots.front().string();
  for (const auto& r : roots) {
    const fs::path base = platform::safe_files::canonical(r.string()).value_or(r.string());
    auto rel = path.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") {
      root = r.string();
      break;
    }
  }
  throw ToolError::internal(
      fmt::format("Too many files to capture under '{}'; run the command from a narrower folder", root));
}

}  // namespace

bool is_skipped_dir(std::string_view name) {
  return std::find(kSkippedDirNames.begin(), kSkippedDirNames.end(), name) != kSkippedDirNames.end();
}

ScopeSnapshot capture_scope_snapshot(const std::vector<fs::path>& roots, const CaptureLimits& limits,
                                     const std::vector<fs::path>& other_roots) {
  ScopeSnapshot snapshot;
  std::uint64_t bytes = 0;
  walk(roots, other_roots, [&](fs::path path, std::string content) {
    bytes += content.size();
    if (snapshot.size() >= limits.max_files || bytes > limits.max_bytes) too_many(roots, path);
    auto hash = platform::crypto::sha256_hex(content);
    snapshot.insert_or_assign(path.string(), SnapshotEntry{std::move(hash), std::move(content)});
  });
  return snapshot;
}

std::vector<fs::path> capture_roots(const std::vector<std::string>& write_roots) {
  std::vector<fs::path> found;
  for (auto& root : platform::path_scope::usable_roots(write_roots)) found.emplace_back(std::move(root));
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& root : found) {
    const bool inner = std::any_of(out.begin(), out.end(), [&](const fs::path& outer) {
      auto rel = root.lexically_relative(outer);
      return !rel.empty() && *rel.begin() != "..";
    });
    if (!inner) out.push_back(std::move(root));
  }
  return out;
}

Detection detect_changes(const std::vector<fs::path>& roots, const ScopeSnapshot& snapshot,
                         const CaptureLimits& limits, const std::vector<fs::path>& other_roots) {
  Detection found;
  std::size_t files = 0;
  std::uint64_t kept = 0;
  walk(roots, other_roots, [&](fs::path path, std::string content) {
    ++files;
    auto it = snapshot.find(path.string());
    if (it != snapshot.end() && it->second.sha256 == platform::crypto::sha256_hex(content)) return;
    std::string previous = it == snapshot.end() ? std::string() : it->second.content;
    if (files > limits.max_files || kept + previous.size() + content.size() > limits.max_bytes) {
      ++found.not_staged;
      return;
    }
    kept += previous.size() + content.size();
    found.changes.push_back(FileChange{std::move(path), std::move(previous), std::move(content)});
  });
  return found;
}

namespace {

// The change staged for one file; none when it could not be (and the settings go on).
std::optional<service::PendingFilesystemChange> stage_one(platform::pg::Pool& pool, const FileChange& change,
                                                          const std::string& path,
                                                          const StagingSettings& settings) {
  service::WriteProposal proposal;
  proposal.path = path;
  proposal.proposed_content = change.new_content;
  proposal.previous_content = change.previous_content;
  proposal.source_type = "command";
  proposal.source_id = settings.source_id;
  proposal.triggering_tool_call_id = settings.triggering_tool_call_id;
  proposal.self_directed = false;
  auto fail = [&](const std::string& text) -> std::optional<service::PendingFilesystemChange> {
    if (settings.stop_on_failure) throw ToolError::internal(text);
    platform::log::warn(settings.log_target, "Failed to enqueue change for '{}': {}", path, text);
    return std::nullopt;
  };
  auto enqueue = [&]() -> std::optional<service::PendingFilesystemChange> {
    try {
      return service::enqueue_write(pool, settings.user_id, proposal);
    } catch (const error::AppError& e) {
      if (e.kind() == error::AppError::Kind::Conflict && settings.merge_into_pending) return std::nullopt;
      return fail(settings.stop_on_failure ? "Failed to enqueue command change: " + service_error_text(e)
                                           : service_error_text(e));
    } catch (const std::exception& e) {
      return fail(settings.stop_on_failure ? "Failed to enqueue command change: " + service_error_text(e)
                                           : service_error_text(e));
    }
  };
  if (auto staged = enqueue()) return staged;
  if (!settings.merge_into_pending || !settings.stop_on_failure) return std::nullopt;

  // The path has a pending change: the command's text replaces its proposal.
  std::optional<platform::Uuid> pending;
  try {
    pending = service::find_pending_by_path(pool, settings.user_id, path);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to look up pending change: " + service_error_text(e));
  }
  if (!pending) {
    // Decided in the meantime: a second insert.
    try {
      return service::enqueue_write(pool, settings.user_id, proposal);
    } catch (const std::exception& e) {
      throw ToolError::internal("Failed to enqueue command change: " + service_error_text(e));
    }
  }
  try {
    // The file on disk is the command's now: the change records that, so that a reject puts
    // back what was there before the command ran, as for a command's own change.
    return service::merge_command_output(pool, *pending, settings.user_id, change.previous_content,
                                         change.new_content);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to merge command change into existing pending change: " +
                              service_error_text(e));
  }
}

}  // namespace

std::vector<StagedChange> stage_changes(platform::pg::Pool& pool, const std::vector<FileChange>& changes,
                                        const StagingSettings& settings) {
  std::vector<StagedChange> out;
  for (const auto& change : changes) {
    const std::string path = change.path.string();
    auto staged = stage_one(pool, change, path, settings);
    if (!staged) continue;
    bool applied = false;
    if (settings.auto_apply) {
      try {
        auto result =
            service::approve_and_apply(pool, settings.user_id, staged->change_id, settings.apply_roots,
                                       services::verification_service::VerificationAction::Clear);
        applied = result.status == "applied";
      } catch (const std::exception& e) {
        platform::log::emit(
            platform::log::Level::Warn, settings.log_target,
            settings.stop_on_failure
                ? "auto-apply of command-produced change failed; left pending"
                : "auto-apply of command-produced change failed; left pending: " + service_error_text(e),
            {platform::log::str("error", service_error_text(e)),
             platform::log::str("change_id", staged->change_id.str())});
      }
    }
    out.push_back(StagedChange{platform::text::from_utf8_lossy(path), staged->change_id, applied,
                               change.previous_content.size(), change.new_content.size()});
  }
  return out;
}

}  // namespace zarvo_backend::agent::tools::execute_command
