#pragma once
// A skill: a user's named instruction text, kept in the row (`body`) or in a folder on disk
// whose SKILL.md `folder_path` points at (the row then holds the body of the last sync). One
// row of `skills`; `SkillSummary` is a list entry without the body.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zarvo_backend::models::skill
