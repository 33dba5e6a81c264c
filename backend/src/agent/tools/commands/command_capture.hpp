#pragma once
// What a shell command did to the text files under its roots: a snapshot of every eligible
// file before the run, the files created or modified after it, and the staging of each such
// file as a pending change of source type "command" (already on disk: approving keeps it,
// rejecting can restore the snapshot's text).
//
// A file is eligible when it is a regular file (links followed) of at most 524288 bytes
// whose first 4096 bytes hold no NUL and whose whole content is UTF-8. Folders named in
// kSkippedDirNames are never entered, and every folder is entered once (by device and
// inode), so a link back to an ancestor ends. Names that are not UTF-8 are passed over: the
// review queue could not name them. A snapshot holds at most CaptureLimits.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::agent::tools::execute_command {

// clang-format off
inline constexpr std::array<std::string_view, 29> kSkippedDirNames = {
    ".git", ".svn", "dist", "eggs", ".tox", "venv", ".env", "Pods", ".next", ".nuxt", "build", ".eggs",
    ".venv", "target", ".cache", "vendor", ".build", "zig-out", ".gradle", "elm-stuff", ".zig-cache",
    "__pycache__", ".mypy_cache", ".svelte-kit", "DerivedData", "node_modules", ".svelte-hite",
    ".pytest_cache", "bower_components"};
// clang-format on
inline constexpr std::size_t kNulScanBytes = 4096;
inline constexpr std::uint64_t kMaxCapturedFileBytes = 524288;

// True when the walk never enters a folder of this name (exact bytes).
bool is_skipped_dir(std::string_view name);

// The most a snapshot takes in; more is refused before the command runs.
struct CaptureLimits {
  std::size_t max_files = 20000;
  std::uint64_t max_bytes = 256ull * 1024 * 1024;
};

struct SnapshotEntry {
  std::string sha256;
  std::string content;
};
// Eligible files by path: the root (canonical when it can be) joined with the names walked.
using ScopeSnapshot = std::map<std::string, SnapshotEntry>;

// One file the command created or modified.
struct FileChange {
  std::filesystem::path path;
  std::string previous_content;  // empty for a file the snapshot did not hold
  std::string new_content;
};

// Folders in `other_roots` (the roots of other conversations, projects and workflows) are never
// entered, whatever their path: another's changes inside this command's root are not its own.
// Throws ToolError::Internal: "Failed to read directory '<root>': …", "Failed to read
// directory entry: …", and "Too many files to capture under '<root>'; run the command from a
// narrower folder" past the limits.
ScopeSnapshot capture_scope_snapshot(const std::vector<std::filesystem::path>& roots,
                                     const CaptureLimits& limits = {},
                                     const std::vector<std::filesystem::path>& other_roots = {});

// The folders a command may write and whose changes are captured: the write roots that exist
// as folders, canonical, each once, an inner root left out when its outer root is there.
std::vector<std::filesystem::path> capture_roots(const std::vector<std::string>& write_roots);

// What a command changed: the changes kept, and how many more changed files were past the
// limits (left on disk as the command wrote them, not staged).
struct Detection {
  std::vector<FileChange> changes;
  std::size_t not_staged = 0;
};

// The eligible files that are new or whose hash differs from the snapshot's, in walk order.
// Deleted files give nothing. The same read errors as the capture; the limits are not a
// failure here (the command has run): past them a changed file is counted, not kept.
Detection detect_changes(const std::vector<std::filesystem::path>& roots, const ScopeSnapshot& snapshot,
                         const CaptureLimits& limits = {},
                         const std::vector<std::filesystem::path>& other_roots = {});

// How the changes of one run are staged; the two callers differ (the shell command tool
// and the approval of a queued command).
struct StagingSettings {
  platform::Uuid user_id;
  std::optional<platform::Uuid> source_id;
  std::optional<std::string> triggering_tool_call_id;
  // A path that already has a pending change: merge into it (the tool), or count the staging
  // as failed (the approval).
  bool merge_into_pending = true;
  // A failed staging ends the whole call with ToolError::Internal (the tool), or is logged
  // and the next change goes on (the approval).
  bool stop_on_failure = true;
  bool auto_apply = false;
  std::vector<std::string> apply_roots;
  std::string_view log_target;
};

struct StagedChange {
  std::string path;  // as text, bytes that are not UTF-8 replaced
  platform::Uuid change_id;
  bool applied = false;
  std::size_t bytes_old = 0;
  std::size_t bytes_new = 0;
};

// Stages each change in order as a pending change of source type "command", applied at once
// with auto_apply. A change that could not be staged (without stop_on_failure) is left out.
std::vector<StagedChange> stage_changes(platform::pg::Pool& pool, const std::vector<FileChange>& changes,
                                        const StagingSettings& settings);

}  // namespace zarvo_backend::agent::tools::execute_command
