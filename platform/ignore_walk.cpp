/*
 * Walks a folder depth first, or judges one path without listing anything, against a stack of
 * ignore-file levels. Both ways first push a level for each folder from "/" down to the root, then
 * one more for each folder they enter, so the stack mirrors the path being judged. Ignore text is
 * parsed into patterns once, when its level is pushed, and matched against absolute paths cut down
 * to the ignore file's own folder. Folders have to be judged from the top down, because a pattern
 * that hits a folder does not by itself hit what lies inside it.
 */
#include "platform/ignore_walk.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <span>
#include <sstream>

#include "platform/safe_files.hpp"

namespace platform::ignore_walk {

namespace {

// The most of an ignore file (or a git pointer file) that is read.
constexpr std::size_t kMaxIgnoreFileBytes = 1048576;

// A regular file's text: a pipe, device or link in the walked folder is passed over.
std::optional<std::string> read_text(const std::string& path) {
  try {
    // A file that cannot be opened or read gives the same answer as a missing one, so one bad
    // ignore file does not end the walk.
    return safe_files::open_regular(path).read_up_to(kMaxIgnoreFileBytes);
  } catch (const safe_files::Failure&) {
    return std::nullopt;
  }
}

// A file of the user's own git configuration, which may well be a link (to a dotfiles
// folder): the link is resolved first.
std::optional<std::string> read_config_text(const std::string& path) {
  std::error_code ec;
  // Resolving also fails for a file that does not exist, which is the ordinary case of a user
  // without that configuration.
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return read_text(real.string());
}

bool exists(const std::string& path) {
  try {
    return safe_files::stat_path(path).has_value();
  } catch (const safe_files::Failure&) {
    return false;
  }
}

// Adds a slash only when `dir` does not end in one: "/" and "a" give "/a", not "//a".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The parts are views into `path`, whose
// text must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The bracket expression at the start of `p` (just after "["): whether it matches `c`, and
// how many bytes it spans including the closing "]"; none when it is not closed.
std::optional<std::pair<bool, std::size_t>> match_class(std::string_view p, char c) {
  // For "a-c]x" and 'b' the range a-c sets `found`, and the "]" at index 3 returns true with 4
  // bytes; the caller adds 1 for the "[".
  std::size_t i = 0;
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  while (i < p.size()) {
    char lo = p[i];
    // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
    if (lo == ']' && !first) return std::make_pair(found != negated, i + 1);
    first = false;
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    ++i;
    char hi = lo;
    // A "-" just before the closing "]" is no range: in "[a-]" it is read as a member in the next
    // round.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      hi = p[i + 1];
      i += 2;
      if (hi == '\\' && i < p.size()) hi = p[i++];
    }
    // Compared as unsigned bytes, so bytes above 127 keep their order where plain char is signed.
    // The scan goes on after a hit, as the length up to the "]" is still needed.
    if (static_cast<unsigned char>(lo) <= static_cast<unsigned char>(c) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      found = true;
  }
  return std::nullopt;
}

// Matches whole components from the left, and both sides must run out together: "a/b" does not
// match "a/b/c".
bool match_components(std::span<const std::string> pattern, std::span<const std::string_view> path) {
  if (pattern.empty()) return path.empty();
  if (pattern[0] == "**") {
    // A trailing "**" matches everything inside, never the folder itself.
    if (pattern.size() == 1) return !path.empty();
    for (std::size_t k = 0; k <= path.size(); ++k)
      if (match_components(pattern.subspan(1), path.subspan(k))) return true;
    return false;
  }
  return !path.empty() && glob_match(pattern[0], path[0]) &&
         match_components(pattern.subspan(1), path.subspan(1));
}

std::optional<IgnoreFile::Pattern> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An escaped "\#" or "\!" passes the tests for a comment and a negation, because the line then
  // begins with the backslash; glob_match later takes the character literally.
  if (line.empty() || line[0] == '#') return std::nullopt;
  // Trailing blanks go unless the last one is escaped.
  while (!line.empty() && line.back() == ' ') {
    // Counts the backslashes just before the blank. An odd count means the blank itself is
    // escaped; with two, they form an escaped backslash and the blank goes.
    std::size_t slashes = 0;
    for (auto i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  IgnoreFile::Pattern p;
  if (!line.empty() && line[0] == '!') {
    p.negated = true;
    line.remove_prefix(1);
  }
  // The trailing slash has to go before the search for a slash below: "build/" stays a bare name
  // that matches at any depth, while "/build" and "a/build" are anchored.
  if (!line.empty() && line.back() == '/') {
    p.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.find('/') != std::string_view::npos) {
    p.anchored = true;
    for (auto part : split_components(line)) p.components.emplace_back(part);
  } else if (!line.empty()) {
    p.components.emplace_back(line);
  }
  // Nothing is left of a line such as "/" or "!". Dropping it here keeps the rule that a stored
  // pattern has at least one component, which matched() relies on when it takes components[0].
  if (p.components.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

std::string config_dir(const std::string& home) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg);
  return home + "/.config";
}

// The value of `core.excludesFile` in one git configuration text.
std::optional<std::string> excludes_file_setting(std::string_view text) {
  std::optional<std::string> found;
  std::string section;
  std::istringstream in{std::string(text)};
  std::string raw;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto strip = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  while (std::getline(in, raw)) {
    auto line = strip(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto end = line.find_first_of(" \t]");
      // For "[core]" the bracket is found at 5, so 4 characters from index 1 give "core".
      // Lowercased, since section and key names are compared without regard to case.
      section = lower(std::string(line.substr(1, end == std::string_view::npos ? line.npos : end - 1)));
      continue;
    }
    if (section != "core") continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(std::string(strip(line.substr(0, eq)))) != "excludesfile") continue;
    auto value = strip(line.substr(eq + 1));
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // No early return: a later setting in the same text replaces an earlier one.
    found = std::string(value);
  }
  return found;
}

// The exclude file of the repository whose work tree is `dir` (".git" a folder, or a file
// "gitdir: …" of a linked work tree).
std::string exclude_path_of(const std::string& dir) {
  const auto dot_git = join(dir, ".git");
  // When the stat fails, `st` stays empty and the pointer-file branch is tried; unreadable text
  // then leads to the plain ".git/info/exclude" path.
  std::optional<safe_files::Stat> st;
  try {
    st = safe_files::stat_path(dot_git);
  } catch (const safe_files::Failure&) {
  }
  if (st && st->is_dir) return join(dot_git, "info/exclude");
  auto text = read_text(dot_git).value_or("");
  std::string_view line(text);
  if (!line.starts_with("gitdir:")) return join(dot_git, "info/exclude");
  line.remove_prefix(7);
  while (!line.empty() && (line.front() == ' ')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.remove_suffix(1);
  // A relative "gitdir:" path is taken from the work tree's folder.
  std::string git_dir = line.starts_with("/") ? std::string(line) : join(dir, line);
  // A linked work tree shares the exclude file of its main repository, which "commondir" points
  // to. With the git folder "/r/.git/worktrees/w" and "../.." in that file, the result is
  // "/r/.git/worktrees/w/../../info/exclude".
  if (auto common = read_text(join(git_dir, "commondir"))) {
    std::string_view c(*common);
    while (!c.empty() && (c.back() == '\n' || c.back() == '\r')) c.remove_suffix(1);
    git_dir = c.starts_with("/") ? std::string(c) : join(git_dir, c);
  }
  return join(git_dir, "info/exclude");
}

// A file without a usable pattern counts as absent, so an IgnoreFile held by a Level has something
// to match.
std::optional<IgnoreFile> load(const std::string& dir, const std::string& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  IgnoreFile ignore(dir, *text);
  if (ignore.empty()) return std::nullopt;
  return ignore;
}

// What one folder on the current path contributes to the judgement. The patterns in it are
// relative to `dir`.
struct Level {
  std::string dir;
  std::optional<IgnoreFile> dot_ignore;
  std::optional<IgnoreFile> git_ignore;
  bool repo_root = false;
  std::optional<IgnoreFile> exclude;  // of a repository root
};

// Holds the state of a single walk or judgement. Use a new one for each: the levels pushed by
// enter_top are not taken off again.
class Walker {
 public:
  Walker(const std::function<bool(const Entry&)>& visit, const WalkOptions& options)
      : visit_(visit), options_(options) {}

  // False means only that the visitor stopped the walk; a relative root or one that cannot be
  // opened visits nothing and gives true.
  bool run(const std::filesystem::path& root) {
    if (!root.is_absolute()) return true;
    const std::string top = enter_top(root);
    std::optional<safe_files::Dir> top_dir;
    try {
      top_dir.emplace(safe_files::open_dir(top));
    } catch (const safe_files::Failure&) {
      return true;  // missing, unreadable or reached through a link: nothing to visit
    }
    return walk_dir(*top_dir, top, "", 1);
  }

  // The judgement walk_dir makes of each entry on the way to `relative`, without listing.
  bool leaves_out(const std::filesystem::path& root, std::string_view relative) {
    if (!root.is_absolute() || relative.empty()) return false;
    std::string dir = enter_top(root);
    const auto names = split_components(relative);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].front() == '.') return true;
      const bool last = i + 1 == names.size();
      const std::string path = join(dir, names[i]);
      // Judged before the folder's own level is pushed, as its ignore files speak of its contents.
      // The last name is judged as a file, so a pattern "build/" does not leave out a `relative`
      // of "build".
      if (ignored(path, !last)) return true;
      if (!last) push_level(path);
      dir = path;
    }
    return false;
  }

