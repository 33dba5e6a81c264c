#pragma once
// The browser egress allow-list under /api/settings/browser-egress: list the caller's entries
// (newest first), create one (201; 400 for a range that does not read), delete one (204; 404
// for an entry the caller does not have) (services/browser/browser_egress_service.hpp). They
// run on the request's pool.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::browser_egress {

platform::http::Response list_entries(const AppState& state, platform::http::Request& request);
platform::http::Response create_entry(const AppState& state, platform::http::Request& request);
platform::http::Response delete_entry(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::browser_egress
