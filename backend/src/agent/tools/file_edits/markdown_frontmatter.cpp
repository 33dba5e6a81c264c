/*
 * Reads and updates the YAML block at the top of a Markdown file. The read tool resolves and
 * checks the path, loads the file and returns the mapping, or chosen keys of it, as JSON. The
 * update tool parses the block, applies the changes and puts the text together again in
 * updated_text, which serves two routes: a proposal through stage() when approval is required, or
 * a direct replacement on disk. The direct route depends on its order: the file's version is
 * recorded before its content is read and compared again just before the rename. The one piece of
 * shared state is the hook run ahead of that comparison.
 */
#include "agent/tools/file_edits/markdown_frontmatter.hpp"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/array.hpp>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "services/review/file_provenance.hpp"

namespace zarvo_backend::agent::tools::markdown_frontmatter {

namespace json = boost::json;
namespace fs = std::filesystem;
using read_support::os_error;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kNoWriteRoots =
    "No filesystem write roots are configured. Ask the user to enable write access for a directory in "
    "Settings → LLM → File access before retrying.";

// The updated text of a note, or the refusal of its block.
struct Updated {
  std::string text;
  UpdateOutcome outcome;
};
// Problems with the note's own block come back as a ToolResult the model can act on; a failure to
// write YAML is thrown as an internal error. Nothing is written here, so both routes of the update
// tool can use it.
std::variant<Updated, ToolResult> updated_text(std::string_view text, const std::string& path,
                                               const Update& update) {
  auto extracted = extract_frontmatter_with_body(text);
  if (auto* failure = std::get_if<ParseFailure>(&extracted))
    return ToolResult::error(fmt::format("Failed to parse frontmatter in {}: {}", path, failure->message));
  if (std::holds_alternative<NotMapping>(extracted))
    return ToolResult::error(fmt::format(
        "Frontmatter in {} is not a YAML mapping; refusing to overwrite a non-key/value frontmatter block.",
        path));
  // Without a block the whole text becomes the body and the mapping starts out empty, so the
  // update creates a new block in front of unchanged text.
  WithBody block;
  if (std::holds_alternative<NoBlock>(extracted))
    block.body = std::string(text);
  else
    block = std::move(std::get<WithBody>(extracted));
  Updated out;
  // Changes the mapping in place, so it must come before write_mapping; the outcome records which
  // keys were really touched.
  out.outcome = apply_update(block.mapping, update);
  auto yaml = write_mapping(block.mapping);
  // Index 1 holds the error text, index 0 the finished YAML.
  if (yaml.index() == 1) throw ToolError::internal("YAML serialization failed: " + std::get<1>(yaml));
  out.text = assemble_with_frontmatter(std::get<0>(yaml), block.body);
  return out;
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Shared by the staged and the direct route, so that both answers name the changed keys in the
// same way.
json::object outcome_keys(const UpdateOutcome& outcome) {
  return {{"keys_set", string_array(outcome.keys_set)},
          {"keys_removed", string_array(outcome.keys_removed)},
          {"keys_requested_but_absent", string_array(outcome.keys_requested_but_absent)}};
}

std::mutex hook_mutex;
std::function<void(std::string_view)> before_replace_hook;  // guarded by hook_mutex

// Copies the hook under the lock and calls it after the lock is released. A hook that itself calls
// set_before_replace_hook would otherwise block on the same non-recursive mutex.
void run_before_replace_hook(std::string_view path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_replace_hook;
  }
  if (hook) hook(path);
}

// Replaces the file with `text` through a temporary sibling and one rename, only while it is
// still the version `before` describes; none, or the failure's text.
std::optional<std::string> replace_file(const platform::safe_files::Dir& dir, const std::string& path,
                                        const std::string& name, const platform::safe_files::Stat& before,
                                        const std::string& text) {
  namespace files = platform::safe_files;
  // The temporary file lies in the target's own folder because a rename replaces a file in one
  // step only within one file system. The random part keeps concurrent updates from sharing a
  // name.
  const std::string temp = ".zarvo-frontmatter-" + platform::Uuid::v4().str() + ".tmp";
  try {
    // Passes on the old file's mode, since the rename puts this new file in its place.
    files::write_new_at(dir, temp, text, before.mode);
  } catch (const files::Failure& f) {
    return f.what();
  }
  // A failed removal is swallowed so that the caller still gets the reason why the update stopped.
  auto drop_temp = [&] {
    try {
      files::unlink_at(dir, temp);
    } catch (const files::Failure&) {
    }
  };
  // Runs after the new text is written and before the version check, so a change the hook makes to
  // the file is seen by that check.
  run_before_replace_hook(path);
  std::optional<files::Stat> now;
  try {
    now = files::stat_at(dir, name);
  } catch (const files::Failure&) {
  }
  // A failed stat leaves `now` empty and counts as a change, so a file deleted in the meantime is
  // not brought back.
  if (!now || !now->same_version(before)) {
    drop_temp();
    return "the file changed on disk while its front matter was being updated; nothing was written. Read "
           "it again and retry";
  }
  try {
    files::rename_at(dir, temp, dir, name, files::Replace::Allow);
  } catch (const files::Failure& f) {
    drop_temp();
    return f.what();
  }
  // The rename has already happened, so a failed flush is only logged. Returning it as a failure
  // would tell the caller that the file was not updated.
  try {
    files::sync(dir);
  } catch (const files::Failure& f) {
    platform::log::warn("zarvo_backend::agent::tools::markdown_frontmatter",
                        "folder of {} not flushed after the front matter update: {}", dir.path(), f.what());
  }
  return std::nullopt;
}

}  // namespace

