/*
 * Reads launchers from the database and works out which tools a launcher gives a conversation.
 * Both launcher lookups go through read_launcher, which runs a query for one row and then attaches
 * the subjects with a second query. Database errors leave as AppError, so callers handle one
 * exception type. resolve_launcher_tool_snapshot starts from a launcher already loaded, picks a
 * preset and leaves its expansion to the tool preset service.
 */
#include "services/launcher_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"
#include "services/persona_service.hpp"

namespace zarvo_backend::services::launcher_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// Every column carries the prefix l, so a query using this list must alias launchers as l. The
// prefix also keeps launcher_id unambiguous in the join with launcher_subjects, which has a column
// of the same name.
constexpr std::string_view kLauncherColumns =
    "l.launcher_id, l.user_id, l.name, l.persona_id, l.tool_preset_id, l.input_folders, l.scope_to_paths, "
    "l.write_folders, l.default_model, l.default_provider_kind, l.default_cloud_provider, "
    "l.default_local_provider_id, l.added_skills, l.is_built_in, l.created_at, l.updated_at";

std::optional<Launcher> read_launcher(pg::Pool& pool, const std::string& sql,
                                      std::initializer_list<pg::Param> params) {
  std::optional<Launcher> launcher;
  try {
    auto row = pool.exec(sql, params).maybe_one();
    if (row) launcher = Launcher::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Outside the try on purpose of scope: fetch_subjects already converts its own pg::Error.
  if (launcher) launcher->subjects = fetch_subjects(pool, launcher->launcher_id);
  return launcher;
}

}  // namespace

// Filters by launcher id alone. read_launcher passes the id of a row that its query has already
// bound to the user; another caller has to settle ownership itself.
std::vector<LauncherSubjectRef> fetch_subjects(pg::Pool& pool, const platform::Uuid& launcher_id) {
  try {
    auto rows = pool.exec(
        "SELECT scope_kind, scope_id, is_default FROM launcher_subjects WHERE launcher_id = $1 "
        "ORDER BY scope_kind, scope_id",
        {pg::uuid(launcher_id)});
    std::vector<LauncherSubjectRef> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(LauncherSubjectRef::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

Launcher get_launcher(pg::Pool& pool, const platform::Uuid& launcher_id, const platform::Uuid& user_id) {
  auto launcher = read_launcher(pool,
                                "SELECT " + std::string(kLauncherColumns) +
                                    " FROM launchers l WHERE l.launcher_id = $1 AND l.user_id = $2",
                                {pg::uuid(launcher_id), pg::uuid(user_id)});
  if (!launcher) throw AppError::not_found("not found");
  // The move takes the launcher out of the optional; returning *launcher alone would copy it with
  // its subjects.
  return std::move(*launcher);
}

std::optional<Launcher> default_launcher_for_subject(pg::Pool& pool, const platform::Uuid& user_id,
                                                     std::string_view scope_kind,
                                                     const platform::Uuid& scope_id) {
  return read_launcher(pool,
                       "SELECT " + std::string(kLauncherColumns) +
                           " FROM launchers l JOIN launcher_subjects s ON s.launcher_id = l.launcher_id "
                           "WHERE l.user_id = $1 AND s.scope_kind = $2 AND s.scope_id = $3 AND s.is_default",
                       {pg::uuid(user_id), pg::text(scope_kind), pg::uuid(scope_id)});
}

std::pair<std::optional<std::vector<std::string>>, std::optional<platform::Uuid>>
resolve_launcher_tool_snapshot(pg::Pool& pool, const platform::Uuid& user_id, const Launcher& launcher,
                               const std::vector<tool_preset_service::CatalogPair>& catalog) {
  std::optional<platform::Uuid> persona_preset;
  try {
    persona_preset = persona_service::get_persona(pool, user_id, launcher.persona_id).tool_preset_id;
  } catch (const AppError&) {
    // A persona that cannot be read counts as one without a preset.
  }
  // The launcher's own preset wins: with A on the launcher and B on the persona the result is A,
  // and B counts only when the launcher has none.
  const auto preset = launcher.tool_preset_id ? launcher.tool_preset_id : persona_preset;
  if (!preset) return {std::nullopt, std::nullopt};
  auto names = tool_preset_service::resolve_preset_to_tool_names(pool, user_id, *preset, catalog);
  // Tests for an absent list, not an empty one. Both members of the returned pair are thus set
  // together or unset together.
  if (!names) return {std::nullopt, std::nullopt};
  return {std::move(names), preset};
}

}  // namespace zarvo_backend::services::launcher_service
