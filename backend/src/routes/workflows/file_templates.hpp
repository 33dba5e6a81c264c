#pragma once
// The caller's file templates under /api/orchestration/file-templates: list, create (201), read,
// update and delete (204), over services/workflows/file_template_service.hpp. Each reads the
// request's pool, the caller, then the path id and the body where the route has them.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

platform::http::Response list_file_templates(const AppState& state, platform::http::Request& request);
platform::http::Response create_file_template(const AppState& state, platform::http::Request& request);
platform::http::Response get_file_template(const AppState& state, platform::http::Request& request);
platform::http::Response update_file_template(const AppState& state, platform::http::Request& request);
platform::http::Response delete_file_template(const AppState& state, platform::http::Request& request);

void register_file_template_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
