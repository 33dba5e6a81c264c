#pragma once
// The preview of a schedule's row query: how many of the caller's rows of a type match it now,
// and the first few of them. Reads the request's pool, the caller and the body in that order.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response preview_schedule_query(const AppState& state, platform::http::Request& request);

void register_schedule_query_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
