#pragma once
// Blueprints under /api/orchestration/blueprints: the system blueprints and the caller's own
// (list, create 201, read, update, delete 204, in the frame of routes/record_routes.hpp), an
// export of chosen entity types (201), an apply that builds a new group from a blueprint, and
// POST /api/orchestration/groups/{id}/export-blueprint (201), over
// services/entities/blueprint_service.hpp.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response export_blueprint(const AppState& state, platform::http::Request& request);
platform::http::Response apply_blueprint(const AppState& state, platform::http::Request& request);
platform::http::Response export_blueprint_from_group(const AppState& state, platform::http::Request& request);

void register_blueprint_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
