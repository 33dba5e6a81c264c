#pragma once
// A user's skills: the statements of the table, the operations the skill routes, the chat
// endpoints and the agent's skill tools use, and the folder sync. Failures are AppError bad
// requests whose texts are the messages the skill routes answer with; callers that go on
// without a skill compare the text (kSkillNotFound) or log it.

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_config/skill.hpp"
#include "platform/uuid.hpp"
#include "services/agent_config/skill_folder_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::user_skill_service {

inline constexpr std::string_view kSkillNotFound = "Skill not found";
// A name is 1 to 64 characters (code points); a body at most 100 KB.
inline constexpr std::size_t kMaxSkillNameChars = 64;
inline constexpr std::size_t kMaxSkillBodyBytes = 100 * 1024;

// The member `key` of a skill write's arguments when it is a JSON string; any other value counts
// as absent.
std::optional<std::string> skill_text_member(const boost::json::value& args, std::string_view key);
// The member without leading and trailing white space; none when it is absent, no string or
// blank. A new skill's name and body are read so.
std::optional<std::string> required_skill_text(const boost::json::value& args, std::string_view key);

// The columns an edit of a skill sets: the name trimmed (a blank name is present and stored as
// the empty string), the description and the body as given.
struct SkillChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
  bool none() const { return !name && !description && !body; }
};
SkillChanges skill_changes(const boost::json::value& args);

// The SQL of `skills`. Every failure is a platform::pg::Error whose text the service puts after
// its own prefix.
class SkillRepository {
 public:
  explicit SkillRepository(platform::pg::Pool& pool) : pool_(pool) {}

  // The user's skills without bodies, by name.
  std::vector<models::skill::SkillSummary> list_by_user(const platform::Uuid& user_id);
  std::optional<models::skill::Skill> get_by_name(std::string_view name, const platform::Uuid& user_id);
  std::optional<models::skill::Skill> get_by_id(const platform::Uuid& skill_id,
                                                const platform::Uuid& user_id);
  // `attachment_count` is that of a folder skill, as its sync found it; none leaves it NULL.
  models::skill::Skill insert(const platform::Uuid& skill_id, const platform::Uuid& user_id,
                              std::string_view name, const std::optional<std::string>& description,
                              const std::optional<std::string>& body,
                              const std::optional<std::string>& folder_path,
                              std::optional<std::int32_t> attachment_count = std::nullopt);
  // Sets the given members only ("encountered unexpected or invalid data: No fields to update"
  // with none, before anything is sent); "no rows returned …" when the user has no such skill.
  models::skill::Skill update(const platform::Uuid& user_id, const platform::Uuid& skill_id,
                              const std::optional<std::string>& name,
                              const std::optional<std::string>& description,
                              const std::optional<std::string>& body,
                              const std::optional<std::string>& folder_path,
                              std::optional<std::int32_t> attachment_count = std::nullopt);
  // The number of rows deleted (0 when the user has no such skill).
  std::int64_t remove(const platform::Uuid& user_id, const platform::Uuid& skill_id);

 private:
  platform::pg::Pool& pool_;
};

// "Failed to list skills: " + the database error.
std::vector<models::skill::SkillSummary> list_skills(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The user's skill by id: "Skill not found" when the user has none of this id (another
// user's included), "Failed to fetch skill: " + the database error.
models::skill::Skill get_skill(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& skill_id);

// The user's skill whose name equals `name` exactly (no trimming, case-sensitive):
// "Skill '<name>' not found" when there is none, "Failed to fetch skill by name: " + the
// database error.
models::skill::Skill get_skill_by_name(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                       std::string_view name);

// A database skill ("untitled" without a name); "Failed to create skill: " + the error.
models::skill::Skill create_skill(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const models::skill::CreateSkillRequest& request);

// The given members replace the stored ones; the folder path is never touched.
// "Failed to update skill: " + the error.
models::skill::Skill update_skill(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& skill_id,
                                  const models::skill::UpdateSkillRequest& request);

// "Failed to delete skill: " + the database error; deleting nothing is no failure.
void delete_skill(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& skill_id);

// Inserts the skill of that name, or updates it (its description only when one is given), with
// the number of attachments its folder holds written by the same statement:
// "Failed to check existing skill: " + error for the look-up, "Failed to upsert skill: " +
// error for the write.
models::skill::Skill upsert_skill_by_name(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          std::string_view name,
                                          const std::optional<std::string>& description,
                                          const std::string& body, const std::string& folder_path,
                                          std::int32_t attachment_count);

// Where the user's skill folders may be: ~/.qelmar/skills and the user's project roots.
skill_folder_service::SkillRoots allowed_skill_roots(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Reads the one skill folder `folder_path` (which must lie in `roots`) and stores it under its
// folder name, with the number of its attachments as `attachment_count`: {"created": [name]} for a new skill,
// {"updated": [name]} for an existing one.
models::skill::SkillSyncResponse sync_skill_folder(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   const std::string& folder_path,
                                                   const skill_folder_service::SkillRoots& roots);

// The skill's text: SKILL.md in `folder_path` as it is on disk now (front matter included)
// for a folder skill, read only when the folder lies in `roots`; else the stored body. Fails
// with "Failed to read skill body at <file>: <cause>" or "Skill has no body". Reads no
// database.
std::string resolve_skill_body(const models::skill::Skill& skill,
                               const skill_folder_service::SkillRoots& roots);

}  // namespace zarvo_backend::services::user_skill_service
