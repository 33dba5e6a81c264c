#pragma once
// A user's launchers as conversations read them: one launcher with its subjects, the default
// launcher of a subject, and the tools a launcher gives a conversation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent.hpp"
#include "models/agent_config/launcher.hpp"
#include "platform/uuid.hpp"
#include "services/agent_config/tool_preset_service.hpp"

namespace platform::pg {
class Error;
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::launcher_service {

using models::launcher::Launcher;
using models::launcher::LauncherSubjectRef;

inline constexpr std::size_t kMaxLauncherNameChars = 80;

// The name without leading and trailing Unicode white space; AppError bad request "launcher name
// cannot be empty" or "launcher name too long (max 80 characters)" (code points counted).
std::string normalize_name(std::string_view name);

// A unique violation becomes the conflict "a launcher with this name already exists", any other
// error the database variant.
error::AppError map_unique_error(const platform::pg::Error& e);

// AppError bad request "referenced persona_id <id> not found or not owned by user" unless the
// user has that persona.
void ensure_persona_owned(platform::pg::Pool& pool, const platform::Uuid& persona_id,
                          const platform::Uuid& user_id);

// The subject's entity type or group must be the user's: AppError bad request "invalid subject
// scope_kind '<kind>' (expected 'entity_type' or 'group')" for another kind (no query), "subject
// <kind> <id> not found or not owned by user" for a missing one.
void validate_subject_owned(platform::pg::Pool& pool, const LauncherSubjectRef& subject,
                            const platform::Uuid& user_id);

// Adds the subjects (a repeated one once), none of them default, inside the caller's transaction.
void insert_subjects(platform::pg::Transaction& tx, const platform::Uuid& launcher_id,
                     const std::vector<LauncherSubjectRef>& subjects);

// The user's launchers that carry the subject, the most recently updated first; no seeding.
std::vector<Launcher> list_launchers_for_subject(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                 std::string_view scope_kind, const platform::Uuid& scope_id);

// What an entity type without a default launcher does to the common default of several types.
enum class MissingDefault {
  Skip,        // the others decide
  NoLauncher,  // no launcher applies (a new conversation's rule)
};

// The one default launcher of the entity types: each type's default ("entity_type" subjects
// only), none as soon as two types name different launchers, none when no type has one.
std::optional<Launcher> resolve_default_launcher_for_types(platform::pg::Pool& pool,
                                                           const platform::Uuid& user_id,
                                                           const std::vector<platform::Uuid>& entity_type_ids,
                                                           MissingDefault missing = MissingDefault::Skip);

// Every check (name, persona, preset, subjects) before anything is written; then the launcher
// and its subjects in one transaction. The answer carries the subjects as sent.
Launcher create_launcher(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const models::launcher::CreateLauncherRequest& request);

// The launcher locked, a built-in refused (403) before the body is looked at, every check, then
// the row and (when sent) the replaced subjects in the same transaction.
Launcher update_launcher(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const platform::Uuid& launcher_id,
                         const models::launcher::UpdateLauncherRequest& request);

// AppError forbidden "built-in Launchers cannot be deleted", not found "not found".
void delete_launcher(platform::pg::Pool& pool, const platform::Uuid& user_id,
                     const platform::Uuid& launcher_id);

// Makes the launcher the subject's default: the subject's rows locked, its old default cleared and
// the new one set in one transaction, so no reader sees two defaults or none between them.
void set_default_launcher(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const platform::Uuid& launcher_id,
                          const models::launcher::SetDefaultRequest& request);

// The launcher's subjects ordered by (scope_kind, scope_id). A failed read is the database
// variant of AppError.
std::vector<LauncherSubjectRef> fetch_subjects(platform::pg::Pool& pool, const platform::Uuid& launcher_id);

// The user's launcher with its subjects; AppError not found "not found" for an unknown id and
// for another user's launcher alike.
Launcher get_launcher(platform::pg::Pool& pool, const platform::Uuid& launcher_id,
                      const platform::Uuid& user_id);

// The user's launcher marked default for the subject (kind "entity_type" or "group"), with its
// subjects; none when the subject has no default launcher of the user.
std::optional<Launcher> default_launcher_for_subject(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                     std::string_view scope_kind,
                                                     const platform::Uuid& scope_id);

// The tools a conversation takes from the launcher: its own preset, else its persona's (a
// persona that cannot be read has none), expanded against the catalogue. (none, none) without a
// preset or when the user has no preset of that id; an empty expansion is a valid list. Only
// the expansion's failure (AppError) leaves.
std::pair<std::optional<std::vector<std::string>>, std::optional<platform::Uuid>>
resolve_launcher_tool_snapshot(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const Launcher& launcher,
                               const std::vector<tool_preset_service::CatalogPair>& catalog);

// The built-in preset of the template of that name, inserted unless the user already has a
// preset of that name; the id of the user's preset of that name (none when the name is no
// template, and then nothing runs).
std::optional<platform::Uuid> seed_builtin_preset(platform::pg::Pool& pool, std::string_view template_name,
                                                  const platform::Uuid& user_id);

// Makes the user's built-ins that are missing: the persona "General Assistant", the presets
// "Read-only" and "Read & Propose Writes", and the launchers "Assistant" (no preset),
// "Read-only" and "Creator" on them. A name the user already has is left alone. The first
// failing statement ends it with the database variant of AppError (so does a missing built-in
// persona).
void ensure_builtin_launchers(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The user's launchers with their subjects, built-in first, then the most recently updated;
// the built-ins are seeded first.
std::vector<Launcher> list_launchers(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The launchers offered inside the conversation, in the order of list_launchers: those without
// subjects and folders ("contextless"), and those whose folders lie above or below one of the
// conversation's files and folders, or (when it has input entity types) whose subjects name one
// of them or a group holding one ("context_match").
std::vector<models::launcher::RelevantLauncher> list_launchers_for_session_context(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const models::agent::AgentSession& session);

}  // namespace zarvo_backend::services::launcher_service
