#pragma once
// A user's launchers as conversations read them: one launcher with its subjects, the default
// launcher of a subject, and the tools a launcher gives a conversation.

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
class Pool;
}

namespace zarvo_backend::services::launcher_service {

using models::launcher::Launcher;
using models::launcher::LauncherSubjectRef;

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
