#pragma once
// The protocol session routes under /api/orchestration/protocol-sessions: the active walk of a
// conversation, moving a session's cursor, skipping its current step and the answer summary.

#include <boost/describe/class.hpp>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::protocol_sessions {

struct ActiveSessionQuery {
  platform::Uuid agent_session_id;
};
BOOST_DESCRIBE_STRUCT(ActiveSessionQuery, (), (agent_session_id))
ZARVO_JSON_RECORD(ActiveSessionQuery)

// 200 with the session view, or 204 when the conversation has no walk in progress.
platform::http::Response get_active_session(const AppState& state, platform::http::Request& request);
platform::http::Response set_cursor(const AppState& state, platform::http::Request& request);
platform::http::Response skip_step(const AppState& state, platform::http::Request& request);
// {"answers":[{"answer","prompt","step"}, …]}
platform::http::Response get_summary(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::protocol_sessions
