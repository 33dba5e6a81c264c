/*
 * Exposes the walk of a protocol session: finding the active one, moving its cursor, skipping a
 * step and reading the summary. Handlers get the pool and user from session_caller, then read
 * their path, query or body. The two changes hand the pool to the service and, once it returns,
 * build a fresh view through view_of, so the client sees the session as it stands after the
 * change.
 */
#include "routes/protocols/protocol_sessions.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace zarvo_backend::routes::protocol_sessions {

ZARVO_JSON_RECORD_IMPL(ActiveSessionQuery)

namespace http = platform::http;
namespace mp = models::protocol;
namespace walk = services::protocol_session_service;
using platform::Uuid;

namespace {

struct SessionCaller {
  std::shared_ptr<platform::pg::Pool> pool;
  Uuid user_id;
};

// The pool is chosen before the caller is resolved, so when both would fail the pool's error is
// the one reported.
SessionCaller session_caller(const AppState& state, const http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  return {std::move(pool), auth::from_request_parts(request, state).user_id};
}

// Loads the session and builds its view on one connection, held until the function returns. It
// takes no user id and so makes no ownership check of its own; call it only after a service call
// that was given the caller.
http::Response view_of(platform::pg::Pool& pool, const Uuid& session_id) {
  auto db = pool.acquire();
  return json_ok(walk::build_session_view(*db, walk::load_session(*db, session_id)));
}

}  // namespace

http::Response get_active_session(const AppState& state, http::Request& request) {
  auto caller = session_caller(state, request);
  auto query = http::read_query<ActiveSessionQuery>(request.query);
  // The acquired connection is a temporary that lives to the end of this statement, so it is no
  // longer held while the answer is written.
  auto view = walk::get_active_session_view(*caller.pool->acquire(), query.agent_session_id, caller.user_id);
  if (!view) return http::Response::empty(204);
  return json_ok(*view);
}

http::Response set_cursor(const AppState& state, http::Request& request) {
  auto caller = session_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  auto body = json_body<mp::SetCursorRequest>(request);
  // If the service throws, the view is not built and the error becomes the answer.
  walk::set_cursor(*caller.pool, caller.user_id, id, body.step_id);
  return view_of(*caller.pool, id);
}

http::Response skip_step(const AppState& state, http::Request& request) {
  auto caller = session_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  walk::skip_step(*caller.pool, caller.user_id, id);
  return view_of(*caller.pool, id);
}

http::Response get_summary(const AppState& state, http::Request& request) {
  auto caller = session_caller(state, request);
  auto id = http::read_path<Uuid>(request.captures);
  // Here the connection stays held until the whole statement ends, JSON writing included.
  return json_ok(walk::answered_summary(*caller.pool->acquire(), caller.user_id, id));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/protocol-sessions/active", get_active_session);
  registry.add("POST", "/api/orchestration/protocol-sessions/{session_id}/cursor", set_cursor);
  registry.add("POST", "/api/orchestration/protocol-sessions/{session_id}/skip-step", skip_step);
  registry.add("GET", "/api/orchestration/protocol-sessions/{session_id}/summary", get_summary);
}

}  // namespace zarvo_backend::routes::protocol_sessions
