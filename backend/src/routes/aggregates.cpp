/*
 * Handles aggregates in two route groups: listing and creating go through the entity type they
 * belong to, updating and deleting through the aggregate's own id. Each handler gets the pool
 * first and the caller second, so when both would fail the pool's error is the one answered. The
 * path id and body follow, then aggregate_service does the work under the caller's id.
 */
#include "routes/aggregates.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/aggregate_service.hpp"

namespace zarvo_backend::routes::aggregates {

namespace http = platform::http;
namespace service = services::aggregate_service;
using platform::Uuid;

namespace {

// Names no capture, so it serves both {id} and {aggregate_id}; which kind of id comes back depends
// on the route.
Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

}  // namespace

http::Response list_aggregates_for_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  return json_ok(service::list_aggregates(*pool, user.user_id, path_id(request)));
}

http::Response create_aggregate_for_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  // This id is the entity type's; the aggregate has none until the service creates it.
  auto id = path_id(request);
  auto body = json_body<service::CreateAggregateRequest>(request);
  // Built by hand because json_ok answers 200 and a new aggregate is announced with 201.
  return http::Response::json(
      201, platform::json::to_string(service::create_aggregate(*pool, user.user_id, id, body)));
}

http::Response update_aggregate(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  auto id = path_id(request);
  auto body = json_body<service::UpdateAggregateRequest>(request);
  return json_ok(service::update_aggregate(*pool, user.user_id, id, body));
}

http::Response delete_aggregate(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  // The service reports a missing aggregate as false, and without this check the client would get
  // a 204 for a delete that removed nothing.
  if (!service::delete_aggregate(*pool, user.user_id, path_id(request)))
    throw error::AppError::not_found("not found");
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/entity-types/{id}/aggregates", list_aggregates_for_type);
  registry.add("POST", "/api/orchestration/entity-types/{id}/aggregates", create_aggregate_for_type);
  registry.add("PATCH", "/api/orchestration/aggregates/{aggregate_id}", update_aggregate);
  registry.add("DELETE", "/api/orchestration/aggregates/{aggregate_id}", delete_aggregate);
}

}  // namespace zarvo_backend::routes::aggregates
