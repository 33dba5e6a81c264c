#pragma once
// The outbox of side-effecting actions that wait for the user's approval: the queue's
// insert. Rows of `pending_external_actions` are created only here.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "models/workflows/workflow_outbox.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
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

// Inserts one pending row with exactly these values and returns it. Validates nothing: a
// source type outside the table's list or a blocker that names no row fails with the
// database's error (platform::pg::Error).
PendingExternalAction enqueue(platform::pg::Pool& pool, const EnqueueRequest& request);

}  // namespace zarvo_backend::services::pending_external_action_service
