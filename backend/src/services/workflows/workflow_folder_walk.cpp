/*
 * Lists the files below a folder that pass a set of filters, and tests Markdown files by the
 * values in their YAML front matter. The bounded walk does the work; the blocking walk and the
 * preview wrap it and differ in what they return. A call first fixes the allowed roots and the
 * folder in canonical form, then checks each entry the walk hands over, from cheap tests on the
 * path to reading the file's head. A front matter test parses that head once, follows each
 * predicate's dotted path to a JSON value and applies the operator. Bad arguments throw before the
 * walk starts, while an entry that fails a test is just left out.
 */
#include "services/workflows/workflow_folder_walk.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "error.hpp"
#include "platform/glob.hpp"
#include "platform/ignore_walk.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/files/markdown_frontmatter.hpp"
#include "services/review/file_provenance.hpp"

namespace zarvo_backend::services::unified_workflow_run_service {

ZARVO_JSON_RECORD_IMPL(FileTriggeredInput)

namespace {

namespace bj = boost::json;
namespace log = platform::log;
using models::query::Op;
using models::workflow::FrontmatterCombinator;
using models::workflow::FrontmatterQuery;

constexpr std::string_view kWalkTarget = "zarvo_backend::services::unified_workflow_run_service";

// The canonical form of `path` (links resolved), or the errno of the failure.
std::variant<std::string, int> canonical_path(const std::string& path) {
  // errno is read directly after the call, before other work can change it. A failure that left it
  // at zero is reported as ENOENT, so the int is never 0.
  auto resolved = platform::safe_files::canonical(path);
  if (!resolved) return errno ? errno : ENOENT;
  return std::move(*resolved);
}

// Whether the canonical `path` is `root` or lies below it, component by component.
bool lies_under(std::string_view path, std::string_view root) {
  // The root directory needs its own case: its one character is already the slash, so for "/etc"
  // the test below would look at "e" and refuse the path.
  if (root == "/") return path.starts_with('/');
  // The character after the prefix must be a slash or the end: "/data/ab" starts with "/data/a"
  // but does not lie under it, while "/data/a/b" does.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool under_any(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return lies_under(path, r); });
}

// The last component of a path and its extension as a file system names them: the part after
// the last "." of the name, none for a name without one or with only a leading one.
std::string_view name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz", ".env" gives none and "a." gives an empty extension. ".." has its last
  // dot at index 1, so the test for a leading dot would not catch it.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7f can be in a plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string unicode_lower(std::string_view text) {
  auto u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the host's language settings, so a filter
  // matches the same on every machine.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// `bytes` cut back to the end of its last complete UTF-8 character: a character split by the
// read limit is dropped, not read as an error.
std::string_view cut_to_whole_characters(std::string_view bytes) {
  std::size_t start = bytes.size();
  // Steps back over continuation bytes (10xxxxxx) to the last lead byte; four steps are enough
  // because a UTF-8 character has at most four bytes.
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    const auto b = static_cast<unsigned char>(bytes[start - 1]);
    if ((b & 0xc0) != 0x80) {
      // The lead byte of the last character: keep it only when its sequence is complete.
      const std::size_t lead = start - 1;
      // The lead byte's high bits give the sequence length. A byte that is no valid lead counts as
      // 1, so it is kept and the caller's UTF-8 check still sees it.
      const std::size_t need = b < 0x80           ? 1
                               : (b >> 5) == 0x6  ? 2
                               : (b >> 4) == 0xe  ? 3
                               : (b >> 3) == 0x1e ? 4
                                                  : 1;
      // For text ending in e2 82, the lead e2 needs 3 bytes and only 2 are there, so both are
      // dropped.
      return bytes.size() - lead >= need ? bytes : bytes.substr(0, lead);
    }
    --start;
  }
  return bytes;
}

// A mapping or sequence carrying a tag of its own (not the core schema's) is a tagged value.
bool is_tagged(const YAML::Node& node) {
  // "?" and "!" are YAML's non-specific tags, which stand for a node whose author wrote no tag, so
  // they do not count as tagged.
  const std::string& tag = node.Tag();
  return !tag.empty() && tag != "?" && tag != "!" && !tag.starts_with("tag:yaml.org,2002:");
}

// A sequence index: decimal digits with an optional leading "+", nothing else, no overflow.
std::optional<std::size_t> parse_index(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::size_t out = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before the multiplication, since size_t would wrap silently: out * 10 + digit fits
    // exactly when out <= (SIZE_MAX - digit) / 10.
    if (out > (SIZE_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

// The value under the text key `name` of a mapping; keys that read as anything but text
// (numbers, flags, null) never match.
std::optional<YAML::Node> member_of(const YAML::Node& mapping, std::string_view name) {
  for (const auto& entry : mapping) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != name) continue;
    // Equal text is not enough: the plain key 1 also has the scalar text "1" but converts to a
    // number. The scan then goes on, so a later quoted "1" can still match; among several text
    // keys the first wins.
    auto key = markdown_frontmatter::yaml_value_to_json(entry.first);
    if (auto* k = std::get_if<bj::value>(&key); k && k->is_string()) return YAML::Node(entry.second);
  }
  return std::nullopt;
}

// Applies one operator to a resolved value, where none means the field is absent. An absent field
// satisfies IsNull alone; in particular it fails Neq as well as Eq.
bool holds(const std::optional<bj::value>& value, Op op, const bj::value& expected, std::string_view path) {
  switch (op) {
    case Op::Eq:
      return value && platform::json::equal(*value, expected);
    case Op::Neq:
      return value && !platform::json::equal(*value, expected);
    case Op::Gt:
    case Op::Lt:
    case Op::Gte:
    case Op::Lte: {
      if (!value) return false;
      int order = 0;
      if (value->is_number() && expected.is_number()) {
        // Both sides become doubles so that integers and fractions compare with each other, such
        // as 3 with 2.5.
        const double a = value->to_number<double>();
        const double b = expected.to_number<double>();
        order = a < b ? -1 : a > b ? 1 : 0;
      } else if (value->is_string() && expected.is_string()) {
        // Strings compare byte by byte, not by numeric value: "10" sorts before "9".
        const auto c = std::string_view(value->get_string()).compare(std::string_view(expected.get_string()));
        order = c < 0 ? -1 : c > 0 ? 1 : 0;
      } else {
        log::emit(log::Level::Debug, kWalkTarget,
                  "frontmatter filter: comparison op on incomparable types for " + std::string(path));
        return false;
      }
      // `order` is -1, 0 or 1 for less, equal or greater, so each operator is just a test of its
      // sign.
      return op == Op::Gt ? order > 0 : op == Op::Lt ? order < 0 : op == Op::Gte ? order >= 0 : order <= 0;
    }
    case Op::IsNull:
      return !value || value->is_null();
    case Op::IsNotNull:
      return value && !value->is_null();
    case Op::Contains:
      if (!value) return false;
      // Text is searched without regard to case, so "Draft" is found in "first draft"; an empty
      // expected string is found in every string.
      if (value->is_string() && expected.is_string())
        return unicode_lower(value->get_string()).find(unicode_lower(expected.get_string())) !=
               std::string::npos;
      // A list matches by whole, exact items: ["Draft"] does not contain "draft" or "Dra".
      if (value->is_array()) {
        const auto& items = value->get_array();
        return std::any_of(items.begin(), items.end(),
                           [&](const bj::value& item) { return platform::json::equal(item, expected); });
      }
      return false;
  }
  return false;
}

}  // namespace

// Walks down one dot-separated segment at a time: in {reviewers: [{name: A}, {name: B}]},
// "reviewers.1.name" takes the key, then index 1, then the key, and gives "B". Gives none when a
// segment has no match or meets a scalar or a tagged node. Every dot splits, so a key that itself
// contains a dot cannot be reached.
std::optional<bj::value> resolve_frontmatter_path(const YAML::Node& mapping, std::string_view field) {
  // reset, never assignment: assigning a node writes through to the node it refers to.
  YAML::Node current;
  current.reset(mapping);
  std::string_view rest = field;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    if (current.IsMap() && !is_tagged(current)) {
      auto next = member_of(current, segment);
      if (!next) return std::nullopt;
      current.reset(*next);
    } else if (current.IsSequence() && !is_tagged(current)) {
      auto index = parse_index(segment);
      if (!index || *index >= current.size()) return std::nullopt;
      // The const reference selects the read-only operator[]; the non-const one may change the
      // node it is called on.
      const YAML::Node& sequence = current;
      current.reset(sequence[*index]);
    } else {
      return std::nullopt;
    }
    // Leaves the loop only once the last segment has been resolved; without a dot there is nothing
    // left to remove.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Only the value reached is converted, so a value elsewhere in the mapping that has no JSON form
  // does not matter.
  auto converted = markdown_frontmatter::yaml_value_to_json(current);
  if (auto* error = std::get_if<std::string>(&converted)) {
    log::emit(log::Level::Warn, kWalkTarget,
              "frontmatter filter: could not coerce field " + models::workflow::debug_string(field) +
                  " to JSON: " + *error);
    return std::nullopt;
  }
  return std::get<bj::value>(std::move(converted));
}

bool evaluate_frontmatter_predicate(const std::optional<bj::value>& value, Op op, const bj::value& expected,
                                    std::string_view path) {
  return holds(value, op, expected, path);
}

// Whether the file passes the query, judged by its first kFrontmatterHeadBytes bytes. A file that
// cannot be opened fails whatever the query says, while one with no usable front matter is still
// evaluated with every field absent, so an IsNull predicate can accept it.
bool file_matches_frontmatter(const std::string& path, const FrontmatterQuery& query) {
  std::string head;
  try {
    // The walk hands a canonical path, so a link at the end is a swap since: refused.
    head = platform::safe_files::open_regular(path).read_up_to(kFrontmatterHeadBytes);
  } catch (const platform::safe_files::Failure& e) {
    log::emit(log::Level::Debug, kWalkTarget, "frontmatter filter: open " + path + " failed: " + e.what());
    return false;
  }
  std::string_view text = head;
  // Only a full buffer can have split a character. A shorter read reached the end of the file, so
  // a broken character there is real and must fail the UTF-8 check.
  if (head.size() == kFrontmatterHeadBytes) text = cut_to_whole_characters(text);
  if (!platform::text::is_valid_utf8(text)) {
    log::emit(
        log::Level::Debug, kWalkTarget,
        "frontmatter filter: could not read head of " + path + " (non-UTF8?), treating as no frontmatter");
    text = {};
  }

  // Stays empty when there is no front matter block, the block is blank, it does not parse, or its
  // top level is not a mapping.
  std::optional<YAML::Node> mapping;
  if (auto block = file_provenance::split_frontmatter(text)) {
    if (!platform::text::trim(block->yaml).empty()) {
      try {
        YAML::Node doc = YAML::Load(std::string(block->yaml));
        if (doc.IsMap()) mapping = std::move(doc);
      } catch (const YAML::Exception&) {
        // Unparsable front matter counts as none.
      }
    }
  }

  // Or stops at the first predicate that holds, And at the first that fails. If the loop runs out,
  // Or has found none and And has no failure, hence the final !any. With no predicates And would
  // give true and Or false; the walk avoids that case by not calling this for an empty list.
  const bool any = query.combinator == FrontmatterCombinator::Or;
  for (const auto& predicate : query.predicates) {
    std::optional<bj::value> value;
    if (mapping) value = resolve_frontmatter_path(*mapping, predicate.field);
    const bool ok = evaluate_frontmatter_predicate(value, predicate.op, predicate.value, path);
    if (any && ok) return true;
    if (!any && !ok) return false;
  }
  return !any;
}

// Runs the walk with default bounds and drops the cut_short flag, so a caller that sets bounds
// needs walk_folder_bounded.
std::vector<FileTriggeredInput> walk_folder_blocking(std::string_view folder, bool recursive,
                                                     const std::optional<std::string>& include_glob,
                                                     const std::vector<std::string>& extensions,
                                                     const std::vector<std::string>& fs_roots,
                                                     const std::optional<FrontmatterQuery>& query,
                                                     std::optional<std::size_t> limit) {
  return walk_folder_bounded(folder, recursive, include_glob, extensions, fs_roots, query, limit, {}).files;
}

// Order matters here: roots and folder are made canonical before they are compared, so a link
// inside a root that leads out of it is refused. `limit` caps the matches, while `bounds` caps the
// work; only the latter sets cut_short.
BoundedFolderWalk walk_folder_bounded(std::string_view folder, bool recursive,
                                      const std::optional<std::string>& include_glob,
                                      const std::vector<std::string>& extensions,
                                      const std::vector<std::string>& fs_roots,
                                      const std::optional<FrontmatterQuery>& query,
                                      std::optional<std::size_t> limit, const WalkBounds& bounds) {
  using error::AppError;
  std::vector<std::string> roots;
  for (const auto& root : fs_roots) {
    auto c = canonical_path(root);
    // A root that does not resolve is skipped, so one missing directory does not block the others;
    // only having none left is an error.
    if (auto* path = std::get_if<std::string>(&c)) roots.push_back(std::move(*path));
  }
  if (roots.empty()) throw AppError::bad_request("No fs_roots could be resolved on disk");

  auto resolved = canonical_path(std::string(folder));
  if (auto* code = std::get_if<int>(&resolved))
    throw AppError::bad_request("Cannot resolve folder " + std::string(folder) + ": " +
                                platform::safe_files::os_error_text(*code));
  const std::string base = std::get<std::string>(std::move(resolved));
  if (!under_any(base, roots)) throw AppError::bad_request("Folder is outside fs_roots: " + base);
  const auto base_stat = [&]() -> std::optional<platform::safe_files::Stat> {
    try {
      return platform::safe_files::stat_path(base);
    } catch (const platform::safe_files::Failure&) {
      // A failed stat is reported below as "not a directory", the same as a regular file given as
      // the folder.
      return std::nullopt;
    }
  }();
  if (!base_stat || !base_stat->is_dir) throw AppError::bad_request("Path is not a directory: " + base);

  std::optional<platform::glob::Glob> glob;
  if (include_glob && !platform::text::trim(*include_glob).empty()) {
    try {
      glob = platform::glob::Glob::compile(*include_glob);
    } catch (const platform::glob::GlobError& e) {
      throw AppError::bad_request("invalid include_glob " + models::workflow::debug_string(*include_glob) +
                                  ": " + e.what());
    }
  }
  const bool filter_frontmatter = query && !query->predicates.empty();
  // Avoids "//" for the file system root, which no canonical path would start with.
  const std::string base_prefix = base == "/" ? base : base + "/";
  // For the output records only; file access keeps using `base`, whose bytes are unchanged.
  const std::string folder_text = platform::text::from_utf8_lossy(base);

  std::vector<FileTriggeredInput> out;
  bool cut_short = false;
  std::size_t entries = 0;
  platform::ignore_walk::WalkOptions options;
  options.git_ignore_outside_repository = true;
  // Depth 1 keeps the walk to the folder's direct children.
  if (!recursive) options.max_depth = 1;
  platform::ignore_walk::walk(
      base,
      [&](const platform::ignore_walk::Entry& entry) {
        using Kind = platform::ignore_walk::EntryKind;
        // Counts every entry handed over, directories and filtered files included, so max_entries
        // limits the work even when nothing matches. With a maximum of 100, the 101st entry ends
        // the walk.
        ++entries;
        if (bounds.stop.stop_requested() || (bounds.max_entries && entries > *bounds.max_entries) ||
            (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline)) {
          cut_short = true;
          return false;
        }
        if (entry.kind == Kind::Symlink) {
          // Where a link points is looked at through its folder's descriptor.
          std::optional<platform::safe_files::Stat> target;
          try {
            target = platform::safe_files::stat_following_at(*entry.dir, entry.name);
          } catch (const platform::safe_files::Failure&) {
          }
          // Skips dangling links and links to anything but a regular file, directories included.
          if (!target || !target->is_regular) return true;
        } else if (entry.kind != Kind::File) {
          return true;
        }
        // The walk starts at the canonical folder and never follows a link, so a regular file's
        // path is canonical already; only a link needs resolving.
        std::variant<std::string, int> c = entry.path;
        if (entry.kind == Kind::Symlink) c = canonical_path(entry.path);
        auto* canonical = std::get_if<std::string>(&c);
        // A link can lead anywhere, so its target is checked against the roots again, and next
        // against the folder itself, since the relative path below is cut from that prefix. The
        // record then carries the target's path and name, not the link's.
        if (!canonical || !under_any(*canonical, roots)) return true;
        if (!canonical->starts_with(base_prefix)) return true;
        const std::string_view relative = std::string_view(*canonical).substr(base_prefix.size());

        const std::string_view name = name_of(*canonical);
        const auto raw_extension = extension_of(name);
        std::optional<std::string> extension;
        // An extension that is not valid UTF-8 counts as none, so it fails any extension filter.
        if (raw_extension && platform::text::is_valid_utf8(*raw_extension))
          extension = ascii_lower(*raw_extension);
        if (!extensions.empty()) {
          if (!extension) return true;
          // Only the file's extension is lowercased: "README.MD" matches "md", but an entry "MD"
          // or ".md" in the list matches nothing.
          if (std::find(extensions.begin(), extensions.end(), *extension) == extensions.end()) return true;
        }
        if (glob && !glob->matches(relative)) return true;
        // Comes last because it opens the file. Files other than .md pass unread, so the query
        // narrows only the Markdown files.
        if (filter_frontmatter && extension == "md" && !file_matches_frontmatter(*canonical, *query))
          return true;

        out.push_back({platform::text::from_utf8_lossy(*canonical),
                       platform::text::is_valid_utf8(name) ? std::string(name) : std::string(),
                       extension.value_or(std::string()), platform::text::from_utf8_lossy(relative),
                       folder_text});
        // Stops one match past the limit: with a limit of 50 the walk ends at the 51st, which lets
        // the caller see that there were more.
        return !(limit && out.size() > *limit);
      },
      options);
  // Sorting comes after the walk, so under a limit the result is the first matches found, put in
  // order, and not the first by name.
  std::stable_sort(out.begin(), out.end(), [](const FileTriggeredInput& a, const FileTriggeredInput& b) {
    return a.file_relative_path < b.file_relative_path;
  });
  return {std::move(out), cut_short};
}

std::vector<FileTriggeredInput> preview_folder_matches(
    std::string_view folder, const std::optional<std::string>& include_glob,
    const std::vector<std::string>& extensions, const std::optional<FrontmatterQuery>& query, bool recursive,
    const std::vector<std::string>& fs_roots, std::size_t limit) {
  auto files = walk_folder_blocking(folder, recursive, include_glob, extensions, fs_roots, query, limit);
  // Drops the one extra match the walk may return past the limit.
  if (files.size() > limit) files.resize(limit);
  return files;
}

// Shortens a path to its last two components: "/data/reports/a.md" becomes "reports/a.md". A path
// with fewer than two slashes comes back whole.
std::string short_path(std::string_view path) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::string(path);
  // For "/a.md", last - 1 would wrap to the largest index and find the same slash again, which
  // would strip it from the result.
  const auto before = last == 0 ? std::string_view::npos : path.rfind('/', last - 1);
  if (before == std::string_view::npos) return std::string(path);
  return std::string(path.substr(before + 1));
}

}  // namespace zarvo_backend::services::unified_workflow_run_service
