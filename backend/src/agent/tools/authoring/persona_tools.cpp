/*
 * Lets the model read, list, create, edit and delete the calling user's personas through the
 * persona service. A write first reads its arguments, then offers the action to the
 * external-action gate, and touches the service only when the gate returns nothing; the read tools
 * go straight to the service. Service failures are turned into tool failures by service_call, as
 * invalid input everywhere but in the listing, which reports them as internal. Results are either
 * a serialized record or a status object. Every service call dereferences the context's database,
 * so it must be set.
 */
#include "agent/tools/authoring/persona_tools.hpp"

#include <boost/json/array.hpp>

#include "agent/tools/authoring/authoring_frame.hpp"
#include "models/agent_config/persona.hpp"
#include "services/agent_config/persona_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace persona_model = models::persona;
namespace personas = services::persona_service;
using effects::InternalSurface;
using tool::ToolResult;

// The sole argument is required, and its key must match the one that call hands to parse_uuid.
tool::ToolDefinition GetPersonaTool::definition() const {
  return {"get_persona",
          "Fetch one Persona in full (system prompt, bound preset, default skills). Use before "
          "`update_persona`.",
          object_schema({{"persona_id", property("string")}}, {"persona_id"})};
}

std::vector<effects::EffectSchema> GetPersonaTool::effect_schema() const {
  return {reads(InternalSurface::PersonaLibrary)};
}

ToolResult GetPersonaTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "persona_id");
  // The service receives the user as well as the persona id, and whatever AppError or database
  // error it raises reaches the model as invalid input with its full display text.
  auto found = service_call(FailureKind::InvalidInput,
                            [&] { return personas::get_persona(*ctx.db, ctx.user_id, id); });
  return ToolResult::success(serialize(found));
}

tool::ToolDefinition ListPersonasTool::definition() const {
  return {"list_personas",
          "List the user's Personas (id, name, description, bound preset). Call before creating one to avoid "
          "duplicates.",
          object_schema({}, {})};
}

// Declared as a read, although the listing may first seed the built-in persona.
std::vector<effects::EffectSchema> ListPersonasTool::effect_schema() const {
  return {reads(InternalSurface::PersonaLibrary)};
}

ToolResult ListPersonasTool::call(json::value, const tool::ToolContext& ctx) const {
  // The listing seeds the built-in General Assistant first.
  auto list =
      service_call(FailureKind::Internal, [&] { return personas::list_personas(*ctx.db, ctx.user_id); });
  return ToolResult::success(serialize(list));
}

tool::ToolDefinition CreatePersonaTool::definition() const {
  // The default_skills schema is written out by hand because property has no parameter for the
  // items of an array. Only the name and the system prompt are required, so a persona can start
  // with no preset and no skills.
  return {
      "create_persona",
      "Author a Persona — a named agent configuration (system prompt + an optional bound Tool Preset + "
      "default skills) the user can pick for a conversation. Routes through the approval Outbox.",
      object_schema({{"name", property("string")},
                     {"description", property("string")},
                     {"system_prompt", property("string", "The persona's system prompt.")},
                     {"tool_preset_id", property("string", "Optional Tool Preset UUID to bind.")},
                     {"default_skills",
                      json::object{{"type", "array"},
                                   {"items", property("string")},
                                   {"description", "Optional skill UUIDs auto-loaded for this persona."}}}},
                    {"name", "system_prompt"})};
}

std::vector<effects::EffectSchema> CreatePersonaTool::effect_schema() const {
  return {writes(InternalSurface::PersonaLibrary)};
}

ToolResult CreatePersonaTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Reading comes first for two reasons: a malformed payload is refused before it can be queued,
  // and the summary needs the name from the request.
  auto request = read_request<persona_model::CreatePersonaRequest>(args, name());
  // The summary shows the name as sent; the service trims it when the write happens.
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Create persona '" + request.name + "'"))
    return *queued;
  // Reached only when the gate gave no result; otherwise the queued answer has already been
  // returned and no persona was created by this call.
  auto created = service_call(FailureKind::InvalidInput,
                              [&] { return personas::create_persona(*ctx.db, ctx.user_id, request); });
  // Uses the name from the created record, since trimming can make it differ from the one sent: a
  // request for " Editor " is answered with "Editor".
  return ToolResult::success(status_object("created", "persona_id", created.persona_id, &created.name));
}

tool::ToolDefinition UpdatePersonaTool::definition() const {
  // Just the id is required, so a single changed field makes a valid request.
  return {"update_persona",
          "Edit a Persona. Send only the fields to change. The built-in General Assistant's system_prompt "
          "cannot be edited. Routes through the approval Outbox.",
          object_schema({{"persona_id", property("string", "UUID of the persona to update.")},
                         {"name", property("string")},
                         {"description", property("string")},
                         {"system_prompt", property("string")},
                         {"tool_preset_id", property("string", "Set to a UUID to bind, or null to clear.")},
                         {"default_skills", json::object{{"type", "array"}, {"items", property("string")}}}},
                        {"persona_id"})};
}

std::vector<effects::EffectSchema> UpdatePersonaTool::effect_schema() const {
  return {writes(InternalSurface::PersonaLibrary)};
}

ToolResult UpdatePersonaTool::call(json::value args, const tool::ToolContext& ctx) const {
  // The id is read separately from the request record because the service takes it as its own
  // argument and the gate's summary quotes it.
  const auto id = tool::parse_uuid(args, "persona_id");
  // `tool_preset_id` keeps its three states: absent keeps, null clears, a UUID binds.
  auto request = read_request<persona_model::UpdatePersonaRequest>(args, name());
  // The persona is named by id here, as an edit that leaves the name alone has no name to show.
  // The gate gets the arguments themselves rather than the parsed record, so the distinction
  // between an absent field and a null one is not lost on the way.
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Update persona " + id.str()))
    return *queued;
  auto updated = service_call(FailureKind::InvalidInput,
                              [&] { return personas::update_persona(*ctx.db, ctx.user_id, id, request); });
  // The id is the one that was asked for, while the name comes from the record after the edit.
  // Changing only the system prompt therefore still returns the persona's current name.
  return ToolResult::success(status_object("updated", "persona_id", id, &updated.name));
}

tool::ToolDefinition DeletePersonaTool::definition() const {
  return {
      "delete_persona",
      "Delete a Persona. The built-in General Assistant cannot be deleted. Routes through the approval "
      "Outbox.",
      object_schema({{"persona_id", property("string", "UUID of the persona to delete.")}}, {"persona_id"})};
}

std::vector<effects::EffectSchema> DeletePersonaTool::effect_schema() const {
  return {writes(InternalSurface::PersonaLibrary)};
}

ToolResult DeletePersonaTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "persona_id");
  // The gate is asked before the service looks at the persona, so an id that matches nothing can
  // still be queued; the service's own checks apply only when the delete is carried out.
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Delete persona " + id.str()))
    return *queued;
  // An exception from the service skips the status below, so "deleted" is reported only when the
  // service returned normally.
  service_call(FailureKind::InvalidInput, [&] { personas::delete_persona(*ctx.db, ctx.user_id, id); });
  // No name is passed, so the answer holds just the status and the id.
  return ToolResult::success(status_object("deleted", "persona_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
