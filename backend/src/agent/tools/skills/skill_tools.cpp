/*
 * Answers two read requests about the current user's skills: a list of summaries, and one skill
 * with its body and attachments. Both calls get their data from the user skill service, build a
 * JSON object and pass it through compact, which sorts the keys and makes the text. Loading treats
 * the skill row as required and the rest as optional: a failed name lookup is thrown, whereas
 * failed roots or a failed body leave empty fields. For a folder skill the allowed roots must be
 * found first, since the body and the attachment listing both depend on them.
 */
#include "agent/tools/skills/skill_tools.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/skill_folder_service.hpp"
#include "services/agent_config/user_skill_service.hpp"

namespace zarvo_backend::agent::tools::skills {

namespace json = boost::json;
namespace pg = platform::pg;
namespace folders = services::skill_folder_service;
namespace user_skills = services::user_skill_service;
using tool::ToolError;
using tool::ToolResult;

namespace {

// An absent text becomes JSON null, so the key stays in the answer; an empty string stays a
// string.
json::value null_or(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

std::string compact(json::object answer) {
  // Sorting works on a json::value, so the object is moved into one first. With sorted keys the
  // text does not depend on the order in which a caller lists the members.
  json::value v(std::move(answer));
  platform::json::sort_keys(v);
  try {
    return platform::json::to_string(v);
  } catch (const std::exception& e) {
    throw ToolError::internal(e.what());
  }
}

// The folder path as (parent, last component): trailing "/" and "." components are dropped;
// the component is empty when there is none, it is "..", or it is not UTF-8.
std::pair<std::string, std::string> split_skill_folder(std::string_view path) {
  // Both endings are peeled in one loop because they can alternate: "/skills/foo/./" loses "/",
  // then "/.", and leaves "/skills/foo". The size test keeps a lone "/" from being stripped to
  // nothing.
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/.")))
    path.remove_suffix(path.ends_with('/') ? 1 : 2);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  std::string name(path.substr(slash + 1));
  if (name == ".." || name == "." || !platform::text::is_valid_utf8(name)) name.clear();
  // A slash at index 0 is the root itself and is kept, so "/foo" gives the parent "/" and not an
  // empty string.
  return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::move(name)};
}

// The attachments of the skill's folder, in listing order. A folder outside the places where
// the user keeps skills is not listed, as its SKILL.md is not read.
json::array folder_attachments(const std::string& folder_path, const folders::SkillRoots& roots) {
  json::array out;
  const auto [parent, name] = split_skill_folder(folder_path);
  // The roots are checked before the directory is read. An empty name ends here too, as there is
  // no folder to list.
  if (name.empty() || !folders::within_roots(std::filesystem::path(parent) / name, roots)) return out;
  // Each path starts with the folder path as stored, not with the split parts, so it agrees with
  // the folder_path in load_skill's answer.
  for (const auto& entry : folders::list_attachments(parent, name))
    out.push_back(json::object{{"kind", entry.kind},
                               {"name", entry.name},
                               {"path", folder_path + "/" + entry.name},
                               {"size_bytes", entry.size}});
  return out;
}

}  // namespace

tool::ToolDefinition ListSkills::definition() const {
  // The keys are written in alphabetical order by hand, as this schema is passed on without a
  // sort; LoadSkill's schema does the same.
  json::object schema{{"properties", json::object()}, {"type", "object"}};
  return {"list_skills", "List all skills available to the current user.", std::move(schema)};
}

// Takes no arguments and ignores what is sent; ctx.db must be set, and ctx.user_id decides whose
// skills are listed.
ToolResult ListSkills::call(json::value, const tool::ToolContext& ctx) const {
  std::vector<models::skill::SkillSummary> rows;
  try {
    rows = user_skills::SkillRepository(*ctx.db).list_by_user(ctx.user_id);
  } catch (const pg::Error& e) {
    throw ToolError::invalid_input(std::string("Failed to list skills: ") + e.what());
  }
  json::array skills;
  skills.reserve(rows.size());
  // An unknown attachment count is sent as null, which keeps it apart from a count of 0.
  for (const auto& row : rows)
    skills.push_back(
        json::object{{"attachment_count",
                      row.attachment_count ? json::value(*row.attachment_count) : json::value(nullptr)},
                     {"created_at", platform::json::write(row.created_at)},
                     {"description", null_or(row.description)},
                     {"id", row.skill_id.str()},
                     {"name", row.name}});
  return ToolResult::success(compact(json::object{{"skills", std::move(skills)}}));
}

tool::ToolDefinition LoadSkill::definition() const {
  json::object schema{
      {"properties",
       json::object{{"name", json::object{{"description", "The skill name/slug"}, {"type", "string"}}}}},
      {"required", json::array{"name"}},
      {"type", "object"}};
  return {"load_skill", "Load a skill by its name (slug) and return its full body.", std::move(schema)};
}

ToolResult LoadSkill::call(json::value args, const tool::ToolContext& ctx) const {
  // Null is carried along the chain, so arguments that are not an object, an absent name and a
  // name of another type all end in the same error.
  const auto* object = args.if_object();
  const auto* given = object ? object->if_contains("name") : nullptr;
  if (!given || !given->is_string()) throw ToolError::invalid_input("Missing 'name' field");
  // Exact: no trimming, case-sensitive.
  const std::string_view skill_name = given->get_string();
  models::skill::Skill skill;
  try {
    skill = user_skills::get_skill_by_name(*ctx.db, ctx.user_id, skill_name);
  } catch (const error::AppError& e) {
    throw ToolError::invalid_input(e.text());
  }

  // A body that cannot be had and a folder that cannot be listed are no failures: the answer
  // carries an empty body or no attachments.
  std::string body;
  json::array attachments;
  // Stays empty in two cases: the skill has no folder, or its roots could not be had. The
  // conditions below tell the two apart through folder_path.
  std::optional<folders::SkillRoots> roots;
  if (skill.folder_path) {
    try {
      roots = user_skills::allowed_skill_roots(*ctx.db, ctx.user_id);
    } catch (const error::AppError&) {
    }
  }
  // A skill without a folder is resolved against empty roots. A folder skill whose roots failed is
  // skipped, so its body is not read without the bounds it has to lie in.
  if (!skill.folder_path || roots) {
    try {
      body = user_skills::resolve_skill_body(skill, roots.value_or(folders::SkillRoots{}));
    } catch (const error::AppError&) {
    }
  }
  if (skill.folder_path && roots) attachments = folder_attachments(*skill.folder_path, *roots);

  return ToolResult::success(compact(json::object{{"attachments", std::move(attachments)},
                                                  {"body", std::move(body)},
                                                  {"description", null_or(skill.description)},
                                                  {"folder_path", null_or(skill.folder_path)},
                                                  {"id", skill.skill_id.str()},
                                                  {"name", skill.name}}));
}

}  // namespace zarvo_backend::agent::tools::skills