 private:
  // The walked folder's path, with the levels from "/" down to it and the ignore files they hold.
  std::string enter_top(const std::filesystem::path& root) {
    std::string top = root.lexically_normal().string();
    // Normalizing keeps a trailing slash, which would make the parent of "/a/b/" come out as
    // "/a/b" and put that folder on the stack twice.
    if (top.size() > 1 && top.back() == '/') top.pop_back();
    std::vector<std::string> chain;
    for (std::filesystem::path p = top;; p = p.parent_path()) {
      auto s = p.string();
      if (s.size() > 1 && s.back() == '/') s.pop_back();
      chain.push_back(s);
      if (!p.has_relative_path()) break;
    }
    // Collected from the inside out, "/a/b", "/a", "/"; turned round so that the levels run from
    // the outermost folder to the deepest.
    std::reverse(chain.begin(), chain.end());
    top_ = top;
    if (options_.git_ignore_outside_repository) load_global();
    for (const auto& dir : chain) push_level(dir);
    return top;
  }

  void push_level(const std::string& dir) {
    Level level;
    level.dir = dir;
    level.dot_ignore = load(dir, join(dir, ".ignore"));
    level.repo_root = exists(join(dir, ".git"));
    if (level.repo_root) {
      level.exclude = load(dir, exclude_path_of(dir));
      load_global();
    }
    levels_.push_back(std::move(level));
    // Asked after the push, so that a repository root finds itself in the stack and its own
    // .gitignore is loaded.
    if (in_repo() || options_.git_ignore_outside_repository)
      levels_.back().git_ignore = load(dir, join(dir, ".gitignore"));
  }

