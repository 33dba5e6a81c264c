/*
 * Searches for a case-insensitive substring and answers with JSON or plain text. GrepTool::call
 * resolves and checks a path, then hands a folder to grep_directory and anything else to
 * search_file; without a path, search_text works on the passed text. These searches decide on a
 * line through line_matches, which needs a pattern that has already been through to_lower.
 * LineModes builds the count and filter replies from a callback that supplies lines, so the same
 * code serves text in memory and a file read as a stream. Refusals the model can act on come back
 * as ToolResult::error, while bad arguments and read failures are thrown as ToolError.
 */
#include "agent/tools/files/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>

#include <ext/stdio_filebuf.h>

#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/ignore_walk.hpp"
#include "platform/json.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::grep {

namespace json = boost::json;
namespace fs = std::filesystem;
using read_support::looks_binary;
using read_support::os_error;
using tool::ToolError;
using tool::ToolResult;

namespace {

// In UTF-8 a byte with its top bit set belongs to a multi-byte character, so one such byte settles
// the answer. Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// `line` without its trailing Unicode white space.
std::string_view trim_end(std::string_view line) {
  // The ICU macro works with signed 32-bit offsets. The cast holds because the lines come from
  // tree files, which are limited to kMaxTreeFileBytes.
  std::int32_t end = static_cast<std::int32_t>(line.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    // U8_PREV moves `i` back to the start of the character that ends at `end` and gives a negative
    // `c` for a malformed sequence, which stops the trimming. For "ab", a space and the three-byte
    // U+3000, `end` goes from 6 to 3 to 2.
    U8_PREV(s, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return line.substr(0, static_cast<std::size_t>(end));
}

// Calls `f` with every line of `text`: cut at line feeds, a carriage return before a line
// feed dropped with it, no empty line after a final line feed.
template <class F>
void each_line(std::string_view text, F&& f) {
  // "a\r\nb\n" gives "a" and "b", and "\n" gives one empty line, while empty text gives no call at
  // all. A carriage return at the very end, with no line feed after it, stays in the line.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The same line model over a stream read line by line; false when a line is not UTF-8.
template <class F>
bool each_stream_line(std::istream& in, F&& f) {
  // One buffer is reused for each line, so the view passed to `f` is valid only during that call.
  std::string line;
  while (std::getline(in, line)) {
    // getline sets the end-of-file flag only when the stream runs out before a line feed, so a
    // clear flag means this line really was ended by one. Only then is a carriage return part of
    // the line ending.
    const bool ended = !in.eof();
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    // Reading stops at the first bad line, but `f` has already seen the lines before it. The
    // caller must therefore check the return value before it uses what `f` gathered.
    if (!platform::text::is_valid_utf8(line)) return false;
    f(std::string_view(line));
  }
  return true;
}

// The modes over a sequence of lines given by `each` (which calls back once per line).
struct LineModes {
  // Must be the output of to_lower; a capital letter left in here would never be found, because
  // lines are lower-cased before the search.
  std::string lowered;
  // Caps what filter and extract_json_fields return. It has no effect on count.
  std::uint64_t limit;

  template <class Each>
  std::string count(bool empty_pattern, Each&& each) const {
    // With an empty pattern each line counts and the key changes: "a\nb\n" gives "lines" with 2
    // instead of "matches".
    std::uint64_t n = 0;
    each([&](std::string_view line) {
      if (empty_pattern || line_matches(line, lowered)) ++n;
    });
    return compact_sorted({{empty_pattern ? "lines" : "matches", n}});
  }

  template <class Each>
  std::string filter(Each&& each) const {
    // Matches past the limit are still counted but not stored, so the reply shows how much was
    // left out. With a limit of 2 and five matching lines, `count` is 2 and `total_matches` is 5.
    json::array matches;
    std::uint64_t total = 0;
    each([&](std::string_view line) {
      if (!line_matches(line, lowered)) return;
      ++total;
      if (matches.size() < limit) matches.emplace_back(line);
    });
    // The size is taken before the array is moved into the reply; read afterwards, it would
    // describe a moved-from array.
    const auto shown = matches.size();
    return compact_sorted({{"matches", std::move(matches)}, {"count", shown}, {"total_matches", total}});
  }
};

// Gives one object per array element, holding just the requested fields that the element has. An
// element that is not an object still yields an empty one, so positions match the input: with
// fields ["id"], the text [{"id":1,"x":2},7] becomes [{"id":1},{}].
std::string extract_json_fields(const json::value& args, std::string_view text, std::uint64_t limit) {
  std::vector<std::string> fields;
  const json::value* given = args.is_object() ? args.as_object().if_contains("fields") : nullptr;
  bool usable = given && given->is_array() && !given->get_array().empty();
  if (usable)
    for (const auto& f : given->get_array()) {
      // A single entry that is not a string rejects the whole list, rather than quietly dropping a
      // field the caller asked for.
      if (!f.is_string()) {
        usable = false;
        break;
      }
      fields.emplace_back(f.get_string());
    }
  if (!usable) throw ToolError::invalid_input("extract_json_fields mode requires 'fields' array");
  json::value parsed;
  try {
    parsed = platform::json::parse_value(text);
  } catch (const std::exception&) {
    throw ToolError::invalid_input("text is not valid JSON");
  }
  if (!parsed.is_array()) throw ToolError::invalid_input("text is not a JSON array");
  json::array out;
  for (const auto& item : parsed.get_array()) {
    // The limit counts output objects, empty ones included. The text has been parsed whole by now,
    // so a small limit shortens the reply but not the parsing.
    if (out.size() >= limit) break;
    json::object kept;
    if (const auto* o = item.if_object())
      for (const auto& name : fields)
        if (const auto* v = o->if_contains(name)) kept[name] = *v;
    out.push_back(std::move(kept));
  }
  json::value v(std::move(out));
  // Fields were inserted in the order of the `fields` argument; sorting makes the reply
  // independent of that order.
  platform::json::sort_keys(v);
  return platform::json::to_string_pretty(v);
}

// Lets search_file report an unknown mode after it has read the file. The list must agree with the
// branches there and in search_text.
bool known_mode(std::string_view mode) {
  return mode == "filter" || mode == "count" || mode == "extract_json_fields";
}

// Filter with an empty pattern returns the text as it came, not as JSON and without regard to the
// limit. The other replies are JSON.
std::string search_text(std::string_view mode, const LineModes& modes, bool empty_pattern,
                        std::string_view text, const json::value& args) {
  auto each = [&](auto&& f) { each_line(text, f); };
  if (mode == "count") return modes.count(empty_pattern, each);
  if (mode == "filter") return empty_pattern ? std::string(text) : modes.filter(each);
  if (mode == "extract_json_fields") return extract_json_fields(args, text, modes.limit);
  throw ToolError::invalid_input(fmt::format("Unknown mode: {}", mode));
}

// A single file, read line by line so that its size costs no memory; filter with an empty
// pattern gives at most 2 MiB of the text.
ToolResult search_file(const std::string& canonical, const std::string& given, std::string_view mode,
                       const LineModes& modes, bool empty_pattern, const json::value& args) {
  // The optional lets the file be opened inside the try block and still live until the end of the
  // function.
  std::optional<platform::safe_files::ReadFile> file;
  try {
    file.emplace(platform::safe_files::open_regular(canonical));
  } catch (const platform::safe_files::Failure& f) {
    if (f.is_not_regular())
      return ToolResult::error(
          fmt::format("File '{}' is not a regular file (a pipe, socket or device) — cannot grep.", given));
    throw ToolError::internal(fmt::format("Failed to read file: {}", f.what()));
  }
  // The stream buffer closes the descriptor it is given, and `file` keeps its own, so the buffer
  // gets a duplicate. Sharing one number would close it twice.
  const int fd = ::dup(file->fd());
  if (fd < 0) throw ToolError::internal(fmt::format("Failed to read file: {}", os_error(errno)));
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in | std::ios::binary);
  std::istream in(&buffer);
  std::string head(read_support::kSniffBytes, '\0');
  // A file shorter than the sniff size sets the end and fail flags here, which is no error. gcount
  // tells how much arrived, and only bad() signals a real read failure.
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw ToolError::internal(fmt::format("Failed to read file: {}", os_error(errno)));
  if (looks_binary(head))
    return ToolResult::error(fmt::format("File '{}' appears to be binary — cannot grep.", given));
  // The flags must be cleared before the seek, since seekg does nothing while the fail flag is set
  // and a short file would then look empty. The seek brings the sniffed bytes back into the
  // search.
  in.clear();
  in.seekg(0);
  const auto not_utf8 = [&] {
    return ToolError::invalid_input(fmt::format("File '{}' is not valid UTF-8.", given));
  };

  // These two cases need the text in one piece, so they read it into memory under a bound. The
  // other modes go line by line further down.
  if (mode == "extract_json_fields" || (mode == "filter" && empty_pattern)) {
    const bool whole = mode == "extract_json_fields";
    const auto size = static_cast<std::uint64_t>(file->stat().size);
    // The file is the user's and of any size: the JSON parsed whole is bounded too, and one
    // byte past the bound tells a file that grew after it was looked at.
    const auto too_large = [&](std::uint64_t bytes) {
      return ToolResult::error(
          fmt::format("File '{}' is too large to extract fields from: {} bytes (max {} bytes).", given, bytes,
                      kMaxJsonFileBytes));
    };
    // Refuses by the recorded size first, so that a file known to be too large is not read at all.
    if (whole && size > kMaxJsonFileBytes) return too_large(size);
    // For JSON the loop may take 16777217 bytes, one more than allowed, so an oversized file is
    // told apart from one exactly at the bound. For filter it takes the file's size or 2097152
    // bytes, whichever is smaller.
    const std::uint64_t take = whole ? kMaxJsonFileBytes + 1 : std::min<std::uint64_t>(size, kMaxWholeText);
    std::string text;
    char chunk[65536];
    // The last chunk is shortened so that `text` never exceeds `take`. A file that has shrunk ends
    // the loop early through the stream state.
    while (text.size() < take && in) {
      in.read(chunk, static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof chunk, take - text.size())));
      text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw ToolError::internal(fmt::format("Failed to read file: {}", os_error(errno)));
    if (whole && text.size() > kMaxJsonFileBytes) return too_large(text.size());
    const bool cut = !whole && size > text.size();
    if (cut) {
      const auto got = text.size();
      // The next byte tells whether the cut falls inside a character.
      if (auto next = in.peek(); next != std::char_traits<char>::eof())
        text.push_back(static_cast<char>(next));
      // The borrowed byte only helps to find the character boundary, and the text never ends up
      // longer than `got`. If a three-byte character starts at offset 2097151, one of its bytes
      // was read, and the text is cut back to 2097151 bytes.
      text.resize(read_support::utf8_prefix(text, got).size());
    }
    // This must follow the cut, or a character split by the bound would make a valid file look
    // invalid.
    if (!platform::text::is_valid_utf8(text)) throw not_utf8();
    if (whole) return ToolResult::success(extract_json_fields(args, text, modes.limit));
    // The notice is formatted before it is appended, so the first number is the count of file
    // bytes kept, without the notice itself.
    if (cut) text += fmt::format("\n... [truncated: the first {} of {} bytes]", text.size(), size);
    return ToolResult::success(std::move(text));
  }

  std::string result;
  bool valid = true;
  // Adapts the stream reader to the callback form LineModes expects and keeps its verdict in
  // `valid`, since count and filter return only their reply.
  auto each = [&](auto&& f) { valid = each_stream_line(in, f); };
  // An unknown mode still reads the file through, so a read failure or invalid UTF-8 is reported
  // ahead of the mode.
  if (mode == "count")
    result = modes.count(empty_pattern, each);
  else if (mode == "filter")
    result = modes.filter(each);
  else
    each([](std::string_view) {});
  // A read failure ends the line loop just as the end of the file does. Without this check a
  // partial result would pass for a complete one, and a line broken off by the failure could be
  // blamed on the encoding.
  if (in.bad()) throw ToolError::internal(fmt::format("Failed to read file: {}", os_error(errno)));
  if (!valid) throw not_utf8();
  if (!known_mode(mode)) throw ToolError::invalid_input(fmt::format("Unknown mode: {}", mode));
  return ToolResult::success(std::move(result));
}

// The whole file when it may be searched in a tree: a regular file of at most 1 MiB.
std::optional<std::string> read_tree_file(const std::string& path) {
  // A file that cannot be opened or read gives nullopt, as an oversized one does, so one bad file
  // does not end the search of the whole tree.
  try {
    auto file = platform::safe_files::open_regular(path);
    // The size test avoids reading a large file for nothing, and the same bound on the read covers
    // a file that grows in between.
    if (static_cast<std::uint64_t>(file.stat().size) > kMaxTreeFileBytes) return std::nullopt;
    return file.read_up_to(kMaxTreeFileBytes);
  } catch (const platform::safe_files::Failure&) {
    return std::nullopt;
  }
}

// Describes a string property of any kind: `text` and `pattern` are built with it as well as
// `path`.
json::object path_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

}  // namespace

std::string to_lower(std::string_view text) {
  // Plain ASCII needs no trip through UTF-16, and this test also keeps the result the same length
  // as the input.
  if (is_ascii(text)) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
  }
  auto u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale makes the result independent of the machine's language settings; under Turkish
  // rules "I" would become a dotless i and no longer match "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool line_matches(std::string_view line, std::string_view lowered_pattern) {
  if (lowered_pattern.empty()) return true;
  // Keeps its capacity from one line to the next, so long searches rarely allocate. Each call
  // overwrites the content, and being per thread it needs no lock.
  thread_local std::string lowered;
  // Only two characters lower-case to ASCII letters: KELVIN SIGN to k and I WITH DOT ABOVE
  // to i and a combining dot. Without them an ASCII pattern meets the same ASCII runs in
  // the line's full lower-case form as in its ASCII-only lower-case form.
  const bool ascii_enough =
      is_ascii(line) || (is_ascii(lowered_pattern) && line.find("\xe2\x84\xaa") == std::string_view::npos &&
                         line.find("\xc4\xb0") == std::string_view::npos);
  // The pattern "main" on the line "é MAIN" takes this cheap way, as bytes above 0x7F are left
  // alone. The pattern "k" on a line with the KELVIN SIGN takes the full conversion and matches,
  // as does the pattern "é" on a line with "É".
  if (ascii_enough) {
    lowered.assign(line);
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  } else {
    lowered = to_lower(line);
  }
  return lowered.find(lowered_pattern) != std::string::npos;
}

