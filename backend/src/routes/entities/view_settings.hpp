#pragma once
// /api/orchestration/entity-types/{id}/view-settings: the caller's table view settings of one
// entity type, read (stored or the defaults) and replaced whole
// (services/rows/view_settings_service.hpp).

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::view_settings {

platform::http::Response get_view_settings_for_type(const AppState& state, platform::http::Request& request);
platform::http::Response upsert_view_settings_for_type(const AppState& state,
                                                       platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::view_settings
