/*
 * Answers one GET request with database statistics for the calling user. The request's pool is
 * chosen first, then the caller is identified, and the service's result is sent as JSON;
 * exceptions on the way are left to the router's handler.
 */
#include "routes/account/db_stats.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "services/account/db_stats_service.hpp"

namespace zarvo_backend::routes::db_stats {

namespace http = platform::http;

http::Response get_database_stats(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  auto stats = services::db_stats_service::get_database_stats(*pool, user.user_id);
  return http::Response::json(200, platform::json::to_string(stats));
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/settings/database-stats", get_database_stats);
}

}  // namespace zarvo_backend::routes::db_stats
