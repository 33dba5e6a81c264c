#pragma once
// The folder bindings under /api/agent/folder-bindings: list a subject's bindings, bind a
// folder, remove a binding (services/agent_config/folder_binding_service.hpp). They run on the
// default pool of the state.

#include "platform/http.hpp"
#include "routes/registry.hpp"

namespace zarvo_backend::routes::folder_bindings {

platform::http::Response list_bindings(const AppState& state, platform::http::Request& request);
platform::http::Response create_binding(const AppState& state, platform::http::Request& request);
platform::http::Response delete_binding(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::folder_bindings
