/*
 * Decides whether paths lie within allowed folders and turns requested writes and roots into forms
 * that can be checked. Tests compare whole path components, and roots are canonicalised again on
 * each test, so answers follow the file system as it is at that moment. A write target is resolved
 * from its deepest existing ancestor, tested against the roots there, and only then extended by
 * the names still to be created.
 */
#include "platform/path_scope.hpp"

#include "platform/safe_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <sys/stat.h>

namespace platform::path_scope {

namespace fs = std::filesystem;

namespace {

// The path's non-empty components ("/a//b/" gives "/", "a", "b").
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // Iterating a path with a trailing slash yields an empty last part; dropping it makes "/a/b/"
  // equal to "/a/b".
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

bool has_dot_parts(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == "." || part == ".."; });
}

// `p` with its "." and ".." parts resolved: the existing part through the file system
// (links followed), the rest as text.
fs::path resolve_dots(const fs::path& p) {
  // A path without dot parts comes back as given, its links not followed; resolve_write_target
  // therefore canonicalises before it asks path_under_any_root.
  if (!has_dot_parts(p)) return p;
  std::error_code ec;
  auto resolved = fs::weakly_canonical(p, ec);
  if (!ec) return resolved;
  return p.lexically_normal();
}

// The canonical root, or its text with dots resolved when it cannot be canonicalised;
// none for a relative root.
std::optional<fs::path> usable_root(const std::string& root) {
  // Before canonicalising: a relative root would be resolved against the working folder.
  fs::path raw(root);
  if (!raw.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  if (!ec) return canonical;
  return raw.lexically_normal();
}

// The size test comes first because std::equal would otherwise read past the end of a shorter
// path. Comparing components keeps "/work2" out of "/work".
bool starts_with_components(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  return root.size() <= path.size() && std::equal(root.begin(), root.end(), path.begin());
}

// Does not follow a final link, so a dangling link counts as existing. The walk in
// resolve_write_target then stops at it and canonicalising fails, instead of the link's name being
// taken for a file to create.
bool exists_itself(const fs::path& p) {
  std::error_code ec;
  auto status = fs::symlink_status(p, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// `p` without "." parts, doubled separators or trailing separators.
fs::path tidy(const fs::path& p) {
  // ".." parts are kept, since dropping one as text could change the meaning of a path that passes
  // a link.
  fs::path out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out /= part;
  return out;
}

}  // namespace

bool path_under_any_root(std::string_view path, const std::vector<std::string>& roots) {
  fs::path p(path);
  if (!p.is_absolute()) return false;
  auto parts = components(resolve_dots(p));
  for (const auto& root : roots) {
    auto usable = usable_root(root);
    if (usable && starts_with_components(parts, components(*usable))) return true;
  }
  return false;
}

bool path_in_scope(std::string_view path, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders) {
  // Only the files are canonicalised here, so a path that reaches a listed file through a link
  // does not equal it.
  auto parts = components(fs::path(path));
  for (const auto& file : files) {
    std::error_code ec;
    auto canonical = fs::canonical(file, ec);
    if (components(ec ? fs::path(file) : canonical) == parts) return true;
  }
  return path_under_any_root(path, folders);
}

std::variant<ResolvedWriteTarget, std::string> resolve_write_target(
    std::string_view path, const std::vector<std::string>& write_roots) {
  fs::path requested(path);
  fs::path absolute;
  if (requested.is_absolute()) {
    absolute = requested;
  } else {
    if (write_roots.empty())
      return std::string("Cannot resolve relative path: no write roots are configured.");
    absolute = fs::path(write_roots.front()) / requested;
  }
  absolute = tidy(absolute);

  std::vector<fs::path> missing;
  fs::path existing = absolute;
  // Climbs to the deepest existing part. With only "/w" present, "/w/a/b/c.txt" collects c.txt, b
  // and a in that order, which is why the list is reversed before rebuilding.
  while (!exists_itself(existing)) {
    missing.push_back(existing);
    auto parent = existing.parent_path();
    if (parent.empty() || parent == existing)
      return fmt::format("No existing ancestor found for {}; cannot resolve.", absolute.string());
    existing = parent;
  }

  std::error_code ec;
  auto canonical = fs::canonical(existing, ec);
  if (ec) return fmt::format("Cannot canonicalize {}: {}", existing.string(), ec.message());
  // Tests the canonical ancestor, not the requested text, so a link under a root that points
  // elsewhere is refused.
  if (!path_under_any_root(canonical.string(), write_roots))
    return fmt::format("Path is outside allowed write roots: {}", canonical.string());

  std::reverse(missing.begin(), missing.end());
  ResolvedWriteTarget target;
  fs::path built = canonical;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    auto name = missing[i].filename();
    // A ".." among the missing names would climb back out of the ancestor that was just checked.
    if (name.empty() || name == "." || name == "..")
      return fmt::format("Path component has no name: {}", missing[i].string());
    built /= name;
    // The last missing name is the target itself. For "/w/a/b/c.txt" above, this lists "/w/a" and
    // "/w/a/b".
    if (i + 1 < missing.size()) target.creates_directories.push_back(built.string());
  }
  target.path = built.string();
  // Checked on the rebuilt path, so a link that leads into a .git folder is caught too.
  if (in_git_folder(target.path)) return git_folder_refusal(target.path);
  return target;
}

bool in_git_folder(std::string_view path) {
  const fs::path p(path);
  // Whole components are compared, so ".gitignore" and ".github" do not match.
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".git"; });
}

