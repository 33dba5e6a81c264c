#pragma once
// A user's tool presets under /api/agent: the list with each preset's expansion counted against
// the catalogue of this server, create, read, partial update, delete, and the static templates.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::tool_presets {

// GET /api/agent/tool-presets: {"presets": [ToolPresetSummary, ...]}, most recently changed first.
platform::http::Response list_presets(const AppState& state, platform::http::Request& request);
// POST /api/agent/tool-presets: 200 with the new ToolPreset.
platform::http::Response create_preset(const AppState& state, platform::http::Request& request);
// GET /api/agent/tool-presets/{id}
platform::http::Response get_preset(const AppState& state, platform::http::Request& request);
// PATCH /api/agent/tool-presets/{id}
platform::http::Response update_preset(const AppState& state, platform::http::Request& request);
// DELETE /api/agent/tool-presets/{id}: 204.
platform::http::Response delete_preset(const AppState& state, platform::http::Request& request);
// GET /api/agent/tool-preset-templates: {"templates": [...]}, the five templates in order.
platform::http::Response list_templates(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::tool_presets