  void load_global() {
    if (global_loaded_) return;
    // Set before the attempt, so a missing file is not looked for again at the next repository.
    global_loaded_ = true;
    if (auto path = global_excludes_path()) global_text_ = read_config_text(*path);
  }

  bool in_repo() const {
    for (const auto& l : levels_)
      if (l.repo_root) return true;
    return false;
  }

  bool ignored(const std::string& path, bool is_dir) const {
    using M = IgnoreFile::Match;
    // The deepest level is asked first, and the first answer other than None is final, including
    // Keep. This loop does not stop at a repository root, so an .ignore file above the repository
    // still counts and beats the .gitignore files inside it.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it)
      if (it->dot_ignore)
        if (auto m = it->dot_ignore->matched(path, is_dir); m != M::None) return m == M::Ignore;
    const Level* repo = nullptr;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->git_ignore)
        if (auto m = it->git_ignore->matched(path, is_dir); m != M::None) return m == M::Ignore;
      // Tested after the level's .gitignore, so the root's own file counts but those above the
      // nearest repository do not.
      if (it->repo_root) {
        repo = &*it;
        break;
      }
    }
    // The global text stays loaded once a repository has been met; this return keeps it from
    // judging folders outside one later in the same walk.
    if (!repo && !options_.git_ignore_outside_repository) return false;
    if (repo && repo->exclude)
      if (auto m = repo->exclude->matched(path, is_dir); m != M::None) return m == M::Ignore;
    if (global_text_) {
      // Outside a repository the global patterns are relative to the walked folder.
      const std::string& base = repo ? repo->dir : top_;
      // Anchored patterns depend on the base, so the text is parsed again when the walk moves to a
      // repository with another root, such as a nested one.
      if (!global_ || global_base_ != base) {
        global_.emplace(base, *global_text_);
        global_base_ = base;
      }
      if (auto m = global_->matched(path, is_dir); m != M::None) return m == M::Ignore;
    }
    return false;
  }

  // `depth` is that of the entries of `dir`: 1 for the walked folder's own.
  bool walk_dir(const safe_files::Dir& handle, const std::string& dir, const std::string& relative,
                std::size_t depth) {
    std::vector<std::string> names;
    try {
      names = safe_files::list_names(handle);
    } catch (const safe_files::Failure&) {
      return true;
    }
    for (auto& name : names) {
      if (name.front() == '.') continue;  // every hidden entry
      std::optional<safe_files::Stat> st;
      try {
        st = safe_files::stat_at(handle, name);
      } catch (const safe_files::Failure&) {
      }
      if (!st) continue;
      Entry entry;
      entry.path = join(dir, name);
      entry.relative = relative.empty() ? name : relative + "/" + name;
      entry.kind = st->is_dir       ? EntryKind::Directory
                   : st->is_link    ? EntryKind::Symlink
                   : st->is_regular ? EntryKind::File
                                    : EntryKind::Other;
      entry.dir = &handle;
      entry.name = name;
      const bool is_dir = entry.kind == EntryKind::Directory;
      // An ignored folder is not entered either, so a "!" line for a file inside it has no effect.
      if (ignored(entry.path, is_dir)) continue;
      if (!visit_(entry)) return false;
      // With a limit of 1 the root's entries have depth 1, and 1 < 1 fails: folders are visited
      // but not opened.
      if (is_dir && (!options_.max_depth || depth < *options_.max_depth)) {
        std::optional<safe_files::Dir> sub;
        try {
          sub.emplace(safe_files::open_subdir_at(handle, name));
        } catch (const safe_files::Failure&) {
          continue;  // swapped for a link or removed since it was listed
        }
        // Pushed only once the folder is open, and popped below before the result is looked at, so
        // the stack is back to this folder's levels for the next name.
        push_level(entry.path);
        bool go_on = walk_dir(*sub, entry.path, entry.relative, depth + 1);
        levels_.pop_back();
        if (!go_on) return false;
      }
    }
    return true;
  }

  // Both are references: the caller's visitor and options must outlive the walker.
  const std::function<bool(const Entry&)>& visit_;
  const WalkOptions& options_;
  std::string top_;
  std::vector<Level> levels_;
  bool global_loaded_ = false;
  std::optional<std::string> global_text_;
  // The parsed form of the global text for `global_base_`, a cache that the const ignored()
  // refills.
  mutable std::optional<IgnoreFile> global_;
  mutable std::string global_base_;
};

}  // namespace

