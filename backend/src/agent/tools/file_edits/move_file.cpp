#include "agent/tools/file_edits/move_file.hpp"

#include <boost/json/array.hpp>
#include <cerrno>
#include <filesystem>

#include "agent/fs_access.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/crypto.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::agent::tools::move_file {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace service = services::pending_filesystem_change_service;
using tool::ToolError;
using tool::ToolResult;
using types::RecoveryHint;

namespace {

constexpr std::string_view kDescription =
    "Propose renaming or moving a file to a new path. The proposal goes into the user's review queue — it "
    "does "
    "NOT move the file immediately. Use this to rename a file or relocate it within the allowed "
    "directories.\n\n"
    "Restrictions:\n"
    "- Both the source and the destination must be inside a directory the user has opened for writes "
    "(Settings "
    "→ LLM → File access → write-allowed). Read access alone does NOT grant write access.\n"
    "- The source must be an existing file. Directories are not supported.\n"
    "- The destination must NOT already exist (this never overwrites). Missing parent directories are "
    "created "
    "at apply-time.\n"
    "- Source and destination must be on the same filesystem.\n"
    "- One pending change per source path: if a previous proposal on the same source is still awaiting "
    "review, "
    "this call will fail.\n\n"
    "Note: a rename drops the file's RAG index entry and its Verified flag for the old path; the file is "
    "re-indexed at its new path on the next scan.";

constexpr std::string_view kNoWriteRoots =
    "No filesystem write roots are configured. Ask the user to enable write access for a directory in "
    "Settings "
    "→ LLM → File access before retrying.";

}  // namespace

