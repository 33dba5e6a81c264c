#pragma once
// The outbox of side-effecting actions that wait for the user's approval: the queue's insert,
// the owner's reads, the edit while pending, the rejection, and the approval, which performs
// the action once through the dispatcher (services/review/outbox) and records its outcome on
// the row. Rows of `pending_external_actions` are created only by `enqueue`.
//
// Every statement is scoped by the owner: another user's row behaves as a missing one. An
// approval claims its row with one conditional UPDATE (pending, and its prerequisite executed):
// of two approvals that race only the one that claimed performs the action. A row that a
// stopped process left 'approved' is marked failed at the next start (sweep_interrupted).

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/workflows/workflow_outbox.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::outbox {
struct ActionEnvironment;
}

namespace zarvo_backend::services::pending_external_action_service {

// One row of the outbox.
using models::workflow::PendingExternalAction;

struct EnqueueRequest {
  platform::Uuid user_id;
  std::string tool_name;
  boost::json::value tool_input;
  std::string display_summary;
  std::string source_type = "agent";
  std::optional<platform::Uuid> source_id;
  std::optional<platform::Uuid> workflow_id;
  std::optional<std::string> triggering_tool_call_id;
  std::optional<platform::Uuid> blocked_on_action_id;
};

// The refusals of the queue's operations, as the routes answer them.
inline constexpr std::string_view kBlockedText =
    "This action is blocked until its prerequisite action is approved (approve the ApiConnector before its "
    "schedule).";
inline constexpr std::string_view kNotPendingText = "Action not found or not in pending status";
// What a row left 'approved' by a stopped process is marked failed with.
inline constexpr std::string_view kInterruptedText =
    "interrupted during approval; it may or may not have been performed";

// Inserts one pending row with exactly these values and returns it. Validates nothing: a
// source type outside the table's list or a blocker that names no row fails with the
// database's error (platform::pg::Error).
PendingExternalAction enqueue(platform::pg::Pool& pool, const EnqueueRequest& request);

// The user's row whatever its status; AppError not found "not found".
PendingExternalAction get_pending(platform::pg::Pool& pool, const platform::Uuid& action_id,
                                  const platform::Uuid& user_id);

// The user's rows, newest first, of `status` and `tool_name` where given.
std::vector<PendingExternalAction> list_pending(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                const std::optional<std::string>& status,
                                                const std::optional<std::string>& tool_name);

// The newest of the user's pending `tool_name` rows whose input names `connector_id` (its text)
// as its connector: the creation a schedule of a proposed connector waits for.
std::optional<platform::Uuid> find_pending_creation(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                    std::string_view tool_name,
                                                    const platform::Uuid& connector_id);

// The number of the user's pending rows.
std::int64_t count_pending(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Replaces the stored input of the user's pending row; bad request "tool_input required" for
// none or null, kNotPendingText when no pending row of the user has the id.
PendingExternalAction edit_pending(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                   const platform::Uuid& action_id,
                                   const std::optional<boost::json::value>& tool_input);

// Rejects the user's pending row (reviewed by the user, now); bad request kNotPendingText.
PendingExternalAction reject(platform::pg::Pool& pool, const platform::Uuid& action_id,
                             const platform::Uuid& user_id);

// Approves the user's row and performs it: not found "not found"; bad request "Action is
// '<status>', not 'pending'", kBlockedText while the prerequisite is not executed (missing:
// not blocked, as its reference is then cleared), and the not-built text of a known action this
// build cannot perform, each leaving the row as it was. Then the row is claimed ('approved',
// reviewed by the user), the action performed on `pool` (`session_pool` holds the
// conversations) and the outcome recorded: 'executed' with its result or 'failed' with its
// text. A failed action is an answer, not an error; a database failure of the recording is.
// Runs as long as the action does: callers keep it off a request handler.
models::workflow::ApproveExternalActionResponse approve_and_execute(platform::pg::Pool& pool,
                                                                    platform::pg::Pool& session_pool,
                                                                    const platform::Uuid& user_id,
                                                                    const platform::Uuid& action_id,
                                                                    const outbox::ActionEnvironment& env);

// Each listed row approved ("approve", as approve_and_execute) or rejected ("reject") in turn,
// each finished before the next begins; any other word is the bad request "Unknown action: " +
// the word for each row. A success counts as processed (a failed action too), an error is
// listed as "<id>: <display text>".
models::workflow::BulkExternalActionResponse bulk_action(
    platform::pg::Pool& pool, platform::pg::Pool& session_pool, const platform::Uuid& user_id,
    const models::workflow::BulkExternalActionRequest& request, const outbox::ActionEnvironment& env);

// At start-up: rows an earlier process left 'approved' become 'failed' with kInterruptedText.
// Returns their number; a failure is logged.
std::int64_t sweep_interrupted(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::pending_external_action_service
