#pragma once
#include "routes/registry.hpp"

namespace zarvo_backend::routes::health {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kMinCompatibleVersion = "0.1.0";

// GET /health: whether the request's database answers, and this backend's version.
platform::http::Response health_check(const AppState& state, platform::http::Request& request);
// GET /api/health: the same answer, where another installation's sync check asks for it.
platform::http::Response api_health_check(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::health
