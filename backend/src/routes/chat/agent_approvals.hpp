#pragma once
// Deciding pending changes from inside a conversation: approve-change takes the id as a pending
// entity change first and otherwise as a pending file change; reject-change decides entity
// changes only. A decision on an entity change is recorded as a "user_approval" step, and a
// failed approval leaves a user message that tells the agent why, both only in a conversation of
// the caller.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::routes::agent {

struct ApproveRejectRequest {
  platform::Uuid change_id;
  services::verification_service::VerificationAction verification_action =
      services::verification_service::VerificationAction::Keep;
  // The folders a file change may write into, by the rule of a sent message; absent: the folders
  // of the change's source and destination.
  std::optional<std::vector<std::string>> fs_write_roots;
};
BOOST_DESCRIBE_STRUCT(ApproveRejectRequest, (), (change_id, verification_action, fs_write_roots))
ZARVO_JSON_RECORD(ApproveRejectRequest)

platform::http::Response approve_change_with_step(const AppState& state, platform::http::Request& request);
platform::http::Response reject_change_with_step(const AppState& state, platform::http::Request& request);

void register_approval_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::agent
