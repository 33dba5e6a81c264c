#pragma once
// Tag bindings, ignored tags and the tag scan: /api/automation/tag-bindings (list, bind, re-point,
// remove), /api/automation/ignored-tags (list, add, remove) and POST /api/automation/tag-scan
// (services/workflows/tag_binding_service.hpp, services/workflows/tag_scanner.hpp). The scan walks
// folders in a task of its own and answers when it is done; a client that leaves stops the walk.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::tag_bindings {

platform::http::Response list_bindings(const AppState& state, platform::http::Request& request);
platform::http::Response create_binding(const AppState& state, platform::http::Request& request);
platform::http::Response update_binding(const AppState& state, platform::http::Request& request);
platform::http::Response delete_binding(const AppState& state, platform::http::Request& request);
platform::http::Response list_ignored(const AppState& state, platform::http::Request& request);
platform::http::Response add_ignored(const AppState& state, platform::http::Request& request);
platform::http::Response remove_ignored(const AppState& state, platform::http::Request& request);
platform::http::Response run_tag_scan(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::tag_bindings
