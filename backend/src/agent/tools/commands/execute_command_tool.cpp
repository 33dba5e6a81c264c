#include "agent/tools/commands/execute_command_tool.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "agent/code/project_map.hpp"
#include "agent/fs_access.hpp"
#include "agent/tools/commands/command_capture.hpp"
#include "agent/tools/commands/command_policy.hpp"
#include "agent/tools/commands/command_runner.hpp"
#include "agent/tools/commands/execute_command.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "agent/tools/files/read_support.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/task.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/qelmar_project.hpp"

namespace zarvo_backend::agent::tools::execute_command {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace pg = platform::pg;
using tool::ToolError;
using tool::ToolResult;

namespace {

constexpr std::string_view kExecTarget = "zarvo_backend::agent::execute_command";

// The command can write only in the write roots, and those are the folders snapshotted: lines 3
// and 9 say so.
constexpr std::string_view kDescription =
    "Execute a shell command on the user's machine. Use this to run build tools (cargo build, npm run "
    "build), tests (cargo test, npm test), linters (cargo clippy, eslint), formatters (cargo fmt, prettier "
    "--write), version control (git status, git diff, git commit), and other developer commands.\n"
    "\n"
    "The tool automatically snapshots the text files under the Write Allowlist roots before execution, "
    "detects "
    "which of them the command created or changed, and stages those changes as reviewable Pending Changes. "
    "Rejecting a change restores the original file.\n"
    "\n"
    "Binary classification:\n"
    "- Known developer binaries (cargo, npm, git, node, ...) run immediately (post-hoc review of file "
    "changes).\n"
    "- Unknown binaries, custom scripts, and destructive commands (rm, sudo, dd, ...) require your "
    "pre-approval before running.\n"
    "\n"
    "The working directory must be inside the Write Allowlist. Every command runs in a sandbox: the file "
    "system is read-only except the Write Allowlist roots and a private /tmp, and a command that runs "
    "without approval has no network. The roots are snapshotted, so every change a command makes is staged "
    "for review.";

json::object integer_property(std::string_view description, std::uint64_t min, std::uint64_t max) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"description", description}};
}

// "timeout_secs" when it is a non-negative JSON integer, else the default; at most the cap.
std::uint64_t timeout_secs(const json::value& args) {
  std::uint64_t secs = kDefaultTimeoutSecs;
  if (const auto* v = args.is_object() ? args.get_object().if_contains("timeout_secs") : nullptr) {
    if (v->is_uint64())
      secs = v->get_uint64();
    else if (v->is_int64() && v->get_int64() >= 0)
      secs = static_cast<std::uint64_t>(v->get_int64());
  }
  return std::min(secs, kMaxTimeoutSecs);
}

