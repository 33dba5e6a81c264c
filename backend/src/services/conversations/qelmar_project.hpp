#pragma once
// The project folder `.qelmar` of a project root: the experience folders, the project
// configuration `project.json` and the project map `folder_structure.md`.

#include <boost/describe/class.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_backend::services::qelmar_project {

inline constexpr const char* kProjectDir = ".qelmar";
inline constexpr const char* kConfigFile = "project.json";
inline constexpr const char* kProjectMapFile = "folder_structure.md";
inline constexpr const char* kAgentInstructionsFile = "AGENT.md";

// The configuration of one project, as stored in `.qelmar/project.json`.
struct ProjectConfig {
  std::optional<std::string> name;
  std::optional<std::string> language;
  std::vector<std::string> frameworks;
  std::vector<std::string> build_commands;
  std::vector<std::string> test_commands;
  std::vector<std::string> verify_commands;
  std::map<std::string, std::string> conventions;

  bool operator==(const ProjectConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProjectConfig, (),
                      (name, language, frameworks, build_commands, test_commands, verify_commands,
                       conventions))
ZARVO_JSON_RECORD(ProjectConfig)

// The root's configuration; none when `project.json` cannot be read as UTF-8 text (missing
// or otherwise). Throws std::runtime_error "Failed to parse config: …" for a text that is
// not a configuration. Changes nothing on disk.
std::optional<ProjectConfig> load_config(const std::filesystem::path& root);

// The configuration as the short text block the agent is shown: the header line
// "📋 Project Configuration" and one line per field that is set.
std::string format_config(const ProjectConfig& config);

// The largest project file read whole.
inline constexpr std::size_t kMaxProjectFileBytes = 1 << 20;

// The file `name` of the root's `.qelmar` folder as UTF-8 text; none when it is missing,
// not a regular file, not UTF-8, unreadable or larger than kMaxProjectFileBytes (no more
// than one byte past the cap is read). Neither the folder nor the file is followed through a
// symbolic link (a cloned repository can plant one to show the agent a file from elsewhere).
std::optional<std::string> read_project_file(const std::filesystem::path& root, const std::string& name);

// The start of a project file, read as read_project_file does but at most `max_bytes` of it
// (cut back to a character boundary): the text, the file's size and whether it was cut.
struct ProjectFileHead {
  std::string text;
  std::uint64_t size_bytes = 0;
  bool truncated = false;
};
std::optional<ProjectFileHead> read_project_file_head(const std::filesystem::path& root,
                                                      const std::string& name, std::size_t max_bytes);

// True when something (a link included) stands at `name` in the root's `.qelmar` folder.
bool project_file_exists(const std::filesystem::path& root, const std::string& name);

// Creates the file `name` in the root's `.qelmar` folder (made with missing parents) with
// the text, unless a file of that name exists: the text is written beside it first and
// then linked in under its name, so that a reader never sees half a file and a file made
// meanwhile is kept. Refuses a linked `.qelmar`. Returns false when the name was taken;
// throws std::runtime_error with the cause.
bool create_project_file(const std::filesystem::path& root, const std::string& name, std::string_view text);

// Creates `.qelmar/experiences/errors` and then `.qelmar/experiences/practices` under the
// root, with missing parents, as create_folders_beneath does: a link at any level below the
// root is refused, never followed. Throws std::runtime_error "Failed to create .qelmar dirs: …".
void ensure_dirs(const std::filesystem::path& root);

// A configuration guessed from the root's marker files (language, build tools) and its
// indentation settings or first Rust or TypeScript source. Never fails: a file that
// cannot be read only skips its step.
ProjectConfig auto_detect_config(const std::filesystem::path& root);

// Replaces the file `name` of the root's `.qelmar` folder whole: the text goes to a fresh
// file beside it (created exclusively, never through a link) that is then renamed over it,
// so a reader never sees half a file. Refuses a `.qelmar` that is a symbolic link. Throws
// std::runtime_error with the cause.
void write_project_file(const std::filesystem::path& root, const std::string& name, std::string_view text);

// Creates the folder `relative` (plain names only) under the root, with its missing parents,
// opening each level without following a link: a linked `.qelmar` or a link further down
// is refused ("<path> is a symbolic link") and nothing is made through it. Throws
// std::runtime_error with the cause.
void create_folders_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Replaces the file `relative` (plain names only) under the root whole, as
// write_project_file does: its folders must exist and none below the root is followed
// through a link. Throws std::runtime_error with the cause.
void write_file_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                        std::string_view text);

// Writes the configuration as pretty JSON (two-space indentation, no newline at the end)
// to `.qelmar/project.json`, replacing the file whole; the `.qelmar` folder must exist.
// Throws std::runtime_error "Failed to write config: …".
void save_config(const std::filesystem::path& root, const ProjectConfig& config);

// Prepares the project folder of an existing root folder: the experience folders, a
// detected `project.json` unless a readable one (or one larger than kMaxProjectFileBytes,
// which is not read) is there, and the project map unless
// `folder_structure.md` exists. File-system failures are left behind silently; a project
// map that cannot be built logs the warning "failed to generate folder_structure.md".
// `build_map` renders the project map of a root (the agent's project map).
using ProjectMapBuilder = std::function<std::string(const std::filesystem::path&)>;
void init_project_folder(const std::filesystem::path& root, const ProjectMapBuilder& build_map);

// The roots to store from the list a user sent: empty and repeated entries dropped (the
// first of each kept, in order). Throws AppError BadRequest "project root must be an
// absolute path: <root>" for a relative root (and "project root must not contain a NUL
// character"), before anything is touched. Then prepares
// the project folder of every root that is an existing folder; other roots are kept but
// left alone.
std::vector<std::string> prepare_project_roots(const std::vector<std::string>& roots,
                                               const ProjectMapBuilder& build_map);

}  // namespace zarvo_backend::services::qelmar_project