// An empty function removes the hook, because the runner tests it before calling.
void set_before_replace_hook(std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(hook_mutex);
  before_replace_hook = std::move(hook);
}

tool::ToolDefinition ReadMarkdownFrontmatterTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{
           {"path",
            json::object{{"type", "string"},
                         {"description",
                          "Absolute path to the markdown file. Relative paths resolve against the first "
                          "allowed read root."}}},
           {"fields",
            json::object{{"type", "array"},
                         {"items", json::object{{"type", "string"}}},
                         {"description",
                          "Optional. Return only these top-level frontmatter keys. Missing keys are "
                          "reported under `missing_fields` rather than failing the call."}}}}},
      {"required", json::array{"path"}}};
  return {
      "read_markdown_frontmatter",
      "Read the YAML frontmatter (the `--- … ---` block at the top of a markdown file) and return it as "
      "JSON. Use "
      "this when you need to inspect agent-managed metadata on a note — flags like `is_reviewed`, tags, or "
      "workflow filters — without loading the whole file body.\n\nPass `fields` to return only specific "
      "top-level keys (token-efficient when you only care about one flag). Omit `fields` to return the "
      "entire "
      "frontmatter.\n\nReturns `{ has_frontmatter: false, frontmatter: {} }` for files with no `--- … ---` "
      "block. Reads are restricted to the same Read Allowlist as `read_file`.",
      std::move(schema)};
}

std::vector<effects::EffectSchema> ReadMarkdownFrontmatterTool::effect_schema() const {
  return {read_path_effect("/path")};
}