// Takes the pattern as given and lower-cases it once for the whole walk. Entries follow the order
// of the walk, so the limit keeps the first matches met, not the best ones.
DirectoryMatches grep_directory(const std::string& folder, std::string_view pattern, std::uint64_t limit,
                                bool count_only, std::stop_token stop) {
  DirectoryMatches out;
  const auto lowered = to_lower(pattern);
  // The callback returns false only when a stop was requested; a skipped entry returns true so
  // that the walk goes on. The token is looked at once per entry, so a file already begun is
  // finished first.
  out.stopped = !platform::ignore_walk::walk(folder, [&](const platform::ignore_walk::Entry& entry) {
    if (stop.stop_requested()) return false;
    if (entry.kind != platform::ignore_walk::EntryKind::File) return true;
    auto bytes = read_tree_file(entry.path);
    // Files left out here do not count as scanned, whereas a readable text file without a match
    // does.
    if (!bytes || looks_binary(*bytes) || !platform::text::is_valid_utf8(*bytes)) return true;
    ++out.files_scanned;
    std::uint64_t line_no = 0;
    bool matched = false;
    each_line(*bytes, [&](std::string_view line) {
      // Raised before the match test, so numbers start at 1 and count the lines that do not match
      // too.
      ++line_no;
      if (!line_matches(line, lowered)) return;
      ++out.total_matches;
      matched = true;
      // The limit and count_only restrict only the stored entries; the totals were raised above.
      // Trailing white space is removed from the output alone, so a match lying within it still
      // counts.
      if (!count_only && out.entries.size() < limit)
        out.entries.push_back(fmt::format("{}:{}: {}", entry.relative, line_no, trim_end(line)));
    });
    // Set once after all lines, so a file with ten matches adds ten to total_matches but one here.
    if (matched) ++out.files_with_matches;
    return true;
  });
  return out;
}

