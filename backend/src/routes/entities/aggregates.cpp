/*
 * Puts the aggregate service behind HTTP routes, passing the caller's user id into each service
 * call. Most handlers only translate between request, service and status code. Evaluation does
 * more: it also loads the caller's view settings for the type and passes their column reducers
 * through parse_column_reducers into the map the service expects.
 */
#include "routes/entities/aggregates.hpp"

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/request_readers.hpp"
#include "routes/handler_support.hpp"
#include "services/rows/aggregate_service.hpp"
#include "services/rows/view_settings_service.hpp"

namespace zarvo_backend::routes::aggregates {

namespace http = platform::http;
namespace service = services::aggregate_service;
using platform::Uuid;

namespace {

// Reads the captured value without naming it, so it serves both `{id}` and `{aggregate_id}`.
// Whether the result is an entity type or an aggregate depends on the route.
Uuid path_id(const http::Request& request) {
  return http::read_path<Uuid>(request.captures);
}

}  // namespace

std::map<std::string, std::vector<std::string>> parse_column_reducers(const boost::json::value& value) {
  // A JSON null is not an object either, so it is rejected and not taken as an empty set.
  if (!value.is_object()) throw error::AppError::bad_request("column_reducers is not an object");
  // Sorts the members by key, so the error reported does not depend on their order in the JSON:
  // {"b": 1, "a": 2} complains about a. Keys and pointers refer into `value`, which outlives this
  // map, so nothing is copied.
  std::map<std::string_view, const boost::json::value*> members;
  for (const auto& m : value.as_object()) members.emplace(m.key(), &m.value());
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, member] : members) {
    if (!member->is_array())
      throw error::AppError::bad_request("column_reducers['" + std::string(key) + "'] is not an array");
    std::vector<std::string> names;
    // {"c": ["sum", 3, "avg"]} gives c the names sum and avg; [3] and [] both leave the column
    // out.
    for (const auto& e : member->as_array())
      if (e.is_string()) names.emplace_back(e.as_string());
    if (!names.empty()) out.emplace(std::string(key), std::move(names));
  }
  return out;
}

http::Response list_aggregates_for_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  return json_ok(service::list_aggregates(*pool, user.user_id, path_id(request)));
}

http::Response create_aggregate_for_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  auto id = path_id(request);
  auto body = json_body<service::CreateAggregateRequest>(request);
  // Built by hand because a creation answers 201.
  return http::Response::json(
      201, platform::json::to_string(service::create_aggregate(*pool, user.user_id, id, body)));
}

http::Response aggregate_values_for_type(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  auto id = path_id(request);
  // The settings take the type id before the user id, the reverse of the aggregate service. Both
  // are Uuids, so the compiler would not notice a swap.
  const auto settings = services::view_settings_service::get_settings(*pool, id, user.user_id);
  // Stored reducers of the wrong shape end the request with the parser's bad request before
  // anything is evaluated.
  return json_ok(service::evaluate_aggregate_values(*pool, user.user_id, id,
                                                    parse_column_reducers(settings.column_reducers)));
}

http::Response update_aggregate(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  auto id = path_id(request);
  // Here `id` is the aggregate's own id; the entity type is not part of the request path.
  auto body = json_body<service::UpdateAggregateRequest>(request);
  return json_ok(service::update_aggregate(*pool, user.user_id, id, body));
}

http::Response delete_aggregate(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  auto user = auth::from_request_parts(request, state);
  // The service reports by its result whether something was deleted; false becomes a 404, success
  // a 204 without a body.
  if (!service::delete_aggregate(*pool, user.user_id, path_id(request)))
    throw error::AppError::not_found("not found");
  return http::Response::empty(204);
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/orchestration/entity-types/{id}/aggregates", list_aggregates_for_type);
  registry.add("POST", "/api/orchestration/entity-types/{id}/aggregates", create_aggregate_for_type);
  registry.add("GET", "/api/orchestration/entity-types/{id}/aggregate-values", aggregate_values_for_type);
  registry.add("PATCH", "/api/orchestration/aggregates/{aggregate_id}", update_aggregate);
  registry.add("DELETE", "/api/orchestration/aggregates/{aggregate_id}", delete_aggregate);
}

}  // namespace zarvo_backend::routes::aggregates
