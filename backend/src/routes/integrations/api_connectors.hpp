#pragma once
// The routes of API connectors under /api/api-connectors (list, create, dry run, read, edit,
// delete, run, run list, row origin) and the connector registry at GET /api/connectors. All run
// on the default database pool, scoped by the caller. A run and a dry run send their request
// (up to its time-out) in a task of their own behind a deferred answer, never in a handler's slot.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::api_connectors {

platform::http::Response list_connectors(const AppState& state, platform::http::Request& request);
platform::http::Response create_connector(const AppState& state, platform::http::Request& request);
platform::http::Response preview_connector(const AppState& state, platform::http::Request& request);
platform::http::Response get_connector(const AppState& state, platform::http::Request& request);
platform::http::Response update_connector(const AppState& state, platform::http::Request& request);
platform::http::Response delete_connector(const AppState& state, platform::http::Request& request);
platform::http::Response run_connector(const AppState& state, platform::http::Request& request);
platform::http::Response list_runs(const AppState& state, platform::http::Request& request);
platform::http::Response get_row_connector_origin(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::api_connectors

namespace zarvo_backend::routes::connectors {

platform::http::Response list_registry(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::connectors