// Narrows down step by step: arguments, roots, resolved path, scope, file content, block. The root
// and scope checks use the path that reach() resolved, not the one the caller typed, so they must
// stay behind it.
ToolResult ReadMarkdownFrontmatterTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto* obj = args.if_object();
  const auto* path_arg = obj ? obj->if_contains("path") : nullptr;
  if (!path_arg || !path_arg->is_string()) throw ToolError::invalid_input("missing 'path'");
  // Tells an omitted list, which asks for the whole block, from a given one. Unlike `set` and
  // `remove` of the update tool, an explicit null is refused here because it is not an array.
  std::optional<std::vector<std::string>> fields;
  if (const auto* f = obj->if_contains("fields")) {
    if (!f->is_array()) throw ToolError::invalid_input("'fields' must be an array of strings");
    fields.emplace();
    for (const auto& name : f->get_array()) {
      if (!name.is_string()) throw ToolError::invalid_input("'fields' entries must be strings");
      fields->emplace_back(name.get_string());
    }
  }
  if (ctx.read_roots.empty())
    return ToolResult::error(
        "No filesystem roots are configured. Ask the user to add a directory in Settings → LLM → File access "
        "before "
        "retrying.");
  fs::path joined(std::string(path_arg->get_string()));
  // front() is valid because an empty root list was refused above.
  if (joined.is_relative()) joined = fs::path(ctx.read_roots.front()) / joined;
  const auto reached = read_support::reach(joined, ctx.read_roots);
  // The link refusal is tested before the error code, so that it wins if both are set.
  if (reached.inside_link) return ToolResult::error(read_support::link_refusal(joined.string()));
  if (reached.error == ENOENT) return ToolResult::error(fmt::format("File not found: {}", joined.string()));
  if (reached.error != 0)
    return ToolResult::error(fmt::format("Cannot access {}: {}", joined.string(), os_error(reached.error)));
  const auto path = reached.path.string();
  if (!fs_access::path_under_any_root(path, ctx.read_roots))
    return ToolResult::error(fmt::format("Path outside allowed roots: {}", path));
  // The conversation's scope narrows the roots further: a path has to pass both checks.
  if (ctx.scope.scope_to_paths &&
      !fs_access::path_in_scope(path, ctx.scope.input_files, ctx.scope.input_folders))
    return ToolResult::error(fmt::format("Path outside this conversation's scoped paths: {}.", path));
  auto file = read_file_bytes(path, kMaxFileBytes);
  switch (file.outcome) {
    case FileBytes::Outcome::Read:
      break;
    case FileBytes::Outcome::TooLarge:
      return ToolResult::error(
          fmt::format("File too large: {} bytes (max {} bytes).", file.size, kMaxFileBytes));
    case FileBytes::Outcome::NotRegular:
      return ToolResult::error(fmt::format("Path is not a file: {}", path));
    case FileBytes::Outcome::Missing:
    case FileBytes::Outcome::Failed:
      // Opening a directory can also surface as a read error; comparing with the system's text for
      // EISDIR gives it the same message as other paths that are not files.
      if (file.error == platform::safe_files::os_error_text(EISDIR))
        return ToolResult::error(fmt::format("Path is not a file: {}", path));
      return ToolResult::error(fmt::format("Failed to read {}: {}", path, file.error));
  }
  const auto& bytes = file.bytes;
  if (read_support::looks_binary(bytes))
    return ToolResult::error(fmt::format("File appears to be binary, not text: {}", path));
  // Reading tolerates bytes that are not UTF-8 because nothing is written back; the update tool
  // refuses such a file instead.
  const auto text = platform::text::from_utf8_lossy(bytes);
  const auto shown_path = platform::text::from_utf8_lossy(path);

  auto extracted = extract_frontmatter_with_body(text);
  // A note without a block is a normal answer, not an error. It carries no `missing_fields`, even
  // when certain fields were asked for.
  if (std::holds_alternative<NoBlock>(extracted))
    return ToolResult::success(
        compact_sorted({{"path", shown_path}, {"has_frontmatter", false}, {"frontmatter", json::object()}}));
  if (auto* failure = std::get_if<ParseFailure>(&extracted))
    return ToolResult::error(fmt::format("Failed to parse frontmatter in {}: {}", path, failure->message));
  if (std::holds_alternative<NotMapping>(extracted))
    return ToolResult::error(fmt::format(
        "Frontmatter in {} is not a YAML mapping (the agent tools only support key/value frontmatter).",
        path));
  auto converted = mapping_to_json_filtered(std::get<WithBody>(extracted).mapping, fields);
  if (auto* e = std::get_if<std::string>(&converted)) throw ToolError::internal(*e);
  auto& filtered = std::get<Filtered>(converted);
  json::object result{
      {"path", shown_path}, {"has_frontmatter", true}, {"frontmatter", std::move(filtered.object)}};
  // The list appears in the answer only when the filter step supplied one.
  if (filtered.missing) {
    json::array missing;
    for (auto& m : *filtered.missing) missing.emplace_back(m);
    result["missing_fields"] = std::move(missing);
  }
  return ToolResult::success(compact_sorted(std::move(result)));
}

