/*
 * Reads and replaces one user's view settings for one entity type. Both handlers work out the
 * caller and the pool first, then the id in the path, and pass all three to the service.
 */
#include "routes/entities/view_settings.hpp"

#include "routes/handler_support.hpp"
#include "routes/record_routes.hpp"
#include "services/rows/view_settings_service.hpp"

namespace zarvo_backend::routes::view_settings {

namespace http = platform::http;
namespace service = services::view_settings_service;
using platform::Uuid;

http::Response get_view_settings_for_type(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto type_id = http::read_path<Uuid>(request.captures);
  return json_ok(service::get_settings(*caller.pool, type_id, caller.user.user_id));
}

http::Response upsert_view_settings_for_type(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto type_id = http::read_path<Uuid>(request.captures);
  const auto body = json_body<service::UpsertViewSettingsRequest>(request);
  // Only column_reducers comes from the body. The type is taken from the path and the user from
  // the caller, so the body has no say in whose settings are written.
  return json_ok(service::upsert_settings(*caller.pool, type_id, caller.user.user_id, body.column_reducers));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/entity-types/{id}/view-settings", get_view_settings_for_type);
  registry.add("PATCH", "/api/orchestration/entity-types/{id}/view-settings", upsert_view_settings_for_type);
}

}  // namespace zarvo_backend::routes::view_settings
