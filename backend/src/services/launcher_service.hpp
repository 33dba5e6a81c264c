#pragma once
// A user's launchers as conversations read them: one launcher with its subjects, the default
// launcher of a subject, and the tools a launcher gives a conversation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/launcher.hpp"
#include "platform/uuid.hpp"
#include "services/tool_preset_service.hpp"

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

}  // namespace zarvo_backend::services::launcher_service
