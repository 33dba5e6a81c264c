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

// How an approval runs its command: the runner's limits, the capture's limits, and the stop
// token of the request.
struct ApprovalRun {
  agent::tools::execute_command::RunnerLimits runner;
  agent::tools::execute_command::CaptureLimits capture;
  std::stop_token stop;
};

// Claims the pending approval and runs its command in its working folder with the user's
// shell (timeout 120 s), with the network: the user approved it. The write roots are
// `fs_write_roots` when given, else the working folder; they are the folders the command may
// write (the rest of the file system is read-only in the sandbox) and those snapshotted. With
// `outside_sandbox` the command runs as the user, unconfined, and the row records it.
// Refused before anything is claimed or run: not found; bad request when the write roots do
// not contain the working folder; the conflict "Commands cannot be sandboxed on this machine
// (…)" when the sandbox is missing and the approval is not for outside it. Then the conflict
// "Approval is in status '<s>'; only 'pending' can be approved"; internal errors
// "Pre-snapshot failed: …", "Execution failed: …" and "Change detection failed: …" after the
// row was marked failed with that text; the database error of a statement.
ApproveCommandApprovalResponse approve_and_execute(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& approval_id,
    const std::optional<std::vector<std::string>>& fs_write_roots, bool auto_approve, bool outside_sandbox,
    const ApprovalRun& run = {});

}  // namespace zarvo_backend::services::pending_command_approval_service
