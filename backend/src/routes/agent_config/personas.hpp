#pragma once
// A user's personas under /api/agent: the list (which seeds the built-in "General Assistant"),
// create, read, partial update and delete.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::personas {

// GET /api/agent/personas: {"personas": [Persona, ...]}, the built-in first.
platform::http::Response list_personas(const AppState& state, platform::http::Request& request);
// POST /api/agent/personas: 200 with the new Persona.
platform::http::Response create_persona(const AppState& state, platform::http::Request& request);
// GET /api/agent/personas/{id}
platform::http::Response get_persona(const AppState& state, platform::http::Request& request);
// PATCH /api/agent/personas/{id}
platform::http::Response update_persona(const AppState& state, platform::http::Request& request);
// DELETE /api/agent/personas/{id}: 204.
platform::http::Response delete_persona(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::personas
