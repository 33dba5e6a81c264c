#include "agent/tools/file_edits/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "agent/fs_access.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/process.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/review/agent_file_read_service.hpp"
#include "services/review/pending_filesystem_change_service.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::agent::tools {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace service = services::pending_filesystem_change_service;
using models::filesystem::PendingFilesystemChange;
using services::verification_service::VerificationAction;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using types::RecoveryHint;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::tools::staging";

constexpr std::string_view kNoWriteRoots =
    "No filesystem write roots are configured. Ask the user to enable write access for a directory in "
    "Settings "
    "→ LLM → File access before retrying.";
constexpr std::string_view kNoWriteRootsLines =
    "No filesystem write roots configured. Ask the user to enable write access in Settings -> LLM -> File "
    "access.";
constexpr std::string_view kVerifiedWarning =
    "Target file is marked Verified (ground truth). Tell the user before they approve — they may want to "
    "re-verify the source.";
constexpr std::string_view kStagedWrite =
    "ACTION REQUIRED — this write is staged, not applied: the file will NOT change until the user approves "
    "it "
    "in /review (or inline in chat). Before you end the turn, tell the user in plain text that the change is "
    "awaiting their approval in /review, so they know the next step is theirs.";
constexpr std::string_view kStagedEdit =
    "ACTION REQUIRED — this edit is staged, not applied: the file will NOT change until the user approves it "
    "in "
    "/review (or inline in chat). Before you end the turn, tell the user in plain text that the change is "
    "awaiting their approval in /review, so they know the next step is theirs.";
constexpr std::string_view kMergedEdit =
    "ACTION REQUIRED — this edit merged into the existing pending change for this file (the user reviews one "
    "consolidated change). It is staged, not applied: the file will NOT change until they approve it in "
    "/review (or inline in chat). Before you end the turn, tell the user the change is awaiting their "
    "approval "
    "in /review.";
constexpr std::string_view kMergedLines =
    "Merged into the existing pending change for this file — it still needs your approval in /review (or "
    "inline in chat) before it lands.";
constexpr std::string_view kStaleLines =
    "This file was modified by an approved change since you last read it. Your line numbers may be stale. "
    "Call "
    "`read_file` on this path first to get the current content and accurate line numbers, then retry — "
    "re-reading clears this lock.";

std::string not_applied_text(const PendingFilesystemChange& change) {
  return "Change could NOT be applied (the file on disk was NOT modified): " +
         change.failure_reason.value_or("unknown reason") +
         ". Re-read the file with `read_file` and retry against current content.";
}

// A refusal of the write access checks in the form the kind answers with.
ToolResult refuse_access(StagingKind kind, std::string text, std::optional<std::string> hint_dir) {
  if (kind == StagingKind::Lines) throw ToolError::invalid_input(std::move(text));
  if (kind == StagingKind::WholeFile && hint_dir)
    return ToolResult::error(std::move(text), RecoveryHint::add_write_scope(std::move(*hint_dir)));
  return ToolResult::error(std::move(text));
}