json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The command waits for the user with what it may touch as it stands now: the write roots
// and the working folder, canonical, with the folder's device and inode, which the approval
// compares before it runs anything.
ToolResult queue_for_approval(const tool::ToolContext& ctx, const std::string& command,
                              const std::string& working_dir, const fs::path& canonical,
                              const std::optional<std::string>& description, const CommandDecision& decision,
                              const std::optional<std::string>& sandbox_missing = std::nullopt) {
  if (!ctx.db) throw ToolError::internal("Failed to enqueue command approval: no database");
  std::vector<std::string> roots;
  for (const auto& root : capture_roots(ctx.write_roots)) roots.push_back(root.string());
  std::optional<std::int64_t> device, inode;
  if (struct stat st{}; ::lstat(canonical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    device = static_cast<std::int64_t>(st.st_dev);
    inode = static_cast<std::int64_t>(st.st_ino);
  }
  std::string approval_id;
  try {
    auto row =
        ctx.db
            ->exec(
                "INSERT INTO pending_command_approvals (user_id, session_id, command, working_dir, "
                "\"binary\", description, allowlisted, triggering_tool_call_id, write_roots, "
                "working_dir_device, working_dir_inode) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
                "$11) RETURNING approval_id",
                {pg::uuid(ctx.user_id), pg::uuid(ctx.session_id), pg::text(command),
                 pg::text(canonical.string()), pg::text(decision.deciding_binary), pg::text(description),
                 pg::boolean(false), pg::text(ctx.tool_use_id), pg::text_array(roots), pg::int8(device),
                 pg::int8(inode)})
            .one();
    approval_id = row.get<platform::Uuid>(0).str();
  } catch (const std::exception& e) {
    throw ToolError::internal("Failed to enqueue command approval: " + service_error_text(e));
  }
  json::value reason = nullptr;
  if (sandbox_missing) {
    reason = "Commands cannot be sandboxed on this machine (" + *sandbox_missing +
             "), so every command waits for approval. The user can approve it to run outside the sandbox.";
  } else if (decision.deciding_binary) {
    const auto& binary = *decision.deciding_binary;
    if (decision.denied)
      reason = "'" + binary + "' is on the command denylist and requires approval.";
    else if (decision.opaque)
      reason = "'" + binary + "' hides what the command runs, so the command waits for approval.";
    else
      reason = "'" + binary +
               "' is not in the command allowlist. The user can add it in Settings or approve this one-time.";
  }
  return ToolResult::success(compact_sorted(
      {{"status", "pending_approval"},
       {"approval_id", approval_id},
       {"command", command},
       {"working_dir", working_dir},
       {"binary", optional_text(decision.deciding_binary)},
       {"denylisted", decision.denied},
       {"reason", std::move(reason)},
       {"message",
        "Command requires approval. The user can approve or deny it from the review queue. Once approved, I "
        "will proceed with execution and stage any file changes."}}));
}

// The refreshes of project maps by root; each entry's task is stopped when a newer one of
// the same root starts or the process ends.
struct Refreshes {
  std::mutex mutex;  // guards tasks
  std::map<std::string, platform::Task> tasks;
};
Refreshes& refreshes() {
  static Refreshes r;
  return r;
}

}  // namespace

std::string command_not_found_hint(const std::optional<std::string>& agent_shell) {
  std::optional<ResolvedShell> shell;
  if (agent_shell) shell = resolve_shell(*agent_shell);
  const std::string program = shell ? shell->program : "bash";
  return "Exit code 127 usually means the shell could not find the binary ('command not found'). Commands "
         "run "
         "through the Agent shell (currently `" +
         program +
         "`). If the tool lives behind a shell alias/function or a PATH entry defined in a profile (e.g. "
         "~/.zshrc), set Settings → Agent → Agent shell to that shell (e.g. `zsh`) so its interactive login "
         "profile loads — aliases and functions only exist in an interactive login shell. Otherwise invoke "
         "the "
         "binary by its absolute path (`which <name>` in your terminal shows it).";
}

std::string changes_summary(std::size_t total, std::size_t applied) {
  if (applied == total)
    return fmt::format(
        "Command modified {} file(s); changes auto-applied (auto-approve is on). Use the Session tab to "
        "revert "
        "if needed.",
        total);
  if (applied > 0)
    return fmt::format(
        "Command modified {} file(s): {} auto-applied, {} staged as Pending Changes for your review.", total,
        applied, total - applied);
  return fmt::format(
      "Command modified {} file(s). Changes have been staged as Pending Changes for your review. Approve to "
      "keep the changes, reject to restore the original content.",
      total);
}

void refresh_project_map(const fs::path& root) {
  auto& r = refreshes();
  std::lock_guard lock(r.mutex);
  // Assigning asks the previous task of the root to stop and lets it finish on its own.
  r.tasks[root.string()] = platform::Task([root](std::stop_token stop) {
    try {
      auto text = project_map::build_project_map(root);
      if (stop.stop_requested()) return;
      services::qelmar_project::write_project_file(root, "folder_structure.md", text);
    } catch (const std::exception&) {
      // A map that cannot be built or written waits for the next refresh.
    }
  });
}

