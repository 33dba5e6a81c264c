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

// A launcher as offered inside a conversation, with why: "context_match" or "contextless".
struct RelevantLauncher {
  Launcher launcher;
  std::string relevance;
};
// Every member of the launcher and "relevance", keys in ascending byte order at every depth.
boost::json::value to_json(const RelevantLauncher& offered);

}  // namespace zarvo_backend::models::launcher
