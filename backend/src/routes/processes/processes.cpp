/*
 * Answers reads about the caller's processes and reads or changes the gate settings. Routes with a
 * process id go through owned_process, which checks ownership before any detail is fetched; the
 * list is limited by the user id instead. The settings routes require a caller but pass no user id
 * on, since the settings are not kept per user.
 */
#include "routes/processes/processes.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "routes/handler_support.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"

namespace zarvo_backend::routes::processes {

namespace http = platform::http;
namespace gate = services::process_gate;
using error::AppError;
using platform::Uuid;

namespace {

// The request's pool, the caller and the path's process id, which must be the caller's.
struct Owned {
  std::shared_ptr<platform::pg::Pool> pool;
  Uuid user_id;
  Uuid process_id;
};

// Returns only if verify_ownership did not throw, so a handler holding an Owned may use the id.
// The user id is kept in it because the reads that follow ask for it again.
Owned owned_process(const AppState& state, const http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<Uuid>(request.captures);
  gate::verify_ownership(*pool, id, caller.user_id);
  return {std::move(pool), caller.user_id, id};
}

}  // namespace

http::Response list_processes(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  return json_ok(gate::list_for_user(*pool, caller.user_id));
}

http::Response get_process(const AppState& state, http::Request& request) {
  auto target = owned_process(state, request);
  return json_ok(gate::get_for_user(*target.pool, target.process_id, target.user_id));
}

http::Response get_process_workflow_run(const AppState& state, http::Request& request) {
  auto target = owned_process(state, request);
  auto run = gate::workflow_run_of(*target.pool, target.process_id, target.user_id);
  // A process can belong to the caller and still have no workflow run behind it; that case is
  // answered with 404, not with an empty body.
  if (!run) throw AppError::not_found("not found");
  return json_ok(*run);
}

// Takes two lookups: the process gives a batch id, and the workflow run service then loads that
// batch for the same user. A process without a batch ends in a 404 before the second lookup.
http::Response get_process_workflow_batch(const AppState& state, http::Request& request) {
  auto target = owned_process(state, request);
  auto batch_id = gate::workflow_batch_of(*target.pool, target.process_id, target.user_id);
  if (!batch_id) throw AppError::not_found("not found");
  return json_ok(
      services::unified_workflow_run_service::get_workflow_batch(*target.pool, *batch_id, target.user_id));
}

http::Response get_process_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  // Called for its check alone, which is why the result is dropped. Removing the line would open
  // the settings to requests without a valid caller.
  auth::from_request_parts(request, state);
  return json_ok(gate::get_settings(*pool));
}

// Writes through the loaded gate object, whereas the read above goes to the database directly.
// Without a gate the settings can therefore still be read, but an update ends in an internal
// error. The body is parsed first, so a malformed one is reported before a missing gate.
http::Response update_process_settings(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auth::from_request_parts(request, state);
  auto body = json_body<gate::UpdateProcessGateSettings>(request);
  if (!state.process_gate) throw AppError::internal("the process gate is not loaded");
  return json_ok(state.process_gate->update_settings(*pool, body));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/processes", list_processes);
  // "settings" also fits the shape of the {id} routes below. It is not a UUID, so a request that
  // landed in get_process would fail while reading its path.
  registry.add("GET", "/api/processes/settings", get_process_settings);
  registry.add("PUT", "/api/processes/settings", update_process_settings);
  registry.add("GET", "/api/processes/{id}", get_process);
  registry.add("GET", "/api/processes/{id}/workflow-run", get_process_workflow_run);
  registry.add("GET", "/api/processes/{id}/workflow-batch", get_process_workflow_batch);
}

}  // namespace zarvo_backend::routes::processes