tool::ToolDefinition GrepTool::definition() const {
  json::object properties{
      {"path", path_property(
                   "Absolute path under the Read Allowlist. A FILE greps that file; a DIRECTORY greps every "
                   "text file under it recursively (honouring .gitignore). Mutually exclusive with `text`.")},
      {"text",
       path_property("Literal text content to search through. Use this for filtering in-memory data (tool "
                     "results, row data). Mutually exclusive with `path`.")},
      {"pattern",
       path_property("Case-insensitive substring to search for. Empty pattern returns all lines (or just "
                     "the line count in count mode).")},
      {"mode",
       json::object{{"type", "string"},
                    {"enum", json::array{"filter", "count", "extract_json_fields"}},
                    {"default", "filter"},
                    {"description",
                     "filter: return matching lines. count: return match count. extract_json_fields: extract "
                     "specific fields from JSON array."}}},
      {"fields", json::object{{"type", "array"},
                              {"items", json::object{{"type", "string"}}},
                              {"description", "For extract_json_fields mode: which fields to keep."}}},
      {"limit",
       json::object{
           {"type", "integer"}, {"default", 50}, {"description", "Max results to return (default 50)"}}},
  };
  // `oneOf` asks for exactly one of `path` and `text`. The call looks at `path` first and turns to
  // `text` only when no path string is given.
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"oneOf", json::array{json::object{{"required", json::array{"path"}}},
                                            json::object{{"required", json::array{"text"}}}}}};
  return {
      "grep",
      "Search text or file contents by pattern. Three ways to use it:\n\n1. **Search a file**: pass `path` "
      "to a "
      "file (absolute, under the Read Allowlist).\nExample: `grep(path=\"/project/src/main.rs\", "
      "pattern=\"fn "
      "main\")`\n\n2. **Search a directory tree (recursive)**: pass `path` to a directory. Greps every text "
      "file "
      "under it, honouring .gitignore (skips target/, node_modules/, .git/, build output). Matches come back "
      "as "
      "`relative/path:line: text`. Prefer this over shelling out to `grep -rn` for cross-directory "
      "searches.\nExample: `grep(path=\"/project/backend/src\", pattern=\"build_default_registry\")`\n\n3. "
      "**Search in-memory text**: pass `text` with the content to search.\nUseful for filtering large tool "
      "results, row data, etc.\n\nThe pattern is a case-insensitive substring match. Use mode `count` to "
      "just get "
      "the match count, or mode `filter` (default) to get matching lines.",
      std::move(schema)};
}

