#include "services/agent_config/launcher_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "database_errors.hpp"
#include "error.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/persona_service.hpp"

namespace zarvo_backend::services::launcher_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using platform::Uuid;

namespace {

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
  if (launcher) launcher->subjects = fetch_subjects(pool, launcher->launcher_id);
  return launcher;
}

}  // namespace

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
  const auto preset = launcher.tool_preset_id ? launcher.tool_preset_id : persona_preset;
  if (!preset) return {std::nullopt, std::nullopt};
  auto names = tool_preset_service::resolve_preset_to_tool_names(pool, user_id, *preset, catalog);
  if (!names) return {std::nullopt, std::nullopt};
  return {std::move(names), preset};
}

namespace {

bool folder_match(const Launcher& launcher, const std::vector<std::string>& locations) {
  using platform::path_scope::is_path_ancestor_or_equal;
  for (const auto* folders : {&launcher.input_folders, &launcher.write_folders})
    for (const auto& folder : *folders)
      for (const auto& location : locations)
        if (is_path_ancestor_or_equal(folder, location) || is_path_ancestor_or_equal(location, folder))
          return true;
  return false;
}

}  // namespace

std::optional<Uuid> seed_builtin_preset(pg::Pool& pool, std::string_view template_name, const Uuid& user_id) {
  const auto* preset = models::tool_preset::find_template(template_name);
  if (!preset) return std::nullopt;
  std::vector<std::string> categories(preset->included_categories.begin(), preset->included_categories.end());
  return with_database_errors([&] {
    pool.exec(
        "INSERT INTO tool_presets (user_id, name, included_categories, also_include, also_exclude, "
        "is_built_in) "
        "VALUES ($1, $2, $3, $4, $5, TRUE) ON CONFLICT (user_id, name) DO NOTHING",
        {pg::uuid(user_id), pg::text(preset->name), pg::text_array(categories), pg::text_array({}),
         pg::text_array({})});
    auto row = pool.exec("SELECT preset_id FROM tool_presets WHERE user_id = $1 AND name = $2",
                         {pg::uuid(user_id), pg::text(preset->name)})
                   .maybe_one();
    return row ? std::optional(row->get<Uuid>(0)) : std::nullopt;
  });
}

void ensure_builtin_launchers(pg::Pool& pool, const Uuid& user_id) {
  persona_service::ensure_general_assistant_seeded(pool, user_id);
  auto persona = with_database_errors([&] {
    return pool
        .exec("SELECT persona_id FROM personas WHERE user_id = $1 AND is_built_in = TRUE",
              {pg::uuid(user_id)})
        .one()
        .get<Uuid>(0);
  });
  auto read_only = seed_builtin_preset(pool, "Read-only", user_id);
  auto read_and_propose = seed_builtin_preset(pool, "Read & Propose Writes", user_id);
  const std::pair<std::string_view, std::optional<Uuid>> builtins[] = {
      {"Assistant", std::nullopt}, {"Read-only", read_only}, {"Creator", read_and_propose}};
  for (const auto& [name, preset] : builtins)
    with_database_errors([&] {
      pool.exec(
          "INSERT INTO launchers (user_id, name, persona_id, tool_preset_id, is_built_in) VALUES ($1, $2, "
          "$3, $4, "
          "TRUE) ON CONFLICT (user_id, name) DO NOTHING",
          {pg::uuid(user_id), pg::text(name), pg::uuid(persona), pg::uuid(preset)});
    });
}

std::vector<Launcher> list_launchers(pg::Pool& pool, const Uuid& user_id) {
  ensure_builtin_launchers(pool, user_id);
  auto rows = with_database_errors([&] {
    return pool.exec(
        "SELECT " + std::string(kLauncherColumns) +
            " FROM launchers l WHERE l.user_id = $1 ORDER BY l.is_built_in DESC, l.updated_at DESC",
        {pg::uuid(user_id)});
  });
  std::vector<Launcher> out;
  out.reserve(rows.size());
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(Launcher::from_row(row));
    ids.push_back(out.back().launcher_id);
  }
  // Every launcher's subjects in one read, each launcher's in (scope_kind, scope_id) order.
  auto subjects = with_database_errors([&] {
    return pool.exec(
        "SELECT launcher_id, scope_kind, scope_id, is_default FROM launcher_subjects WHERE launcher_id = "
        "ANY($1) "
        "ORDER BY launcher_id, scope_kind, scope_id",
        {pg::uuid_array(ids)});
  });
  std::unordered_map<Uuid, std::vector<LauncherSubjectRef>> by_launcher;
  for (const auto& row : subjects)
    by_launcher[row.get<Uuid>("launcher_id")].push_back(LauncherSubjectRef::from_row(row));
  for (auto& launcher : out)
    if (auto it = by_launcher.find(launcher.launcher_id); it != by_launcher.end())
      launcher.subjects = std::move(it->second);
  return out;
}

std::vector<models::launcher::RelevantLauncher> list_launchers_for_session_context(
    pg::Pool& pool, const Uuid& user_id, const models::agent::AgentSession& session) {
  std::vector<std::string> locations = session.input_folders;
  locations.insert(locations.end(), session.input_files.begin(), session.input_files.end());
  locations.insert(locations.end(), session.write_folders.begin(), session.write_folders.end());
  locations.insert(locations.end(), session.write_files.begin(), session.write_files.end());
  const auto& types = session.input_entity_type_ids;

  std::vector<models::launcher::RelevantLauncher> out;
  for (auto& launcher : list_launchers(pool, user_id)) {
    if (launcher.subjects.empty() && launcher.input_folders.empty() && launcher.write_folders.empty()) {
      out.push_back({std::move(launcher), "contextless"});
      continue;
    }
    bool match = folder_match(launcher, locations);
    if (!match && !types.empty()) {
      for (const auto& subject : launcher.subjects) {
        if (subject.scope_kind == "entity_type") {
          match = std::find(types.begin(), types.end(), subject.scope_id) != types.end();
        } else if (subject.scope_kind == "group") {
          match = with_database_errors([&] {
            return pool
                .exec(
                    "SELECT entity_type_id FROM custom_entity_types WHERE group_id = $1 AND user_id = $2 AND "
                    "entity_type_id = ANY($3) LIMIT 1",
                    {pg::uuid(subject.scope_id), pg::uuid(user_id), pg::uuid_array(types)})
                .maybe_one()
                .has_value();
          });
        }
        if (match) break;
      }
    }
    if (match) out.push_back({std::move(launcher), "context_match"});
  }
  return out;
}

}  // namespace zarvo_backend::services::launcher_service