tool::ToolDefinition UpdateMarkdownFrontmatterTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{
           {"path",
            json::object{{"type", "string"},
                         {"description",
                          "Absolute path to the markdown file. Relative paths resolve against the first "
                          "allowed write root."}}},
           {"set",
            json::object{{"type", "object"},
                         {"description",
                          "Keys to upsert. Each value can be any JSON value (string, number, boolean, null, "
                          "array, object). Existing keys are replaced; new keys are appended."}}},
           {"remove",
            json::object{
                {"type", "array"},
                {"items", json::object{{"type", "string"}}},
                {"description",
                 "Keys to delete from the frontmatter. Missing keys are a no-op (not an error)."}}}}},
      {"required", json::array{"path"}}};
  return {"update_markdown_frontmatter",
          "Upsert and/or delete keys in the YAML frontmatter (the `--- … ---` block at the top of a markdown "
          "file). Writes directly to disk — there is no approval queue — so this is the right tool for "
          "workflow-driven metadata updates like flipping `is_reviewed: true` after a step finishes.\n\nOnly "
          "the keys you list in `set` are upserted, only the keys you list in `remove` are deleted; every "
          "other key is left untouched. Keys preserve their existing position in the block; newly-set keys "
          "are appended.\n\nIf the file has no frontmatter block today, one will be created at the top of "
          "the file with the requested keys. The markdown body is otherwise unchanged.\n\nRestrictions: the "
          "file must be inside a directory the user has enabled for writes (Settings → LLM → File access → "
          "write-allowed). The file must be valid UTF-8.",
          std::move(schema)};
}

std::vector<effects::EffectSchema> UpdateMarkdownFrontmatterTool::effect_schema() const {
  return {write_path_effect("/path")};
}