bool verified(const ToolContext& ctx, const std::string& path) {
  try {
    return services::verification_service::get_file_verified_at(*ctx.db, ctx.user_id, path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// How many times a proposal is rebuilt on a pending change that other calls keep changing
// before the call gives up.
constexpr int kMergeAttempts = 64;

// The pending change of the path merged with the new text, or a new one inserted; none when
// another proposal came first (the pending change moved on, was decided, or appeared), and
// the text must be built again. `built_on` is the proposal the text was computed from; none
// for a whole-file write, which replaces whatever is proposed.
std::optional<PendingFilesystemChange> merge_or_insert(const ToolContext& ctx, const StagingPlan& plan,
                                                       const std::optional<platform::Uuid>& pending,
                                                       const std::optional<std::string>& built_on,
                                                       const std::string& path, const std::string& text,
                                                       const std::optional<std::string>& previous,
                                                       const std::vector<std::string>& creates_directories) {
  const bool lines = plan.kind == StagingKind::Lines;
  if (pending) {
    const std::string prefix = plan.kind == StagingKind::WholeFile ? "Failed to merge write: "
                               : lines                             ? "Failed to merge change: "
                                                                   : "Failed to merge edit: ";
    try {
      if (built_on)
        return service::merge_proposed_content(*ctx.db, *pending, ctx.user_id, *built_on, text,
                                               plan.intent.intent, plan.intent.self_directed);
      return service::update_proposed_content(*ctx.db, *pending, ctx.user_id, text, plan.intent.intent,
                                              plan.intent.self_directed);
    } catch (const error::AppError& e) {
      // Decided since it was read: the text goes to a new change.
      if (e.kind() == error::AppError::Kind::NotFound) return std::nullopt;
      throw ToolError::internal(prefix + service_error_text(e));
    } catch (const std::exception& e) {
      throw ToolError::internal(prefix + service_error_text(e));
    }
  }
  service::WriteProposal proposal;
  proposal.path = path;
  proposal.proposed_content = text;
  proposal.previous_content = previous;
  proposal.creates_directories = creates_directories;
  proposal.source_type = "agent";
  proposal.source_id = ctx.session_id;
  proposal.triggering_tool_call_id = ctx.tool_use_id;
  proposal.intent = plan.intent.intent;
  proposal.self_directed = plan.intent.self_directed;
  std::string_view prefix = plan.kind == StagingKind::WholeFile ? "Failed to enqueue write: "
                            : lines                             ? "Failed to record change: "
                                                                : "Failed to enqueue edit: ";
  try {
    return service::enqueue_write(*ctx.db, ctx.user_id, proposal);
  } catch (const error::AppError& e) {
    // Another call's change of the path was inserted first: merge into it instead.
    if (e.kind() == error::AppError::Kind::Conflict) return std::nullopt;
    throw ToolError::internal(std::string(prefix) + service_error_text(e));
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string(prefix) + service_error_text(e));
  }
}

// True when the change was proposed by someone other than this conversation: another
// conversation, a workflow run, a command, a template.
bool proposed_elsewhere(const ToolContext& ctx, const PendingFilesystemChange& change) {
  return change.source_type != "agent" || !change.source_id || !ctx.session_id ||
         *change.source_id != *ctx.session_id;
}

// The answer under auto-approve when the proposal joined another source's pending change.
std::string joined_text(const PendingFilesystemChange& change) {
  const std::string whose =
      change.source_type == "agent"
          ? "another conversation" + (change.source_id ? " (" + change.source_id->str() + ")" : std::string())
          : "a '" + change.source_type + "' source";
  return "NOT applied, although auto-approve is on: this file already had a pending change from " + whose +
         " that the user has not reviewed, and your change merged into it. Auto-approve applies only this "
         "conversation's own changes: the merged change awaits the user's approval in /review. Tell the user "
         "before you end the turn.";
}

// The keys telling whose pending change a proposal joined.
void add_joined_keys(json::object& result, const PendingFilesystemChange& change) {
  result["joined_source_type"] = change.source_type;
  result["joined_source_id"] = change.source_id ? json::value(change.source_id->str()) : json::value(nullptr);
}

// S12a: the apply of auto-approve; its failure is an error result, the change stays queued.
ToolResult apply_at_once(const ToolContext& ctx, const StagingPlan& plan,
                         const PendingFilesystemChange& staged) {
  try {
    auto applied = service::approve_and_apply(*ctx.db, ctx.user_id, staged.change_id, ctx.write_roots,
                                              VerificationAction::Keep);
    return auto_applied_result(applied, plan.operation);
  } catch (const std::exception& e) {
    return ToolResult::error("Auto-approve could not apply the change to " + staged.path + ": " +
                             service_error_text(e) +
                             ". It was queued but not applied; re-read the file and retry.");
  }
}

std::string find_git() {
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// One attempt of a line edit; none when another proposal of the path came first.
std::optional<ToolResult> stage_lines_once(const ToolContext& ctx, const StagingPlan& plan,
                                           const std::string& path) {
  std::optional<PendingFilesystemChange> pending;
  try {
    pending = service::find_newest_pending(*ctx.db, ctx.user_id, path);
  } catch (const std::exception& e) {
    throw ToolError::internal(service_error_text(e));
  }
  StagingBase base;
  base.path = path;
  if (pending) {
    base.text = pending->proposed_content.value_or("");
    base.from_pending = true;
  } else {
    bool stale = false;
    try {
      stale = services::agent_file_read_service::applied_since_last_read(*ctx.db, ctx.user_id, path);
    } catch (const std::exception& e) {
      platform::log::emit(platform::log::Level::Warn, kTarget,
                          "stale-lines guard query failed; allowing edit",
                          {platform::log::str("error", e.what())});
    }
    if (stale) return ToolResult::error(std::string(kStaleLines));
    auto file = read_file_bytes(path);
    switch (file.outcome) {
      case FileBytes::Outcome::Missing:
        throw ToolError::not_found("File does not exist: " + path + ". Use write_file to create new files.");
      case FileBytes::Outcome::TooLarge:
        return ToolResult::error(too_large_text(file.size));
      case FileBytes::Outcome::NotRegular:
      case FileBytes::Outcome::Failed:
        throw ToolError::internal("Cannot read file: " + file.error);
      case FileBytes::Outcome::Read:
        break;
    }
    std::string decode_error;
    if (!platform::text::is_valid_utf8(file.bytes, &decode_error))
      throw ToolError::internal("Cannot read file: " + decode_error);
    if (file.bytes.find('\0') != std::string::npos)
      throw ToolError::invalid_input("File is not valid UTF-8; cannot safely edit.");
    base.text = file.bytes;
    base.disk_text = std::move(file.bytes);
  }
  auto computed = plan.compute(base);
  if (auto* refusal = std::get_if<ToolResult>(&computed)) return std::move(*refusal);
  auto& next = std::get<NewText>(computed);
  json::object result = std::move(next.keys);
  result["path"] = path;
  result["operation"] = plan.operation;
  if (pending) {
    auto merged =
        merge_or_insert(ctx, plan, pending->change_id, base.text, path, next.text, std::nullopt, {});
    if (!merged) return std::nullopt;
    result["status"] = "merged";
    result["pending_change_id"] = merged->change_id.str();
    result["message"] = kMergedLines;
    if (proposed_elsewhere(ctx, *merged)) add_joined_keys(result, *merged);
    return ToolResult::success(compact_sorted(std::move(result)));
  }
  const bool tracked = is_git_tracked(path);
  const bool apply_now = ctx.auto_approve || (tracked && !ctx.require_approval);
  auto inserted = merge_or_insert(ctx, plan, std::nullopt, std::nullopt, path, next.text, base.disk_text, {});
  if (!inserted) return std::nullopt;
  const auto& staged = *inserted;
  result["pending_change_id"] = staged.change_id.str();
  if (!apply_now) {
    result["status"] = "pending_approval";
    result["message"] = tracked
                            ? "Change staged, not applied — it awaits your approval in /review (or inline in "
                              "chat). Tell the user before ending the turn."
                            : "Change staged, not applied (file is not tracked by git) — it awaits your "
                              "approval in /review. Tell the user before ending the turn.";
    return ToolResult::success(compact_sorted(std::move(result)));
  }
  PendingFilesystemChange applied;
  try {
    applied = service::approve_and_apply(*ctx.db, ctx.user_id, staged.change_id, ctx.write_roots,
                                         VerificationAction::Clear);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to apply change: " + service_error_text(e));
  }
  if (applied.status == "applied") {
    result["status"] = "applied";
    result["message"] = "Change applied directly to disk and recorded. Use the Session tab to revert.";
  } else {
    result["status"] = "failed";
    result["message"] = not_applied_text(applied);
  }
  return ToolResult::success(compact_sorted(std::move(result)));
}

// One attempt of a write or an edit; none when another proposal of the path came first.
std::optional<ToolResult> stage_once(const ToolContext& ctx, const StagingPlan& plan,
                                     const fs_access::ResolvedWriteTarget& target) {
  const std::string& path = target.path;

  // S8 (write) and the disk read of an edit.
  const bool edit = plan.kind == StagingKind::Edit;
  auto file = read_file_bytes(path);
  std::optional<std::string> disk_text;
  switch (file.outcome) {
    case FileBytes::Outcome::Missing:
      if (edit)
        return ToolResult::error("File does not exist: " + path + ". Use write_file to create new files.");
      break;
    case FileBytes::Outcome::TooLarge:
      return ToolResult::error(too_large_text(file.size));
    case FileBytes::Outcome::NotRegular:
    case FileBytes::Outcome::Failed:
      return ToolResult::error((edit ? "Cannot read file " : "Cannot read existing file at ") + path + ": " +
                               file.error);
    case FileBytes::Outcome::Read:
      if (!platform::text::is_valid_utf8(file.bytes))
        return ToolResult::error(
            edit ? "File is not valid UTF-8; cannot safely edit."
                 : "Existing file is not valid UTF-8; refusing to propose a write that would "
                   "corrupt it.");
      disk_text = std::move(file.bytes);
      break;
  }

  // S10: the path's pending change.
  std::optional<PendingFilesystemChange> pending;
  StagingBase base;
  base.path = path;
  base.disk_text = disk_text;
  try {
    pending = service::find_newest_pending(*ctx.db, ctx.user_id, path);
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to check pending: " + service_error_text(e));
  }
  if (edit) {
    if (pending) {
      if (pending->op != "write")
        return ToolResult::error(
            "A pending '" + pending->op + "' change already exists for " + path +
            ". Approve or reject it in /review before proposing an edit, or call `discard_pending_change` "
            "on "
            "this path to drop it and re-propose. (Its current proposed content is visible by calling "
            "`read_file` on this path — you'll see the proposed snapshot.)");
      base.text = pending->proposed_content.value_or("");
      base.from_pending = true;
    } else {
      base.text = *disk_text;
    }
  }

  auto computed = plan.compute(base);
  if (auto* refusal = std::get_if<ToolResult>(&computed)) return std::move(*refusal);
  auto& next = std::get<NewText>(computed);

  // S11: merge or insert; an edit merges only into the proposal it was built on.
  std::optional<platform::Uuid> pending_id;
  if (pending) pending_id = pending->change_id;
  std::optional<std::string> built_on;
  if (base.from_pending) built_on = base.text;
  auto merged = merge_or_insert(ctx, plan, pending_id, built_on, path, next.text, disk_text,
                                target.creates_directories);
  if (!merged) return std::nullopt;
  const auto& staged = *merged;
  // Auto-approve applies what this conversation proposed, never another one's unreviewed
  // change that this proposal joined.
  const bool joined_elsewhere = pending_id && proposed_elsewhere(ctx, staged);

  // S12a: auto-approve.
  if (ctx.auto_approve && !joined_elsewhere) return apply_at_once(ctx, plan, staged);

  // S12b: staged.
  json::object result = std::move(next.keys);
  result["change_kind"] = "filesystem";
  json::array dirs;
  for (const auto& dir : target.creates_directories) dirs.emplace_back(dir);
  result["creates_directories"] = std::move(dirs);
  result["operation"] = plan.operation;
  result["path"] = path;
  result["pending_change_id"] = staged.change_id.str();
  result["previous_existed"] = disk_text.has_value();
  result["status"] = "pending_approval";
  result["user_action_required"] = true;
  if (edit) {
    result["merged_into_existing"] = pending_id.has_value();
    result["message"] = pending_id ? kMergedEdit : kStagedEdit;
  } else {
    result["message"] = kStagedWrite;
  }
  if (joined_elsewhere) {
    add_joined_keys(result, staged);
    result["merged_into_existing"] = true;
    if (ctx.auto_approve) {
      result["auto_approved"] = false;
      result["message"] = joined_text(staged);
    }
  }
  if (disk_text && verified(ctx, path)) result["warning"] = kVerifiedWarning;
  return ToolResult::success(compact_sorted(std::move(result)));
}

// Runs one attempt after another while other proposals of the path keep coming first.
template <class Attempt>
ToolResult until_merged(const StagingPlan& plan, const std::string& path, Attempt attempt) {
  for (int i = 0; i < kMergeAttempts; ++i)
    if (auto result = attempt()) return std::move(*result);
  throw ToolError::internal("Failed to stage the " + plan.operation + " of " + path +
                            ": other proposals of this file kept coming first. Retry.");
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  auto trimmed = platform::text::trim(text);
  if (trimmed.empty()) return text.substr(text.size());
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

std::size_t char_len_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(len, text.size() - at);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += char_len_at(text, at)) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < text.size(); ++i) at += char_len_at(text, at);
  return text.substr(0, at);
}

ChangeIntent parse_change_intent(const json::value& args) {
  ChangeIntent out;
  out.intent = "(no intent provided)";
  if (auto text = string_arg(args, "intent")) {
    auto trimmed = platform::text::trim(*text);
    if (!trimmed.empty()) out.intent = std::string(trimmed);
  }
  out.self_directed = flag_arg(args, "self_directed");
  return out;
}

std::optional<std::string> string_arg(const json::value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  const auto* v = args.get_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

bool flag_arg(const json::value& args, std::string_view key) {
  if (!args.is_object()) return false;
  const auto* v = args.get_object().if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

std::string compact_sorted(json::object object) {
  json::value v(std::move(object));
  platform::json::sort_keys(v);
  return json::serialize(v);
}

json::value sorted_schema(json::object schema) {
  json::value v(std::move(schema));
  platform::json::sort_keys(v);
  return v;
}

json::object string_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

json::object flag_property(std::string_view description) {
  return {{"type", "boolean"}, {"default", false}, {"description", description}};
}

std::vector<std::string_view> split_after_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    auto lf = text.find('\n', from);
    auto end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(from, end - from));
    from = end;
  }
  return lines;
}

