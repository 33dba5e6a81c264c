/*
 * Serves a window of numbered lines from one text file, taken from a pending proposal or from
 * disk. A call resolves the path, refuses links and locations outside the read roots or the
 * conversation's scope, records the read, and then looks for content. A pending write with
 * proposed content ends the call there, under a banner; otherwise the disk file is checked for
 * type, size and NUL bytes before it is formatted. Both ways go through format_with_line_numbers,
 * so numbering and paging agree. Refusals are mostly returned as error results, while a missing
 * path argument and a failed pending lookup are thrown.
 */
#include "agent/tools/files/read_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>

#include "agent/code/code_outline.hpp"
#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/log.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "services/review/agent_file_read_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::agent::tools::read_file {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace service = services::pending_filesystem_change_service;
using tool::ToolError;
using tool::ToolResult;
using types::RecoveryHint;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::tools::read_file";
constexpr std::uint64_t kDefaultLimit = 2000;
// Only this many leading bytes are searched for a NUL; one further on does not make the file
// binary.
constexpr std::size_t kSniffBytes = 4096;
// Caps the symbols listed in the outline; the imports are listed in full.
constexpr std::size_t kOutlineSymbols = 40;

constexpr std::string_view kDescription =
    "Read a text file from the user's filesystem. Use this to ingest markdown notes, documentation, code, or "
    "config files that the user has referenced. Only paths inside directories the user has explicitly "
    "allowed "
    "are readable — if reading fails with 'path outside allowed roots', ask the user to add the parent "
    "directory "
    "in Settings → LLM → File access.\n\nLarge files should be read in chunks using `offset` + `limit` (both "
    "1-based line numbers).";

// Both banners end in a line feed and go above the "File:" header, outside the numbered lines, so
// they do not shift any line number.
constexpr std::string_view kAgentBanner =
    "// ⚠ PENDING CHANGE — NOT YET APPLIED TO DISK.\n// You are viewing the PROPOSED content. The on-disk "
    "file is "
    "UNCHANGED until the user approves this change in /review, so commands you run (build/test/grep) still "
    "see "
    "the OLD content. Further edits build on top of this proposed snapshot and merge into the same pending "
    "change.\n";
constexpr std::string_view kCommandBanner =
    "// ℹ PENDING (command output) — already on disk, awaiting a keep/revert decision in /review. This "
    "content "
    "matches disk.\n";

// A non-negative JSON integer (0 read as 1); `fallback` for anything else.
std::uint64_t window_arg(const json::value& args, std::string_view key, std::uint64_t fallback) {
  const auto* v = args.is_object() ? args.get_object().if_contains(key) : nullptr;
  std::optional<std::uint64_t> n;
  if (v && v->is_uint64()) n = v->get_uint64();
  // Boost.JSON parses an integer into int64 when it fits and into uint64 only above that, so both
  // kinds are accepted. A value of -5, 2.0 or "10" leaves n empty and gives the fallback.
  if (v && v->is_int64() && v->get_int64() >= 0) n = static_cast<std::uint64_t>(v->get_int64());
  if (!n) return fallback;
  return *n == 0 ? 1 : *n;
}