void wait_for_project_map_refresh(const fs::path& root) {
  platform::Task running;
  {
    auto& r = refreshes();
    std::lock_guard lock(r.mutex);
    auto it = r.tasks.find(root.string());
    if (it == r.tasks.end()) return;
    running = std::move(it->second);
    r.tasks.erase(it);
  }
  running.join();
}

void wait_for_project_map_refreshes() {
  std::map<std::string, platform::Task> running;
  {
    auto& r = refreshes();
    std::lock_guard lock(r.mutex);
    running.swap(r.tasks);
  }
  for (auto& [root, task] : running) task.join();
}

tool::ToolDefinition ExecuteCommandTool::definition() const {
  json::object schema{
      {"type", "object"},
      {"properties",
       json::object{
           {"command",
            string_property(
                "The shell command to execute (e.g. 'cargo test --package backend'). Runs in the "
                "user's configured shell (Settings → Agent → Agent shell), login+interactive so "
                "aliases, functions and PATH from the profile are available; when unset it runs in "
                "bash without any start-up file.")},
           {"working_dir",
            string_property("Absolute working directory for the command. Must be inside the Write Allowlist. "
                            "Optional — defaults to the conversation's Primary Folder when omitted.")},
           {"timeout_secs", integer_property("Maximum execution time in seconds (default 120, max 600).", 1,
                                             kMaxTimeoutSecs)},
           {"description", string_property("Optional human-readable description of what this command does. "
                                           "Used in the pre-approval prompt.")}}},
      {"required", json::array{"command"}}};
  return {"execute_command", std::string(kDescription), sorted_schema(std::move(schema))};
}

std::vector<effects::EffectSchema> ExecuteCommandTool::effect_schema() const {
  using effects::PathGlobSchema;
  return {effects::EffectSchema{effects::EffectSchema::ExecuteCommand{
      PathGlobSchema{PathGlobSchema::Kind::FromInput, "/working_dir"}}}};
}

