/*
 * Turns blueprint requests into calls on the blueprint service and its results into JSON answers.
 * The three handlers resolve the caller first, then read the path id where the route has one, then
 * the body, and pass the caller's pool and user id on with them. The plain record operations have
 * no handler here: they go as callbacks to add_record_routes, and the remaining routes are added
 * by hand.
 */
#include "routes/entities/blueprints.hpp"

#include "models/entities/orchestration_blueprints.hpp"
#include "routes/record_routes.hpp"
#include "services/entities/blueprint_service.hpp"

namespace zarvo_backend::routes::orchestration {

namespace http = platform::http;
namespace blueprint_ops = services::blueprint_service;
namespace bm = models::orchestration;

http::Response export_blueprint(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto body = json_body<bm::ExportBlueprintRequest>(request);
  return json_created(blueprint_ops::export_blueprint(*caller.pool, caller.user.user_id, body));
}

http::Response apply_blueprint(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<bm::ApplyBlueprintRequest>(request);
  // Only name_prefix is taken out of the body; the two exports hand the whole body to the service.
  return json_ok(blueprint_ops::apply_blueprint(*caller.pool, caller.user.user_id, id, body.name_prefix));
}

http::Response export_blueprint_from_group(const AppState& state, http::Request& request) {
  const auto caller = caller_of(state, request);
  const auto group_id = http::read_path<platform::Uuid>(request.captures);
  const auto body = json_body<bm::ExportBlueprintFromGroupRequest>(request);
  return json_created(
      blueprint_ops::export_blueprint_from_group(*caller.pool, caller.user.user_id, group_id, body));
}

// The callbacks are named with designated initializers, which C++ accepts only in the order the
// struct declares its members, so a new entry has to go in its place.
void register_blueprint_routes(RouteRegistry& registry) {
  add_record_routes<bm::Blueprint, bm::BlueprintListResponse, bm::CreateBlueprintRequest,
                    bm::UpdateBlueprintRequest>(
      registry, "/api/orchestration/blueprints",
      {.list =
           [](platform::pg::Pool& pool, const platform::Uuid& user_id) {
             // This one needs a lambda because the service's list must be wrapped in
             // BlueprintListResponse; the other service functions are passed as they are.
             return bm::BlueprintListResponse{blueprint_ops::list_blueprints(pool, user_id)};
           },
       .create = blueprint_ops::create_blueprint,
       .get = blueprint_ops::get_blueprint,
       .update = blueprint_ops::update_blueprint,
       .remove = blueprint_ops::delete_blueprint});
  registry.add("POST", "/api/orchestration/blueprints/export", export_blueprint);
  registry.add("POST", "/api/orchestration/blueprints/{id}/apply", apply_blueprint);
  registry.add("POST", "/api/orchestration/groups/{id}/export-blueprint", export_blueprint_from_group);
}

}  // namespace zarvo_backend::routes::orchestration
