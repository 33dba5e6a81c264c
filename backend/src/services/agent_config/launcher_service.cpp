/*
 * Manages launchers: stored combinations of a persona, an optional tool preset, folders, model
 * defaults and the subjects they apply to. Launcher rows and subject rows live in separate tables,
 * so reads join them in memory and writes change both in one transaction. Listing first seeds the
 * built-in launchers, and the session lookup builds on that listing to choose those that fit.
 * Edits check ownership of whatever they reference before writing, and built-in launchers can be
 * neither edited nor deleted here. A subject's default is a flag on its link row, set under a lock
 * and read back when a default is resolved.
 */
#include "services/agent_config/launcher_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "database_errors.hpp"
#include "error.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/persona_service.hpp"

namespace zarvo_backend::services::launcher_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using platform::Uuid;

namespace {

// Names the same columns as `kLauncherColumns` but without the alias, as the INSERT and UPDATE
// statements define none. `Launcher::from_row` reads the results of both, so a column it needs has
// to be added to the two lists. The leading space separates it from the statement before it.
constexpr std::string_view kLauncherReturning =
    " RETURNING launcher_id, user_id, name, persona_id, tool_preset_id, input_folders, scope_to_paths, "
    "write_folders, default_model, default_provider_kind, default_cloud_provider, default_local_provider_id, "
    "added_skills, is_built_in, created_at, updated_at";

// The `l.` prefix is required where launchers are joined with `launcher_subjects`, since both
// tables have a `launcher_id`.
constexpr std::string_view kLauncherColumns =
    "l.launcher_id, l.user_id, l.name, l.persona_id, l.tool_preset_id, l.input_folders, l.scope_to_paths, "
    "l.write_folders, l.default_model, l.default_provider_kind, l.default_cloud_provider, "
    "l.default_local_provider_id, l.added_skills, l.is_built_in, l.created_at, l.updated_at";

// Runs a query expected to give at most one launcher and completes it with its subjects, which
// takes a second statement. No row gives none.
std::optional<Launcher> read_launcher(pg::Pool& pool, const std::string& sql,
                                      std::initializer_list<pg::Param> params) {
  std::optional<Launcher> launcher;
  try {
    auto row = pool.exec(sql, params).maybe_one();
    if (row) launcher = Launcher::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Stands outside the `try` because `fetch_subjects` translates its own database errors.
  if (launcher) launcher->subjects = fetch_subjects(pool, launcher->launcher_id);
  return launcher;
}

}  // namespace

// An unknown launcher id yields an empty list rather than an error, and no owner is checked, so
// callers look up the launcher for the user first.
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

// A launcher of another user is reported exactly like a missing one.
Launcher get_launcher(pg::Pool& pool, const platform::Uuid& launcher_id, const platform::Uuid& user_id) {
  auto launcher = read_launcher(pool,
                                "SELECT " + std::string(kLauncherColumns) +
                                    " FROM launchers l WHERE l.launcher_id = $1 AND l.user_id = $2",
                                {pg::uuid(launcher_id), pg::uuid(user_id)});
  if (!launcher) throw AppError::not_found("not found");
  // Moves the value out of the optional; returning `*launcher` would copy it.
  return std::move(*launcher);
}

std::optional<Launcher> default_launcher_for_subject(pg::Pool& pool, const platform::Uuid& user_id,
                                                     std::string_view scope_kind,
                                                     const platform::Uuid& scope_id) {
  // The kind is not validated here, so an unknown one simply matches nothing.
  // `set_default_launcher` clears the subject's earlier flag before setting a new one, which is
  // what this single-row read relies on.
  return read_launcher(pool,
                       "SELECT " + std::string(kLauncherColumns) +
                           " FROM launchers l JOIN launcher_subjects s ON s.launcher_id = l.launcher_id "
                           "WHERE l.user_id = $1 AND s.scope_kind = $2 AND s.scope_id = $3 AND s.is_default",
                       {pg::uuid(user_id), pg::text(scope_kind), pg::uuid(scope_id)});
}

// Works out which tool names a launcher stands for and which preset they came from. The two parts
// of the result are either both set or both empty.
std::pair<std::optional<std::vector<std::string>>, std::optional<platform::Uuid>>
resolve_launcher_tool_snapshot(pg::Pool& pool, const platform::Uuid& user_id, const Launcher& launcher,
                               const std::vector<tool_preset_service::CatalogPair>& catalog) {
  std::optional<platform::Uuid> persona_preset;
  // Only `AppError` is swallowed; other exceptions still reach the caller.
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
  // When the preset does not resolve, its id is dropped too, so a caller does not receive an id
  // without names.
  if (!names) return {std::nullopt, std::nullopt};
  return {std::move(names), preset};
}

namespace {

// Overlap counts in both directions. A launcher folder /a matches the location /a/b, and a
// launcher folder /a/b/c matches it as well, while /a/x does not. With no folders or no locations
// the result is false.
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

// Makes sure the user has a preset made from the named template and returns its id. It can be
// repeated, and gives none for an unknown template name.
std::optional<Uuid> seed_builtin_preset(pg::Pool& pool, std::string_view template_name, const Uuid& user_id) {
  const auto* preset = models::tool_preset::find_template(template_name);
  if (!preset) return std::nullopt;
  std::vector<std::string> categories(preset->included_categories.begin(), preset->included_categories.end());
  return with_database_errors([&] {
    // An existing preset with this name is left as it is, even if its categories differ from the
    // template.
    pool.exec(
        "INSERT INTO tool_presets (user_id, name, included_categories, also_include, also_exclude, "
        "is_built_in) "
        "VALUES ($1, $2, $3, $4, $5, TRUE) ON CONFLICT (user_id, name) DO NOTHING",
        {pg::uuid(user_id), pg::text(preset->name), pg::text_array(categories), pg::text_array({}),
         pg::text_array({})});
    // Read separately because an INSERT that hits DO NOTHING returns no row; this finds the id
    // whether the preset is new or old.
    auto row = pool.exec("SELECT preset_id FROM tool_presets WHERE user_id = $1 AND name = $2",
                         {pg::uuid(user_id), pg::text(preset->name)})
                   .maybe_one();
    return row ? std::optional(row->get<Uuid>(0)) : std::nullopt;
  });
}

// The steps depend on each other: the launchers store the persona's id and the presets' ids, so
// those must exist before the inserts. Running it again adds only what is missing.
void ensure_builtin_launchers(pg::Pool& pool, const Uuid& user_id) {
  persona_service::ensure_general_assistant_seeded(pool, user_id);
  // Relies on the seeding call above for the row that `one()` expects.
  auto persona = with_database_errors([&] {
    return pool
        .exec("SELECT persona_id FROM personas WHERE user_id = $1 AND is_built_in = TRUE",
              {pg::uuid(user_id)})
        .one()
        .get<Uuid>(0);
  });
  auto read_only = seed_builtin_preset(pool, "Read-only", user_id);
  auto read_and_propose = seed_builtin_preset(pool, "Read & Propose Writes", user_id);
  // "Assistant" carries no preset, so its tools come from the persona's preset if there is one. A
  // template that was not found would likewise leave its launcher without a preset.
  const std::pair<std::string_view, std::optional<Uuid>> builtins[] = {
      {"Assistant", std::nullopt}, {"Read-only", read_only}, {"Creator", read_and_propose}};
  for (const auto& [name, preset] : builtins)
    with_database_errors([&, &name = name, &preset = preset] {
      // The conflict is on user and name, so a user's own launcher already called "Creator" stays
      // untouched and no built-in one is added beside it.
      pool.exec(
          "INSERT INTO launchers (user_id, name, persona_id, tool_preset_id, is_built_in) VALUES ($1, $2, "
          "$3, $4, "
          "TRUE) ON CONFLICT (user_id, name) DO NOTHING",
          {pg::uuid(user_id), pg::text(name), pg::uuid(persona), pg::uuid(preset)});
    });
}

// Reading the list also writes: missing built-in launchers are inserted first, so that they appear
// in the same result. Built-in ones come first, then the most recently updated.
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
  // The ids are collected alongside the launchers for the combined subject query. With no
  // launchers the array is empty, and ANY over it matches nothing.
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
  // Rows are appended in query order, so grouping them by launcher keeps each group sorted even
  // though the map itself is unordered.
  std::unordered_map<Uuid, std::vector<LauncherSubjectRef>> by_launcher;
  for (const auto& row : subjects)
    by_launcher[row.get<Uuid>("launcher_id")].push_back(LauncherSubjectRef::from_row(row));
  // Moving out of the map is fine because a launcher id occurs once in `out`. A launcher without
  // subjects has no entry, and `find` avoids creating one.
  for (auto& launcher : out)
    if (auto it = by_launcher.find(launcher.launcher_id); it != by_launcher.end())
      launcher.subjects = std::move(it->second);
  return out;
}

// Picks the launchers that suit a session and tags them with the reason, "contextless" or
// "context_match". Launchers that fit neither way are left out, and the order of `list_launchers`
// is kept.
std::vector<models::launcher::RelevantLauncher> list_launchers_for_session_context(
    pg::Pool& pool, const Uuid& user_id, const models::agent::AgentSession& session) {
  // Folders and files go into one list because the folder test works on ancestry: a launcher
  // folder /a fits an input file /a/x.txt just as it fits a folder /a/b.
  std::vector<std::string> locations = session.input_folders;
  locations.insert(locations.end(), session.input_files.begin(), session.input_files.end());
  locations.insert(locations.end(), session.write_folders.begin(), session.write_folders.end());
  locations.insert(locations.end(), session.write_files.begin(), session.write_files.end());
  const auto& types = session.input_entity_type_ids;

  std::vector<models::launcher::RelevantLauncher> out;
  for (auto& launcher : list_launchers(pool, user_id)) {
    // A launcher tied to no subject and no folder fits any session, so it skips the matching
    // below. The `continue` also keeps the moved-from launcher from being used again.
    if (launcher.subjects.empty() && launcher.input_folders.empty() && launcher.write_folders.empty()) {
      out.push_back({std::move(launcher), "contextless"});
      continue;
    }
    bool match = folder_match(launcher, locations);
    // Subjects are consulted only if the folders did not match. Without session types no subject
    // could match, so the group queries are spared.
    if (!match && !types.empty()) {
      for (const auto& subject : launcher.subjects) {
        if (subject.scope_kind == "entity_type") {
          match = std::find(types.begin(), types.end(), subject.scope_id) != types.end();
        } else if (subject.scope_kind == "group") {
          // A group fits when at least one of the session's types belongs to it: for types T1 and
          // T2, a group holding only T2 is enough. This costs one statement per group subject
          // examined.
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
        // `match` is assigned anew for each subject, so without this exit a later subject that
        // does not fit would overwrite a hit.
        if (match) break;
      }
    }
    if (match) out.push_back({std::move(launcher), "context_match"});
  }
  return out;
}

}  // namespace zarvo_backend::services::launcher_service

namespace zarvo_backend::services::launcher_service {

namespace {

// These are the two kinds that `check_subject_owner` also accepts; a new kind has to be added in
// both places.
bool is_subject_kind(std::string_view kind) {
  return kind == "entity_type" || kind == "group";
}

// A template so that it can read through a pool or an open transaction. Unlike `fetch_subjects` it
// does not translate database errors, so the caller wraps the call.
template <class Db>
std::vector<LauncherSubjectRef> subjects_of(Db& db, const Uuid& launcher_id) {
  auto rows = db.exec(
      "SELECT scope_kind, scope_id, is_default FROM launcher_subjects WHERE launcher_id = $1 "
      "ORDER BY scope_kind, scope_id",
      {pg::uuid(launcher_id)});
  std::vector<LauncherSubjectRef> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(LauncherSubjectRef::from_row(row));
  return out;
}

// Accepts a pool or a transaction, which lets `update_launcher` check within the transaction that
// holds its row lock. The message does not tell a missing persona from someone else's.
template <class Db>
void check_persona_owner(Db& db, const Uuid& persona_id, const Uuid& user_id) {
  auto found = with_database_errors([&] {
    return !db.exec("SELECT persona_id FROM personas WHERE persona_id = $1 AND user_id = $2",
                    {pg::uuid(persona_id), pg::uuid(user_id)})
                .empty();
  });
  if (!found)
    throw AppError::bad_request("referenced persona_id " + persona_id.str() +
                                " not found or not owned by user");
}

// The kind selects one of two fixed statements and is never placed in the SQL text. An unknown
// kind throws before any query runs, so `sql` is set by the time it is used.
template <class Db>
void check_subject_owner(Db& db, const LauncherSubjectRef& subject, const Uuid& user_id) {
  const char* sql = nullptr;
  if (subject.scope_kind == "entity_type")
    sql = "SELECT entity_type_id FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2";
  else if (subject.scope_kind == "group")
    sql = "SELECT group_id FROM entity_groups WHERE group_id = $1 AND user_id = $2";
  else
    throw AppError::bad_request("invalid subject scope_kind '" + subject.scope_kind +
                                "' (expected 'entity_type' or 'group')");
  auto found = with_database_errors([&] {
    return !db.exec(sql, {pg::uuid(subject.scope_id), pg::uuid(user_id)}).empty();
  });
  if (!found)
    throw AppError::bad_request("subject " + subject.scope_kind + " " + subject.scope_id.str() +
                                " not found or not owned by user");
}

}  // namespace

std::string normalize_name(std::string_view name) {
  const auto trimmed = platform::text::trim(name);
  if (trimmed.empty()) throw AppError::bad_request("launcher name cannot be empty");
  // The limit is counted in code points after trimming, so an "é" stored as two UTF-8 bytes counts
  // once and surrounding blanks do not count. A name of exactly the maximum length is accepted.
  if (platform::text::code_points(trimmed) > kMaxLauncherNameChars)
    throw AppError::bad_request("launcher name too long (max " + std::to_string(kMaxLauncherNameChars) +
                                " characters)");
  return std::string(trimmed);
}

// 23505 is PostgreSQL's code for a unique violation. The constraint is not examined, so this
// belongs only around statements where the launcher's name is what can collide. The error is
// returned, and the caller throws it.
AppError map_unique_error(const pg::Error& e) {
  if (e.sqlstate() == "23505") return AppError::conflict("a launcher with this name already exists");
  return AppError::database(e);
}

void ensure_persona_owned(pg::Pool& pool, const Uuid& persona_id, const Uuid& user_id) {
  check_persona_owner(pool, persona_id, user_id);
}

void validate_subject_owned(pg::Pool& pool, const LauncherSubjectRef& subject, const Uuid& user_id) {
  check_subject_owner(pool, subject, user_id);
}

// Takes a transaction so that the links are committed together with the launcher change. A subject
// given twice is stored once, and `is_default` is not written here: `set_default_launcher` sets
// that flag.
void insert_subjects(pg::Transaction& tx, const Uuid& launcher_id,
                     const std::vector<LauncherSubjectRef>& subjects) {
  for (const auto& subject : subjects)
    with_database_errors([&] {
      tx.exec(
          "INSERT INTO launcher_subjects (launcher_id, scope_kind, scope_id) VALUES ($1, $2, $3) "
          "ON CONFLICT DO NOTHING",
          {pg::uuid(launcher_id), pg::text(subject.scope_kind), pg::uuid(subject.scope_id)});
    });
}

// Finds the launchers linked to one subject, whether or not they are its default, most recently
// updated first.
std::vector<Launcher> list_launchers_for_subject(pg::Pool& pool, const Uuid& user_id,
                                                 std::string_view scope_kind, const Uuid& scope_id) {
  auto rows = with_database_errors([&] {
    return pool.exec(
        "SELECT " + std::string(kLauncherColumns) +
            " FROM launchers l JOIN launcher_subjects s ON s.launcher_id = l.launcher_id "
            "WHERE l.user_id = $1 AND s.scope_kind = $2 AND s.scope_id = $3 ORDER BY l.updated_at DESC",
        {pg::uuid(user_id), pg::text(scope_kind), pg::uuid(scope_id)});
  });
  std::vector<Launcher> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back(Launcher::from_row(row));
    // Loads the complete subject list, not just the subject searched for, at the cost of one more
    // statement per launcher.
    out.back().subjects = fetch_subjects(pool, out.back().launcher_id);
  }
  return out;
}

// Finds the one default launcher that the given types agree on. If T1 and T2 both have L1, the
// result is L1; if T1 has L1 and T2 has L2, it is none. If T2 has no default, `NoLauncher` gives
// none, and otherwise T2 is skipped and L1 stands. An empty list gives none.
std::optional<Launcher> resolve_default_launcher_for_types(pg::Pool& pool, const Uuid& user_id,
                                                           const std::vector<Uuid>& entity_type_ids,
                                                           MissingDefault missing) {
  std::optional<Launcher> candidate;
  for (const auto& type_id : entity_type_ids) {
    auto found = default_launcher_for_subject(pool, user_id, "entity_type", type_id);
    if (!found) {
      if (missing == MissingDefault::NoLauncher) return std::nullopt;
      continue;
    }
    // Launchers are compared by id; the first disagreement ends the search, as no later type could
    // settle it.
    if (candidate && candidate->launcher_id != found->launcher_id) return std::nullopt;
    if (!candidate) candidate = std::move(found);
  }
  return candidate;
}

Launcher create_launcher(pg::Pool& pool, const Uuid& user_id,
                         const models::launcher::CreateLauncherRequest& request) {
  // The name and all references are checked before the transaction begins, so a rejected request
  // opens none.
  const auto name = normalize_name(request.name);
  ensure_persona_owned(pool, request.persona_id, user_id);
  if (request.tool_preset_id) persona_service::ensure_preset_owned(pool, user_id, *request.tool_preset_id);
  for (const auto& subject : request.subjects) validate_subject_owned(pool, subject, user_id);

  // The launcher and its subject links are committed together; an exception on the way skips the
  // commit.
  auto tx = with_database_errors([&] { return pool.begin(); });
  Launcher launcher;
  try {
    // `is_built_in` is not among the inserted columns, so a request cannot set it and the column's
    // default applies.
    launcher = Launcher::from_row(
        tx.exec("INSERT INTO launchers (user_id, name, persona_id, tool_preset_id, input_folders, "
                "scope_to_paths, "
                "write_folders, default_model, default_provider_kind, default_cloud_provider, "
                "default_local_provider_id, added_skills) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
                "$11, $12)" +
                    std::string(kLauncherReturning),
                {pg::uuid(user_id), pg::text(name), pg::uuid(request.persona_id),
                 pg::uuid(request.tool_preset_id), pg::text_array(request.input_folders),
                 pg::boolean(request.scope_to_paths), pg::text_array(request.write_folders),
                 pg::text(request.default_model), pg::text(request.default_provider_kind),
                 pg::text(request.default_cloud_provider), pg::uuid(request.default_local_provider_id),
                 pg::uuid_array(request.added_skills)})
            .one());
  } catch (const pg::Error& e) {
    throw map_unique_error(e);
  }
  // Has to follow the insert above, because the links need the launcher id that RETURNING brought
  // back.
  insert_subjects(tx, launcher.launcher_id, request.subjects);
  with_database_errors([&] { tx.commit(); });
  launcher.subjects = request.subjects;
  return launcher;
}

// Merges the request into the stored launcher: a field that is not given keeps its present value.
// Reading, checking and writing share one transaction.
Launcher update_launcher(pg::Pool& pool, const Uuid& user_id, const Uuid& launcher_id,
                         const models::launcher::UpdateLauncherRequest& request) {
  auto tx = with_database_errors([&] { return pool.begin(); });
  // FOR UPDATE holds the row until the transaction ends. Otherwise a concurrent edit between this
  // read and the UPDATE would be overwritten with the old values merged in below.
  auto row = with_database_errors([&] {
    return tx
        .exec("SELECT " + std::string(kLauncherColumns) +
                  " FROM launchers l WHERE l.launcher_id = $1 AND l.user_id = $2 FOR UPDATE",
              {pg::uuid(launcher_id), pg::uuid(user_id)})
        .maybe_one();
  });
  if (!row) throw AppError::not_found("not found");
  const auto current = Launcher::from_row(*row);
  if (current.is_built_in)
    throw AppError::forbidden(
        "built-in Launchers cannot be edited — use \"Save as\" to fork an editable copy");

  // Only a newly given name is trimmed and checked; the stored one is written back as it is.
  const auto name = request.name ? normalize_name(*request.name) : current.name;
  if (request.persona_id) check_persona_owner(tx, *request.persona_id, user_id);
  const auto persona = request.persona_id.value_or(current.persona_id);
  auto preset = current.tool_preset_id;
  if (request.tool_preset_id) {
    preset = *request.tool_preset_id;
    // Ownership is checked only for a preset that is set and differs from the stored one, so
    // sending the same id again costs no query.
    if (preset && preset != current.tool_preset_id)
      persona_service::ensure_preset_owned(tx, user_id, *preset);
  }
  // An absent list leaves the links alone, while an empty one passes this loop and later removes
  // them all.
  if (request.subjects)
    for (const auto& subject : *request.subjects) check_subject_owner(tx, subject, user_id);

  Launcher updated;
  try {
    // The statement writes every editable column, with stored values filling the gaps. For the
    // model and provider defaults, an absent value therefore means "keep" and not NULL. The
    // parameters follow the placeholder numbers, which put `write_folders` at $11, after
    // `added_skills`.
    updated = Launcher::from_row(
        tx.exec("UPDATE launchers SET name = $1, persona_id = $2, tool_preset_id = $3, input_folders = $4, "
                "scope_to_paths = $5, default_model = $6, default_provider_kind = $7, default_cloud_provider "
                "= $8, "
                "default_local_provider_id = $9, added_skills = $10, write_folders = $11, updated_at = now() "
                "WHERE launcher_id = $12 AND user_id = $13" +
                    std::string(kLauncherReturning),
                {pg::text(name), pg::uuid(persona), pg::uuid(preset),
                 pg::text_array(request.input_folders.value_or(current.input_folders)),
                 pg::boolean(request.scope_to_paths.value_or(current.scope_to_paths)),
                 pg::text(request.default_model ? request.default_model : current.default_model),
                 pg::text(request.default_provider_kind ? request.default_provider_kind
                                                        : current.default_provider_kind),
                 pg::text(request.default_cloud_provider ? request.default_cloud_provider
                                                         : current.default_cloud_provider),
                 pg::uuid(request.default_local_provider_id ? request.default_local_provider_id
                                                            : current.default_local_provider_id),
                 pg::uuid_array(request.added_skills.value_or(current.added_skills)),
                 pg::text_array(request.write_folders.value_or(current.write_folders)), pg::uuid(launcher_id),
                 pg::uuid(user_id)})
            .one());
  } catch (const pg::Error& e) {
    throw map_unique_error(e);
  }
  if (request.subjects) {
    // The old links are deleted first because `insert_subjects` only adds: links missing from the
    // new list would otherwise remain.
    with_database_errors(
        [&] { tx.exec("DELETE FROM launcher_subjects WHERE launcher_id = $1", {pg::uuid(launcher_id)}); });
    insert_subjects(tx, launcher_id, *request.subjects);
    updated.subjects = *request.subjects;
  } else {
    // Read through the transaction, before the commit, so the result belongs to the same unit of
    // work as the update.
    updated.subjects = with_database_errors([&] { return subjects_of(tx, launcher_id); });
  }
  with_database_errors([&] { tx.commit(); });
  return updated;
}

// The lambda's result has three states: none means the launcher was deleted, true means it is
// built-in, and false means the user has no such launcher.
void delete_launcher(pg::Pool& pool, const Uuid& user_id, const Uuid& launcher_id) {
  auto built_in = with_database_errors([&]() -> std::optional<bool> {
    // The built-in test is part of the DELETE itself, so such a launcher is not removed even for a
    // moment. The query after it only finds out why nothing was deleted.
    if (pool.exec("DELETE FROM launchers WHERE launcher_id = $1 AND user_id = $2 AND is_built_in = FALSE",
                  {pg::uuid(launcher_id), pg::uuid(user_id)})
            .rows_affected() > 0)
      return std::nullopt;
    auto row = pool.exec("SELECT is_built_in FROM launchers WHERE launcher_id = $1 AND user_id = $2",
                         {pg::uuid(launcher_id), pg::uuid(user_id)})
                   .maybe_one();
    return row && row->get<bool>(0);
  });
  // Tests whether the optional holds a value, not the flag inside it.
  if (!built_in) return;
  if (*built_in) throw AppError::forbidden("built-in Launchers cannot be deleted");
  throw AppError::not_found("not found");
}

void set_default_launcher(pg::Pool& pool, const Uuid& user_id, const Uuid& launcher_id,
                          const models::launcher::SetDefaultRequest& request) {
  if (!is_subject_kind(request.scope_kind))
    throw AppError::bad_request("invalid scope_kind '" + request.scope_kind +
                                "' (expected 'entity_type' or 'group')");
  // Called for its exception alone: it stops the request if the launcher is not the user's, a
  // condition the subject queries below do not include.
  get_launcher(pool, launcher_id, user_id);
  auto tx = with_database_errors([&] { return pool.begin(); });
  // Every row of the subject locked first: two requests for one subject run one after the other,
  // and the second clears the first one's flag instead of tripping over it.
  auto rows = with_database_errors([&] {
    return tx.exec(
        "SELECT launcher_id FROM launcher_subjects WHERE scope_kind = $1 AND scope_id = $2 ORDER BY "
        "launcher_id "
        "FOR UPDATE",
        {pg::text(request.scope_kind), pg::uuid(request.scope_id)});
  });
  bool carried = false;
  // Looks for this launcher among the locked rows. A subject with no links at all locks nothing
  // and ends in the same bad request.
  for (const auto& row : rows) carried = carried || row.get<Uuid>(0) == launcher_id;
  if (!carried)
    throw AppError::bad_request(
        "launcher does not reference this subject; add it as a subject before making it the default");
  // Clearing has to come before setting: the first statement covers every launcher linked to the
  // subject, so in reverse order it would erase the new flag as well. The commit then makes both
  // changes visible together.
  with_database_errors([&] {
    tx.exec(
        "UPDATE launcher_subjects SET is_default = FALSE WHERE scope_kind = $1 AND scope_id = $2 AND "
        "is_default",
        {pg::text(request.scope_kind), pg::uuid(request.scope_id)});
    tx.exec(
        "UPDATE launcher_subjects SET is_default = TRUE WHERE launcher_id = $1 AND scope_kind = $2 AND "
        "scope_id = $3",
        {pg::uuid(launcher_id), pg::text(request.scope_kind), pg::uuid(request.scope_id)});
    tx.commit();
  });
}

}  // namespace zarvo_backend::services::launcher_service
