#pragma once
// The tag scan: finds the hashtags of the Markdown files under the folders a caller names and
// sorts them into the occurrences of bound tags (each with the input a tag-triggered run of its
// workflow takes and the state recorded for its line), the tags neither bound nor ignored with
// their counts, and the walk's counters. It only reads: no table, no file, no run.
//
// Hashtags in fenced code blocks, inline code and strike-through text are no tags, so striking
// a handled tag through is the lasting mark that its line is done.

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "models/workflows/tag_scan.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::tag_scanner {

// Files above this size are counted as skipped and not read.
inline constexpr std::uint64_t kMaxMarkdownBytes = 5 * 1024 * 1024;

// One occurrence of a tag in one text.
struct RawTagMatch {
  std::string tag;  // without the "#"
  std::string line_text;
  std::uint32_t line_number = 0;  // from 1
  bool operator==(const RawTagMatch&) const = default;
};

// One occurrence of a tag in one file.
struct ScannedMatch {
  std::string file_path;  // the root as the request wrote it, then the walked names
  std::string tag;
  std::string line_text;
  std::uint32_t line_number = 0;
};

struct WalkOutcome {
  std::vector<ScannedMatch> matches;  // in walk order
  std::uint32_t files_scanned = 0;
  std::uint32_t files_skipped = 0;
};

// The tags of the UTF-8 `text` in text order. Lines are cut at line feeds (one carriage
// return before it dropped) and numbered from 1. A line opening with three backquotes or
// exactly three tildes (after white space) switches a fenced block on or off; inside, nothing
// is searched. Outside, "~~" switches strike-through and a backquote inline code, both off at
// each line's start; while either is on no tag is found. A tag is "#" at the line's start or
// after ASCII white space, then an ASCII letter and the longest run of ASCII letters, digits
// and underscores after it.
std::vector<RawTagMatch> parse_markdown_tags(std::string_view text);

// SHA-256 of the line without its trailing white space (Unicode White_Space): the same for a
// line that moves, another for a line that is edited.
std::array<std::uint8_t, 32> line_text_hash(std::string_view line);

// True for a folder the walk does not enter: a name starting with "." (but "." and ".."), and
// node_modules, target, dist, venv and __pycache__.
bool is_skipped_dir(std::string_view name);

// Walks each root in order, depth first, entering no link, and reads every regular file with
// the extension "md" (any case) that lies under one of the roots: a file above
// kMaxMarkdownBytes, one that cannot be read or is not UTF-8 is counted as skipped. Files are
// opened without following links, never blocking, regular files only. Blocking; stops early
// (with what it found so far) when `stop` is requested.
WalkOutcome walk_and_parse(const std::vector<std::string>& roots, std::stop_token stop = {});

// The whole scan for `user_id`: the walk of `roots` (non-empty texts), then the bound and
// ignored tags and the recorded states of the bound matches, read on `pool`.
models::tag_scan::ScanResult scan_user_files(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                             const std::vector<std::string>& roots,
                                             std::stop_token stop = {});

}  // namespace zarvo_backend::services::tag_scanner
