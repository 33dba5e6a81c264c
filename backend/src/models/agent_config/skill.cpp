#include "models/agent_config/skill.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::models::skill {

ZARVO_JSON_RECORD_IMPL(Skill)
ZARVO_JSON_RECORD_IMPL(SkillSummary)
ZARVO_JSON_RECORD_IMPL(CreateSkillRequest)
ZARVO_JSON_RECORD_IMPL(UpdateSkillRequest)
ZARVO_JSON_RECORD_IMPL(SyncFsRequest)
ZARVO_JSON_RECORD_IMPL(SkillSyncResponse)

Skill Skill::from_row(const platform::pg::Row& row) {
  Skill s;
  s.skill_id = row.get<platform::Uuid>("skill_id");
  s.user_id = row.get<platform::Uuid>("user_id");
  s.name = row.get<std::string>("name");
  s.description = row.get<std::optional<std::string>>("description");
  s.body = row.get<std::optional<std::string>>("body");
  s.folder_path = row.get<std::optional<std::string>>("folder_path");
  s.created_at = row.get<platform::json::Timestamp>("created_at");
  s.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return s;
}

SkillSummary SkillSummary::from_row(const platform::pg::Row& row) {
  SkillSummary s;
  s.skill_id = row.get<platform::Uuid>("skill_id");
  s.user_id = row.get<platform::Uuid>("user_id");
  s.name = row.get<std::string>("name");
  s.description = row.get<std::optional<std::string>>("description");
  s.folder_path = row.get<std::optional<std::string>>("folder_path");
  s.attachment_count = row.get<std::optional<std::int32_t>>("attachment_count");
  s.created_at = row.get<platform::json::Timestamp>("created_at");
  s.updated_at = row.get<platform::json::Timestamp>("updated_at");
  return s;
}

}  // namespace zarvo_backend::models::skill
