#pragma once
// A launcher: a user's named preset for entering a conversation (a persona, an optional
// tool preset over the persona's own, subjects, folders, a default model and added skills).
// One row of `launchers` with its rows of `launcher_subjects`.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::launcher {

// An entity type ("entity_type") or entity group ("group") a launcher is about.
struct LauncherSubjectRef {
  std::string scope_kind;
  platform::Uuid scope_id;
  bool is_default = false;

  static LauncherSubjectRef from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(LauncherSubjectRef, (), (scope_kind, scope_id, is_default))
ZARVO_JSON_RECORD(LauncherSubjectRef)

struct Launcher {
  platform::Uuid launcher_id;
  platform::Uuid user_id;
  std::string name;
  platform::Uuid persona_id;
  std::optional<platform::Uuid> tool_preset_id;
  std::vector<std::string> input_folders;
  bool scope_to_paths = false;
  std::vector<std::string> write_folders;
  std::optional<std::string> default_model;
  std::optional<std::string> default_provider_kind;
  std::optional<std::string> default_cloud_provider;
  std::optional<platform::Uuid> default_local_provider_id;
  std::vector<platform::Uuid> added_skills;
  bool is_built_in = false;
  std::vector<LauncherSubjectRef> subjects;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  // The sixteen columns by name; `subjects` starts empty.
  static Launcher from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(Launcher, (),
                      (launcher_id, user_id, name, persona_id, tool_preset_id, input_folders, scope_to_paths,
                       write_folders, default_model, default_provider_kind, default_cloud_provider,
                       default_local_provider_id, added_skills, is_built_in, subjects, created_at,
                       updated_at))
ZARVO_JSON_RECORD(Launcher)

// The body of create: `name` and `persona_id` required, the lists empty and the flag false when
// absent. The subjects' `is_default` is never stored.
struct CreateLauncherRequest {
  std::string name;
  platform::Uuid persona_id;
  std::optional<platform::Uuid> tool_preset_id;
  std::vector<LauncherSubjectRef> subjects;
  std::vector<std::string> input_folders;
  bool scope_to_paths = false;
  std::vector<std::string> write_folders;
  std::optional<std::string> default_model;
  std::optional<std::string> default_provider_kind;
  std::optional<std::string> default_cloud_provider;
  std::optional<platform::Uuid> default_local_provider_id;
  std::vector<platform::Uuid> added_skills;
};
BOOST_DESCRIBE_STRUCT(CreateLauncherRequest, (),
                      (name, persona_id, tool_preset_id, subjects, input_folders, scope_to_paths,
                       write_folders, default_model, default_provider_kind, default_cloud_provider,
                       default_local_provider_id, added_skills))
ZARVO_JSON_RECORD(CreateLauncherRequest)

// The body of update: an absent or null member keeps the stored value, except `tool_preset_id`
// (absent keeps, null clears, an id sets). Given `subjects` replace the stored ones.
struct UpdateLauncherRequest {
  std::optional<std::string> name;
  std::optional<platform::Uuid> persona_id;
  std::optional<std::optional<platform::Uuid>> tool_preset_id;
  std::optional<std::vector<LauncherSubjectRef>> subjects;
  std::optional<std::vector<std::string>> input_folders;
  std::optional<bool> scope_to_paths;
  std::optional<std::vector<std::string>> write_folders;
  std::optional<std::string> default_model;
  std::optional<std::string> default_provider_kind;
  std::optional<std::string> default_cloud_provider;
  std::optional<platform::Uuid> default_local_provider_id;
  std::optional<std::vector<platform::Uuid>> added_skills;
};
BOOST_DESCRIBE_STRUCT(UpdateLauncherRequest, (),
                      (name, persona_id, tool_preset_id, subjects, input_folders, scope_to_paths,
                       write_folders, default_model, default_provider_kind, default_cloud_provider,
                       default_local_provider_id, added_skills))
ZARVO_JSON_RECORD(UpdateLauncherRequest)

struct SetDefaultRequest {
  std::string scope_kind;
  platform::Uuid scope_id;
};
BOOST_DESCRIBE_STRUCT(SetDefaultRequest, (), (scope_kind, scope_id))
ZARVO_JSON_RECORD(SetDefaultRequest)

struct LauncherListQuery {
  std::optional<std::string> subject_kind;
  std::optional<platform::Uuid> subject_id;
};
BOOST_DESCRIBE_STRUCT(LauncherListQuery, (), (subject_kind, subject_id))
ZARVO_JSON_RECORD(LauncherListQuery)

struct LauncherListResponse {
  std::vector<Launcher> launchers;
};
BOOST_DESCRIBE_STRUCT(LauncherListResponse, (), (launchers))
ZARVO_JSON_RECORD(LauncherListResponse)

// A launcher as offered inside a conversation, with why: "context_match" or "contextless".
struct RelevantLauncher {
  Launcher launcher;
  std::string relevance;
};
// Every member of the launcher and "relevance", keys in ascending byte order at every depth.
boost::json::value to_json(const RelevantLauncher& offered);

}  // namespace zarvo_backend::models::launcher
