#pragma once
// The vision settings (the key never answered, only "api_key_set") and the prompt templates of
// video summaries: list, create, edit, delete and the choice of the one default.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::smart_ingest {

// GET and PATCH /api/smart-ingest/settings; /api/smart-ingest/prompt-templates and its
// {id}, {id}/set-default.
void register_settings_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::smart_ingest
