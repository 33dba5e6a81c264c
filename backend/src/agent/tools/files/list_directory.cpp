/*
 * Lists one folder as plain text, with subfolders first and a size beside each other entry.
 * ListDirectoryTool::call turns the arguments into a path, resolves it and tests it against the
 * read roots and the conversation's scope before read_and_format_listing touches the folder. That
 * function gathers, sorts and cuts the entries, and format_listing only lays them out. Problems
 * with the path or the folder return as error results with a message for the model.
 */
#include "agent/tools/files/list_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::list_directory {

namespace json = boost::json;
namespace fs = std::filesystem;
using tool::ToolResult;

namespace {

// Width of the name column, in characters rather than bytes.
constexpr std::size_t kNameColumn = 40;

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 marks the continuation of a
// character. "é.txt" has 6 bytes and counts as 5, so accented names line up with plain ones.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Steps are powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
// MB is the largest unit, so 5 GiB reads "5120.0 MB".
std::string size_label(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

// Expects `entries` already sorted and cut, while `total` is the number before the cut. `shown`
// matters only when `truncated` is set and must then not exceed `total`, or the unsigned
// subtraction at the end would wrap.
std::string format_listing(std::string_view path, const std::vector<DirEntryInfo>& entries, std::size_t total,
                           bool truncated, std::size_t shown) {
  std::string out = fmt::format("Directory: {} ({} entries{})\n", path, total,
                                truncated ? fmt::format(", showing first {}", shown) : std::string());
  for (const auto& e : entries) {
    if (e.is_dir) {
      out += fmt::format("  {}/\n", e.name);
      continue;
    }
    out += "  ";
    out += e.name;
    // A name of 10 characters gets 30 spaces here and one more below. A name of 40 or more gets
    // just that one, so it is never shortened and never touches its size.
    for (auto n = char_count(e.name); n < kNameColumn; ++n) out += ' ';
    out += ' ';
    out += size_label(e.size.value_or(0));
    out += '\n';
  }
  if (truncated)
    out += fmt::format("... {} more entries not shown. Increase `limit` or list a subdirectory.\n",
                       total - shown);
  return out;
}

Listing read_and_format_listing(const std::string& path, std::uint32_t limit, bool include_hidden) {
  namespace sf = platform::safe_files;
  // The folder is reached from "/" without following a link, and listed by its descriptor.
  std::optional<sf::Dir> dir;
  // Looking at the path first gives a missing path and a non-folder their own messages. A failure
  // of either call ends up in the handler below.
  try {
    const auto st = sf::stat_path(path);
    if (!st) return {fmt::format("Cannot stat {}: {}", path, sf::os_error_text(ENOENT)), true};
    if (!st->is_dir) return {fmt::format("Path is not a directory: {}", path), true};
    dir.emplace(sf::open_dir(path));
  } catch (const sf::Failure& e) {
    return {fmt::format("Cannot read directory {}: {}", path, e.what()), true};
  }
  std::vector<std::string> names;
  try {
    names = sf::list_names(*dir);
  } catch (const sf::Failure&) {
    // What was gathered is listed: nothing.
  }
  std::vector<DirEntryInfo> entries;
  for (const auto& raw : names) {
    // Tested before the entry is looked up, which saves that work. Hidden entries left out here
    // are missing from the total as well.
    if (!include_hidden && raw.starts_with('.')) continue;
    // An entry can disappear between the listing and this lookup. It is then skipped, so one lost
    // name does not fail the whole listing.
    std::optional<sf::Stat> entry_st;
    try {
      entry_st = sf::stat_at(*dir, raw);
    } catch (const sf::Failure&) {
    }
    if (!entry_st) continue;
    DirEntryInfo info;
    // The lookup above needs the raw bytes of the name; only the displayed copy is made valid
    // UTF-8.
    info.name = platform::text::from_utf8_lossy(raw);
    info.is_dir = entry_st->is_dir;
    if (!info.is_dir) info.size = static_cast<std::uint64_t>(entry_st->size);
    entries.push_back(std::move(info));
  }
  // Sorting must come before the cut, so that a limit keeps the first entries in this order and
  // not in whatever order the folder supplied. Names compare by byte, which puts "Zoo" before
  // "apple".
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntryInfo& a, const DirEntryInfo& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  // Taken before the resize, so the heading can give the full number. Three entries with a limit
  // of 2 read "3 entries, showing first 2", followed by a note that 1 more is not shown.
  const std::size_t total = entries.size();
  const bool truncated = total > limit;
  if (truncated) entries.resize(limit);
  return {format_listing(platform::text::from_utf8_lossy(path), entries, total, truncated, limit), false};
}

tool::ToolDefinition ListDirectoryTool::definition() const {
  json::object path{
      {"type", "string"},
      {"description",
       "Absolute path to the directory. If omitted, lists the first allowed root. Relative paths are "
       "resolved against the first allowed root."}};
  json::object limit{
      {"type", "integer"}, {"minimum", 1}, {"description", "Max entries to return (default 500, max 2000)."}};
  json::object hidden{{"type", "boolean"},
                      {"default", false},
                      {"description", "Include dotfiles and .git-style hidden entries (default false)."}};
  json::object schema{
      {"type", "object"},
      {"properties", json::object{{"path", path}, {"limit", limit}, {"include_hidden", hidden}}},
      {"required", json::array()}};
  return {
      "list_directory",
      "List the files and subdirectories inside a directory. Use this to discover what's available before "
      "calling `read_file`. Only directories inside the user's allowed filesystem roots can be listed. "
      "Non-recursive: call again per subdirectory to walk deeper. Dotfiles are hidden unless "
      "`include_hidden` "
      "is set.",
      std::move(schema)};
}

std::vector<effects::EffectSchema> ListDirectoryTool::effect_schema() const {
  return {read_path_effect("/path")};
}

ToolResult ListDirectoryTool::call(json::value args, const tool::ToolContext& ctx) const {
  // This must come first, because the code below takes the front of the root list, which is
  // undefined for an empty one.
  if (ctx.read_roots.empty())
    return ToolResult::error(
        "No filesystem roots are configured. Ask the user to add a directory in Settings → LLM → File access "
        "before "
        "retrying.");
  std::uint32_t limit = kDefaultLimit;
  // Out-of-range numbers are moved to the nearest bound instead of being refused: 0 becomes 1, and
  // anything above kMaxLimit becomes kMaxLimit.
  if (auto n = tool::parse_optional_u32(args, "limit")) limit = std::clamp<std::uint32_t>(*n, 1, kMaxLimit);
  const auto* obj = args.if_object();
  const json::value* hidden = obj ? obj->if_contains("include_hidden") : nullptr;
  const bool include_hidden = hidden && hidden->is_bool() && hidden->get_bool();
  const json::value* path_arg = obj ? obj->if_contains("path") : nullptr;

  // The first root serves both as the default and as the base for relative paths: with "/project"
  // as that root, "src" becomes "/project/src". An empty or non-string path counts as omitted.
  fs::path resolved = ctx.read_roots.front();
  if (path_arg && path_arg->is_string() && !path_arg->get_string().empty()) {
    fs::path given(std::string(path_arg->get_string()));
    resolved = given.is_absolute() ? given : fs::path(ctx.read_roots.front()) / given;
  }
  // The outcome must be examined before `reached.path` is used. The link refusal is answered ahead
  // of the error code, and a missing folder gets a plainer message than other failures.
  const auto reached = read_support::reach(resolved, ctx.read_roots);
  if (reached.inside_link) return ToolResult::error(read_support::link_refusal(resolved.string()));
  if (reached.error == ENOENT)
    return ToolResult::error(fmt::format("Directory not found: {}", resolved.string()));
  if (reached.error != 0)
    return ToolResult::error(fmt::format("Cannot access {}: {}", resolved.string(),
                                         platform::safe_files::os_error_text(reached.error)));
  const auto canonical = reached.path.string();
  // Tests the resolved path, since ".." in the argument could climb out of the root it was joined
  // to.
  if (!fs_access::path_under_any_root(canonical, ctx.read_roots))
    return ToolResult::error(fmt::format("Path outside allowed roots: {}", canonical),
                             types::RecoveryHint::add_read_scope(platform::text::from_utf8_lossy(canonical)));
  // The list of files is passed empty, so only the chosen folders can bring a directory into
  // scope.
  if (ctx.scope.scope_to_paths && !fs_access::path_in_scope(canonical, {}, ctx.scope.input_folders))
    return ToolResult::error(fmt::format(
        "Directory outside this conversation's scoped folders: {}. The user restricted reads to the folders "
        "selected at conversation start.",
        canonical));
  auto listing = read_and_format_listing(canonical, limit, include_hidden);
  if (listing.failed) return ToolResult::error(std::move(listing.text));
  return ToolResult::success(std::move(listing.text));
}

}  // namespace zarvo_backend::agent::tools::list_directory
