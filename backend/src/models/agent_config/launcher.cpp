/*
 * Converts launchers between table rows, request bodies and JSON replies. A launcher is put
 * together from two kinds of row: its own columns are read here, while each subject comes from a
 * separate row through its own reader. Launchers offered inside a conversation take a further
 * path, which adds the reason for the offer and rebuilds the object in key order.
 */
#include "models/agent_config/launcher.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::launcher {

// `is_default` may be missing from a subject in a request body and is then false; the scope's kind
// and id have no such default.
ZARVO_JSON_RECORD_IMPL(LauncherSubjectRef, .defaults = {"is_default"})
ZARVO_JSON_RECORD_IMPL(Launcher)
ZARVO_JSON_RECORD_IMPL(CreateLauncherRequest, .defaults = {"subjects", "input_folders", "scope_to_paths",
                                                           "write_folders", "added_skills"})
ZARVO_JSON_RECORD_IMPL(UpdateLauncherRequest, .all_default = true)
ZARVO_JSON_RECORD_IMPL(SetDefaultRequest)
ZARVO_JSON_RECORD_IMPL(LauncherListQuery, .all_default = true)
ZARVO_JSON_RECORD_IMPL(LauncherListResponse)

LauncherSubjectRef LauncherSubjectRef::from_row(const platform::pg::Row& row) {
  LauncherSubjectRef s;
  s.scope_kind = row.get<std::string>("scope_kind");
  s.scope_id = row.get<platform::Uuid>("scope_id");
  s.is_default = row.get<bool>("is_default");
  return s;
}

// Leaves `subjects` empty, because they are rows of another table; the caller has to attach them
// before the launcher is sent, or it appears to have none. The columns read as optional are the
// tool preset and the four model and provider defaults.
Launcher Launcher::from_row(const platform::pg::Row& row) {
  Launcher l;
  l.launcher_id = row.get<platform::Uuid>("launcher_id");
  l.user_id = row.get<platform::Uuid>("user_id");
  l.name = row.get<std::string>("name");
  l.persona_id = row.get<platform::Uuid>("persona_id");
  l.tool_preset_id = row.get<std::optional<platform::Uuid>>("tool_preset_id");
  l.input_folders = row.get<std::vector<std::string>>("input_folders");
  l.scope_to_paths = row.get<bool>("scope_to_paths");
  l.write_folders = row.get<std::vector<std::string>>("write_folders");
  l.default_model = row.get<std::optional<std::string>>("default_model");
  l.default_provider_kind = row.get<std::optional<std::string>>("default_provider_kind");
  l.default_cloud_provider = row.get<std::optional<std::string>>("default_cloud_provider");
  l.default_local_provider_id = row.get<std::optional<platform::Uuid>>("default_local_provider_id");
  l.added_skills = row.get<std::vector<platform::Uuid>>("added_skills");
  l.is_built_in = row.get<bool>("is_built_in");
  l.created_at = row.get<platform::json::Timestamp>("created_at");
  l.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return l;
}

// Starts from the launcher's normal JSON, so a field added to the record shows up here too, then
// orders the keys by name. "relevance", for instance, is appended last but ends up between
// "persona_id" and "scope_to_paths".
boost::json::value to_json(const RelevantLauncher& offered) {
  auto value = platform::json::write(offered.launcher);
  auto& members = value.as_object();
  members["relevance"] = offered.relevance;
  std::vector<std::pair<std::string, boost::json::value>> sorted;
  for (auto& m : members) sorted.emplace_back(std::string(m.key()), std::move(m.value()));
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A Boost.JSON object keeps insertion order, so filling a new one from the sorted pairs is what
  // fixes the order of the output.
  boost::json::object out;
  for (auto& [key, v] : sorted) out[key] = std::move(v);
  return out;
}

}  // namespace zarvo_backend::models::launcher
