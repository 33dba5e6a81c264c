#pragma once
// Skill folders on disk: a folder holding SKILL.md (an optional front matter with a
// description, then the body) and attachment files beside it. A folder is read only where the
// user keeps skills (~/.qelmar/skills and the user's project roots, canonical), reached from
// "/" without following a link, and a file that is a symbolic link is never read, so a client,
// a stored row or a link swapped in later cannot point the reader at other files of the
// machine.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent_config/skill.hpp"

namespace zarvo_backend::services::skill_folder_service {

// SKILL.md is read up to this size.
inline constexpr std::size_t kMaxSkillFileBytes = 1024 * 1024;

// Folders (canonical, without links) under which skill folders may be read.
using SkillRoots = std::vector<std::filesystem::path>;

// `home`/.qelmar/skills and each project root, canonical; those that do not exist are left out.
SkillRoots skill_roots(const std::filesystem::path& home, const std::vector<std::string>& project_roots);

// Thrown with the message texts of the folder reader.
class FolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads root/name as a skill folder. Fails with "Skill '<name>' not found at \"<root/name/SKILL.md>\""
// when there is no skill file, "Failed to read SKILL.md for '<name>': <error>" when it cannot be
// read as UTF-8 text (a link, something other than a regular file, a file over
// kMaxSkillFileBytes included), "folder is outside the allowed skill folders" when the folder
// does not lie in one of `roots`, and "folder is reached through a symbolic link" when a link
// stands on its path.
models::skill::SkillFolderContent read_skill_folder(const std::filesystem::path& root, std::string_view name,
                                                    const SkillRoots& roots);

// The description of the front matter (the first "description:" line, trimmed, quotes at its
// ends dropped) and the body after it; without a closed front matter, no description and the
// whole text.
std::pair<std::optional<std::string>, std::string> split_front_matter(std::string_view text);

// True when `folder` exists, is reached without following a link, and lies at or below one of
// `roots`.
bool within_roots(const std::filesystem::path& folder, const SkillRoots& roots);

// The regular files of root/name other than SKILL.md, not recursively, in listing order. Entries
// are judged without following links: a link is no attachment, wherever it leads. Empty when
// the folder cannot be listed.
std::vector<models::skill::AttachmentEntry> list_attachments(const std::filesystem::path& root,
                                                             std::string_view name);

// The media type of a file by its extension, compared byte for byte ("MD" is not "md").
std::string infer_kind(const std::filesystem::path& path);

// The whole SKILL.md of `folder` as text, under the same rules as read_skill_folder; throws
// FolderError with the cause alone ("No such file or directory", "outside the allowed skill
// folders", …).
std::string read_skill_file(const std::filesystem::path& folder, const SkillRoots& roots);

}  // namespace zarvo_backend::services::skill_folder_service
