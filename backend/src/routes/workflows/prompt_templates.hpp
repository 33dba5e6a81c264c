#pragma once
// The caller's prompt templates under /api/orchestration/templates: list, create (201), read,
// update and delete (204), over services/workflows/template_service.hpp. Each reads the
// request's pool, the caller, then the path id and the body where the route has them.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response list_templates(const AppState& state, platform::http::Request& request);
platform::http::Response create_template(const AppState& state, platform::http::Request& request);
platform::http::Response get_template(const AppState& state, platform::http::Request& request);
platform::http::Response update_template(const AppState& state, platform::http::Request& request);
platform::http::Response delete_template(const AppState& state, platform::http::Request& request);

void register_prompt_template_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
