#pragma once
// A user's personas as conversations and the agent's delegation tools use them: the listing
// for delegation, one persona by id, the identity body that opens a system prompt, and the
// default skills written into a new conversation as synthetic tool calls.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/agent_config/persona.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::persona_service {

// (name, description) of the user's personas, built-in first, then by name; the
// description is empty when none was given. Throws AppError for a database failure.
std::vector<std::pair<std::string, std::string>> list_persona_name_description(platform::pg::Pool& pool,
                                                                               const platform::Uuid& user_id);

// The user's persona; AppError not found "not found" when the user has none of this id (another
// user's included), the database variant when the read fails.
models::persona::Persona get_persona(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const platform::Uuid& persona_id);

// The persona's system prompt; the built-in identity prose without a persona id or when the
// persona is gone (logged). Other failures are the database variant of AppError.
std::string resolve_persona_body(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                 const std::optional<platform::Uuid>& persona_id);

// Writes each skill of the list, in order, into the conversation as an "attach_context" call
// (id "attach_ctx_skill_<skill>_<conversation>", input kind/skill_id/skill_name) and its result
// "# Default Skill: <name>\n\n<stored body>". A skill the user no longer has is skipped (info
// line). Returns the number attached. Another failure to read a skill is AppError internal
// "Failed to fetch skill: …", a failed save is that save's error; pairs written before stay.
std::size_t persist_default_skills_attach_context(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                  const platform::Uuid& session_id,
                                                  const std::vector<platform::Uuid>& skill_ids);

// Inserts the user's built-in persona "General Assistant" (the identity text as its prompt)
// unless the user has a persona of that name or a built-in one already. A failed insert is the
// database variant of AppError.
void ensure_general_assistant_seeded(platform::pg::Pool& pool, const platform::Uuid& user_id);

}  // namespace zarvo_backend::services::persona_service
