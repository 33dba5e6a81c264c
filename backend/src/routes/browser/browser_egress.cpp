/*
 * Lets a user list, add and delete the entries of their browser egress list, and carries changes
 * over to browsers already running. Each handler takes the pool, then the caller, then the body or
 * path id where needed. The two that change the list store first and then refresh the live one.
 */
#include "routes/browser/browser_egress.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/browser/browser_egress.hpp"
#include "routes/handler_support.hpp"
#include "services/browser/browser_egress_service.hpp"

namespace zarvo_backend::routes::browser_egress {

namespace http = platform::http;
namespace service = services::browser_egress_service;

namespace {

// The running browsers of the user read the stored list from here on.
void refresh_live_list(const AppState& state, platform::pg::Pool& pool, const platform::Uuid& user) {
  // Without a session registry there is no live list to update, so the stored change stands alone.
  if (state.browser_sessions) service::refresh_live_list(pool, *state.browser_sessions, user);
}

}  // namespace

http::Response list_entries(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  return json_ok(service::list_entries(*pool, user.user_id));
}

http::Response create_entry(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<models::browser_egress::CreateBrowserEgressEntryRequest>(request);
  auto created = service::create_entry(*pool, user.user_id, body);
  // Must follow the insert, because the refresh reads the stored list and would otherwise miss the
  // new entry. If the insert throws, nothing is refreshed.
  refresh_live_list(state, *pool, user.user_id);
  return json_created(created);
}

http::Response delete_entry(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  // An entry the caller does not have leaves by an exception, so the refresh and the 204 are
  // reached just after a real deletion.
  service::delete_entry(*pool, user.user_id, id);
  refresh_live_list(state, *pool, user.user_id);
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/browser-egress", list_entries);
  registry.add("POST", "/api/settings/browser-egress", create_entry);
  registry.add("DELETE", "/api/settings/browser-egress/{id}", delete_entry);
}

}  // namespace zarvo_backend::routes::browser_egress