// The effect is declared for `path` alone, since `text` arrives with the call and touches no file.
std::vector<effects::EffectSchema> GrepTool::effect_schema() const {
  return {read_path_effect("/path")};
}

// Recognises a reply by its shape, as the mode is not known here: an array comes from
// extract_json_fields, and an object with both counters from filter. The body
// {"count":2,"total_matches":5} gives "grep filter: 2 matches (of 5 total) (29 bytes total)".
// Count replies and plain text get the general line at the end.
std::string GrepTool::summarize(std::string_view body) const {
  const auto bytes = body.size();
  try {
    auto v = platform::json::parse_value(body);
    if (v.is_array())
      return fmt::format("extract_json_fields: {} items ({} bytes total)", v.get_array().size(), bytes);
    if (const auto* o = v.if_object()) {
      const auto* count = o->if_contains("count");
      const auto* total = o->if_contains("total_matches");
      // The JSON library may hold a whole number as signed or unsigned, so both kinds are
      // accepted.
      auto non_negative = [](const json::value* n) {
        return n && (n->is_uint64() || (n->is_int64() && n->get_int64() >= 0));
      };
      if (non_negative(count) && non_negative(total))
        return fmt::format("grep filter: {} matches (of {} total) ({} bytes total)", json::serialize(*count),
                           json::serialize(*total), bytes);
    }
  } catch (const std::exception&) {
  }
  return fmt::format("grep result ({} bytes total)", bytes);
}

