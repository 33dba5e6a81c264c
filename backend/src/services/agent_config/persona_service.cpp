/*
 * Checks, stores and reads a user's personas, and turns them into the prompt text and the opening
 * skill messages of a conversation. Writes pass their text through the normalizers and their
 * preset through the ownership check before the SQL runs, and database errors leave as AppError,
 * with a clash of names reported as a conflict. Each query on personas is bound to the user id, so
 * another user's persona looks like a missing one. Listing personas seeds the built-in one first;
 * the lookups by id or name do not. Reading a prompt falls back to the identity text when the
 * persona is gone, but not when the database fails.
 */
#include "services/agent_config/persona_service.hpp"

#include <boost/json/object.hpp>

#include "error.hpp"
#include "llm_core/types.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_skill_service.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::services::persona_service {

namespace pg = platform::pg;
namespace log = platform::log;
namespace llm = zarvo_llm_core::types;
using error::AppError;
using models::persona::Persona;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::persona_service";

// The limit in the message comes from the caller's own check, so the two cannot drift apart:
// too_long("name", 80) gives "persona name too long (max 80 characters)".
std::string too_long(std::string_view what, std::size_t limit) {
  return "persona " + std::string(what) + " too long (max " + std::to_string(limit) + " characters)";
}

// The PostgreSQL SQLSTATE for a broken foreign key. delete_persona tells "still in use" from any
// other database failure by this code alone.
constexpr std::string_view kForeignKeyViolation = "23503";

// Why a persona cannot be deleted: the launchers that name it, by name.
std::string persona_in_use(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& persona_id) {
  // Each name is put in single quotes here, so the list built below needs only the commas.
  std::vector<std::string> names;
  // This query only improves the wording of a refusal already decided. If it fails, the error is
  // dropped and the general message below is used, so the caller still gets the conflict rather
  // than a database error.
  try {
    for (const auto& row :
         pool.exec("SELECT name FROM launchers WHERE persona_id = $1 AND user_id = $2 ORDER BY name",
                   {pg::uuid(persona_id), pg::uuid(user_id)}))
      names.push_back("'" + row.get<std::string>(0) + "'");
  } catch (const pg::Error&) {
  }
  // Reached with no names when the query failed or when no launcher of this user names the persona
  // any more.
  if (names.empty()) return "the persona is in use and cannot be deleted";
  std::string list;
  // The separator depends on whether the list is still empty: launchers A and B give "'A', 'B'",
  // and the sentence below then uses "launchers" and "them"; a single one gives "launcher" and
  // "it".
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  return "the persona is used by " + std::string(names.size() == 1 ? "launcher " : "launchers ") + list +
         "; give " + (names.size() == 1 ? "it" : "them") + " another persona before deleting this one";
}

}  // namespace

// Works on the trimmed text and returns it, so callers must store the result and not their input.
// A name of white space alone counts as empty.
std::string normalize_name(std::string_view name) {
  const auto trimmed = platform::text::trim(name);
  if (trimmed.empty()) throw AppError::bad_request("persona name cannot be empty");
  // Counted in code points after trimming, not in bytes: 80 letters "é" take 160 bytes in UTF-8
  // and still pass, while 81 plain letters do not.
  if (platform::text::code_points(trimmed) > kMaxPersonaNameChars)
    throw AppError::bad_request(too_long("name", kMaxPersonaNameChars));
  return std::string(trimmed);
}

// Unlike the name and the prompt, a description may be empty; only its length after trimming is
// limited.
std::string normalize_description(std::string_view description) {
  const auto trimmed = platform::text::trim(description);
  if (platform::text::code_points(trimmed) > kMaxPersonaDescriptionChars)
    throw AppError::bad_request(too_long("description", kMaxPersonaDescriptionChars));
  return std::string(trimmed);
}

// The prompt must not be blank, but no length limit is applied here. White space inside the text
// is kept, since only the ends are trimmed.
std::string normalize_body(std::string_view body) {
  const auto trimmed = platform::text::trim(body);
  if (trimmed.empty()) throw AppError::bad_request("persona system_prompt cannot be empty");
  return std::string(trimmed);
}

namespace {

// A template so that one query serves both a pool and an open transaction; the two public
// overloads below only choose which.
template <class Db>
void check_preset_owner(Db& db, const platform::Uuid& user_id, const platform::Uuid& preset_id) {
  bool owned = false;
  try {
    // Only the presence of a row matters. A preset that does not exist and one of another user
    // both give no row and therefore the same message.
    owned = !db.exec("SELECT preset_id FROM tool_presets WHERE preset_id = $1 AND user_id = $2",
                     {pg::uuid(preset_id), pg::uuid(user_id)})
                 .empty();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!owned)
    throw AppError::bad_request("referenced tool_preset_id " + preset_id.str() +
                                " not found or not owned by user");
}

}  // namespace

void ensure_preset_owned(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& preset_id) {
  check_preset_owner(pool, user_id, preset_id);
}

