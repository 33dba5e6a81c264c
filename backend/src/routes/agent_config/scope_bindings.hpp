#pragma once
// The bindings of a user's entity types and groups to a persona or to a tool preset, under
// /api/agent/persona-bindings and /api/agent/tool-preset-bindings: twin route areas over one
// binding implementation.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::persona_bindings {

// GET …?scope_kind=entity_type|group: {"bindings": [PersonaBindingView, ...]}.
platform::http::Response list_bindings(const AppState& state, platform::http::Request& request);
// POST: 200 with the stored PersonaBinding.
platform::http::Response create_binding(const AppState& state, platform::http::Request& request);
// PATCH …/{id}: the binding with its new persona.
platform::http::Response update_binding(const AppState& state, platform::http::Request& request);
// DELETE …/{id}: 204.
platform::http::Response delete_binding(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::persona_bindings

namespace zarvo_backend::routes::tool_preset_bindings {

platform::http::Response list_bindings(const AppState& state, platform::http::Request& request);
platform::http::Response create_binding(const AppState& state, platform::http::Request& request);
platform::http::Response update_binding(const AppState& state, platform::http::Request& request);
platform::http::Response delete_binding(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::tool_preset_bindings
