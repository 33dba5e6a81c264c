/*
 * Searches folders for Markdown files, cuts hashtags out of their lines and matches them with what
 * the database holds for the user. Walk recurses from a root through `entry` and `folder` down to
 * `file`, which checks the bytes and passes them to parse_markdown_tags. Its counters and matches
 * gather in one WalkOutcome that is moved out at the end. scan_user_files first finishes the walk,
 * then reads bindings, ignored tags and recorded states, and builds the sorted result. File
 * trouble costs a file or a subtree, while database trouble ends the scan.
 */
#include "services/workflows/tag_scanner.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::tag_scanner {

namespace pg = platform::pg;
namespace safe = platform::safe_files;
namespace log = platform::log;
namespace ts = models::tag_scan;
using error::AppError;
using platform::Uuid;

namespace {

constexpr const char* kTarget = "zarvo_backend::services::tag_scanner";

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool tag_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}
// Decides whether a "#" stands at the start of a word. The vertical tab is not in this set, so a
// "#" right after one opens no tag.
bool ascii_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Used for trimming, where the vertical tab has to count because Unicode White_Space includes it.
bool ascii_space_or_vt(char c) {
  return ascii_white(c) || c == '\v';
}

// The line without white space at its start (Unicode White_Space).
std::string_view without_leading_white(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && ascii_space_or_vt(line[i])) ++i;
  // The common case ends here, at the line's end or at an ASCII byte, without the cost of a UTF-8
  // check.
  if (i == line.size() || static_cast<unsigned char>(line[i]) < 0x80) return line.substr(i);
  // White space beyond ASCII (a no-break space, an ideographic space, ...) is rare.
  const auto rest = line.substr(i);
  if (!platform::text::is_valid_utf8(rest)) return rest;
  const auto trimmed = platform::text::trim(rest);
  // trim also cuts the end, so just the offset of its start is used and the tail of the line is
  // kept.
  return trimmed.empty() ? std::string_view{}
                         : rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
}

// White space at the start is kept, so for line_text_hash a changed indent makes another line
// while an added trailing space does not.
std::string_view without_trailing_white(std::string_view line) {
  if (platform::text::is_valid_utf8(line)) {
    const auto trimmed = platform::text::trim(line);
    if (trimmed.empty()) return {};
    // For two spaces, "a b" and a tab, the trimmed part starts at 2 and is 3 long, so the first 5
    // bytes are kept.
    return line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
  }
  while (!line.empty() && ascii_space_or_vt(line.back())) line.remove_suffix(1);
  return line;
}

// Opening and closing fences are not told apart, nor are the two kinds, so three tildes can end a
// block begun with backquotes. Four backquotes still make a fence, four tildes do not.
bool is_fence(std::string_view line) {
  const auto t = without_leading_white(line);
  if (t.starts_with("```")) return true;
  return t.starts_with("~~~") && (t.size() == 3 || t[3] != '~');
}

// The bytes the recogniser stops at; everything else is passed over at once.
constexpr std::array<bool, 256> kMarks = [] {
  std::array<bool, 256> marks{};
  marks['#'] = marks['`'] = marks['~'] = true;
  return marks;
}();

// Scans one line outside fenced blocks, with both switches off at the start. The line "a #x1
// ~~#y~~ #z" gives x1 and z: the "#" before y is met while strike-through is on.
void tags_of_line(std::string_view line, std::uint32_t number, std::vector<RawTagMatch>& out) {
  bool code = false, strike = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  // Each turn jumps to the next mark. The byte is cast to unsigned char before it indexes the
  // table, because a plain char may be negative for bytes beyond ASCII.
  while (i < n) {
    while (i < n && !kMarks[static_cast<unsigned char>(line[i])]) ++i;
    if (i == n) break;
    const char c = line[i];
    // Tildes are taken in pairs from the left: "~~~" switches once and passes over the third,
    // "~~~~" switches twice and changes nothing. Pairs inside inline code count as well.
    if (c == '~') {
      if (i + 1 < n && line[i + 1] == '~') {
        strike = !strike;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '`') {
      code = !code;
      ++i;
      continue;
    }
    // Fails for "a#b" (no white space before), "#1a" (no letter after) and "##x", where the first
    // "#" is followed by no letter and the second is preceded by "#".
    if (!code && !strike && (i == 0 || ascii_white(line[i - 1])) && i + 1 < n && ascii_letter(line[i + 1])) {
      std::size_t end = i + 2;
      while (end < n && tag_char(line[end])) ++end;
      // For "#ab c", i is 0 and end is 3, so two characters from position 1 are taken: "ab". The
      // whole line goes along with each tag, as the state lookup hashes it.
      out.push_back({std::string(line.substr(i + 1, end - i - 1)), std::string(line), number});
      i = end;
      continue;
    }
    ++i;
  }
}

// The last dot counts, so "a.md.txt" is refused and "a.b.MD" accepted. A dot at position 0 starts
// a hidden name, so ".md" is refused too.
bool has_md_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot - 1 != 2) return false;
  return (name[dot + 1] == 'm' || name[dot + 1] == 'M') && (name[dot + 2] == 'd' || name[dot + 2] == 'D');
}

