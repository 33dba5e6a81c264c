#pragma once
// The named aggregates of an entity type: listed, created and evaluated by type, changed and
// deleted by their own id. Each handler reads the request's pool, the caller, the path id and the body in
// that order, calls the aggregate service and answers.

#include <map>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::aggregates {

using Handler = platform::http::Response(const AppState& state, platform::http::Request& request);

// The column reducers of a view setting: each member's string elements in order (other elements
// ignored, a member left without any left out). Throws AppError bad request "column_reducers is not
// an object", or "column_reducers['<key>'] is not an array" for the first such key in byte order.
std::map<std::string, std::vector<std::string>> parse_column_reducers(const boost::json::value& value);

Handler list_aggregates_for_type;
Handler create_aggregate_for_type;
Handler aggregate_values_for_type;
Handler update_aggregate;
Handler delete_aggregate;

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::aggregates
