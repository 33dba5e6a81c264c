#pragma once
// The live browser view: a session the user opens, watches (screencast), drives (navigate,
// control, input), reads (trace, status), takes over from the agent and closes. Every route
// answers only to the session's owner; another user's id is 404 as if it did not exist. The
// long waits (launching a browser, loading a page) run behind a deferred answer, never in a
// handler's slot.

#include <memory>

#include "platform/http.hpp"
#include "platform/uuid.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::services::browser {
class BrowserSession;
}

namespace zarvo_backend::routes::browser {

// The live session `id` when `user` owns it; throws AppError not_found ("browser session not
// found") otherwise. The save route uses this as every other route of the view does.
std::shared_ptr<services::browser::BrowserSession> owned_session(const AppState& state,
                                                                 const platform::Uuid& user,
                                                                 const platform::Uuid& id);

platform::http::Response create_session(const AppState& state, platform::http::Request& request);
platform::http::Response navigate(const AppState& state, platform::http::Request& request);
platform::http::Response control(const AppState& state, platform::http::Request& request);
platform::http::Response screencast(const AppState& state, platform::http::Request& request);
platform::http::Response input(const AppState& state, platform::http::Request& request);
platform::http::Response trace(const AppState& state, platform::http::Request& request);
platform::http::Response status(const AppState& state, platform::http::Request& request);
platform::http::Response takeover_start(const AppState& state, platform::http::Request& request);
platform::http::Response takeover_end(const AppState& state, platform::http::Request& request);
platform::http::Response close(const AppState& state, platform::http::Request& request);
// The session's steps stored as a new browser connector of its owner (201, the connector); a
// trace that holds a login is refused.
platform::http::Response save(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::browser