std::string parent_or_self(const std::string& path) {
  fs::path p(path);
  auto parent = p.parent_path();
  return parent.empty() || parent == p ? p.string() : parent.string();
}

effects::EffectSchema write_path_effect(std::string_view pointer) {
  return {effects::EffectSchema::WritePath{{effects::PathGlobSchema::Kind::FromInput, pointer}}};
}

effects::EffectSchema read_path_effect(std::string_view pointer) {
  return {effects::EffectSchema::ReadPath{{effects::PathGlobSchema::Kind::FromInput, pointer}}};
}

FileBytes read_file_bytes(const std::string& path, std::uint64_t max_bytes) {
  namespace sf = platform::safe_files;
  FileBytes out;
  try {
    // No link anywhere on the path, and a non-blocking open: a named pipe without a writer
    // must not hold the call.
    const auto file = sf::open_regular(path);
    out.size = static_cast<std::uint64_t>(file.stat().size);
    if (out.size > max_bytes) {
      out.outcome = FileBytes::Outcome::TooLarge;
      return out;
    }
    out.bytes = file.read_up_to(static_cast<std::size_t>(max_bytes) + 1);
  } catch (const sf::Failure& e) {
    out.outcome = e.is_not_found()     ? FileBytes::Outcome::Missing
                  : e.is_not_regular() ? FileBytes::Outcome::NotRegular
                                       : FileBytes::Outcome::Failed;
    out.error = e.what();
    return out;
  }
  out.size = out.bytes.size();
  if (out.size > max_bytes) {
    // It grew while it was read.
    out.outcome = FileBytes::Outcome::TooLarge;
    out.bytes.clear();
    return out;
  }
  out.outcome = FileBytes::Outcome::Read;
  return out;
}

