/*
 * Serves the HTTP side of spatial layers and spatial search by turning each request into one
 * service call and its result into JSON. The database pool is picked per request through
 * connection_registry, not taken from the state. Listing, reading and deleting finish inside the
 * handler. The import and the search parse their input there, then hand a closure to the searches
 * queue. That closure owns its pool handle, user id and input, because it can run after the
 * handler has returned.
 */
#include "routes/retrieval/spatial.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "models/entities/spatial.hpp"
#include "platform/json_record.hpp"
#include "routes/handler_support.hpp"
#include "services/search/spatial_layer_import_service.hpp"
#include "services/search/spatial_layer_service.hpp"
#include "services/search/spatial_search_service.hpp"

namespace zarvo_backend::routes::spatial {

// The four names listed may be left out of the body; source_path is not among them. An absent
// `roots` becomes an empty vector, which the import handler refuses with a message of its own.
ZARVO_JSON_RECORD_IMPL(ImportSpatialLayerRequest,
                       .defaults = {"roots", "name", "csv_lat_column", "csv_lng_column"})

namespace http = platform::http;
namespace layers = services::spatial_layer_service;
namespace import_service = services::spatial_layer_import_service;
using platform::Uuid;

http::Response list_spatial_layers(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  return json_ok(
      models::spatial::SpatialLayerListResponse{layers::list_spatial_layers(*pool, caller.user_id)});
}

http::Response import_spatial_layer(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto body = json_body<ImportSpatialLayerRequest>(request);
  // Checked before the work is deferred, so a request without folders is answered at once and
  // takes no place in the searches queue. A body holding nothing but a source_path ends here.
  if (body.roots.empty()) {
    throw error::AppError::bad_request(
        "Spatial Layer import requires at least one entry in `roots` (the user's Read Allowlist)");
  }
  // Filled by position, and the order differs from the request's: roots is second there and last
  // here. The latitude and longitude columns share one type, so swapping them would still compile.
  // The members are moved out, so body must not be read below.
  import_service::ImportSpec spec{caller.user_id,
                                  std::move(body.source_path),
                                  std::move(body.name),
                                  std::move(body.csv_lat_column),
                                  std::move(body.csv_lng_column),
                                  std::move(body.roots)};
  // Reading a file of up to the cap and writing its features takes a while: no slot is held.
  return http::defer_to(long_work::searches(), http::OnLeave::Stop,
                        [pool, spec = std::move(spec)](std::stop_token) {
                          // Works on the closure's own pool handle and spec; capturing state or
                          // request by reference here could leave it pointing at something already
                          // gone.
                          return json_ok(import_service::import_layer(*pool, spec));
                        });
}

http::Response get_spatial_layer(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto layer_id = http::read_path<Uuid>(request.captures);
  return json_ok(layers::get_spatial_layer(*pool, caller.user_id, layer_id));
}

http::Response delete_spatial_layer(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  const auto layer_id = http::read_path<Uuid>(request.captures);
  // Nothing is read back from the call, so an exception is its one way to stop the `deleted`
  // answer below. The layer_id in that answer is the one parsed from the path.
  layers::delete_spatial_layer(*pool, caller.user_id, layer_id);
  const boost::json::object answer{{"deleted", true}, {"layer_id", layer_id.str()}};
  return http::Response::json(200, boost::json::serialize(answer));
}

http::Response spatial_search(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto caller = auth::from_request_parts(request, state);
  auto body = json_body<models::spatial::SpatialSearchRequest>(request);
  // Body and user id are already read at this point, so a malformed search fails in the handler
  // and is never queued.
  return http::defer_to(
      long_work::searches(), http::OnLeave::Stop,
      [pool, user_id = caller.user_id, body = std::move(body)](std::stop_token) {
        return json_ok(services::spatial_search_service::spatial_search(*pool, user_id, body));
      });
}

void register_routes(RouteRegistry& registry) {
  registry.add("GET", "/api/spatial/layers", list_spatial_layers);
  registry.add("POST", "/api/spatial/layers", import_spatial_layer);
  registry.add("GET", "/api/spatial/layers/{layer_id}", get_spatial_layer);
  registry.add("DELETE", "/api/spatial/layers/{layer_id}", delete_spatial_layer);
  registry.add("POST", "/api/spatial/search", spatial_search);
}

}  // namespace zarvo_backend::routes::spatial
