#pragma once
// The outbox of external actions as the approval screens see it: a row of
// `pending_external_actions`, the answers of the outbox routes and the bodies and query they read;
// and the queue of shell commands waiting for the user: a row of `pending_command_approvals`,
// the body of its approval and the answer.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::workflow {

using platform::Uuid;
using platform::json::Timestamp;

// One row of `pending_external_actions`. Status: 'pending' → 'approved' → 'executed' | 'failed',
// or 'pending' → 'rejected'.
struct PendingExternalAction {
  Uuid action_id;
  Uuid user_id;
  std::string tool_name;
  boost::json::value tool_input;
  std::string display_summary;
  std::string source_type;
  std::optional<Uuid> source_id;
  std::optional<std::string> triggering_tool_call_id;
  std::optional<Uuid> workflow_id;
  std::optional<Uuid> blocked_on_action_id;
  std::string status;
  std::optional<boost::json::value> execution_result;
  std::optional<std::string> execution_error;
  std::optional<Uuid> reviewed_by;
  std::optional<Timestamp> reviewed_at;
  Timestamp created_at;

  // Every column by name; throws platform::pg::Error (Decode) on a missing or mistyped column.
  static PendingExternalAction from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(PendingExternalAction, (),
                      (action_id, user_id, tool_name, tool_input, display_summary, source_type, source_id,
                       triggering_tool_call_id, workflow_id, blocked_on_action_id, status, execution_result,
                       execution_error, reviewed_by, reviewed_at, created_at))
ZARVO_JSON_RECORD(PendingExternalAction)

struct PendingExternalActionListResponse {
  std::vector<PendingExternalAction> data;  // newest first
};
BOOST_DESCRIBE_STRUCT(PendingExternalActionListResponse, (), (data))
ZARVO_JSON_RECORD(PendingExternalActionListResponse)

struct PendingExternalActionCountResponse {
  std::int64_t count = 0;  // the user's pending actions
};
BOOST_DESCRIBE_STRUCT(PendingExternalActionCountResponse, (), (count))
ZARVO_JSON_RECORD(PendingExternalActionCountResponse)

struct BulkExternalActionResponse {
  std::uint64_t processed = 0;
  std::vector<std::string> errors;  // "<action_id>: <error text>", in request order
};
BOOST_DESCRIBE_STRUCT(BulkExternalActionResponse, (), (processed, errors))
ZARVO_JSON_RECORD(BulkExternalActionResponse)

struct ApproveExternalActionResponse {
  PendingExternalAction action;
  bool execution_success = false;
};
BOOST_DESCRIBE_STRUCT(ApproveExternalActionResponse, (), (action, execution_success))
ZARVO_JSON_RECORD(ApproveExternalActionResponse)

// The edit of a pending action; the route refuses a body without `tool_input`.
struct UpdateExternalActionRequest {
  std::optional<boost::json::value> tool_input;
};
BOOST_DESCRIBE_STRUCT(UpdateExternalActionRequest, (), (tool_input))
ZARVO_JSON_RECORD(UpdateExternalActionRequest)

// "approve" or "reject" for each listed action, in order.
struct BulkExternalActionRequest {
  std::vector<Uuid> action_ids;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(BulkExternalActionRequest, (), (action_ids, action))
ZARVO_JSON_RECORD(BulkExternalActionRequest)

// The approval of a queued command: where its file changes may land, whether to apply them,
// and whether it runs outside the sandbox (as the user, unconfined).
struct ApproveCommandApprovalRequest {
  std::optional<std::vector<std::string>> fs_write_roots;
  bool auto_approve = false;
  bool outside_sandbox = false;
};
BOOST_DESCRIBE_STRUCT(ApproveCommandApprovalRequest, (), (fs_write_roots, auto_approve, outside_sandbox))
ZARVO_JSON_RECORD(ApproveCommandApprovalRequest)

// One row of `pending_command_approvals`: a shell command the agent queued for the user.
// Status: 'pending' → 'approved' → 'executed' | 'failed', or 'pending' → 'rejected'.
struct PendingCommandApproval {
  Uuid approval_id;
  Uuid user_id;
  std::optional<Uuid> session_id;
  std::string command;
  std::string working_dir;
  std::optional<std::string> binary;
  std::optional<std::string> description;
  bool allowlisted = false;
  std::string status;
  // Of an executed command: changed_count, duration_ms, exit_code, stderr, stdout.
  std::optional<boost::json::value> execution_result;
  // The failure of a failed command, or the reason of a rejection.
  std::optional<std::string> execution_error;
  std::optional<std::string> triggering_tool_call_id;
  std::optional<Uuid> reviewed_by;
  std::optional<Timestamp> reviewed_at;
  Timestamp created_at;
  // The user approved it to run outside the sandbox.
  bool outside_sandbox = false;

  // Every column by name; throws platform::pg::Error (Decode) on a missing or mistyped column.
  static PendingCommandApproval from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(PendingCommandApproval, (),
                      (approval_id, user_id, session_id, command, working_dir, binary, description,
                       allowlisted, status, execution_result, execution_error, triggering_tool_call_id,
                       reviewed_by, reviewed_at, created_at, outside_sandbox))
ZARVO_JSON_RECORD(PendingCommandApproval)

// The answer of an approval: the row as it stands after the run, and the run's whole output.
struct ApproveCommandApprovalResponse {
  PendingCommandApproval approval;
  bool execution_success = false;
  std::vector<Uuid> pending_change_ids;  // in staging order
  std::optional<std::string> stdout;
  std::optional<std::string> stderr;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(ApproveCommandApprovalResponse, (),
                      (approval, execution_success, pending_change_ids, stdout, stderr, exit_code,
                       duration_ms))
ZARVO_JSON_RECORD(ApproveCommandApprovalResponse)

}  // namespace zarvo_backend::models::workflow

namespace zarvo_backend::routes::orchestration {

// The query of the outbox list: both absent lists every action of the user.
struct ExternalActionQueryParams {
  std::optional<std::string> status;
  std::optional<std::string> tool_name;
};
BOOST_DESCRIBE_STRUCT(ExternalActionQueryParams, (), (status, tool_name))
ZARVO_JSON_RECORD(ExternalActionQueryParams)

}  // namespace zarvo_backend::routes::orchestration