std::string too_large_text(std::uint64_t size) {
  return "File too large: " + std::to_string(size) + " bytes (max " + std::to_string(kMaxReadBytes) +
         " bytes).";
}

std::string service_error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const error::AppError*>(&e)) return app->display();
  if (const auto* db = dynamic_cast<const platform::pg::Error*>(&e))
    return error::AppError::database(*db).display();
  return e.what();
}

bool is_git_tracked(const std::string& path) {
  auto split = platform::safe_files::split_parent(path);
  if (!split) return false;
  static const std::string git = find_git();
  if (git.empty()) return false;
  platform::process::Options options;
  // The repository is the user's folder: nothing its configuration names may run (a
  // filesystem monitor, hooks), and none of our variables choose another repository.
  options.argv = {git,
                  "-c",
                  "core.fsmonitor=false",
                  "-c",
                  "core.hooksPath=/dev/null",
                  "--no-optional-locks",
                  "-C",
                  split->first,
                  "ls-files",
                  "--error-unmatch",
                  "--",
                  split->second};
  options.keep_env = {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"};
  options.stdin_data = std::string();
  try {
    return platform::process::run(options).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

ToolResult auto_applied_result(const PendingFilesystemChange& change, std::string_view operation) {
  const bool applied = change.status == "applied";
  json::object o;
  o["applied"] = applied;
  o["auto_approved"] = true;
  o["change_kind"] = "filesystem";
  o["message"] = applied ? std::string(
                               "Auto-approve is ON: this change was applied to disk immediately (and "
                               "recorded in the change log). The file now reflects it — continue.")
                         : not_applied_text(change);
  o["operation"] = operation;
  o["path"] = change.path;
  o["pending_change_id"] = change.change_id.str();
  o["status"] = applied ? "applied" : "failed";
  return ToolResult::success(compact_sorted(std::move(o)));
}

ToolResult stage(const ToolContext& ctx, const StagingPlan& plan) {
  // S3: write roots.
  if (ctx.write_roots.empty()) {
    if (plan.kind == StagingKind::Lines) throw ToolError::invalid_input(std::string(kNoWriteRootsLines));
    return refuse_access(plan.kind, std::string(kNoWriteRoots),
                         fs_access::recovery_dir_for_write(plan.path_arg, ctx.read_roots));
  }
  if (plan.early_refusal) return *plan.early_refusal;

  // S6: the target.
  auto resolved = fs_access::resolve_write_target(plan.path_arg, ctx.write_roots);
  if (auto* refusal = std::get_if<std::string>(&resolved))
    return refuse_access(plan.kind, std::move(*refusal),
                         fs_access::recovery_dir_for_write(plan.path_arg, ctx.write_roots));
  auto target = std::get<fs_access::ResolvedWriteTarget>(std::move(resolved));
  // A path text with replaced bytes would name another file at apply time.
  if (!platform::text::is_valid_utf8(target.path))
    return ToolResult::error("Path is not valid UTF-8: " + platform::text::from_utf8_lossy(target.path) +
                             ". A change of it cannot be staged; rename the file first.");
  const std::string& path = target.path;

  // S7: the conversation's writable paths.
  if (ctx.scope.scope_to_paths) {
    auto [files, folders] = ctx.scope.effective_write_paths();
    if (!fs_access::path_in_scope(path, files, folders)) {
      if (plan.kind == StagingKind::Lines)
        throw ToolError::invalid_input("Path outside this conversation's writable paths: " + path + ".");
      return ToolResult::error("Path outside this conversation's writable paths: " + path +
                               ". The user restricted writes to the files and folders marked writable at "
                               "conversation start.");
    }
  }

  if (plan.kind == StagingKind::Lines)
    return until_merged(plan, path, [&] { return stage_lines_once(ctx, plan, path); });
  return until_merged(plan, path, [&] { return stage_once(ctx, plan, target); });
}

}  // namespace zarvo_backend::agent::tools
