#pragma once
// A directory walk that leaves out what a developer's tools leave out: entries whose names
// begin with a dot, and what the ignore files say. Honoured, in this order of precedence:
// `.ignore` files (anywhere), `.gitignore` files inside a git repository, the repository's
// `.git/info/exclude`, and the user's global excludes (`core.excludesFile` of the git
// configuration, else `$XDG_CONFIG_HOME/git/ignore`). The ignore files of the folders above
// the walked folder count too; a deeper file overrides a shallower one, and within a file
// the last matching line wins. Symbolic links are reported, never followed; there is no
// depth limit unless the options set one. Entries come in the order the file system lists
// them, depth first.
//
//   ignore_walk::walk("/home/me/project", [](const ignore_walk::Entry& e) {
//     if (e.kind == ignore_walk::EntryKind::File) search(e.path);
//     return true;  // false ends the walk
//   });

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::safe_files {
class Dir;
}

namespace platform::ignore_walk {

// The lines of one ignore file, in the gitignore(5) pattern language: "#" comments, "!"
// negation, a "/" at the start or inside anchoring to the file's folder, a trailing "/"
// for folders only, "*", "?", "[…]" and "**" as a whole component, "\" escapes, trailing
// blanks dropped unless escaped.
class IgnoreFile {
 public:
  enum class Match { None, Ignore, Keep };
  // The patterns of `text`, relative to the folder `base` (an absolute path).
  IgnoreFile(std::string base, std::string_view text);
  // What the last matching line says of `path` (absolute, under the base).
  Match matched(std::string_view path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

  struct Pattern {
    std::vector<std::string> components;  // anchored: the path's components; else one name
    bool anchored = false;
    bool negated = false;
    bool dir_only = false;
  };

 private:
  std::string base_;
  std::vector<Pattern> patterns_;
};

// True when the glob `pattern` ("*", "?", "[…]", "\" escapes; no "/") matches all of `name`.
bool glob_match(std::string_view pattern, std::string_view name);

enum class EntryKind { File, Directory, Symlink, Other };

struct Entry {
  std::string path;      // the walked folder joined with the relative path
  std::string relative;  // the path below the walked folder, components joined by "/"
  EntryKind kind = EntryKind::Other;
  // The open folder holding the entry (valid during the visit only) and the entry's name in
  // it: open the entry through them (safe_files::open_regular_at), never by `path`.
  const safe_files::Dir* dir = nullptr;
  std::string name;
};

struct WalkOptions {
  // `.gitignore` files and the user's global excludes count outside a git repository too
  // (relative to the walked folder); inside one they always count.
  bool git_ignore_outside_repository = false;
  // How deep the walk goes: 1 visits the folder's direct entries only; none, no limit.
  std::optional<std::size_t> max_depth;
};

// Visits every entry under `root` that is neither hidden nor ignored (the root itself is
// not visited), descending into folders after visiting them. The root (absolute) is opened
// from "/" without following a link and every folder from its parent's descriptor, so a
// folder swapped for a link during the walk is never entered. Folders that cannot be read
// and entries that vanish are passed over silently. Returns false when `visit` ended the
// walk by returning false.
bool walk(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit,
          const WalkOptions& options = {});

// Whether walk(root, …, options) leaves out the file at `relative` (below `root`, components
// joined by "/"): a component that is hidden, or a folder on the way or the file itself that the
// ignore files say is ignored, read as they are now. Depth is not judged. False for an empty or
// a relative root.
bool left_out(const std::filesystem::path& root, std::string_view relative, const WalkOptions& options = {});

// The global excludes file of the user: `core.excludesFile` of `$XDG_CONFIG_HOME/git/config`
// (or `~/.config/git/config`) and `~/.gitconfig` (the latter wins), a leading "~/" expanded;
// else `$XDG_CONFIG_HOME/git/ignore` (or `~/.config/git/ignore`). None without a home.
std::optional<std::string> global_excludes_path();

}  // namespace platform::ignore_walk
