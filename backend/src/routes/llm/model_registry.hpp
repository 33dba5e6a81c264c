#pragma once
// The model registry of the acting user, on the default pool: list, upsert, bulk
// import and delete.

#include <boost/describe/class.hpp>

#include "platform/json.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::model_registry {

struct DeleteModelResponse {
  bool deleted = true;
};
BOOST_DESCRIBE_STRUCT(DeleteModelResponse, (), (deleted))
ZARVO_JSON_RECORD(DeleteModelResponse)

platform::http::Response list_models(const AppState& state, platform::http::Request& request);
platform::http::Response upsert_model(const AppState& state, platform::http::Request& request);
platform::http::Response bulk_import_models(const AppState& state, platform::http::Request& request);
platform::http::Response delete_model(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::model_registry