// Trailing slashes are cut from the base because matched() expects the separator right after it;
// "/" itself is kept.
IgnoreFile::IgnoreFile(std::string base, std::string_view text) : base_(std::move(base)) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (auto p = parse_line(text.substr(0, nl))) patterns_.push_back(std::move(*p));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

IgnoreFile::Match IgnoreFile::matched(std::string_view path, bool is_dir) const {
  std::string_view rel = path;
  if (base_ != "/") {
    // The byte after the base must be a slash, or "/a/b" would also claim "/a/bc". The base "/"
    // skips this test, since its slash is already the separator.
    if (!rel.starts_with(base_) || (rel.size() > base_.size() && rel[base_.size()] != '/'))
      return Match::None;
    rel.remove_prefix(base_.size());
  }
  const auto components = split_components(rel);
  if (components.empty()) return Match::None;
  // Read from the last line back, so the first hit is the last matching line. A bare name is
  // compared with the path's last component alone.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    bool hit = it->anchored ? match_components(it->components, components)
                            : glob_match(it->components[0], components.back());
    if (hit) return it->negated ? Match::Keep : Match::Ignore;
  }
  return Match::None;
}

// Works without recursion, going back only to the latest "*". For "*ab" and "aab", "b" fails
// against the second "a"; the star then takes one character more and "ab" matches the rest.
bool glob_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::optional<std::size_t> star_p, star_s;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        while (pi < p.size() && p[pi] == '*') ++pi;
        star_p = pi;
        star_s = si;
        continue;
      }
      if (c == '?') {
        ++pi;
        ++si;
        continue;
      }
      if (c == '[') {
        if (auto cls = match_class(p.substr(pi + 1), s[si])) {
          if (cls->first) {
            pi += 1 + cls->second;
            ++si;
            continue;
          }
        } else if (s[si] == '[') {
          ++pi;
          ++si;
          continue;
        }
      } else {
        std::size_t width = 1;
        // A backslash at the very end of the pattern has nothing to escape and is compared as
        // itself.
        if (c == '\\' && pi + 1 < p.size()) {
          c = p[pi + 1];
          width = 2;
        }
        if (c == s[si]) {
          pi += width;
          ++si;
          continue;
        }
      }
    }
    if (!star_p) return false;
    pi = *star_p;
    // The star swallows one more character and the pattern resumes just after it; `si` moves on
    // with each retry, so the loop ends.
    si = ++*star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool walk(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit,
          const WalkOptions& options) {
  if (options.max_depth && *options.max_depth == 0) return true;
  Walker walker(visit, options);
  return walker.run(root);
}

bool left_out(const std::filesystem::path& root, std::string_view relative, const WalkOptions& options) {
  // Not called by leaves_out, but the walker keeps a reference to it, so it needs a name and must
  // live as long as the walker.
  const std::function<bool(const Entry&)> none = [](const Entry&) { return true; };
  Walker walker(none, options);
  return walker.leaves_out(root, relative);
}

std::optional<std::string> global_excludes_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::optional<std::string> setting;
  for (const auto& file : {join(config_dir(*home), "git/config"), join(*home, ".gitconfig")})
    if (auto text = read_config_text(file))
      if (auto value = excludes_file_setting(*text)) setting = value;
  // An empty setting falls back to the default file, even when it replaced a path from the earlier
  // configuration.
  if (setting && !setting->empty()) {
    if (setting->starts_with("~/")) return join(*home, setting->substr(2));
    return setting;
  }
  return join(config_dir(*home), "git/ignore");
}

}  // namespace platform::ignore_walk
