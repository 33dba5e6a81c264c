#pragma once
// The review routes of pending entity changes under /api/orchestration/pending-changes: list,
// count, read one, edit, approve, reject and the bulk decision; and the transform run, which fills
// the queue from a prompt template. Every statement is scoped by the caller.

#include <boost/describe/class.hpp>
#include <optional>

#include "platform/json.hpp"
#include "routes/registry.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::routes::pending_changes {

// Optional body of the approval; none or null keeps the row's verified mark.
struct ApprovePendingChangeRequest {
  std::optional<services::verification_service::VerificationAction> verification_action;
};
BOOST_DESCRIBE_STRUCT(ApprovePendingChangeRequest, (), (verification_action))
ZARVO_JSON_RECORD(ApprovePendingChangeRequest)

platform::http::Response list_pending_changes(const AppState& state, platform::http::Request& request);
platform::http::Response count_pending_changes(const AppState& state, platform::http::Request& request);
platform::http::Response get_pending_change(const AppState& state, platform::http::Request& request);
platform::http::Response edit_pending_change(const AppState& state, platform::http::Request& request);
platform::http::Response approve_pending_change(const AppState& state, platform::http::Request& request);
platform::http::Response reject_pending_change(const AppState& state, platform::http::Request& request);
platform::http::Response bulk_pending_changes(const AppState& state, platform::http::Request& request);
// POST /api/orchestration/templates/{id}/run: the run's events as Server-Sent Events.
platform::http::Response run_transform(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::pending_changes
