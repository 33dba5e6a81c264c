/*
 * Covers the review of proposed entity changes and the transform run that produces them. The
 * review handlers use the state's pool and answer directly, apart from the bulk decision, which is
 * parsed here and then run on the bulk-writes queue. The transform run takes the pool chosen for
 * the request, resolves the caller's language model and returns a stream of events in place of one
 * JSON answer.
 */
#include "routes/review/pending_changes.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "long_work.hpp"
#include "models/entities/orchestration_pending.hpp"
#include "platform/json_record.hpp"
#include "platform/request_readers.hpp"
#include "routes/event_stream.hpp"
#include "routes/handler_support.hpp"
#include "services/llm/llm_resolution.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/templates/transform_service.hpp"

namespace zarvo_backend::routes::pending_changes {

// The single field may be missing, so an empty JSON object is a valid approval.
ZARVO_JSON_RECORD_IMPL(ApprovePendingChangeRequest, .all_default = true)

namespace http = platform::http;
namespace service = services::pending_change_service;
namespace model = models::orchestration;
using platform::Uuid;
using services::verification_service::VerificationAction;

namespace {

// Drops everything but the user id. The transform run does not use it, because resolving the
// language model takes the whole caller.
Uuid caller(const AppState& state, const http::Request& request) {
  return auth::from_request_parts(request, state).user_id;
}

Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

}  // namespace

http::Response list_pending_changes(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto query = http::read_query<model::PendingChangesQuery>(request.query);
  return json_ok(service::list_pending_changes(*state.pool, user, query.status, query.entity_type_id));
}

http::Response count_pending_changes(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  return json_ok(model::PendingChangeCountResponse{service::count_pending(*state.pool, user)});
}

http::Response get_pending_change(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  return json_ok(service::get_pending_change(*state.pool, user, id));
}

http::Response edit_pending_change(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  auto body = json_body<model::UpdatePendingChangeRequest>(request);
  // Just the proposed values are taken from the body; which change they belong to is decided by
  // the path and the caller.
  return json_ok(service::edit_change(*state.pool, user, id, body.proposed_values));
}

http::Response approve_pending_change(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  // Without a Content-Type the request has no body, whatever it carries.
  ApprovePendingChangeRequest body;
  // The test keeps a bare POST from reaching the JSON reader, which would have no document to
  // parse. body then stays as constructed, with no verification action set.
  if (request.header("content-type")) body = json_body<ApprovePendingChangeRequest>(request);
  // An unset action turns into Keep here, so the service always gets a definite one. A bare POST
  // and a body of {} both end up as Keep.
  return json_ok(service::approve_change(*state.pool, user, id,
                                         body.verification_action.value_or(VerificationAction::Keep)));
}

http::Response reject_pending_change(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto id = path_id(request);
  return json_ok(service::reject_change(*state.pool, user, id));
}

// The caller and the body are read in the handler, so a bad request is refused before a job
// exists. The job holds its own pool handle and body and does not touch state or request.
http::Response bulk_pending_changes(const AppState& state, http::Request& request) {
  auto user = caller(state, request);
  auto body = json_body<model::BulkPendingChangeRequest>(request);
  // Each change applied is a row write: off the slots, and run on when the client leaves.
  return http::defer_to(long_work::bulk_writes(), http::OnLeave::RunOn,
                        [pool = state.pool, user, body = std::move(body)](std::stop_token) {
                          return json_ok(service::bulk_action(*pool, user, body.change_ids, body.action));
                        });
}

// Everything that may fail early comes first: pool, caller, template id, body and language model.
// An exception up to there leaves the handler before a stream is opened, so the client gets a
// plain error answer.
http::Response run_transform(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  auto id = path_id(request);
  auto body = json_body<model::RunTransformRequest>(request);
  // Needs the full caller and not just the id, which is why the helper above is not used.
  auto provider = services::llm_resolution::resolve_user_llm(state.llm_sources(), user);
  // Copies the configured limits, or takes the default ones when none are set. The run and the
  // relay's keep-alive below read the same copy, so they cannot disagree. It is not moved into the
  // run, because the other argument still reads it and C++ leaves the order of arguments open.
  const auto limits =
      state.transform_limits ? *state.transform_limits : services::transform_service::TransformLimits{};
  // The stream ends with the run; a client that goes away leaves the run going.
  return relay_run_events(
      services::transform_service::run_transform(std::move(pool), state.process_gate, std::move(provider),
                                                 user.user_id, id, body, limits),
      limits.keep_alive);
}

// `count` fits the GET `{id}` pattern too and would fail there as a Uuid, so it is added first. In
// the last route `{id}` names a template, not a change.
void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/pending-changes", list_pending_changes);
  registry.add("GET", "/api/orchestration/pending-changes/count", count_pending_changes);
  registry.add("POST", "/api/orchestration/pending-changes/bulk", bulk_pending_changes);
  registry.add("GET", "/api/orchestration/pending-changes/{id}", get_pending_change);
  registry.add("PATCH", "/api/orchestration/pending-changes/{id}", edit_pending_change);
  registry.add("POST", "/api/orchestration/pending-changes/{id}/approve", approve_pending_change);
  registry.add("POST", "/api/orchestration/pending-changes/{id}/reject", reject_pending_change);
  registry.add("POST", "/api/orchestration/templates/{id}/run", run_transform);
}

}  // namespace zarvo_backend::routes::pending_changes