// Adds a slash only when the folder does not end in one, so "/" and "x" give "/x".
std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// The canonical form of a root, or the root unchanged when it has none.
std::string canonical_or_same(const std::string& root) {
  return safe::canonical(root).value_or(root);
}

// One walk over all roots. Entries are examined relative to their open parent folder, while
// `location` carries the path as text for the root test, the log and the results.
class Walk {
 public:
  Walk(const std::vector<std::string>& roots, std::stop_token stop) : stop_(std::move(stop)) {
    // All roots are resolved before the first is walked, because a file may lie under any of them
    // and not just the one being walked.
    for (const auto& r : roots) canonical_roots_.push_back(canonical_or_same(r));
  }

  void root(const std::string& root) {
    // A relative root lies under no canonical root, and neither does anything reached
    // through a link; opening from "/" without following links skips both at once.
    if (root.empty() || root.front() != '/') return;
    try {
      auto parent = safe::split_parent(root);
      if (!parent) {
        folder(safe::open_dir("/"), root);
        return;
      }
      auto dir = safe::open_dir(parent->first);
      // A root passes the same tests as anything below it: a link is not entered, a folder with a
      // skipped name is left out, and a root that is itself a Markdown file can be scanned.
      entry(dir, parent->second, root);
    } catch (const safe::Failure&) {
      // A root that does not exist or cannot be opened yields nothing.
    }
  }

  // Moves the collected outcome out, so it is to be called once, after the last root.
  WalkOutcome take() { return std::move(out_); }

 private:
  void entry(const safe::Dir& dir, const std::string& name, const std::string& location) {
    struct stat st {};
    // Without following links, a link is reported as a link and is neither a folder nor a regular
    // file below, so it is passed over. An entry that vanished since the listing is dropped
    // uncounted.
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      if (is_skipped_dir(name)) return;
      // Caught here so that a folder that cannot be opened loses its own subtree only and its
      // siblings are still walked.
      try {
        folder(safe::open_subdir_at(dir, name), location);
      } catch (const safe::Failure&) {
      }
      return;
    }
    if (S_ISREG(st.st_mode) && has_md_extension(name)) file(dir, name, location, st);
  }

  void folder(const safe::Dir& dir, const std::string& location) {
    std::vector<std::string> names;
    try {
      names = safe::list_names(dir);
    } catch (const safe::Failure&) {
      return;
    }
    for (const auto& name : names) {
      // Tested before each entry at every depth, so a stop unwinds the whole recursion and what
      // was found stays in out_. A file already being read is finished first.
      if (stop_.stop_requested()) return;
      entry(dir, name, joined(location, name));
    }
  }

  bool under_a_root(const std::string& location) const {
    // The roots have their links resolved but the location is as walked. If root /a/l resolves to
    // /b, then /a/l/x.md is not under /b and is left out, unless another root covers it.
    return std::any_of(canonical_roots_.begin(), canonical_roots_.end(), [&](const std::string& root) {
      return platform::path_scope::is_path_ancestor_or_equal(root, location);
    });
  }

  // Counts the file and logs why. Names on disk may hold any bytes, so the path is made valid
  // UTF-8 for the log.
  void skipped(std::string_view message, const std::string& location, log::Field detail) {
    ++out_.files_skipped;
    log::emit(log::Level::Warn, kTarget, message,
              {log::str("path", platform::text::from_utf8_lossy(location)), std::move(detail)});
  }

  void file(const safe::Dir& dir, const std::string& name, const std::string& location,
            const struct stat& st) {
    if (!under_a_root(location)) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The listed size spares reading a file that is too large. The limit itself is allowed:
    // 5242880 bytes pass, 5242881 do not.
    if (size > kMaxMarkdownBytes) {
      skipped("skipping oversized markdown file in tag scan", location,
              log::display("size_bytes", std::to_string(size)));
      return;
    }
    std::string bytes;
    try {
      // Opened again by name without following a link and without blocking: an entry swapped
      // for a link or a pipe since it was listed is refused, never read.
      bytes = safe::read_regular_at(dir, name, kMaxMarkdownBytes).bytes;
    } catch (const safe::Failure& e) {
      skipped("skipping unreadable file in tag scan", location, log::str("error", e.what()));
      return;
    }
    // The file may have grown since its size was taken, so the bytes really read are measured
    // again.
    if (bytes.size() > kMaxMarkdownBytes) {
      skipped("skipping oversized markdown file in tag scan", location,
              log::display("size_bytes", std::to_string(bytes.size())));
      return;
    }
    // One bad byte rejects the whole file, so the lines and tags passed on are valid text for the
    // database and the result.
    if (!platform::text::is_valid_utf8(bytes)) {
      skipped("skipping unreadable file in tag scan", location,
              log::str("error", "stream did not contain valid UTF-8"));
      return;
    }
    // Counts files without a tag too.
    ++out_.files_scanned;
    const std::string path = platform::text::from_utf8_lossy(location);
    for (auto& m : parse_markdown_tags(bytes))
      out_.matches.push_back({path, std::move(m.tag), std::move(m.line_text), m.line_number});
  }

  std::stop_token stop_;
  std::vector<std::string> canonical_roots_;
  WalkOutcome out_;
};

