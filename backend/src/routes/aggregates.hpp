#pragma once
// The named aggregates of an entity type: listed and created by type, changed and deleted by
// their own id. Each handler reads the request's pool, the caller, the path id and the body in that
// order, calls the aggregate service and answers.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::aggregates {

using Handler = platform::http::Response(const AppState& state, platform::http::Request& request);

Handler list_aggregates_for_type;
Handler create_aggregate_for_type;
Handler update_aggregate;
Handler delete_aggregate;

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::aggregates
