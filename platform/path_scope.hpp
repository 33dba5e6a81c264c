#pragma once
// The path tests that confine file access to the folders the user allowed. Every file
// access of tools, endpoints and scanners goes through them (the agent's tools as
// `agent::fs_access`). They only read file metadata.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::safe_files {
class Dir;
}

namespace platform::path_scope {

// Where a requested write really lands.
struct ResolvedWriteTarget {
  // The canonical form of the deepest existing part, followed by the missing names.
  std::string path;
  // Folders to create before the write, outermost first; empty when the parent exists.
  std::vector<std::string> creates_directories;
  bool operator==(const ResolvedWriteTarget&) const = default;
};

// True when `path` lies at or under one of `roots`, compared component by component. Each
// root is canonicalised; a root that cannot be is used with its "." and ".." parts resolved
// as text, and a relative one allows nothing. A path holding "." or ".." parts is resolved
// first (links of its existing part followed), so "/w/../etc" never lies under "/w". A
// relative path and an empty list of roots allow nothing.
bool path_under_any_root(std::string_view path, const std::vector<std::string>& roots);

// True when `path` equals one of the scoped files (each canonicalised when possible) or lies
// under one of the scoped folders.
bool path_in_scope(std::string_view path, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders);

// True when a component of `path` is ".git": git runs the programs its configuration and
// hooks name, so the agent's file tools never write there.
bool in_git_folder(std::string_view path);
// The refusal of a write into a ".git" folder.
std::string git_folder_refusal(std::string_view path);

// The target of a write of `path` under `write_roots`, or the refusal's text. A target
// inside a ".git" folder is refused.
std::variant<ResolvedWriteTarget, std::string> resolve_write_target(
    std::string_view path, const std::vector<std::string>& write_roots);

// The folder whose addition to the roots would allow writing `path`: its parent, after a
// relative path was joined to the first root.
std::string recovery_dir_for_write(std::string_view path, const std::vector<std::string>& roots);

// `path` (absolute, no "." or "..") taken below a root's canonical location when it lies
// below the root as the root was given (through a link, say): the roots are the user's own
// settings, and only they are resolved through links; below a root everything is reached
// without following one. Otherwise `path` itself.
std::string below_canonical_root(const std::string& path, const std::vector<std::string>& roots);

// Text test: after trailing "/" are removed, equal, or `path` starts with `ancestor` + "/".
bool is_path_ancestor_or_equal(std::string_view ancestor, std::string_view path);

// The usable roots of a request: absolute paths of existing folders, canonicalised, each once.
std::vector<std::string> existing_absolute_folders(const std::vector<std::string>& paths);

// A root opened as a folder: its path and the descriptor everything under it is reached by.
struct OpenRoot {
  std::string path;
  std::shared_ptr<const safe_files::Dir> dir;
};

// The roots of a request opened, each once: absolute paths of existing folders, opened from
// "/" one name at a time without following a link (safe_files::open_dir). Roots are kept in
// their canonical form, so a root whose path passes a link is refused (left out), like one
// that is missing or not a folder; "." parts and repeated separators are tidied first.
std::vector<OpenRoot> open_roots(const std::vector<std::string>& paths);

// The paths of open_roots: the roots of a request that may be used, checked as the sandbox
// and the capture will open them.
std::vector<std::string> usable_roots(const std::vector<std::string>& paths);

}  // namespace platform::path_scope