// Writes UTC as a numeric offset: a text ending in "05:06Z" ends in "05:06+00:00" instead. Any
// other ending is left alone.
std::string rfc3339_offset(platform::Timestamp t) {
  auto text = platform::format_rfc3339(t);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

std::string format_with_line_numbers(std::string_view text, std::uint64_t offset, std::uint64_t limit,
                                     std::string_view path) {
  auto lines = split_after_line_feeds(text);
  const std::uint64_t total = lines.size();
  const std::uint64_t start = std::min<std::uint64_t>(offset == 0 ? 0 : offset - 1, total);
  // Compares against the remaining lines instead of adding first, because start + limit could wrap
  // for a huge limit. The subtraction cannot wrap, since start is at most total.
  const std::uint64_t end = limit >= total - start ? total : start + limit;
  std::string out;
  out.reserve(text.size() + 64);
  out += fmt::format("File: {} (lines {}-{} of {})\n", path, start + 1, end, total);
  // The outline depends on lines being left after the window, so a window that starts late but
  // reaches the last line gets none. It is built from the whole text, not from the window.
  if (end < total) {
    auto extension = fs::path(std::string(path)).extension().string();
    // The filesystem library keeps the dot in an extension, so ".cpp" is passed to the outline as
    // "cpp".
    if (!extension.empty()) extension.erase(0, 1);
    if (!platform::text::is_valid_utf8(extension)) extension.clear();
    auto outline = code_outline::outline(text, extension);
    if (!outline.symbols.empty() || !outline.imports.empty()) {
      out += "Outline (whole file, to orient the partial view below):\n";
      if (!outline.symbols.empty()) {
        out += "  symbols: ";
        for (std::size_t i = 0; i < outline.symbols.size() && i < kOutlineSymbols; ++i) {
          if (i) out += ", ";
          out += outline.symbols[i];
        }
        // With 45 symbols, 40 are listed and followed by " (+5 more)".
        if (outline.symbols.size() > kOutlineSymbols)
          out += fmt::format(" (+{} more)", outline.symbols.size() - kOutlineSymbols);
        out += "\n";
      }
      if (!outline.imports.empty()) {
        out += "  imports: ";
        for (std::size_t i = 0; i < outline.imports.size(); ++i) {
          if (i) out += ", ";
          out += outline.imports[i];
        }
        out += "\n";
      }
    }
  }
  for (std::uint64_t i = start; i < end; ++i) {
    auto line = lines[i];
    // Removes only the line feed, which is added again below; the carriage return of a CRLF line
    // stays in the output. A last line without a line feed gets one.
    if (line.ends_with('\n')) line.remove_suffix(1);
    char number[24];
    auto written = std::to_chars(number, number + sizeof number, i + 1).ptr - number;
    // Right-aligns the number: 42 gets four spaces in front. Numbers of more than six digits are
    // written whole and widen the column. The buffer of 24 has room for the 20 digits of the
    // largest 64-bit value.
    if (written < 6) out.append(static_cast<std::size_t>(6 - written), ' ');
    out.append(number, static_cast<std::size_t>(written));
    out += '\t';
    out += line;
    out += '\n';
  }
  if (end < total)
    out += fmt::format("... {} more lines truncated. Call `read_file` again with offset={} to continue.\n",
                       total - end, end + 1);
  return out;
}

tool::ToolDefinition ReadFileTool::definition() const {
  json::object properties;
  properties["path"] = {
      {"type", "string"},
      {"description",
       "Absolute path to the file. Relative paths are resolved against the first allowed root."}};
  properties["offset"] = {{"type", "integer"},
                          {"minimum", 1},
                          {"description", "1-based line number to start reading from (default: 1)"}};
  properties["limit"] = {
      {"type", "integer"}, {"minimum", 1}, {"description", "Max lines to return (default: 2000)"}};
  properties["working_dir"] = {{"type", "string"},
                               {"description",
                                "Base directory for resolving relative paths. Only needed when `path` is "
                                "relative. Ignored when `path` is "
                                "absolute."}};
  json::object schema{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"path"}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> ReadFileTool::effect_schema() const {
  return {read_path_effect("/path")};
}

// Describes a body by its byte count, its line count and at most 80 characters of its first line.
// For text produced by call, that first line is a banner, the verified mark or the "File:" header,
// and the count includes those extra lines. An empty body gives an empty preview.
std::string ReadFileTool::summarize(std::string_view body) const {
  auto lines = split_after_line_feeds(body);
  std::string_view first = lines.empty() ? std::string_view() : lines.front();
  if (first.ends_with('\n')) first.remove_suffix(1);
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto preview = first_chars(platform::text::trim(first), 80);
  return fmt::format(
      "Large file read stashed as a Handle ({} bytes, ~{} lines; starts: \"{}\"). This is metadata, NOT the "
      "content — call `read_tool_result` with the `ref_id` to read it (use `head_bytes`/`tail_bytes` to "
      "slice).",
      body.size(), lines.size(), preview);
}

ToolResult ReadFileTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto path_arg = string_arg(args, "path");
  if (!path_arg) throw ToolError::invalid_input("missing 'path'");
  const auto offset = window_arg(args, "offset", 1);
  const auto limit = window_arg(args, "limit", kDefaultLimit);
  // Has to precede path resolution, which takes the first root for a relative path without a
  // working_dir.
  if (ctx.read_roots.empty())
    return ToolResult::error(
        "No filesystem roots are configured. Ask the user to add a directory in Settings → LLM → File access "
        "before retrying.");

  fs::path joined(*path_arg);
  if (joined.is_relative()) {
    if (auto working_dir = string_arg(args, "working_dir")) {
      // When working_dir cannot be reached, or is a link leading inside the roots, the folder as
      // written is used for the root check. The joined path is put through reach again below, and
      // that refuses the link or reports the error. A link leading out of the roots yields its
      // target here, which the root check then refuses.
      auto reached = read_support::reach(*working_dir, ctx.read_roots);
      const fs::path base =
          reached.error == 0 && !reached.inside_link ? reached.path : fs::path(*working_dir);
      if (!fs_access::path_under_any_root(base.string(), ctx.read_roots))
        return ToolResult::error("working_dir '" + *working_dir + "' is outside the Read Allowlist. ");
      joined = base / joined;
    } else {
      joined = fs::path(ctx.read_roots.front()) / joined;
    }
  }
  // A link inside the roots comes back with error 0 and an empty path, so inside_link must be
  // tested before the path is used. A link leading outside comes back as its target and is refused
  // by the root check below.
  const auto reached = read_support::reach(joined, ctx.read_roots);
  if (reached.inside_link) return ToolResult::error(read_support::link_refusal(joined.string()));
  if (reached.error == ENOENT) return ToolResult::error("File not found: " + joined.string());
  if (reached.error != 0)
    return ToolResult::error("Cannot access " + joined.string() + ": " +
                             platform::safe_files::os_error_text(reached.error));
  const std::string canonical = reached.path.string();
  // Tests the resolved location rather than the argument, so ".." parts cannot hide where the path
  // ends. The hint names the folder whose addition to the roots would allow the read.
  if (!fs_access::path_under_any_root(canonical, ctx.read_roots))
    return ToolResult::error("Path outside allowed roots: " + canonical,
                             RecoveryHint::add_read_scope(parent_or_self(canonical)));
  // The conversation's scope narrows the roots further: with scope_to_paths set, a path must pass
  // both tests.
  if (ctx.scope.scope_to_paths &&
      !fs_access::path_in_scope(canonical, ctx.scope.input_files, ctx.scope.input_folders))
    return ToolResult::error(
        "Path outside this conversation's scoped paths: " + canonical +
        ". The user restricted reads to the files and folders selected at conversation start.");

  // The read record, the pending lookup and the verification lookup share this one UTF-8 form of
  // the path, so that they speak of the same file.
  const auto key = platform::text::from_utf8_lossy(canonical);
  // Recording is best effort: a failure is logged and the read goes on.
  try {
    services::agent_file_read_service::record_read(*ctx.db, ctx.user_id, key);
  } catch (const std::exception& e) {
    platform::log::emit(platform::log::Level::Warn, kTarget, "failed to record file read",
                        {platform::log::str("error", e.what()), platform::log::str("path", key)});
  }

  std::optional<models::filesystem::PendingFilesystemChange> pending;
  // Unlike the record above, a failure here ends the call, because going on could show disk text
  // while a proposal is waiting.
  try {
    pending = service::find_newest_pending(*ctx.db, ctx.user_id, key);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to check pending: " + service_error_text(e));
  }
  // Any pending write shows its proposal, an emptied file included.
  if (pending && pending->op == "write" && pending->proposed_content) {
    // Only a "command" proposal is already on disk; other sources get the banner saying that the
    // disk still holds the old content.
    std::string out(pending->source_type == "command" ? kCommandBanner : kAgentBanner);
    out += format_with_line_numbers(*pending->proposed_content, offset, limit, key);
    return ToolResult::success(std::move(out));
  }

  // The canonical path, looked at without following a link: one swapped in since is refused.
  std::optional<platform::safe_files::Stat> st;
  // An error is thrown as Failure, while a file that has vanished comes back as an empty optional;
  // each gets its own answer.
  try {
    st = platform::safe_files::stat_path(canonical);
  } catch (const platform::safe_files::Failure& e) {
    return ToolResult::error("Cannot stat " + canonical + ": " + e.what());
  }
  if (!st)
    return ToolResult::error("Cannot stat " + canonical + ": " + platform::safe_files::os_error_text(ENOENT));
  if (st->is_dir) return ToolResult::error("Path is a directory, not a file: " + canonical);
  // Rejects an oversized file before any of it is loaded. The limit applies to the whole file,
  // whatever window was asked for.
  if (static_cast<std::uint64_t>(st->size) > kMaxReadBytes)
    return ToolResult::error(
        fmt::format("File too large: {} bytes (max {} bytes). Use `offset` + `limit` to page through large "
                    "files, or split "
                    "the file.",
                    st->size, kMaxReadBytes));
  // The file can change after the stat, so the reader's own TooLarge outcome is handled as well.
  auto file = read_file_bytes(canonical);
  if (file.outcome == FileBytes::Outcome::TooLarge)
    return ToolResult::error(
        fmt::format("File too large: {} bytes (max {} bytes). Use `offset` + `limit` to page through large "
                    "files, or split "
                    "the file.",
                    file.size, kMaxReadBytes));
  if (file.outcome != FileBytes::Outcome::Read)
    return ToolResult::error("Failed to read " + canonical + ": " + file.error);
  // Looks at the raw bytes, before the UTF-8 conversion. Text in UTF-16 usually contains NUL bytes
  // and is reported as binary too.
  if (std::string_view(file.bytes).substr(0, kSniffBytes).find('\0') != std::string_view::npos)
    return ToolResult::error("File appears to be binary, not text: " + canonical);

  auto view = format_with_line_numbers(platform::text::from_utf8_lossy(file.bytes), offset, limit, key);
  // The mark is an extra: if the lookup fails, the text is returned without it. Pending proposals
  // returned earlier, so only disk content can carry the mark.
  std::optional<platform::Timestamp> verified_at;
  try {
    verified_at = services::verification_service::get_file_verified_at(*ctx.db, ctx.user_id, key);
  } catch (const std::exception&) {
  }
  if (verified_at)
    return ToolResult::success("[VERIFIED ground-truth source · verified " + rfc3339_offset(*verified_at) +
                               "]\n" + view);
  return ToolResult::success(std::move(view));
}

}  // namespace zarvo_backend::agent::tools::read_file
