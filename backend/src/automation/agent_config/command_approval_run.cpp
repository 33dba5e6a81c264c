#include "automation/agent_config/command_approval_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "agent/tool.hpp"
#include "error.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/sandbox.hpp"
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

// The approved commands that run at once; the others wait for a place in the order they came.
class Slots {
 public:
  explicit Slots(std::size_t size) : size_(size) {}
  // Waits for a place; false when `stop` fired first (no place taken).
  bool acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const bool got =
        changed_.wait(lock, stop, [&] { return running_ < size_ && waiting_.front() == ticket; });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    if (got) ++running_;
    changed_.notify_all();
    return got;
  }
  void release() {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }
  std::size_t running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  const std::size_t size_;
  std::mutex mutex_;  // guards next_ticket_, waiting_ and running_
  std::condition_variable_any changed_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;
  std::size_t running_ = 0;
};

Slots& slots() {
  static Slots s(kMaxRunningApprovals);
  return s;
}

struct SlotHold {
  ~SlotHold() { slots().release(); }
};

// What the approval stored when the command was queued.
struct Queued {
  std::optional<std::vector<std::string>> write_roots;
  std::optional<std::int64_t> device;
  std::optional<std::int64_t> inode;
};

Queued queued_of(pg::Pool& pool, const Uuid& approval_id, const Uuid& user_id) {
  auto row =
      pool.exec(
              "SELECT write_roots, working_dir_device, working_dir_inode FROM pending_command_approvals "
              "WHERE approval_id = $1 AND user_id = $2",
              {pg::uuid(approval_id), pg::uuid(user_id)})
          .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return {row->get<std::optional<std::vector<std::string>>>(0), row->get<std::optional<std::int64_t>>(1),
          row->get<std::optional<std::int64_t>>(2)};
}

// The working folder opened as it was queued: reached without a link, the same folder (device
// and inode) when they were stored. The conflict otherwise: the command does not run elsewhere.
void check_working_folder(const std::string& working_dir, const Queued& queued) {
  try {
    const auto dir = platform::safe_files::open_dir(working_dir);
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) throw platform::safe_files::Failure(errno);
    if (queued.device && queued.inode &&
        (static_cast<std::int64_t>(st.st_dev) != *queued.device ||
         static_cast<std::int64_t>(st.st_ino) != *queued.inode))
      throw AppError::conflict("The working folder '" + working_dir +
                               "' was moved or replaced since the command was queued; it was not run");
  } catch (const platform::safe_files::Failure& e) {
    // A folder that is gone fails the snapshot, which says so on the approval.
    if (e.is_not_found()) return;
    throw AppError::conflict("The working folder '" + working_dir + "' cannot be opened as it was queued (" +
                             e.what() + "); it was not run");
  }
}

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
  // At most kMaxRunningApprovals run at once; the rest wait here, in order, before anything
  // is checked: what follows sees the approval as it is when its turn comes.
  get(pool, approval_id, user_id);
  if (!slots().acquire(run.stop))
    throw AppError::conflict("The approval was cancelled while it waited to run");
  SlotHold hold;
  // Everything that can refuse the approval does so before the claim: the approval stays
  // pending and nothing runs.
  std::vector<std::string> apply_roots;
  std::vector<std::string> bound_roots;
  {
    const auto pending = get(pool, approval_id, user_id);
    const auto queued = queued_of(pool, approval_id, user_id);
    // The roots the request names, else those stored when the command was queued, else its
    // working folder; each opened without following a link.
    std::vector<std::string> asked =
        fs_write_roots ? *fs_write_roots
                       : queued.write_roots.value_or(std::vector<std::string>{pending.working_dir});
    for (const auto& root : commands::capture_roots(asked)) apply_roots.push_back(root.string());
    // Every root bound as itself: an inner root is a mount point, which no command can swap.
    bound_roots = platform::path_scope::usable_roots(asked);
    // None can be opened (gone, or reached through a link): the snapshot fails on them and
    // says why, and nothing runs.
    if (apply_roots.empty()) apply_roots = asked;
    if (pending.status == "pending") {
      if (fs_write_roots && !platform::path_scope::path_under_any_root(pending.working_dir, apply_roots))
        throw AppError::bad_request("The write roots of the approval do not contain its working folder '" +
                                    pending.working_dir + "'");
      check_working_folder(pending.working_dir, queued);
    }
    if (!outside_sandbox && pending.status == "pending")
      if (auto missing = commands::sandbox_unavailable_reason())
        throw AppError::conflict("Commands cannot be sandboxed on this machine (" + *missing +
                                 "); approve it to run outside the sandbox, or install bubblewrap");
  }
  const auto approval = claim(pool, user_id, approval_id, outside_sandbox);

  std::vector<fs::path> roots(apply_roots.begin(), apply_roots.end());
  commands::Confinement confinement;
  confinement.sandboxed = !outside_sandbox;
  // Outbound only: the sandbox's network cannot reach this machine's loopback.
  const auto no_network = platform::sandbox::network_unavailable_reason();
  confinement.network = !no_network;
  confinement.write_roots = bound_roots;
  std::vector<std::string> known;
  try {
    known = commands::hidden_roots(pool);
  } catch (const agent::tool::ToolError& e) {
    throw failed_with(pool, approval_id, "Pre-snapshot failed: " + e.display());
  }
  if (confinement.sandboxed) confinement.hidden_roots = known;
  // Another conversation's root inside these (a command outside the sandbox may even write
  // there): what changes there is not this command's.
  const auto others = commands::other_roots(known, bound_roots);

  commands::ScopeSnapshot snapshot;
  try {
    snapshot = commands::capture_scope_snapshot(roots, run.capture, others);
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
    detection = commands::detect_changes(roots, snapshot, run.capture, others);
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
                       {"network", outside_sandbox || confinement.network},
                       {"duration_ms", result.duration_ms},
                       {"exit_code", result.exit_code},
                       {"stderr", truncate_for_storage(result.stderr_text, kStoredOutputBytes)},
                       {"stdout", truncate_for_storage(result.stdout_text, kStoredOutputBytes)}};
  if (detection.not_staged > 0) outcome["changes_not_staged"] = detection.not_staged;
  if (no_network && !outside_sandbox) outcome["network_note"] = *no_network;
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