// Checks everything that can be refused before choosing a route, so a proposal and a direct write
// face the same conditions. The early part also collects the folder handle, the file name and the
// recorded version that replace_file needs.
ToolResult UpdateMarkdownFrontmatterTool::call(json::value args, const tool::ToolContext& ctx) const {
  namespace files = platform::safe_files;
  const auto* obj = args.if_object();
  const auto* path_arg = obj ? obj->if_contains("path") : nullptr;
  if (!path_arg || !path_arg->is_string()) throw ToolError::invalid_input("missing 'path'");
  Update update;
  // Null counts as omitted, for `set` and `remove` alike; another wrong type is an input error.
  if (const auto* set = obj->if_contains("set"); set && !set->is_null()) {
    if (!set->is_object()) throw ToolError::invalid_input("'set' must be a JSON object of key/value pairs");
    update.set = set->get_object();
  }
  if (const auto* remove = obj->if_contains("remove"); remove && !remove->is_null()) {
    if (!remove->is_array()) throw ToolError::invalid_input("'remove' must be an array of key names");
    for (const auto& name : remove->get_array()) {
      if (!name.is_string()) throw ToolError::invalid_input("'remove' entries must be strings");
      update.remove.emplace_back(name.get_string());
    }
  }
  // An empty object together with an empty array also ends here, before any path is resolved.
  if (update.set.empty() && update.remove.empty())
    throw ToolError::invalid_input(
        "Pass at least one of 'set' (non-empty object) or 'remove' (non-empty array) — there is nothing to "
        "do "
        "otherwise.");
  if (ctx.write_roots.empty()) return ToolResult::error(std::string(kNoWriteRoots));
  const std::string given(path_arg->get_string());
  auto resolved = fs_access::resolve_write_target(given, ctx.write_roots);
  if (auto* refusal = std::get_if<std::string>(&resolved)) return ToolResult::error(std::move(*refusal));
  const auto& target = std::get<fs_access::ResolvedWriteTarget>(resolved);
  const std::string& path = target.path;
  auto place = files::split_parent(path);
  std::optional<files::Dir> dir;
  std::optional<files::Stat> before;
  // If folders would have to be created, the file cannot exist yet, so `before` stays empty and
  // the shared message below applies.
  if (target.creates_directories.empty() && place) {
    try {
      dir.emplace(files::open_dir(place->first));
      // Recorded before the content is read. Taken afterwards, a change made between the read and
      // the stat would pass for the known version and be overwritten.
      before = files::stat_at(*dir, place->second);
    } catch (const files::Failure& f) {
      // A file that is not there falls through to the common answer below; other failures are
      // reported as they are.
      if (!f.is_not_found()) return ToolResult::error(fmt::format("Failed to read {}: {}", path, f.what()));
    }
  }
  if (!before)
    return ToolResult::error(
        fmt::format("File does not exist: {}. Use `write_file` to create new files.", path));
  if (ctx.scope.scope_to_paths) {
    auto [scope_files, scope_folders] = ctx.scope.effective_write_paths();
    if (!fs_access::path_in_scope(path, scope_files, scope_folders))
      return ToolResult::error(fmt::format("Path outside this conversation's writable paths: {}.", path));
  }

  auto file = read_file_bytes(path, kMaxFileBytes);
  switch (file.outcome) {
    case FileBytes::Outcome::Read:
      break;
    case FileBytes::Outcome::TooLarge:
      return ToolResult::error(
          fmt::format("File too large: {} bytes (max {} bytes).", file.size, kMaxFileBytes));
    case FileBytes::Outcome::Missing:
      return ToolResult::error(
          fmt::format("File does not exist: {}. Use `write_file` to create new files.", path));
    case FileBytes::Outcome::NotRegular:
    case FileBytes::Outcome::Failed:
      return ToolResult::error(fmt::format("Failed to read {}: {}", path, file.error));
  }
  if (read_support::looks_binary(file.bytes))
    return ToolResult::error(fmt::format("File appears to be binary, not text: {}", path));
  // Replacing invalid bytes, as the read tool does, would alter parts of the body that the request
  // never mentioned.
  if (!platform::text::is_valid_utf8(file.bytes))
    throw ToolError::invalid_input("Existing file is not valid UTF-8; refusing to rewrite.");

  if (ctx.require_approval) {
    // The new text joins the review queue like any other proposed change, built on the
    // path's pending proposal when there is one.
    StagingPlan plan;
    plan.kind = StagingKind::Edit;
    plan.operation = "update_frontmatter";
    // Hands on the path as the caller gave it, not the resolved one.
    plan.path_arg = given;
    plan.intent = parse_change_intent(args);
    // Stays empty until compute has produced a new text, which is how the code after stage() knows
    // that there are keys to report.
    std::optional<UpdateOutcome> outcome;
    // Works on the base that stage() supplies and not on `file.bytes`, so keys changed by an
    // earlier pending proposal are kept.
    plan.compute = [&](const StagingBase& base) -> Computed {
      auto next = updated_text(base.text, path, update);
      if (auto* refusal = std::get_if<ToolResult>(&next)) return std::move(*refusal);
      auto& done = std::get<Updated>(next);
      outcome = done.outcome;
      return NewText{std::move(done.text), outcome_keys(done.outcome)};
    };
    auto result = stage(ctx, plan);
    // A refusal, or an answer given without a computed text, goes back unchanged.
    if (result.is_error() || !outcome) return result;
    // An apply made at once answers in its own form; the keys still say what changed.
    auto answer = platform::json::parse_value(result.content).as_object();
    // Only keys absent from the answer are filled in, so values that stage() already reported win.
    for (auto& [key, value] : outcome_keys(*outcome))
      if (!answer.contains(key)) answer[key] = std::move(value);
    return ToolResult::success(compact_sorted(std::move(answer)));
  }

  // Uses the bytes read after `before` was recorded, which ties the new text to the version that
  // replace_file compares.
  auto next = updated_text(file.bytes, path, update);
  if (auto* refusal = std::get_if<ToolResult>(&next)) return std::move(*refusal);
  auto& done = std::get<Updated>(next);
  // The three dereferences hold because `before` was set: that takes a split path and an opened
  // folder, and the call has returned otherwise.
  if (auto failure = replace_file(*dir, path, place->second, *before, done.text))
    return ToolResult::error(fmt::format("Failed to write {}: {}", path, *failure));
  // Built only after the replacement has succeeded, so `applied` is not reported for a file that
  // was left alone.
  json::object result = outcome_keys(done.outcome);
  result["path"] = path;
  result["status"] = "applied";
  return ToolResult::success(compact_sorted(std::move(result)));
}

}  // namespace zarvo_backend::agent::tools::markdown_frontmatter
