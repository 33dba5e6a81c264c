#pragma once
// The run of an approved shell command: the claim of the pending approval, the snapshot of the
// roots, the run in the sandbox, the detection of the files it created or changed, and their
// staging as pending changes of source type "command". An approval runs its command at most
// once: the move from 'pending' to 'approved' is one conditional UPDATE, and only the request
// that made it runs.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/tools/commands/command_capture.hpp"
#include "agent/tools/commands/command_runner.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::pending_command_approval_service {

using models::workflow::ApproveCommandApprovalResponse;

// The most approved commands that run at once.
inline constexpr std::size_t kMaxRunningApprovals = 4;

// How an approval runs its command: the runner's limits, the capture's limits, and the stop
// token of the request.
struct ApprovalRun {
  agent::tools::execute_command::RunnerLimits runner;
  agent::tools::execute_command::CaptureLimits capture;
  std::stop_token stop;
};

// Waits, in order, until fewer than kMaxRunningApprovals approved commands run (the conflict
// "The approval was cancelled while it waited to run" when `run.stop` fires first), then claims
// the pending approval and runs its command in its working folder with the user's shell
// (timeout 120 s), with an outbound network of its own that cannot reach this machine's
// loopback (none, and the outcome says why, without slirp4netns). The write roots are
// `fs_write_roots` when given, else those stored when it was queued, else the working
// folder; each is opened without following a link (one passing a link is left out); they are
// the folders the command may write and those snapshotted. With `outside_sandbox` the
// command runs as the user, unconfined, and the row records it.
// Refused before anything is claimed or run: not found; bad request when the write roots do
// not contain the working folder; the conflict when the working folder cannot be opened
// without a link or is not the folder (device and inode) it was when queued; the conflict
// "Commands cannot be sandboxed on this machine (…)" when the sandbox is missing and the
// approval is not for outside it. Then the conflict
// "Approval is in status '<s>'; only 'pending' can be approved"; internal errors
// "Pre-snapshot failed: …", "Execution failed: …" and "Change detection failed: …" after the
// row was marked failed with that text; the database error of a statement.
ApproveCommandApprovalResponse approve_and_execute(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& approval_id,
    const std::optional<std::vector<std::string>>& fs_write_roots, bool auto_approve, bool outside_sandbox,
    const ApprovalRun& run = {});

}  // namespace zarvo_backend::services::pending_command_approval_service
