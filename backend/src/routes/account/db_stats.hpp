/*
 * Declares the database statistics handler and the function that adds its route to a registry.
 */
#pragma once
#include "routes/registry.hpp"

namespace zarvo_backend::routes::db_stats {

// GET /api/settings/database-stats
platform::http::Response get_database_stats(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::db_stats
