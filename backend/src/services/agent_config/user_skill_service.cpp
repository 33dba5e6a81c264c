/*
 * Keeps a user's skills in the `skills` table and ties folder-backed ones to their SKILL.md on
 * disk. SkillRepository builds the SQL and lets pg::Error escape; the free functions check the
 * size limits before a write and turn pg::Error into an AppError with the operation's own prefix.
 * A sync takes the folder name from the path, reads the folder, then inserts or updates the row of
 * that name. resolve_skill_body goes back to the disk when a skill has a folder path, so the
 * stored body is its source only for skills without one. Each statement on existing rows filters
 * by user_id, which makes another user's skill look like a missing one.
 */
#include "services/agent_config/user_skill_service.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "error.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"

namespace zarvo_backend::services::user_skill_service {

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace folders = skill_folder_service;
using error::AppError;
using models::skill::Skill;
using models::skill::SkillSummary;

std::optional<std::string> skill_text_member(const boost::json::value& args, std::string_view key) {
  const auto* object = args.if_object();
  if (!object) return std::nullopt;
  const auto* found = object->if_contains(key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// `trimmed` is a view into `text`, so `text` has to outlive it and the result is copied out. "
// pdf " gives "pdf", while "   " gives no value at all, unlike the blank name in skill_changes.
std::optional<std::string> required_skill_text(const boost::json::value& args, std::string_view key) {
  auto text = skill_text_member(args, key);
  const auto trimmed = text ? platform::text::trim(*text) : std::string_view();
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SkillChanges skill_changes(const boost::json::value& args) {
  SkillChanges changes;
  changes.name = skill_text_member(args, "name");
  // A name of spaces becomes a present, empty string rather than an absent one, so none() is false
  // for it and skill_limits_fault refuses it as 0 characters.
  if (changes.name) changes.name = std::string(platform::text::trim(*changes.name));
  changes.description = skill_text_member(args, "description");
  changes.body = skill_text_member(args, "body");
  return changes;
}

namespace {

// The trailing space lets a WHERE clause be appended directly. attachment_count is not selected
// here; list_by_user reads it with its own column list.
constexpr std::string_view kSkillColumns =
    "SELECT skill_id, user_id, name, description, body, folder_path, created_at, updated_at FROM skills ";

// The limits the table's own description sets; the text of a refusal, empty when they hold.
std::string skill_limits_fault(const std::optional<std::string>& name,
                               const std::optional<std::string>& body) {
  // An absent member passes, so an update is checked only on what it changes.
  if (name) {
    // Names are measured in code points and bodies in bytes: 64 two-byte letters take 128 bytes
    // and still pass.
    const auto chars = platform::text::code_points(*name);
    if (chars == 0 || chars > kMaxSkillNameChars)
      return "skill name must be 1 to " + std::to_string(kMaxSkillNameChars) + " characters";
  }
  // A body of exactly 102400 bytes passes; 102401 is refused.
  if (body && body->size() > kMaxSkillBodyBytes)
    return "skill body too large (max " + std::to_string(kMaxSkillBodyBytes) + " bytes)";
  // The empty string means "no fault"; callers test it with empty() and otherwise put it after
  // their own prefix.
  return {};
}

}  // namespace

std::vector<SkillSummary> SkillRepository::list_by_user(const platform::Uuid& user_id) {
  // The body is left out of the query, so a long list does not carry up to 100 KB of text for each
  // skill.
  auto rows = pool_.exec(
      "SELECT skill_id, user_id, name, description, folder_path, attachment_count, created_at, updated_at "
      "FROM skills WHERE user_id = $1 ORDER BY name",
      {pg::uuid(user_id)});
  std::vector<SkillSummary> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(SkillSummary::from_row(row));
  return out;
}

std::optional<Skill> SkillRepository::get_by_name(std::string_view name, const platform::Uuid& user_id) {
  auto row = pool_
                 .exec(std::string(kSkillColumns) + "WHERE name = $1 AND user_id = $2",
                       {pg::text(name), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return Skill::from_row(*row);
}

std::optional<Skill> SkillRepository::get_by_id(const platform::Uuid& skill_id,
                                                const platform::Uuid& user_id) {
  auto row = pool_
                 .exec(std::string(kSkillColumns) + "WHERE skill_id = $1 AND user_id = $2",
                       {pg::uuid(skill_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return Skill::from_row(*row);
}

Skill SkillRepository::insert(const platform::Uuid& skill_id, const platform::Uuid& user_id,
                              std::string_view name, const std::optional<std::string>& description,
                              const std::optional<std::string>& body,
                              const std::optional<std::string>& folder_path,
                              std::optional<std::int32_t> attachment_count) {
  // RETURNING * brings back created_at and updated_at, which the statement does not supply itself.
  // An absent attachment_count is sent as a NULL typed int4, matching the type a present count
  // has.
  return Skill::from_row(
      pool_
          .exec("INSERT INTO skills (skill_id, user_id, name, description, body, "
                "folder_path, attachment_count) VALUES ($1, $2, $3, "
                "$4, $5, $6, $7) RETURNING *",
                {pg::uuid(skill_id), pg::uuid(user_id), pg::text(name), pg::text(description), pg::text(body),
                 pg::text(folder_path),
                 attachment_count ? pg::int4(*attachment_count) : pg::null(pg::oid::kInt4)})
          .one());
}

Skill SkillRepository::update(const platform::Uuid& user_id, const platform::Uuid& skill_id,
                              const std::optional<std::string>& name,
                              const std::optional<std::string>& description,
                              const std::optional<std::string>& body,
                              const std::optional<std::string>& folder_path,
                              std::optional<std::int32_t> attachment_count) {
  // The SET list grows with the members present. With a name and a body it becomes "name = $1,
  // body = $2", and the WHERE clause then uses $3 for the user and $4 for the skill. An absent
  // member keeps its stored value, so this method cannot set a column back to NULL.
  std::string sql = "UPDATE skills SET ";
  std::vector<pg::Param> params;
  // Column names come from this fixed list and values travel only as parameters. The pointers
  // avoid copying the optionals, hence `*value` for the optional and `**value` for its string.
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"name", &name}, {"description", &description}, {"body", &body}, {"folder_path", &folder_path}};
  for (const auto& [column, value] : columns) {
    if (!*value) continue;
    // `params` also tells whether a column has been written yet: the comma is needed from the
    // second one on.
    if (!params.empty()) sql += ", ";
    // Pushed before the placeholder is written, because Postgres counts parameters from $1 and the
    // new size is then the right number.
    params.push_back(pg::text(**value));
    sql += std::string(column) + " = $" + std::to_string(params.size());
  }
  if (attachment_count) {
    if (!params.empty()) sql += ", ";
    params.push_back(pg::int4(*attachment_count));
    sql += "attachment_count = $" + std::to_string(params.size());
  }
  // An empty SET list would be invalid SQL. Throwing pg::Error, not AppError, lets the service
  // functions add their prefix as for a database failure.
  if (params.empty())
    throw pg::Error(pg::Error::Kind::InvalidParameter,
                    "encountered unexpected or invalid data: No fields to update");
  // The number after the last SET parameter. The two pushes below must keep the order used in the
  // text: user first, then skill.
  const auto n = params.size() + 1;
  sql += " WHERE user_id = $" + std::to_string(n) + " AND skill_id = $" + std::to_string(n + 1) +
         "\n    RETURNING skill_id, user_id, name, description, body, folder_path, created_at, updated_at";
  params.push_back(pg::uuid(user_id));
  params.push_back(pg::uuid(skill_id));
  // An id the user does not own matches no row, so one() throws and update_skill reports "Failed
  // to update skill: …", not kSkillNotFound.
  return Skill::from_row(pool_.exec(sql, params).one());
}

std::int64_t SkillRepository::remove(const platform::Uuid& user_id, const platform::Uuid& skill_id) {
  return pool_
      .exec("DELETE FROM skills WHERE user_id = $1 AND skill_id = $2",
            {pg::uuid(user_id), pg::uuid(skill_id)})
      .rows_affected();
}

std::vector<SkillSummary> list_skills(pg::Pool& pool, const platform::Uuid& user_id) {
  try {
    return SkillRepository(pool).list_by_user(user_id);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to list skills: ") + e.what());
  }
}

Skill get_skill(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& skill_id) {
  std::optional<Skill> skill;
  try {
    skill = SkillRepository(pool).get_by_id(skill_id, user_id);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to fetch skill: ") + e.what());
  }
  if (!skill) throw AppError::bad_request(std::string(kSkillNotFound));
  // The move is written out because `*skill` is not a plain local variable; returning it without
  // std::move would copy the whole body.
  return std::move(*skill);
}

Skill get_skill_by_name(pg::Pool& pool, const platform::Uuid& user_id, std::string_view name) {
  std::optional<Skill> skill;
  try {
    skill = SkillRepository(pool).get_by_name(name, user_id);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to fetch skill by name: ") + e.what());
  }
  if (!skill) throw AppError::bad_request("Skill '" + std::string(name) + "' not found");
  return std::move(*skill);
}

Skill create_skill(pg::Pool& pool, const platform::Uuid& user_id,
                   const models::skill::CreateSkillRequest& request) {
  // Only an absent name becomes "untitled"; a given empty name stays empty and is refused by the
  // limit check.
  const std::string name = request.name.value_or("untitled");
  if (auto fault = skill_limits_fault(name, request.body); !fault.empty())
    throw AppError::bad_request("Failed to create skill: " + fault);
  try {
    // Passing no folder path is what makes this a database skill: resolve_skill_body will return
    // the stored body, and attachment_count stays NULL.
    return SkillRepository(pool).insert(platform::Uuid::v4(), user_id, name, request.description,
                                        request.body, std::nullopt);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to create skill: ") + e.what());
  }
}

Skill update_skill(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& skill_id,
                   const models::skill::UpdateSkillRequest& request) {
  if (auto fault = skill_limits_fault(request.name, request.body); !fault.empty())
    throw AppError::bad_request("Failed to update skill: " + fault);
  try {
    // Without a folder path here the column is left out of the SET list. A folder skill edited
    // this way therefore remains one, and resolve_skill_body still reads its SKILL.md instead of
    // the body stored here.
    return SkillRepository(pool).update(user_id, skill_id, request.name, request.description, request.body,
                                        std::nullopt);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to update skill: ") + e.what());
  }
}

void delete_skill(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& skill_id) {
  try {
    SkillRepository(pool).remove(user_id, skill_id);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to delete skill: ") + e.what());
  }
}

Skill upsert_skill_by_name(pg::Pool& pool, const platform::Uuid& user_id, std::string_view name,
                           const std::optional<std::string>& description, const std::string& body,
                           const std::string& folder_path, std::int32_t attachment_count) {
  SkillRepository repository(pool);
  std::optional<Skill> existing;
  try {
    existing = repository.get_by_name(name, user_id);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to check existing skill: ") + e.what());
  }
  if (auto fault = skill_limits_fault(std::string(name), body); !fault.empty())
    throw AppError::bad_request("Failed to upsert skill: " + fault);
  try {
    // Only a new skill gets a fresh id. An update goes through the id just looked up, so
    // references to the skill by id survive repeated syncs.
    if (!existing)
      return repository.insert(platform::Uuid::v4(), user_id, name, description, body, folder_path,
                               attachment_count);
    return repository.update(user_id, existing->skill_id, std::string(name), description, body, folder_path,
                             attachment_count);
  } catch (const pg::Error& e) {
    throw AppError::bad_request(std::string("Failed to upsert skill: ") + e.what());
  }
}

folders::SkillRoots allowed_skill_roots(pg::Pool& pool, const platform::Uuid& user_id) {
  // getenv returns null when HOME is unset, and building a path from null is undefined, so an
  // empty path is passed instead.
  const char* home = std::getenv("HOME");
  return folders::skill_roots(home ? fs::path(home) : fs::path(),
                              user_agent_defaults_service::get_project_roots(pool, user_id));
}

models::skill::SkillSyncResponse sync_skill_folder(pg::Pool& pool, const platform::Uuid& user_id,
                                                   const std::string& folder_path,
                                                   const folders::SkillRoots& roots) {
  // A view that only shrinks at its end; `folder_path` itself stays as given. The size check keeps
  // a lone "/", so "///" ends as "/" and is refused below.
  std::string_view path = folder_path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Drops trailing "/." parts so that the last component is the real folder name: "/a/pdf//./"
  // becomes "/a/pdf//.", then "/a/pdf/", then "/a/pdf". A bare "/." is kept and fails the name
  // check.
  while (path.size() > 2 && path.ends_with("/.")) {
    path.remove_suffix(2);
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  }
  if (path.empty() || path == "/") throw AppError::bad_request("folder_path has no parent directory");
  // Splits "/a/pdf" into parent "/a" and name "pdf". For "/pdf" the slash is at 0 and the parent
  // keeps one character, "/"; for "pdf" the parent is empty.
  const auto slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const std::string parent(slash == std::string_view::npos ? std::string_view()
                                                           : path.substr(0, slash == 0 ? 1 : slash));
  // A last component of ".." or "." does not name the folder it leads to, and the name is stored
  // as the skill's name, so it must also be valid UTF-8.
  if (name == ".." || name == "." || !platform::text::is_valid_utf8(name))
    throw AppError::bad_request("folder_path has no folder name");

  // The folder is read before any write, so one that cannot be read leaves the stored skill
  // unchanged.
  models::skill::SkillFolderContent content;
  try {
    content = folders::read_skill_folder(parent, name, roots);
  } catch (const folders::FolderError& e) {
    throw AppError::bad_request(std::string("Failed to read folder: ") + e.what());
  }
  // Chooses only which list of the answer gets the name. A missing skill arrives as an AppError,
  // which leaves the flag false; upsert_skill_by_name does its own look-up to decide between
  // insert and update.
  bool existed = false;
  try {
    get_skill_by_name(pool, user_id, name);
    existed = true;
  } catch (const AppError&) {
  }
  // A folder holding more attachments than the column counts is shown with the column's largest.
  const auto attachments = static_cast<std::int32_t>(std::min<std::size_t>(
      content.attachments.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  // The path is stored as the caller wrote it: "/a/pdf/" keeps its slash while the skill is named
  // "pdf". A failed write throws here, before the answer names the skill.
  upsert_skill_by_name(pool, user_id, name, content.description, content.body, folder_path, attachments);
  models::skill::SkillSyncResponse answer;
  (existed ? answer.updated : answer.created).push_back(name);
  return answer;
}

std::string resolve_skill_body(const Skill& skill, const folders::SkillRoots& roots) {
  // The folder takes precedence over a stored body, and a failed read is reported rather than
  // replaced by that body, which may be older than the file.
  if (skill.folder_path) {
    const fs::path folder(*skill.folder_path);
    try {
      return folders::read_skill_file(folder, roots);
    } catch (const folders::FolderError& e) {
      throw AppError::bad_request("Failed to read skill body at " + (folder / "SKILL.md").string() + ": " +
                                  e.what());
    }
  }
  // Only a NULL body fails; an empty one is present and is returned as it is.
  if (!skill.body) throw AppError::bad_request("Skill has no body");
  return *skill.body;
}

}  // namespace zarvo_backend::services::user_skill_service
