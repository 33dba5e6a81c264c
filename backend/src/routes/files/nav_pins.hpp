#pragma once
// /api/nav-pins: the caller's navigation pins, read whole and replaced whole
// (services/files/nav_pin_service.hpp). Each handler reads the request's pool, then the caller.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::nav_pins {

platform::http::Response get_nav_pins(const AppState& state, platform::http::Request& request);
platform::http::Response sync_nav_pins(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::nav_pins
