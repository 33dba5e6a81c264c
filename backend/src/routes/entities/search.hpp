#pragma once
// POST /api/search: the global search over the caller's entity rows and the files below the
// folders the body names (services/search/search_service.hpp). Reads the request's pool, the
// caller and the body in that order.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::search {

platform::http::Response global_search(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::search