ToolResult ExecuteCommandTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Step 1: the arguments.
  auto command = string_arg(args, "command");
  if (!command) throw ToolError::invalid_input("missing 'command'");
  // A program's arguments end at a NUL: the shell would run less than the policy read.
  if (command->find('\0') != std::string::npos) throw ToolError::invalid_input("'command' holds a NUL byte");
  std::optional<std::string> folder = string_arg(args, "working_dir");
  if (!folder) folder = tool::resolve_primary_folder(ctx.scope, ctx.write_roots);
  if (!folder)
    throw ToolError::invalid_input(
        "no 'working_dir' given and this conversation has no Primary Folder — set one in the Scope panel or "
        "pass an absolute working_dir inside the Write Allowlist.");
  const auto timeout = std::chrono::seconds(timeout_secs(args));
  const auto description = string_arg(args, "description");

  // Step 2: the working folder, inside the write roots.
  const auto reached = read_support::reach(fs::path(*folder), ctx.write_roots);
  if (reached.inside_link) throw ToolError::invalid_input(read_support::link_refusal(*folder));
  if (reached.error != 0)
    throw ToolError::invalid_input(fmt::format("working_dir '{}' does not exist or is not accessible: {}",
                                               *folder, read_support::os_error(reached.error)));
  const fs::path& canonical = reached.path;
  if (!fs_access::path_under_any_root(canonical.string(), ctx.write_roots))
    return ToolResult::error(fmt::format(
        "working_dir '{}' is outside the Write Allowlist. The user must add this directory to their "
        "write-allowed roots in Settings → LLM → File access.",
        *folder));

  // Step 3: the policy.
  const auto [allow, deny] = execute_command::user_command_lists(ctx);
  const auto decision =
      classify_command(*command, allow, deny, ctx.write_roots, ctx.require_approval, ctx.auto_approve);
  if (!decision.run_now) return queue_for_approval(ctx, *command, *folder, canonical, description, decision);
  // Without the sandbox nothing runs on its own: the user decides, and may let it run outside.
  if (auto missing = sandbox_unavailable_reason())
    return queue_for_approval(ctx, *command, *folder, canonical, description, decision, missing);

  // Step 5: snapshot, run confined to the write roots, detect and stage.
  if (!ctx.db) throw ToolError::internal("execute_command needs the database");
  const auto roots = capture_roots(ctx.write_roots);
  Confinement confinement;
  // Every root bound as itself: an inner root is a mount point, which no command can swap.
  confinement.write_roots = platform::path_scope::usable_roots(ctx.write_roots);
  confinement.hidden_roots = hidden_roots(*ctx.db);
  // Another conversation's root inside these: what changes there is not this command's.
  const auto others = other_roots(confinement.hidden_roots, ctx.write_roots);
  // An earlier run's map refresh writing into the folder now would pass for this command's change.
  if (!ctx.write_roots.empty()) wait_for_project_map_refresh(ctx.write_roots.front());
  const auto snapshot = capture_scope_snapshot(roots, {}, others);
  const auto run = run_command_inner(ctx.tool_use_id, timeout, *command, canonical, ctx.events,
                                     ctx.agent_shell, confinement, ctx.stop);
  const auto detection = detect_changes(roots, snapshot, {}, others);
  const auto& changes = detection.changes;
  StagingSettings settings;
  settings.user_id = ctx.user_id;
  settings.source_id = ctx.session_id;
  settings.triggering_tool_call_id = ctx.tool_use_id;
  settings.merge_into_pending = true;
  settings.stop_on_failure = true;
  settings.auto_apply = ctx.auto_approve;
  settings.apply_roots = ctx.write_roots;
  settings.log_target = kExecTarget;
  const auto staged = stage_changes(*ctx.db, changes, settings);

  json::object answer{{"status", staged.empty() ? "completed" : "changes_detected"},
                      {"exit_code", run.exit_code},
                      {"stdout", truncate_keep_ends(run.stdout_text)},
                      {"stderr", truncate_keep_ends(run.stderr_text)},
                      {"duration_ms", run.duration_ms},
                      {"sandboxed", true},
                      {"network", false}};
  if (detection.not_staged > 0) {
    answer["changes_not_staged"] = detection.not_staged;
    answer["note"] = fmt::format(
        "The command changed {} more file(s) than the review queue takes at once; they stay on disk as the "
        "command left them and are not staged for review.",
        detection.not_staged);
  }
  if (run.exit_code == 127) answer["hint"] = command_not_found_hint(ctx.agent_shell);
  if (!staged.empty()) {
    json::array files;
    std::size_t applied = 0;
    for (const auto& change : staged) {
      if (change.applied) ++applied;
      files.push_back(json::object{{"bytes_new", change.bytes_new},
                                   {"bytes_old", change.bytes_old},
                                   {"path", change.path},
                                   {"pending_change_id", change.change_id.str()},
                                   {"status", change.applied ? "applied" : "pending"}});
    }
    answer["changed_files"] = std::move(files);
    answer["changed_count"] = staged.size();
    answer["message"] = changes_summary(staged.size(), applied);
  }

  // The project map of the first write root follows the change, in the background.
  if ((!staged.empty() || run.exit_code == 0) && !ctx.write_roots.empty()) {
    const fs::path root = ctx.write_roots.front();
    bool mapped = false;
    try {
      mapped = platform::safe_files::stat_path(
                   (root / ".qelmar" / "folder_structure.md").lexically_normal().string())
                   .has_value();
    } catch (const platform::safe_files::Failure&) {
      // Behind a link: the map is not refreshed through it.
    }
    if (!staged.empty() || mapped) refresh_project_map(root);
  }
  return ToolResult::success(compact_sorted(std::move(answer)));
}

}  // namespace zarvo_backend::agent::tools::execute_command
