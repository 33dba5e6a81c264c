/*
 * Passes the entity type and query from a JSON body to the preview service, for the calling user,
 * and returns its result as JSON. The body is parsed only once the pool and the caller are known.
 */
#include "routes/schedules/schedule_query.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "models/entities/query.hpp"
#include "routes/handler_support.hpp"
#include "services/schedules/schedule_query_service.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response preview_schedule_query(const AppState& state, platform::http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<models::query::PreviewScheduleQueryRequest>(request);
  return json_ok(
      services::schedule_query_service::preview(*pool, user.user_id, body.entity_type_id, body.query));
}

void register_schedule_query_routes(RouteRegistry& registry) {
  // GET, PATCH and DELETE on /schedules/{id} fit this path too; the POST method keeps them apart.
  registry.add("POST", "/api/orchestration/schedules/preview-query", preview_schedule_query);
}

}  // namespace zarvo_backend::routes::orchestration
