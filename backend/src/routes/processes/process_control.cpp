/*
 * Carries out pause, resume, stop and immediate stop on a single process. Every handler starts
 * with owned_target, which settles the pool, the id and the ownership before anything is changed.
 * The row is then updated in the database, and where waiters may need to react, the gate is woken
 * after that update. Success is a 204 without a body.
 */
#include "routes/processes/process_control.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/request_readers.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::routes::processes {

namespace http = platform::http;
namespace gate = services::process_gate;
using error::AppError;

namespace {

// The request's pool, the caller and the process id, in the order every control reads
// them; the process must be the caller's.
struct Target {
  std::shared_ptr<platform::pg::Pool> pool;
  platform::Uuid process_id;
};

// The result of verify_ownership is not looked at, so a refusal has to arrive as an exception.
// Handlers rely on this: holding a Target means the check has passed. The pool is moved out last
// because the check still uses it.
Target owned_target(const AppState& state, const http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto caller = auth::from_request_parts(request, state);
  auto id = http::read_path<platform::Uuid>(request.captures);
  gate::verify_ownership(*pool, id, caller.user_id);
  return {std::move(pool), id};
}

// Does nothing when the state holds no gate; the row change made before the call still stands.
void wake_gate(const AppState& state) {
  if (state.process_gate) state.process_gate->wake_all();
}

}  // namespace

http::Response pause_process(const AppState& state, http::Request& request) {
  auto target = owned_target(state, request);
  // Unlike the other controls, pausing never wakes the gate.
  gate::pause_row(*target.pool, target.process_id);
  return http::Response::empty(204);
}

http::Response resume_process(const AppState& state, http::Request& request) {
  auto target = owned_target(state, request);
  if (!gate::resume_row(*target.pool, target.process_id))
    throw AppError::bad_request(gate::kCannotResumeText);
  // Waking comes after the update, so a waiter that reads the row again finds it already resumed.
  // A refused resume throws above and wakes nobody.
  wake_gate(state);
  return http::Response::empty(204);
}

http::Response stop_process(const AppState& state, http::Request& request) {
  auto target = owned_target(state, request);
  gate::stop_row(*target.pool, target.process_id);
  wake_gate(state);
  return http::Response::empty(204);
}

http::Response stop_process_immediate(const AppState& state, http::Request& request) {
  auto target = owned_target(state, request);
  auto row = gate::kind_and_object(*target.pool, target.process_id);
  if (!row) throw AppError::not_found("not found");
  // The kind is tested before any stop is requested, so another kind of process gets a 400 and is
  // left untouched. The message constant ends in an open quote, which is closed here after the
  // kind.
  if (row->kind != gate::kind_text(gate::ProcessKind::Conversation))
    throw AppError::bad_request(kStopImmediateKindText + row->kind + "'");
  // A row without an object id has no task to signal and goes straight to the row update.
  if (row->object_id) {
    state.abort_handles->request_stop(*row->object_id);
  }
  // A queued row's waiter, if its task was not registered, must see the row leave.
  if (gate::stop_immediately_row(*target.pool, target.process_id)) wake_gate(state);
  return http::Response::empty(204);
}

void register_control_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/processes/{id}/pause", pause_process);
  registry.add("POST", "/api/processes/{id}/resume", resume_process);
  registry.add("POST", "/api/processes/{id}/stop", stop_process);
  registry.add("POST", "/api/processes/{id}/stop-immediate", stop_process_immediate);
}

}  // namespace zarvo_backend::routes::processes
