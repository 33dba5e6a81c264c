#include "automation/agent_config/command_approval_run.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "agent/tool.hpp"
#include "error.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/pending_command_approval_service.hpp"

namespace zarvo_backend::services::pending_command_approval_service {

namespace pg = platform::pg;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace commands = agent::tools::execute_command;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kApprovalTarget = "zarvo_backend::services::command_approval";
constexpr std::chrono::milliseconds kApprovalTimeout{120000};

platform::Timestamp now_micros() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The user's shell setting when it holds more than white space; none on any failure.
std::optional<std::string> user_shell(pg::Pool& pool, const Uuid& user_id) {
  try {
    auto row =
        pool.exec("SELECT agent_shell FROM user_agent_defaults WHERE user_id = $1", {pg::uuid(user_id)})
            .maybe_one();
    if (!row) return std::nullopt;
    auto shell = row->get<std::optional<std::string>>(0);
    if (!shell || platform::text::trim(*shell).empty()) return std::nullopt;
    return shell;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Marks the approval failed with `text` and returns the internal error to answer; the
// database error instead when the mark fails itself.
AppError failed_with(pg::Pool& pool, const Uuid& approval_id, const std::string& text) {
  try {
    mark_failed(pool, approval_id, text);
  } catch (const pg::Error& e) {
    return AppError::database(e);
  }
  return AppError::internal(text);
}

// The claim of a pending approval by this user: the row now 'approved', or the refusal.
PendingCommandApproval claim(pg::Pool& pool, const Uuid& user_id, const Uuid& approval_id,
                             bool outside_sandbox) {
  auto row = pool.exec(
                     "UPDATE pending_command_approvals SET status = 'approved', reviewed_by = $1, "
                     "reviewed_at = $2, outside_sandbox = $4 WHERE approval_id = $3 AND user_id = $1 AND "
                     "status = 'pending' RETURNING *",
                     {pg::uuid(user_id), pg::timestamptz(now_micros()), pg::uuid(approval_id),
                      pg::boolean(outside_sandbox)})
                 .maybe_one();
  if (row) return PendingCommandApproval::from_row(*row);
  // Missing, another user's, or no longer pending (perhaps claimed by a request just now).
  auto current = get(pool, approval_id, user_id);
  throw AppError::conflict("Approval is in status '" + current.status + "'; only 'pending' can be approved");
}

}  // namespace

ApproveCommandApprovalResponse approve_and_execute(
    pg::Pool& pool, const Uuid& user_id, const Uuid& approval_id,
    const std::optional<std::vector<std::string>>& fs_write_roots, bool auto_approve, bool outside_sandbox,
    const ApprovalRun& run) {
  // Everything that can refuse the approval does so before the claim: the approval stays
  // pending and nothing runs.
  {
    const auto pending = get(pool, approval_id, user_id);
    if (fs_write_roots) {
      std::error_code ec;
      const auto folder = fs::weakly_canonical(fs::path(pending.working_dir), ec);
      std::vector<std::string> real_roots;
      for (const auto& root : commands::capture_roots(*fs_write_roots)) real_roots.push_back(root.string());
      if (ec || !platform::path_scope::path_under_any_root(folder.string(), real_roots))
        throw AppError::bad_request("The write roots of the approval do not contain its working folder '" +
                                    pending.working_dir + "'");
    }
    if (!outside_sandbox && pending.status == "pending")
      if (auto missing = commands::sandbox_unavailable_reason())
        throw AppError::conflict("Commands cannot be sandboxed on this machine (" + *missing +
                                 "); approve it to run outside the sandbox, or install bubblewrap");
  }
  const auto approval = claim(pool, user_id, approval_id, outside_sandbox);

  std::vector<fs::path> roots;
  std::vector<std::string> apply_roots;
  if (fs_write_roots) {
    for (const auto& root : *fs_write_roots) roots.emplace_back(root);
    apply_roots = *fs_write_roots;
  } else {
    roots.emplace_back(approval.working_dir);
    apply_roots = {approval.working_dir};
  }
  commands::Confinement confinement;
  confinement.sandboxed = !outside_sandbox;
  confinement.network = true;
  for (const auto& root : commands::capture_roots(apply_roots))
    confinement.write_roots.push_back(root.string());

  commands::ScopeSnapshot snapshot;
  try {
    snapshot = commands::capture_scope_snapshot(roots, run.capture);
  } catch (const agent::tool::ToolError& e) {
    throw failed_with(pool, approval_id, "Pre-snapshot failed: " + e.display());
  }

  const auto shell = user_shell(pool, user_id);
  commands::CommandResult result;
  try {
    result = commands::run_command_inner(std::nullopt, kApprovalTimeout, approval.command,
                                         fs::path(approval.working_dir), nullptr, shell, confinement,
                                         run.stop, run.runner);
  } catch (const agent::tool::ToolError& e) {
    throw failed_with(pool, approval_id, "Execution failed: " + e.display());
  }

  commands::Detection detection;
  try {
    detection = commands::detect_changes(roots, snapshot, run.capture);
  } catch (const agent::tool::ToolError& e) {
    throw failed_with(pool, approval_id, "Change detection failed: " + e.display());
  }

  commands::StagingSettings settings;
  settings.user_id = user_id;
  settings.merge_into_pending = false;
  settings.stop_on_failure = false;
  settings.auto_apply = auto_approve;
  settings.apply_roots = apply_roots;
  settings.log_target = kApprovalTarget;
  const auto& changes = detection.changes;
  const auto staged = commands::stage_changes(pool, changes, settings);

  json::object outcome{{"changed_count", changes.size()},
                       {"sandboxed", !outside_sandbox},
                       {"network", true},
                       {"duration_ms", result.duration_ms},
                       {"exit_code", result.exit_code},
                       {"stderr", truncate_for_storage(result.stderr_text, kStoredOutputBytes)},
                       {"stdout", truncate_for_storage(result.stdout_text, kStoredOutputBytes)}};
  if (detection.not_staged > 0) outcome["changes_not_staged"] = detection.not_staged;
  try {
    pool.exec(
        "UPDATE pending_command_approvals SET status = 'executed', execution_result = $1, reviewed_by = $2, "
        "reviewed_at = $3 WHERE approval_id = $4",
        {pg::jsonb(json::serialize(outcome)), pg::uuid(user_id), pg::timestamptz(now_micros()),
         pg::uuid(approval_id)});
  } catch (const pg::Error& e) {
    // The command ran: the row must not stay 'approved', where nothing can settle it.
    try {
      mark_failed(pool, approval_id, std::string("Recording the outcome failed: ") + e.what());
    } catch (const pg::Error&) {
    }
    throw;
  }

  ApproveCommandApprovalResponse response;
  response.approval = get(pool, approval_id, user_id);
  response.execution_success = result.exit_code == 0;
  for (const auto& change : staged) response.pending_change_ids.push_back(change.change_id);
  response.stdout = std::move(result.stdout_text);
  response.stderr = std::move(result.stderr_text);
  response.exit_code = result.exit_code;
  response.duration_ms = result.duration_ms;
  return response;
}

}  // namespace zarvo_backend::services::pending_command_approval_service
