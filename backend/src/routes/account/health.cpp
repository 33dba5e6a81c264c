/*
 * Reports whether the request's database answers a query, along with version details. Both paths
 * end in health_check, so their answers cannot drift apart.
 */
#include "routes/account/health.hpp"

#include <boost/json.hpp>

#include "app_state.hpp"
#include "connection_registry.hpp"

namespace zarvo_backend::routes::health {

namespace http = platform::http;

http::Response health_check(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  bool ok = true;
  try {
    // Needs no table, so it tests the connection alone and works on an empty database too.
    pool->exec("SELECT 1");
  } catch (const std::exception&) {
    ok = false;  // any failure is the answer itself
  }
  boost::json::object body;
  body["status"] = ok ? "healthy" : "degraded";
  body["database"] = ok ? "connected" : "disconnected";
  body["version"] = kVersion;
  body["min_compatible_version"] = kMinCompatibleVersion;
  // The status code carries the verdict as well, so a monitor need not read the body.
  return http::Response::json(ok ? 200 : 503, boost::json::serialize(body));
}

http::Response api_health_check(const AppState& state, http::Request& request) {
  return health_check(state, request);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/health", health_check);
  // What another installation's sync check asks for.
  registry.add("GET", "/api/health", api_health_check);
}

}  // namespace zarvo_backend::routes::health
