/*
 * Summarises a source file as compact JSON without returning its text. A call resolves the path,
 * checks it against the read roots and the conversation's scope, opens it as a regular file and
 * reads at most kMaxExamined bytes. Binary content gets a short answer without an outline; for
 * text, the bytes are converted to UTF-8 and the outline supplies the imports and exports.
 * Refusals by roots, scope or file type are returned as error results, while a bad argument, an
 * inaccessible path and other open or read failures are thrown.
 */
#include "agent/tools/files/read_file_with_extended_info.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "agent/code/code_outline.hpp"
#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::agent::tools::read_file_with_extended_info {

namespace json = boost::json;
namespace fs = std::filesystem;
using read_support::os_error;
using tool::ToolError;
using tool::ToolResult;

namespace {

// Counts a last line that has no line feed: "a\nb" and "a\nb\n" both give 2, "\n" gives 1 and
// empty text gives 0.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? n : n + 1;
}

json::array strings(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

std::string size_label(std::uint64_t bytes) {
  if (bytes <= 1024) return fmt::format("{}B", bytes);
  // Integer division drops the remainder, so 2047 bytes still give "1KB".
  return fmt::format("{}KB", bytes / 1024);
}

std::string language_of(std::string_view extension) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"rs", "Rust"},        {"ts", "TypeScript"}, {"tsx", "TypeScript"}, {"js", "JavaScript"},
      {"jsx", "JavaScript"}, {"py", "Python"},     {"go", "Go"},          {"rb", "Ruby"},
      {"kt", "Kotlin"},      {"java", "Java"},     {"swift", "Swift"},    {"zig", "Zig"},
      {"svelte", "Svelte"},  {"md", "Markdown"},   {"json", "JSON"},      {"toml", "TOML"},
      {"yml", "YAML"},       {"yaml", "YAML"},
  };
  // The comparison is exact: "rs" gives "Rust", while "RS" and "cpp" come back unchanged and an
  // empty extension stays empty.
  for (const auto& [ext, name] : kNames)
    if (ext == extension) return std::string(name);
  return std::string(extension);
}

tool::ToolDefinition ReadFileWithExtendedInfoTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{
           {"path", json::object{{"type", "string"}, {"description", "Absolute path to the source file."}}}}},
      {"required", json::array{"path"}}};
  return {"read_file_with_extended_info",
          "Get a compact summary of a source file: language, size, imports, and exported symbols (functions, "
          "types, "
          "structs). Use this to understand what a file contains before deciding to read it in full. Faster "
          "than a "
          "full read_file, and helps you navigate unfamiliar code.",
          std::move(schema)};
}

std::vector<effects::EffectSchema> ReadFileWithExtendedInfoTool::effect_schema() const {
  return {read_path_effect("/path")};
}

ToolResult ReadFileWithExtendedInfoTool::call(json::value args, const tool::ToolContext& ctx) const {
  // A non-object argument yields a null pointer here, so it ends in the same error as a missing or
  // non-string path.
  const auto* obj = args.if_object();
  const auto* path_arg = obj ? obj->if_contains("path") : nullptr;
  if (!path_arg || !path_arg->is_string()) throw ToolError::invalid_input("missing 'path'");
  const std::string given(path_arg->get_string());
  // Without a root, a relative path would not be joined to anything, so this case is answered
  // before resolution.
  if (ctx.read_roots.empty())
    return ToolResult::error(
        "No filesystem roots configured. Ask the user to add a directory in Settings → LLM → File access.");
  // Throws for an inaccessible path or a link leading inside the roots. A link leading outside is
  // returned as its target, so the root check must follow before anything is opened.
  const auto canonical_path = read_support::canonical_read_path(given, ctx.read_roots);
  const auto canonical = canonical_path.string();
  if (!fs_access::path_under_any_root(canonical, ctx.read_roots)) {
    return ToolResult::error(fmt::format("Path outside allowed roots: {}", canonical),
                             read_support::parent_folder_hint(canonical_path, given));
  }
  if (ctx.scope.scope_to_paths &&
      !fs_access::path_in_scope(canonical, ctx.scope.input_files, ctx.scope.input_folders))
    return ToolResult::error(
        fmt::format("Path outside this conversation's scoped paths: {}. The user restricted reads to the "
                    "files and folders "
                    "selected at conversation start.",
                    canonical));

  std::optional<platform::safe_files::ReadFile> file;
  try {
    file.emplace(platform::safe_files::open_regular(canonical));
  } catch (const platform::safe_files::Failure& f) {
    // A folder, pipe, socket or device is something the model can correct, so it gets an error
    // result; other failures to open are thrown.
    if (f.code() == EISDIR) return ToolResult::error("Path is a directory, not a file.");
    if (f.is_not_regular())
      return ToolResult::error("Path is not a regular file (a pipe, socket or device).");
    throw ToolError::internal("Cannot open file: " + std::string(f.what()));
  }
  // The size comes from the file already opened, not from a separate look at the path, so it
  // belongs to the file that is read below.
  const auto size = static_cast<std::uint64_t>(file->stat().size);
  const auto name = canonical_path.filename().string();
  // Takes what follows the last dot: "a.tar.gz" gives "gz" and "Makefile" gives nothing. A name
  // such as ".bashrc" gives "bashrc", where the extension function of std::filesystem would give
  // nothing.
  const auto dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (!platform::text::is_valid_utf8(extension)) extension.clear();

  std::string bytes;
  try {
    // Bounds memory and outline work: of a 2 MiB file only the first 524288 bytes are read.
    bytes = file->read_up_to(static_cast<std::size_t>(std::min(size, kMaxExamined)));
  } catch (const platform::safe_files::Failure& f) {
    throw ToolError::internal("Cannot read file: " + std::string(f.what()));
  }

  // This answer has no line count, imports, exports or truncated field, and gives the bare
  // extension as the language.
  if (read_support::looks_binary(bytes))
    return ToolResult::success(compact_sorted({{"path", given},
                                               {"size", size},
                                               {"size_label", size_label(size)},
                                               {"language", extension},
                                               {"binary", true},
                                               {"message", "Binary file — no symbols to extract."}}));
  // A cut at the limit can split a multi-byte character; the conversion keeps the text valid UTF-8
  // for the outline and the JSON.
  const auto text = platform::text::from_utf8_lossy(bytes);
  const auto outline = code_outline::outline(text, extension);
  // When truncated is true, lines, imports and exports cover only the part read, while size is
  // still that of the whole file. A file of exactly 524288 bytes is not truncated. The path is
  // echoed as given, not in its resolved form.
  return ToolResult::success(compact_sorted({{"path", given},
                                             {"size", size},
                                             {"size_label", size_label(size)},
                                             {"lines", count_lines(text)},
                                             {"language", language_of(extension)},
                                             {"imports", strings(outline.imports)},
                                             {"exports", strings(outline.symbols)},
                                             {"truncated", size > kMaxExamined}}));
}

}  // namespace zarvo_backend::agent::tools::read_file_with_extended_info
