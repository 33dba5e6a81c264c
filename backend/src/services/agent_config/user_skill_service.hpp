#pragma once
// A user's skills as the chat endpoints and the agent's skill tools read them. Failures are
// AppError bad requests whose texts are the messages the skill routes answer with; callers
// that go on without a skill compare the text (kSkillNotFound) or log it.

#include <string>
#include <string_view>

#include "models/agent_config/skill.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::user_skill_service {

inline constexpr std::string_view kSkillNotFound = "Skill not found";

// The user's skill by id: "Skill not found" when the user has none of this id (another
// user's included), "Failed to fetch skill: " + the database error.
models::skill::Skill get_skill(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& skill_id);

// The user's skill whose name equals `name` exactly (no trimming, case-sensitive):
// "Skill '<name>' not found" when there is none, "Failed to fetch skill by name: " + the
// database error.
models::skill::Skill get_skill_by_name(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       std::string_view name);

// The skill's text: SKILL.md in `folder_path` as it is on disk now (front matter included)
// for a folder skill, else the stored body. Fails with "Failed to read skill body at <file>:
// <error>" or "Skill has no body". Reads no database.
std::string resolve_skill_body(const models::skill::Skill& skill);

}  // namespace zarvo_backend::services::user_skill_service
