/*
 * Lets an agent create, edit or delete a user's skills. Arguments are checked first, then the
 * approval gate may take the action over, and otherwise a `SkillRepository` built on the context's
 * database runs one operation for the current user. Unlike the sibling tools that go through
 * `service_call`, these catch `pg::Error` themselves and rethrow it as invalid input with a
 * "Failed to ..." prefix. Exceptions of other types pass through unchanged.
 */
#include "agent/tools/authoring/skill_authoring.hpp"

#include <boost/json/array.hpp>
#include <optional>

#include "agent/tools/authoring/authoring_frame.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/agent_config/user_skill_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace pg = platform::pg;
using effects::InternalSurface;
using services::user_skill_service::SkillRepository;
using tool::ToolError;
using tool::ToolResult;

namespace {

// The member trimmed; invalid input "missing or empty '<key>'" when it is absent or blank.
std::string required_skill_text(const json::value& args, std::string_view key) {
  // The service helper reports a missing text as an empty optional; this wrapper turns that into
  // the tool error, so callers can use the returned string without a test.
  auto text = services::user_skill_service::required_skill_text(args, key);
  if (!text) throw ToolError::invalid_input("missing or empty '" + std::string(key) + "'");
  return *text;
}

}  // namespace

tool::ToolDefinition CreateSkillTool::definition() const {
  return {
      "create_skill",
      "Author a new reusable Skill — a named, on-demand instruction set the agent (or the user via "
      "`skill/<name>`) can load later with `load_skill`. Use this to capture a repeatable procedure you've "
      "worked out so it can be reused across conversations. Routes through the approval Outbox; the user "
      "confirms before the Skill is saved.",
      object_schema(
          {{"name",
            property("string",
                     "Kebab-case slug (lowercase letters/digits, hyphens between words, must start with a "
                     "letter, no consecutive hyphens). This is the `skill/<name>` invocation handle.")},
           {"description",
            property("string",
                     "One-line summary of when to use this skill — the discovery signal shown by "
                     "`list_skills`.")},
           {"body",
            property("string",
                     "The skill's full instructions (markdown). Injected into the conversation when the "
                     "skill is loaded.")}},
          {"name", "description", "body"})};
}

std::vector<effects::EffectSchema> CreateSkillTool::effect_schema() const {
  return {writes(InternalSurface::SkillLibrary)};
}

ToolResult CreateSkillTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Name is checked before body, so a call lacking both is told about "name" alone.
  const auto skill_name = required_skill_text(args, "name");
  // The schema asks for a description; a call without one stores the empty string.
  const auto description = services::user_skill_service::skill_text_member(args, "description").value_or("");
  const auto body = required_skill_text(args, "body");
  // When the gate returns a result, the call stops before the insert. The required texts have been
  // checked by then, so a call without a name or body is not queued.
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Create skill '" + skill_name + "'"))
    return *queued;
  // Declared outside the `try` because the reply below needs the stored row's id and name.
  models::skill::Skill created;
  try {
    // The new id is generated here, after the gate, so a queued call has not been given a skill id
    // yet.
    created = SkillRepository(*ctx.db).insert(platform::Uuid::v4(), ctx.user_id, skill_name, description,
                                              body, std::nullopt);
  } catch (const pg::Error& e) {
    // The database's own message is appended, so the caller sees why the insert was turned down.
    throw ToolError::invalid_input(std::string("Failed to create skill: ") + e.what());
  }
  return ToolResult::success(status_object("created", "skill_id", created.skill_id, &created.name));
}

tool::ToolDefinition UpdateSkillTool::definition() const {
  // Only `skill_id` is required by the schema. That at least one other field must be present is
  // not expressed there; `call` enforces it.
  return {
      "update_skill",
      "Edit an existing Skill in place. Send only the fields you want to change — omitted fields are left "
      "untouched. Find the `skill_id` with `list_skills`. Routes through the approval Outbox.",
      object_schema({{"skill_id", property("string", "UUID of the skill to update (from `list_skills`).")},
                     {"name", property("string", "New kebab-case slug (optional).")},
                     {"description", property("string", "New one-line summary (optional).")},
                     {"body", property("string", "New full instructions (optional).")}},
                    {"skill_id"})};
}

std::vector<effects::EffectSchema> UpdateSkillTool::effect_schema() const {
  return {writes(InternalSurface::SkillLibrary)};
}

ToolResult UpdateSkillTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "skill_id");
  // Collects the optional fields into one value, which serves both the emptiness test below and
  // the column arguments of the update.
  const auto changes = services::user_skill_service::skill_changes(args);
  // Tested before the gate, so an edit that changes nothing is not queued for approval. For
  // example, arguments holding just `skill_id` are refused here.
  if (changes.none())
    throw ToolError::invalid_input("nothing to update: provide at least one of name, description, body");
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Update skill " + id.str()))
    return *queued;
  // Filled by the repository call, so the name in the reply is the one it returned, which also
  // covers an edit that leaves the name out.
  models::skill::Skill updated;
  try {
    // Sets only the given columns; `updated_at` stays as it was.
    updated = SkillRepository(*ctx.db).update(ctx.user_id, id, changes.name, changes.description,
                                              changes.body, std::nullopt);
  } catch (const pg::Error& e) {
    throw ToolError::invalid_input(std::string("Failed to update skill: ") + e.what());
  }
  return ToolResult::success(status_object("updated", "skill_id", id, &updated.name));
}

tool::ToolDefinition DeleteSkillTool::definition() const {
  return {
      "delete_skill",
      "Permanently delete a Skill. Find the `skill_id` with `list_skills`. Routes through the approval "
      "Outbox; the user confirms before the Skill is removed.",
      object_schema({{"skill_id", property("string", "UUID of the skill to delete (from `list_skills`).")}},
                    {"skill_id"})};
}

std::vector<effects::EffectSchema> DeleteSkillTool::effect_schema() const {
  return {writes(InternalSurface::SkillLibrary)};
}

ToolResult DeleteSkillTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "skill_id");
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Delete skill " + id.str()))
    return *queued;
  // Receives the count from `remove`. It lives outside the `try` because a delete that matches
  // nothing raises no database error and has to be told apart afterwards.
  std::int64_t deleted = 0;
  try {
    deleted = SkillRepository(*ctx.db).remove(ctx.user_id, id);
  } catch (const pg::Error& e) {
    throw ToolError::invalid_input(std::string("Failed to delete skill: ") + e.what());
  }
  // A delete that matched no skill of the user is a failure, not a "deleted".
  if (deleted == 0) throw ToolError::invalid_input("Failed to delete skill: not found");
  // Reached only with a non-zero count; the reply carries the id alone, since no row was read back
  // to supply a name.
  return ToolResult::success(status_object("deleted", "skill_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