std::string git_folder_refusal(std::string_view path) {
  return fmt::format(
      "Refusing to write inside a .git folder: {}. Git runs the programs its configuration and hooks name; "
      "change the repository through git commands the user approves.",
      path);
}

std::string recovery_dir_for_write(std::string_view path, const std::vector<std::string>& roots) {
  fs::path p(path);
  if (!p.is_absolute() && !roots.empty()) p = fs::path(roots.front()) / p;
  p = tidy(p);
  auto parent = p.parent_path();
  // "/" is its own parent and a bare name without roots has none; both return the path itself.
  if (parent.empty() || parent == p) return p.string();
  return parent.string();
}

bool is_path_ancestor_or_equal(std::string_view ancestor, std::string_view path) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  ancestor = strip(ancestor);
  path = strip(path);
  if (ancestor == path) return true;
  // Stripping turns "/" into empty text, so position 0 is tested and every absolute path matches.
  // For "/a" and "/ab" the character at 2 is "b", so they do not match.
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

std::vector<std::string> existing_absolute_folders(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    fs::path path(p);
    if (p.empty() || !path.is_absolute()) continue;
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec || !fs::is_directory(canonical, ec) || ec) continue;
    // A folder and a link to it share one canonical text, so the first one given sets the
    // position.
    if (seen.insert(canonical.string()).second) out.push_back(canonical.string());
  }
  return out;
}

std::string below_canonical_root(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    const auto given = safe_files::lexical_path(root);
    if (!given || !is_path_ancestor_or_equal(*given, path)) continue;
    const auto canonical = safe_files::canonical(root);
    // A root already in canonical form changes nothing, so the search moves on to later roots.
    if (!canonical || *canonical == *given) continue;
    // The rest keeps its leading slash: with root "/l" leading to "/data", "/l/x" gives "/x" and
    // then "/data/x".
    const std::string rest = *given == "/" ? path : path.substr(given->size());
    // Prefixing "/" to a rest that already starts with a slash would double it.
    if (*canonical == "/") return rest.empty() ? "/" : rest;
    return *canonical + rest;
  }
  return path;
}

std::vector<OpenRoot> open_roots(const std::vector<std::string>& paths) {
  std::vector<OpenRoot> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& p : paths) {
    fs::path path(p);
    if (p.empty() || !path.is_absolute() || has_dot_parts(path)) continue;
    const std::string text = tidy(path).string();
    try {
      auto dir = std::make_shared<const safe_files::Dir>(safe_files::open_dir(text));
      struct stat st {};
      // Device and inode are read from the open descriptor, so duplicates are judged by the folder
      // actually opened, whatever its path text.
      if (::fstat(dir->fd(), &st) != 0 || !seen.emplace(st.st_dev, st.st_ino).second) continue;
      out.push_back({text, std::move(dir)});
    } catch (const safe_files::Failure&) {
      // Missing, not a folder, or reached through a link: not a root.
    }
  }
  return out;
}

std::vector<std::string> usable_roots(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // Only the path texts are moved out; the open folders are let go with the temporary list.
  for (auto& root : open_roots(paths)) out.push_back(std::move(root.path));
  return out;
}

}  // namespace platform::path_scope