ToolResult GrepTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto* obj = args.if_object();
  // Gives null for a missing key and for a value of another type, so a mode of 5 falls back to
  // "filter". The pointer refers into `args`, which must stay unchanged while it is used.
  auto string_arg = [&](const char* key) -> const json::string* {
    const auto* v = obj ? obj->if_contains(key) : nullptr;
    return v && v->is_string() ? &v->get_string() : nullptr;
  };
  const std::string pattern = string_arg("pattern") ? std::string(*string_arg("pattern")) : std::string();
  const std::string mode = string_arg("mode") ? std::string(*string_arg("mode")) : std::string("filter");
  // A negative or non-integer limit leaves the default of 50 in place. Zero is accepted: filter
  // then returns no lines but still reports the total.
  std::uint64_t limit = kDefaultLimit;
  if (const auto* l = obj ? obj->if_contains("limit") : nullptr) {
    if (l->is_uint64()) limit = l->get_uint64();
    if (l->is_int64() && l->get_int64() >= 0) limit = static_cast<std::uint64_t>(l->get_int64());
  }
  const LineModes modes{to_lower(pattern), limit};
  const bool empty_pattern = pattern.empty();

  if (const auto* path_arg = string_arg("path")) {
    const std::string given(*path_arg);
    const auto canonical_path = read_support::canonical_read_path(given, ctx.read_roots);
    const auto canonical = canonical_path.string();
    // The test uses the resolved path, not the text given, because the given form can look as if
    // it lay under a root while leading elsewhere.
    if (!fs_access::path_under_any_root(canonical, ctx.read_roots)) {
      return ToolResult::error(
          fmt::format(
              "Path '{}' is outside the Read Allowlist. Ask the user to add its parent directory to the read "
              "roots in Settings → LLM → File access.",
              given),
          read_support::parent_folder_hint(canonical_path, given));
    }
    // A second, narrower test that applies only when the conversation is restricted to chosen
    // paths. Lying under a read root is then not enough.
    if (ctx.scope.scope_to_paths &&
        !fs_access::path_in_scope(canonical, ctx.scope.input_files, ctx.scope.input_folders))
      return ToolResult::error(
          fmt::format("Path outside this conversation's scoped paths: {}. The user restricted reads to the "
                      "files and folders "
                      "selected at conversation start.",
                      canonical));
    // This only picks the kind of search. A missing path leaves the flag false, and search_file
    // reports the failure when it tries to open it.
    bool folder = false;
    try {
      const auto st = platform::safe_files::stat_path(canonical);
      folder = st && st->is_dir;
    } catch (const platform::safe_files::Failure&) {
      // Not a folder reached without a link: the file search answers it.
    }
    if (folder) {
      // Passes the raw pattern, because grep_directory lower-cases it itself.
      auto found = grep_directory(canonical, pattern, limit, mode == "count", ctx.stop);
      // The counters of a stopped walk cover only part of the tree, so they are dropped rather
      // than returned as a full answer.
      if (found.stopped) throw ToolError::internal("directory grep failed: the turn was stopped");
      if (mode == "count")
        return ToolResult::success(compact_sorted({{"files_scanned", found.files_scanned},
                                                   {"files_with_matches", found.files_with_matches},
                                                   {"matches", found.total_matches}}));
      json::array entries;
      for (auto& e : found.entries) entries.emplace_back(std::move(e));
      // Taken before `entries` is moved away, as it is needed both for `count` and for
      // `truncated`. With the default limit and 120 matches, `count` is 50 and `truncated` is
      // true.
      const auto count = entries.size();
      return ToolResult::success(compact_sorted({{"matches", std::move(entries)},
                                                 {"count", count},
                                                 {"total_matches", found.total_matches},
                                                 {"files_with_matches", found.files_with_matches},
                                                 {"files_scanned", found.files_scanned},
                                                 {"truncated", count < found.total_matches}}));
    }
    return search_file(canonical, given, mode, modes, empty_pattern, args);
  }
  if (const auto* text = string_arg("text"))
    return ToolResult::success(search_text(mode, modes, empty_pattern, *text, args));
  throw ToolError::invalid_input("Either 'path' (file to search) or 'text' (content to search) is required.");
}

}  // namespace zarvo_backend::agent::tools::grep
