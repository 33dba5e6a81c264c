#pragma once
// A skill: a user's named instruction text, kept in the row (`body`) or in a folder on disk
// whose SKILL.md `folder_path` points at (the row then holds the body of the last sync). One
// row of `skills`; `SkillSummary` is a list entry without the body.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::skill {

struct Skill {
  platform::Uuid skill_id;
  platform::Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> body;
  std::optional<std::string> folder_path;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  static Skill from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(Skill, (),
                      (skill_id, user_id, name, description, body, folder_path, created_at, updated_at))
ZARVO_JSON_RECORD(Skill)

struct SkillSummary {
  platform::Uuid skill_id;
  platform::Uuid user_id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> folder_path;
  std::optional<std::int32_t> attachment_count;
  platform::json::Timestamp created_at;
  platform::json::Timestamp updated_at;

  static SkillSummary from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(SkillSummary, (),
                      (skill_id, user_id, name, description, folder_path, attachment_count, created_at,
                       updated_at))
ZARVO_JSON_RECORD(SkillSummary)

// Bodies of the skill routes: every member optional; on update an absent or null member keeps
// the stored value.
struct CreateSkillRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
};
BOOST_DESCRIBE_STRUCT(CreateSkillRequest, (), (name, description, body))
ZARVO_JSON_RECORD(CreateSkillRequest)

struct UpdateSkillRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
};
BOOST_DESCRIBE_STRUCT(UpdateSkillRequest, (), (name, description, body))
ZARVO_JSON_RECORD(UpdateSkillRequest)

struct SyncFsRequest {
  std::string folder_path;
};
BOOST_DESCRIBE_STRUCT(SyncFsRequest, (), (folder_path))
ZARVO_JSON_RECORD(SyncFsRequest)

// Skill names by what a sync did to them.
struct SkillSyncResponse {
  std::vector<std::string> created;
  std::vector<std::string> updated;
  std::vector<std::string> deleted;
  std::vector<std::string> unchanged;
};
BOOST_DESCRIBE_STRUCT(SkillSyncResponse, (), (created, updated, deleted, unchanged))
ZARVO_JSON_RECORD(SkillSyncResponse)

// One file of a skill folder other than SKILL.md.
struct AttachmentEntry {
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
};

// What a skill folder holds: the description of SKILL.md's front matter, the body after it, and
// the attachments in the order the folder listing gave them.
struct SkillFolderContent {
  std::string name;
  std::optional<std::string> description;
  std::string body;
  std::vector<AttachmentEntry> attachments;
};

}  // namespace zarvo_backend::models::skill