tool::ToolDefinition MoveFileTool::definition() const {
  json::object properties;
  properties["source_path"] = string_property(
      "Absolute path of the existing file to move. Relative paths are resolved against the first allowed "
      "write "
      "root.");
  properties["dest_path"] = string_property(
      "Absolute destination path (the new name/location). Must not already exist. Relative paths are "
      "resolved "
      "against the first allowed write root.");
  properties["intent"] = string_property(
      "REQUIRED. Why you are moving/renaming this file, so the human reviewer can judge it against what was "
      "actually asked. Ground it in the user's request and quote the relevant instruction verbatim where "
      "there "
      "is one. If no user instruction drove this move, set `self_directed: true` and explain your "
      "reasoning.");
  properties["self_directed"] = flag_property(
      "Set true when this move is your own initiative with no user instruction behind it, so the reviewer "
      "isn't "
      "misled into thinking it was requested. Default false.");
  json::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", json::array{"source_path", "dest_path"}}};
  return {std::string(name()), std::string(kDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> MoveFileTool::effect_schema() const {
  return {read_path_effect("/source_path"), write_path_effect("/dest_path")};
}

ToolResult MoveFileTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto source_arg = string_arg(args, "source_path");
  if (!source_arg) throw ToolError::invalid_input("missing 'source_path'");
  auto dest_arg = string_arg(args, "dest_path");
  if (!dest_arg) throw ToolError::invalid_input("missing 'dest_path'");
  const auto intent = parse_change_intent(args);

  if (ctx.write_roots.empty())
    return ToolResult::error(
        std::string(kNoWriteRoots),
        RecoveryHint::add_write_scope(fs_access::recovery_dir_for_write(*dest_arg, ctx.read_roots)));

  // The source: a relative one lies under the first write root, like the destination.
  fs::path requested(*source_arg);
  if (requested.is_relative()) requested = fs::path(ctx.write_roots.front()) / requested;
  const auto reached = read_support::reach(requested, ctx.write_roots);
  if (reached.inside_link) return ToolResult::error(read_support::link_refusal(*source_arg));
  if (reached.error == ENOENT) return ToolResult::error("Source not found: " + *source_arg);
  if (reached.error != 0)
    return ToolResult::error("Cannot access source " + *source_arg + ": " +
                             platform::safe_files::os_error_text(reached.error));
  const std::string source_path = reached.path.string();
  if (!fs_access::path_under_any_root(source_path, ctx.write_roots))
    return ToolResult::error("Source is outside the write-allowed directories: " + source_path +
                                 ". Moving a file requires write access to its current location.",
                             RecoveryHint::add_write_scope(parent_or_self(source_path)));
  if (fs_access::in_git_folder(source_path))
    return ToolResult::error(fs_access::git_folder_refusal(source_path));
  // The canonical source, looked at without following a link: one swapped in since is refused.
  std::optional<platform::safe_files::Stat> st;
  try {
    st = platform::safe_files::stat_path(source_path);
  } catch (const platform::safe_files::Failure& e) {
    throw ToolError::internal("Cannot stat " + source_path + ": " + e.what());
  }
  if (!st)
    throw ToolError::internal("Cannot stat " + source_path + ": " +
                              platform::safe_files::os_error_text(ENOENT));
  if (st->is_dir) return ToolResult::error("Source is a directory. move_file supports files only.");
  if (!st->is_regular)
    return ToolResult::error("Source is not a regular file (a pipe, socket or device): " + source_path +
                             ". move_file supports files only.");

  auto resolved = fs_access::resolve_write_target(*dest_arg, ctx.write_roots);
  if (auto* refusal = std::get_if<std::string>(&resolved))
    return ToolResult::error(
        std::move(*refusal),
        RecoveryHint::add_write_scope(fs_access::recovery_dir_for_write(*dest_arg, ctx.write_roots)));
  auto dest = std::get<fs_access::ResolvedWriteTarget>(std::move(resolved));
  if (platform::safe_files::occupied(dest.path))
    return ToolResult::error("Destination already exists: " + dest.path +
                             ". move_file never overwrites — pick a different name.");
  for (const std::string* p : std::initializer_list<const std::string*>{&source_path, &dest.path})
    if (!platform::text::is_valid_utf8(*p))
      return ToolResult::error("Path is not valid UTF-8: " + platform::text::from_utf8_lossy(*p) +
                               ". A change of it cannot be staged; rename the file first.");

  if (ctx.scope.scope_to_paths) {
    auto [files, folders] = ctx.scope.effective_write_paths();
    if (!fs_access::path_in_scope(source_path, files, folders))
      return ToolResult::error("Source is outside this conversation's writable paths: " + source_path + ".");
    if (!fs_access::path_in_scope(dest.path, files, folders))
      return ToolResult::error("Destination is outside this conversation's writable paths: " + dest.path +
                               ".");
  }

  std::optional<std::string> sha;
  if (static_cast<std::uint64_t>(st->size) <= kMaxStagedBytes) {
    auto file = read_file_bytes(source_path, kMaxStagedBytes);
    if (file.outcome != FileBytes::Outcome::Read)
      return ToolResult::error(
          "Cannot read source for hashing " + source_path + ": " +
          (file.outcome == FileBytes::Outcome::TooLarge ? "file grew while being read" : file.error));
    sha = platform::crypto::sha256_hex(file.bytes);
  }

  service::MoveProposal proposal;
  proposal.path = source_path;
  proposal.to_path = dest.path;
  proposal.previous_sha256 = sha;
  proposal.creates_directories = dest.creates_directories;
  proposal.source_type = "agent";
  proposal.source_id = ctx.session_id;
  proposal.triggering_tool_call_id = ctx.tool_use_id;
  proposal.intent = intent.intent;
  proposal.self_directed = intent.self_directed;
  models::filesystem::PendingFilesystemChange change;
  try {
    change = service::enqueue_move(*ctx.db, ctx.user_id, proposal);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to enqueue move: " + service_error_text(e));
  }

  json::array dirs;
  for (const auto& dir : change.creates_directories) dirs.emplace_back(dir);
  json::object result{
      {"change_kind", "filesystem"},
      {"creates_directories", std::move(dirs)},
      {"message",
       "ACTION REQUIRED — this move is staged, not applied: the file will NOT move until the user approves "
       "it in "
       "/review (or inline in chat). Before you end the turn, tell the user in plain text that the change is "
       "awaiting their approval in /review, so they know the next step is theirs."},
      {"operation", "move"},
      {"path", change.path},
      {"pending_change_id", change.change_id.str()},
      {"status", "pending_approval"},
      {"to_path", change.to_path.value_or("")},
      {"user_action_required", true}};
  bool verified = false;
  try {
    verified =
        services::verification_service::get_file_verified_at(*ctx.db, ctx.user_id, change.path).has_value();
  } catch (const std::exception&) {
  }
  if (verified)
    result["warning"] =
        "Source file is marked Verified (ground truth). The move drops that flag for the old path — tell the "
        "user "
        "before they approve.";
  return ToolResult::success(compact_sorted(std::move(result)));
}

}  // namespace zarvo_backend::agent::tools::move_file
