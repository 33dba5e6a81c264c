#pragma once
// A user's personas: their checks and writes, the listings (the built-in "General Assistant"
// seeded on the first), one persona by id or name, the identity body that opens a system
// prompt, and the default skills written into a new conversation as synthetic tool calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent_config/persona.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Error;
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::persona_service {

inline constexpr std::size_t kMaxPersonaNameChars = 80;
inline constexpr std::size_t kMaxPersonaDescriptionChars = 160;

// Trimmed of Unicode white space at both ends, lengths in code points. AppError bad request
// "persona name cannot be empty", "persona name too long (max 80 characters)", "persona
// description too long (max 160 characters)", "persona system_prompt cannot be empty".
std::string normalize_name(std::string_view name);
std::string normalize_description(std::string_view description);
std::string normalize_body(std::string_view body);

// AppError bad request "referenced tool_preset_id <id> not found or not owned by user" unless
// the user has that preset.
void ensure_preset_owned(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const platform::Uuid& preset_id);
// The same check inside a transaction that is about to write.
void ensure_preset_owned(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                         const platform::Uuid& preset_id);

// A unique violation becomes the conflict "a persona with this name already exists", any other
// error the database variant.
error::AppError map_unique_error(const platform::pg::Error& e);

// The user's personas, the built-in first, then the most recently changed; the built-in
// persona is seeded first.
std::vector<models::persona::Persona> list_personas(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The user's persona whose name equals `name` exactly (no trimming, case-sensitive); none when
// there is none. Never seeds.
std::optional<models::persona::Persona> get_persona_by_name(platform::pg::Pool& pool,
                                                            const platform::Uuid& user_id,
                                                            std::string_view name);

// Name, description, prompt, then the preset's owner are checked before the one INSERT.
models::persona::Persona create_persona(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const models::persona::CreatePersonaRequest& request);

// The stored persona, locked, merged with the given members and written whole (moving
// `updated_at`).
// The built-in persona refuses any `system_prompt` (403).
models::persona::Persona update_persona(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const platform::Uuid& persona_id,
                                        const models::persona::UpdatePersonaRequest& request);

// AppError not found "not found", forbidden for the built-in persona; a persona that a launcher
// uses stays, refused with a conflict naming the launchers.
void delete_persona(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& persona_id);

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

// The identity text: the built-in General Assistant's prompt, and the base of a system
// prompt when no persona supplies one.
std::string identity_prose();

}  // namespace zarvo_backend::services::persona_service
