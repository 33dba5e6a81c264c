#include "services/agent_config/user_skill_service.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::user_skill_service {

namespace pg = platform::pg;
using error::AppError;
using models::skill::Skill;

namespace {

constexpr std::string_view kSkillColumns =
    "SELECT skill_id, user_id, name, description, body, folder_path, created_at, updated_at FROM skills ";

}  // namespace

Skill get_skill(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& skill_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(std::string(kSkillColumns) + "WHERE skill_id = $1 AND user_id = $2",
                    {pg::uuid(skill_id), pg::uuid(user_id)})
              .maybe_one();
    if (row) return Skill::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to fetch skill: ") + e.what());
  }
  throw AppError::bad_request(std::string(kSkillNotFound));
}

Skill get_skill_by_name(pg::Pool& pool, const platform::Uuid& user_id, std::string_view name) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec(std::string(kSkillColumns) + "WHERE name = $1 AND user_id = $2",
                    {pg::text(name), pg::uuid(user_id)})
              .maybe_one();
    if (row) return Skill::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to fetch skill by name: ") + e.what());
  }
  throw AppError::bad_request("Skill '" + std::string(name) + "' not found");
}

std::string resolve_skill_body(const Skill& skill) {
  if (skill.folder_path) {
    const auto file = std::filesystem::path(*skill.folder_path) / "SKILL.md";
    std::ifstream in(file, std::ios::binary);
    const int open_errno = errno;
    if (!in) {
      throw AppError::bad_request("Failed to read skill body at " + file.string() + ": " +
                                  std::strerror(open_errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      throw AppError::bad_request("Failed to read skill body at " + file.string() + ": " +
                                  std::strerror(errno));
    }
    return std::move(text).str();
  }
  if (!skill.body) throw AppError::bad_request("Skill has no body");
  return *skill.body;
}

}  // namespace zarvo_backend::services::user_skill_service
