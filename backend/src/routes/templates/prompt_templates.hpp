#pragma once
// The caller's prompt templates under /api/orchestration/templates: list, create (201), read,
// update and delete (204), over services/templates/template_service.hpp, in the frame of
// routes/record_routes.hpp.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::orchestration {

void register_prompt_template_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::orchestration
