/*
 * Answers the pin endpoints by resolving the caller, handing the caller's pool and user id to the
 * service, and returning the record it gives back as JSON.
 */
#include "routes/files/nav_pins.hpp"

#include "routes/handler_support.hpp"
#include "routes/record_routes.hpp"
#include "services/files/nav_pin_service.hpp"

namespace zarvo_backend::routes::nav_pins {

namespace http = platform::http;
namespace service = services::nav_pin_service;

http::Response get_nav_pins(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  return json_ok(service::get_all(*caller.pool, caller.user.user_id));
}

http::Response sync_nav_pins(const AppState& state, http::Request& request) {
  // The caller is resolved before the body is parsed, so a request that fails on both counts is
  // answered for the caller.
  const auto caller = caller_of(state, request);
  const auto body = json_body<service::SyncNavPinsRequest>(request);
  return json_ok(service::sync_all(*caller.pool, caller.user.user_id, body));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/nav-pins", get_nav_pins);
  registry.add("PUT", "/api/nav-pins", sync_nav_pins);
}

}  // namespace zarvo_backend::routes::nav_pins