// update_persona uses this overload so that the check belongs to the same transaction as its row
// lock and its UPDATE.
void ensure_preset_owned(pg::Transaction& tx, const platform::Uuid& user_id,
                         const platform::Uuid& preset_id) {
  check_preset_owner(tx, user_id, preset_id);
}

// Returns the error instead of throwing it, so callers write `throw map_unique_error(e)`. 23505 is
// PostgreSQL's code for a unique violation; create_persona and update_persona can both meet it
// when a name is taken.
AppError map_unique_error(const pg::Error& e) {
  if (e.sqlstate() == "23505") return AppError::conflict("a persona with this name already exists");
  return AppError::database(e);
}

std::vector<Persona> list_personas(pg::Pool& pool, const platform::Uuid& user_id) {
  // Runs before the SELECT so that a user's very first listing already contains the built-in
  // persona. It stands outside the try because it turns its own database errors into AppError.
  ensure_general_assistant_seeded(pool, user_id);
  try {
    // PostgreSQL sorts false before true, so DESC on is_built_in is what brings the built-in
    // persona to the top.
    auto rows =
        pool.exec("SELECT * FROM personas WHERE user_id = $1 ORDER BY is_built_in DESC, updated_at DESC",
                  {pg::uuid(user_id)});
    std::vector<Persona> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(Persona::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Names are trimmed before create_persona or update_persona stores them, so a `name` with outer
// white space finds none of those. A missing persona is an empty result here, where get_persona
// throws.
std::optional<Persona> get_persona_by_name(pg::Pool& pool, const platform::Uuid& user_id,
                                           std::string_view name) {
  try {
    auto row = pool.exec("SELECT * FROM personas WHERE user_id = $1 AND name = $2",
                         {pg::uuid(user_id), pg::text(name)})
                   .maybe_one();
    if (!row) return std::nullopt;
    return Persona::from_row(*row);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

Persona create_persona(pg::Pool& pool, const platform::Uuid& user_id,
                       const models::persona::CreatePersonaRequest& request) {
  auto name = normalize_name(request.name);
  auto description = normalize_description(request.description);
  auto body = normalize_body(request.system_prompt);
  // A request without a preset skips the check and stores none.
  if (request.tool_preset_id) ensure_preset_owned(pool, user_id, *request.tool_preset_id);
  try {
    // RETURNING * hands back the row as stored, including the columns the database fills in, so no
    // second read is needed. is_built_in is a literal FALSE: a request cannot create a built-in
    // persona. The default skills are not looked up here; persist_default_skills_attach_context
    // skips those the user no longer has.
    return Persona::from_row(
        pool.exec("INSERT INTO personas (user_id, name, description, system_prompt, tool_preset_id, "
                  "default_skills, "
                  "is_built_in) VALUES ($1, $2, $3, $4, $5, $6, FALSE) RETURNING *",
                  {pg::uuid(user_id), pg::text(name), pg::text(description), pg::text(body),
                   pg::uuid(request.tool_preset_id), pg::uuid_array(request.default_skills)})
            .one());
  } catch (const pg::Error& e) {
    throw map_unique_error(e);
  }
}

Persona update_persona(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& persona_id,
                       const models::persona::UpdatePersonaRequest& request) {
  try {
    // The row is locked before the change is merged into it: two edits of one persona run one
    // after the other, and the second keeps what the first changed.
    auto tx = pool.begin();
    auto row = tx.exec("SELECT * FROM personas WHERE persona_id = $1 AND user_id = $2 FOR UPDATE",
                       {pg::uuid(persona_id), pg::uuid(user_id)})
                   .maybe_one();
    if (!row) throw AppError::not_found("not found");
    const auto stored = Persona::from_row(*row);
    // The mere presence of a system_prompt is refused, even one equal to the stored text. Name,
    // description, preset and default skills of the built-in persona can still be changed.
    if (stored.is_built_in && request.system_prompt)
      throw AppError::forbidden("the built-in General Assistant Persona's system_prompt is not editable");
    // A member that is absent keeps its stored value, and only given values are normalized. Stored
    // text is written back as it is.
    auto name = request.name ? normalize_name(*request.name) : stored.name;
    auto description = request.description ? normalize_description(*request.description) : stored.description;
    auto body = request.system_prompt ? normalize_body(*request.system_prompt) : stored.system_prompt;
    const auto preset = request.tool_preset_id ? *request.tool_preset_id : stored.tool_preset_id;
    // The check covers the preset that results from the merge, not just a newly given one, so an
    // edit of the name alone also verifies the stored preset again.
    if (preset) ensure_preset_owned(tx, user_id, *preset);
    // A given but empty list replaces the stored skills; only an absent one keeps them. The
    // reference is good until the UPDATE because both `request` and `stored` outlive it.
    const auto& skills = request.default_skills ? *request.default_skills : stored.default_skills;
    // All five editable columns are written, changed or not, which is correct only because
    // `stored` was read under the row lock.
    auto updated = Persona::from_row(
        tx.exec("UPDATE personas SET name = $1, description = $2, system_prompt = $3, tool_preset_id = $4, "
                "default_skills = $5, updated_at = now() WHERE persona_id = $6 AND user_id = $7 RETURNING *",
                {pg::text(name), pg::text(description), pg::text(body), pg::uuid(preset),
                 pg::uuid_array(skills), pg::uuid(persona_id), pg::uuid(user_id)})
            .one());
    // The returned row is converted before the commit, so a conversion that throws skips the
    // commit.
    tx.commit();
    return updated;
  } catch (const pg::Error& e) {
    throw map_unique_error(e);
  }
}

void delete_persona(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& persona_id) {
  // The read comes first to give a precise answer: it throws "not found" for a persona the user
  // does not have, and lets the built-in one be refused as forbidden.
  if (get_persona(pool, user_id, persona_id).is_built_in)
    throw AppError::forbidden("the built-in General Assistant Persona cannot be deleted");
  std::int64_t deleted = 0;
  try {
    // The statement repeats the owner and built-in conditions, so it holds to them by itself even
    // if the row changed after the read above.
    deleted = pool.exec("DELETE FROM personas WHERE persona_id = $1 AND user_id = $2 AND is_built_in = FALSE",
                        {pg::uuid(persona_id), pg::uuid(user_id)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    // Launchers keep their persona: the database refuses the delete while one names it.
    if (e.sqlstate() == kForeignKeyViolation)
      throw AppError::conflict(persona_in_use(pool, user_id, persona_id));
    throw AppError::database(e);
  }
  // The persona was there a moment ago, so zero rows means it went away between the read and the
  // DELETE, for instance through a second request.
  if (deleted == 0) throw AppError::not_found("not found");
}

// Unlike list_personas this neither seeds the built-in persona nor loads the prompts, and it sorts
// by name instead of by last change. The row indexes below follow the column order of the SELECT.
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

// The lookup the other functions build on: delete_persona uses it to see what it may delete, and
// resolve_persona_body relies on its NotFound kind to choose the fallback.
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
  if (!persona_id) return identity_prose();
  try {
    return get_persona(pool, user_id, *persona_id).system_prompt;
  } catch (const AppError& e) {
    // Only a missing persona leads to the fallback. Any other failure is passed on unchanged, so a
    // database outage does not quietly swap a user's prompt for the identity text.
    if (e.kind() != AppError::Kind::NotFound) throw;
  }
  log::emit(log::Level::Warn, kTarget,
            "persona referenced by session-create not found; falling back to identity_prose()",
            {log::display("persona_id", persona_id->str())});
  return identity_prose();
}

std::size_t persist_default_skills_attach_context(pg::Pool& pool, const platform::Uuid& user_id,
                                                  const platform::Uuid& session_id,
                                                  const std::vector<platform::Uuid>& skill_ids) {
  namespace skills = services::user_skill_service;
  namespace store = services::agent_session_service;
  std::size_t attached = 0;
  for (const auto& skill_id : skill_ids) {
    // Declared outside the try because the code after it needs the skill; the catch either throws
    // or moves on to the next id, so a default-constructed skill is never written.
    models::skill::Skill skill;
    try {
      skill = skills::get_skill(pool, user_id, skill_id);
    } catch (const AppError& e) {
      // A deleted skill is recognized by the text of the error, not by its kind, so this depends
      // on get_skill using exactly kSkillNotFound. Any other failure ends the loop as an internal
      // error with the same text.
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
    // The skill reaches the model as an answered attach_context call.
    const std::string call_id = "attach_ctx_skill_" + skill_id.str() + "_" + session_id.str();
    // The call and the result below carry the same call_id, which is how a provider pairs them.
    // The id joins skill and conversation, so different skills in one conversation get different
    // ids.
    const std::vector<llm::ContentBlock> call{
        llm::ContentBlock::ToolUse{call_id, "attach_context", std::move(input)}};
    // A skill without a body still gets its heading, followed by an empty text.
    const std::vector<llm::ContentBlock> result{llm::ContentBlock::ToolResult{
        call_id, "# Default Skill: " + skill.name + "\n\n" + skill.body.value_or(""), std::nullopt,
        std::nullopt}};
    // The call and its result are stored together: a call without its result would be refused
    // by the providers at the conversation's next turn.
    try {
      // The call is stored under "assistant" and the result under "user", in that order, as the
      // model's tool protocol expects. Each skill has its own save: if the third fails, the first
      // two pairs stay and the exception replaces the count.
      store::save_messages(
          pool, session_id,
          {{"assistant", platform::json::write(call)}, {"user", platform::json::write(result)}});
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    ++attached;
  }
  return attached;
}

void ensure_general_assistant_seeded(pg::Pool& pool, const platform::Uuid& user_id) {
  try {
    // ON CONFLICT without a target accepts a clash with any unique constraint, so repeated or
    // simultaneous calls leave the existing row as it is. That is why list_personas can call this
    // every time.
    pool.exec(
        "INSERT INTO personas (user_id, name, system_prompt, is_built_in) "
        "VALUES ($1, 'General Assistant', $2, TRUE) ON CONFLICT DO NOTHING",
        {pg::uuid(user_id), pg::text(identity_prose())});
  } catch (const pg::Error& e) {
    throw error::AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::persona_service
