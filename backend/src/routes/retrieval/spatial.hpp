#pragma once
// The /api/spatial routes: the caller's spatial layers (list, read, delete and the import of a
// GeoJSON or CSV file) and the spatial search over the geo fields of the caller's types. The
// import and the search run off the handler slot. Each reads the request's pool, then the
// caller, then its path and body.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::spatial {

// The body of POST /api/spatial/layers; also read from an array of one to five member values.
struct ImportSpatialLayerRequest {
  std::string source_path;
  std::vector<std::string> roots;  // the caller's read allowlist
  std::optional<std::string> name;
  std::optional<std::string> csv_lat_column;
  std::optional<std::string> csv_lng_column;
};
BOOST_DESCRIBE_STRUCT(ImportSpatialLayerRequest, (),
                      (source_path, roots, name, csv_lat_column, csv_lng_column))
ZARVO_JSON_RECORD(ImportSpatialLayerRequest)

platform::http::Response list_spatial_layers(const AppState& state, platform::http::Request& request);
platform::http::Response import_spatial_layer(const AppState& state, platform::http::Request& request);
platform::http::Response get_spatial_layer(const AppState& state, platform::http::Request& request);
platform::http::Response delete_spatial_layer(const AppState& state, platform::http::Request& request);
platform::http::Response spatial_search(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::spatial
