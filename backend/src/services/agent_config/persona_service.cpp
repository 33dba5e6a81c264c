#include "services/agent_config/persona_service.hpp"

#include <boost/json/object.hpp>

#include "agent/context/context_blocks.hpp"
#include "agent/context/prompt.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::services::persona_service {

namespace pg = platform::pg;
namespace log = platform::log;
using error::AppError;
using models::persona::Persona;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::persona_service";

}  // namespace

std::vector<std::pair<std::string, std::string>> list_persona_name_description(
    pg::Pool& pool, const platform::Uuid& user_id) {
  try {
    auto rows = pool.exec(
        "SELECT name, description FROM personas WHERE user_id = $1 ORDER BY is_built_in DESC, name ASC",
        {pg::uuid(user_id)});
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
    return out;
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

Persona get_persona(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& persona_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec("SELECT * FROM personas WHERE persona_id = $1 AND user_id = $2",
                    {pg::uuid(persona_id), pg::uuid(user_id)})
              .maybe_one();
    if (row) return Persona::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  throw AppError::not_found("not found");
}

std::string resolve_persona_body(pg::Pool& pool, const platform::Uuid& user_id,
                                 const std::optional<platform::Uuid>& persona_id) {
  if (!persona_id) return agent::prompt::identity_prose();
  try {
    return get_persona(pool, user_id, *persona_id).system_prompt;
  } catch (const AppError& e) {
    if (e.kind() != AppError::Kind::NotFound) throw;
  }
  log::emit(log::Level::Warn, kTarget,
            "persona referenced by session-create not found; falling back to identity_prose()",
            {log::display("persona_id", persona_id->str())});
  return agent::prompt::identity_prose();
}

std::size_t persist_default_skills_attach_context(pg::Pool& pool, const platform::Uuid& user_id,
                                                  const platform::Uuid& session_id,
                                                  const std::vector<platform::Uuid>& skill_ids) {
  namespace skills = services::user_skill_service;
  namespace store = services::agent_session_service;
  std::size_t attached = 0;
  for (const auto& skill_id : skill_ids) {
    models::skill::Skill skill;
    try {
      skill = skills::get_skill(pool, user_id, skill_id);
    } catch (const AppError& e) {
      if (e.text() != skills::kSkillNotFound) throw AppError::internal(e.text());
      log::emit(log::Level::Info, kTarget,
                "default-skills entry references deleted Skill — dropping silently",
                {log::display("user_id", user_id.str()), log::display("session_id", session_id.str()),
                 log::display("skill_id", skill_id.str())});
      continue;
    }
    boost::json::object input;
    input["kind"] = "default_skill";
    input["skill_id"] = skill_id.str();
    input["skill_name"] = skill.name;
    auto [call, result] = agent::context_blocks::make_pair(
        "attach_ctx_skill_" + skill_id.str() + "_" + session_id.str(), "attach_context",
        "# Default Skill: " + skill.name + "\n\n" + skill.body.value_or(""), std::nullopt, std::move(input));
    try {
      store::save_message(pool, session_id, "assistant", platform::json::write(call.content));
      store::save_message(pool, session_id, "user", platform::json::write(result.content));
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    ++attached;
  }
  return attached;
}

void ensure_general_assistant_seeded(pg::Pool& pool, const platform::Uuid& user_id) {
  try {
    pool.exec(
        "INSERT INTO personas (user_id, name, system_prompt, is_built_in) "
        "VALUES ($1, 'General Assistant', $2, TRUE) ON CONFLICT DO NOTHING",
        {pg::uuid(user_id), pg::text(agent::prompt::identity_prose())});
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::persona_service
