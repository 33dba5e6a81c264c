#pragma once
// A user's skills under /api/agent: list, create, read, partial update, delete, and the sync of
// one skill folder from disk. Every failure answers 400 with the service's message.

#include "routes/registry.hpp"

namespace zarvo_backend::routes::skills {

// GET /api/agent/skills: [SkillSummary, ...] by name.
platform::http::Response list_skills(const AppState& state, platform::http::Request& request);
// POST /api/agent/skills: 200 with the new Skill.
platform::http::Response create_skill(const AppState& state, platform::http::Request& request);
// GET /api/agent/skills/{id}
platform::http::Response get_skill(const AppState& state, platform::http::Request& request);
// PATCH /api/agent/skills/{id}
platform::http::Response update_skill(const AppState& state, platform::http::Request& request);
// DELETE /api/agent/skills/{id}: 204, also when nothing was deleted.
platform::http::Response delete_skill(const AppState& state, platform::http::Request& request);
// POST /api/agent/skills/sync/fs: SkillSyncResponse.
platform::http::Response sync_skills_from_fs(const AppState& state, platform::http::Request& request);

void register_routes(RouteRegistry& registry);

}  // namespace zarvo_backend::routes::skills