// An occurrence of a bound tag. The hash stays in raw bytes because it serves the state query, the
// lookup key and the Base64 text of the result.
struct MatchInProgress {
  std::string file_path;
  std::string line_text;
  std::array<std::uint8_t, 32> hash;
  std::uint32_t line_number;
};

// A binding that is not deleted, with its workflow's name and mode. The mode is reported and not
// filtered, so a workflow whose mode changed after binding still appears.
struct ActiveBinding {
  Uuid binding_id;
  std::string tag;
  Uuid workflow_id;
  std::string workflow_name;
  std::string workflow_execution_mode;
};

// Joins the three parts that identify a recorded state. A path holds no NUL and the hash has a
// fixed length, so NUL bytes inside the hash cannot make two different keys equal.
std::string state_key(std::string_view file_path, std::span<const std::uint8_t> hash, std::string_view tag) {
  std::string key(file_path);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  key.push_back('\0');
  key += tag;
  return key;
}

}  // namespace

std::vector<RawTagMatch> parse_markdown_tags(std::string_view text) {
  std::vector<RawTagMatch> out;
  bool fenced = false;
  std::uint32_t number = 0;
  std::size_t start = 0;
  // The test includes the end of the text, so text ending in a line feed has one more, empty line.
  // For "a" and "#b" on two lines, the second starts at 2, ends at 4, the text's size, and the
  // loop breaks.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    // The fence line itself is not searched for tags. A block that is not closed hides the rest of
    // the text, while its lines still count in the numbering.
    if (is_fence(line)) {
      fenced = !fenced;
    } else if (!fenced) {
      tags_of_line(line, number, out);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::array<std::uint8_t, 32> line_text_hash(std::string_view line) {
  return platform::crypto::sha256(without_trailing_white(line));
}

bool is_skipped_dir(std::string_view name) {
  // A name that is not UTF-8 counts as not skipped, even when it starts with a dot.
  if (!platform::text::is_valid_utf8(name)) return false;
  if (name.starts_with('.')) return name != "." && name != "..";
  return name == "node_modules" || name == "target" || name == "dist" || name == "venv" ||
         name == "__pycache__";
}

WalkOutcome walk_and_parse(const std::vector<std::string>& roots, std::stop_token stop) {
  Walk walk(roots, stop);
  for (const auto& root : roots) {
    if (stop.stop_requested()) break;
    walk.root(root);
  }
  return walk.take();
}

ts::ScanResult scan_user_files(pg::Pool& pool, const Uuid& user_id, const std::vector<std::string>& roots,
                               std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  WalkOutcome walked;
  try {
    // Failures of single files are handled inside the walk, so an exception arriving here is
    // unexpected and ends the scan as an internal error. A requested stop is no error: the partial
    // matches go through the steps below.
    walked = walk_and_parse(roots, stop);
  } catch (const std::exception& e) {
    log::emit(log::Level::Error, kTarget, std::string("Tag scan task panicked: ") + e.what());
    throw AppError::internal(std::string("Tag scan task panicked: ") + e.what());
  }

  std::vector<ActiveBinding> bindings;
  std::unordered_set<std::string> ignored;
  try {
    for (auto row : pool.exec("SELECT b.binding_id, b.tag, b.workflow_id, w.name AS workflow_name, "
                              "w.execution_mode AS workflow_execution_mode FROM tag_workflow_bindings b "
                              "JOIN unified_workflows w ON w.workflow_id = b.workflow_id "
                              "WHERE b.user_id = $1 AND b.deleted_at IS NULL",
                              {pg::uuid(user_id)}))
      bindings.push_back({row.get<Uuid>("binding_id"), row.get<std::string>("tag"),
                          row.get<Uuid>("workflow_id"), row.get<std::string>("workflow_name"),
                          row.get<std::string>("workflow_execution_mode")});
    for (auto row : pool.exec("SELECT tag FROM ignored_tags WHERE user_id = $1", {pg::uuid(user_id)}))
      ignored.insert(row.get<std::string>(0));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }

  std::unordered_map<std::string, std::vector<MatchInProgress>> bound;
  // Each bound tag gets an entry up front, so being in the map means being bound, even before a
  // match is added.
  for (const auto& b : bindings) bound.try_emplace(b.tag);
  std::unordered_map<std::string, std::uint32_t> unbound;
  std::size_t bound_matches = 0;
  for (auto& m : walked.matches) {
    // Bound is tested first, so a tag both bound and ignored is treated as bound.
    if (auto it = bound.find(m.tag); it != bound.end()) {
      // Taken before line_text is moved into the new entry.
      const auto hash = line_text_hash(m.line_text);
      it->second.push_back({std::move(m.file_path), std::move(m.line_text), hash, m.line_number});
      ++bound_matches;
    } else if (!ignored.contains(m.tag)) {
      ++unbound[m.tag];
    }
  }

  std::unordered_map<std::string, std::string> states;
  if (bound_matches > 0) {
    // Parallel arrays: index i of all three describes one match, and unnest puts them together as
    // rows. They must be filled in step, or states would be looked up for the wrong lines.
    std::vector<std::string> paths, tags;
    std::vector<std::vector<std::uint8_t>> hashes;
    paths.reserve(bound_matches);
    tags.reserve(bound_matches);
    hashes.reserve(bound_matches);
    for (const auto& [tag, matches] : bound)
      for (const auto& m : matches) {
        paths.push_back(m.file_path);
        hashes.emplace_back(m.hash.begin(), m.hash.end());
        tags.push_back(tag);
      }
    try {
      for (auto row : pool.exec(
               "SELECT file_path, line_text_hash, tag, status FROM tag_match_state WHERE user_id = $1 "
               "AND (file_path, line_text_hash, tag) IN "
               "(SELECT * FROM unnest($2::text[], $3::bytea[], $4::text[]))",
               {pg::uuid(user_id), pg::text_array(paths), pg::bytea_array(hashes), pg::text_array(tags)})) {
        const auto hash = row.get<std::vector<std::uint8_t>>("line_text_hash");
        // Line numbers are no part of the key, so identical lines of one file share one state.
        states[state_key(row.get<std::string>("file_path"), hash, row.get<std::string>("tag"))] =
            row.get<std::string>("status");
      }
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }

  ts::ScanResult result;
  for (const auto& b : bindings) {
    auto& matches = bound[b.tag];
    if (matches.empty()) continue;
    // Two occurrences of a tag on one line compare equal; the stable sort keeps them in the order
    // found.
    std::stable_sort(matches.begin(), matches.end(), [](const MatchInProgress& x, const MatchInProgress& y) {
      if (x.file_path != y.file_path) return x.file_path < y.file_path;
      return x.line_number < y.line_number;
    });
    ts::BoundTagMatches group{b.tag, b.binding_id, b.workflow_id, b.workflow_name, b.workflow_execution_mode,
                              {}};
    group.matches.reserve(matches.size());
    for (auto& m : matches) {
      // The key is built before the next statement moves file_path away. A match without a
      // recorded row is reported as "untouched".
      auto state = states.find(state_key(m.file_path, m.hash, b.tag));
      group.matches.push_back({std::move(m.file_path), m.line_number, std::move(m.line_text),
                               platform::crypto::base64_encode(m.hash),
                               state == states.end() ? "untouched" : state->second});
    }
    // The strings were moved out above, so the emptied entries are dropped and cannot be reported
    // again under the same tag.
    matches.clear();
    result.bound.push_back(std::move(group));
  }
  std::sort(result.bound.begin(), result.bound.end(),
            [](const ts::BoundTagMatches& x, const ts::BoundTagMatches& y) { return x.tag < y.tag; });
  for (auto& [tag, count] : unbound) result.discovered_unbound.push_back({tag, count});
  // The map has no fixed order, so ties need the tag as second key: counts b 2, a 2 and c 5 come
  // out as c, a, b.
  std::sort(result.discovered_unbound.begin(), result.discovered_unbound.end(),
            [](const ts::DiscoveredUnboundTag& x, const ts::DiscoveredUnboundTag& y) {
              if (x.occurrence_count != y.occurrence_count) return x.occurrence_count > y.occurrence_count;
              return x.tag < y.tag;
            });
  result.scan_stats.files_scanned = walked.files_scanned;
  result.scan_stats.files_skipped = walked.files_skipped;
  // Includes ignored and unbound tags. Moving strings out of the matches left their number
  // unchanged.
  result.scan_stats.matches_found = static_cast<std::uint32_t>(walked.matches.size());
  result.scan_stats.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  return result;
}

}  // namespace zarvo_backend::services::tag_scanner
