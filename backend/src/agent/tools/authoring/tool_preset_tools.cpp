/*
 * Lets an agent read, list, create, edit and delete tool presets, which select the tools a session
 * runs with. Reads go directly to the preset service, while writes first pass the approval gate
 * and stop there if it returns a result. Creating and editing have one more step than the other
 * authoring tools: the tool names in the arguments are compared with the current catalog before
 * the gate. A preset naming an unknown tool is therefore refused before anyone is asked to approve
 * it.
 */
#include "agent/tools/authoring/tool_preset_tools.hpp"

#include <boost/json/array.hpp>
#include <set>

#include "agent/tool_sets.hpp"
#include "agent/tools/authoring/authoring_frame.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "services/agent_config/tool_preset_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace preset_model = models::tool_preset;
namespace presets = services::tool_preset_service;
using effects::InternalSurface;
using tool::ToolResult;

namespace {

// Builds the schema for an array of strings. The description is optional because the update schema
// lists the same fields without repeating their texts.
json::object name_list_property(std::string_view description = {}) {
  json::object p{{"type", "array"}, {"items", property("string")}};
  // An empty description is left out altogether, so the schema does not carry a blank one.
  if (!description.empty()) p["description"] = description;
  return p;
}

}  // namespace

// Throws invalid input when the service finds unknown tool names in the arguments, and returns
// quietly otherwise. `include_local_only` decides which catalog counts as known, so the same
// preset may pass in a local context and be refused elsewhere.
void validate_preset_inclusions(const json::value& args, bool include_local_only) {
  // Arguments that are not an object hold no named lists to check.
  if (!args.is_object()) return;
  // Built on every call, so the names always match the tools of this build.
  std::set<std::string, std::less<>> known;
  // The names are moved out of the entries, which relies on `tool_catalog` handing over a fresh
  // list on each call; a shared one would be left with emptied names.
  for (auto& entry : registry::tool_catalog(include_local_only)) known.insert(std::move(entry.name));
  // The helper returns the finished refusal text, or nothing when the names are all known.
  if (auto refusal = presets::unknown_tool_names(args, known)) throw tool::ToolError::invalid_input(*refusal);
}

tool::ToolDefinition GetToolPresetTool::definition() const {
  return {"get_tool_preset",
          "Fetch one Tool Preset in full (categories + included/excluded tool names). Use before "
          "`update_tool_preset` to see the current config.",
          object_schema({{"preset_id", property("string")}}, {"preset_id"})};
}

std::vector<effects::EffectSchema> GetToolPresetTool::effect_schema() const {
  return {reads(InternalSurface::ToolPresetLibrary)};
}

ToolResult GetToolPresetTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "preset_id");
  // The user id goes along with the preset id, so the lookup is made on behalf of the current
  // user. A failure is put down to the id the caller sent.
  auto found =
      service_call(FailureKind::InvalidInput, [&] { return presets::get_preset(*ctx.db, ctx.user_id, id); });
  return ToolResult::success(serialize(found));
}

tool::ToolDefinition ListToolPresetsTool::definition() const {
  return {
      "list_tool_presets",
      "List the user's existing Tool Presets (id, name, categories, inclusion/exclusion counts). Call this "
      "before creating a preset so you can update an existing one instead of authoring a duplicate.",
      object_schema({}, {})};
}

// A read surface, in line with `call`, which does not go through the approval gate.
std::vector<effects::EffectSchema> ListToolPresetsTool::effect_schema() const {
  return {reads(InternalSurface::ToolPresetLibrary)};
}

ToolResult ListToolPresetsTool::call(json::value, const tool::ToolContext& ctx) const {
  // The arguments are ignored, so a failure cannot stem from them and is classed as internal.
  auto list =
      service_call(FailureKind::Internal, [&] { return presets::list_presets(*ctx.db, ctx.user_id); });
  return ToolResult::success(serialize(list));
}

// Only the name is required, so a preset can be proposed without any of the three lists. The
// category names are spelled out in the text alone; the schema itself accepts arbitrary strings.
tool::ToolDefinition CreateToolPresetTool::definition() const {
  return {"create_tool_preset",
          "Author a Tool Preset — a named curation of the tool categories (and individual tool "
          "inclusions/exclusions) a session runs under. This is how you assemble a focused toolset for a "
          "class of work. Categories: entity_read, entity_write, schema, query, relationship, web, browser, "
          "integrations, filesystem, search, skills, docs, protocols, orchestration, library, authoring. "
          "Routes through the approval Outbox.",
          object_schema(
              {{"name", property("string", "Display name for the preset.")},
               {"included_categories",
                name_list_property("Tool categories this preset turns on (snake_case strings).")},
               {"also_include", name_list_property("Individual tool names to add on top of the categories.")},
               {"also_exclude",
                name_list_property("Individual tool names to remove even if their category is on.")}},
              {"name"})};
}

std::vector<effects::EffectSchema> CreateToolPresetTool::effect_schema() const {
  return {writes(InternalSurface::ToolPresetLibrary)};
}

ToolResult CreateToolPresetTool::call(json::value args, const tool::ToolContext& ctx) const {
  // The typed read comes first, so wrongly shaped arguments fail there before the name check looks
  // at the raw JSON.
  auto request = read_request<preset_model::CreateToolPresetRequest>(args, name());
  // Uses the context's locality, so the names are judged against the tools available where this
  // call runs.
  validate_preset_inclusions(args, ctx.is_local);
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Create tool preset '" + request.name + "'"))
    return *queued;
  // Reached only when the gate returned no result; the reply then takes the id and name from the
  // stored preset.
  auto created = service_call(FailureKind::InvalidInput,
                              [&] { return presets::create_preset(*ctx.db, ctx.user_id, request); });
  return ToolResult::success(status_object("created", "preset_id", created.preset_id, &created.name));
}

tool::ToolDefinition UpdateToolPresetTool::definition() const {
  return {"update_tool_preset",
          "Edit a Tool Preset. Send only the fields to change. Find `preset_id` via the presets list. Routes "
          "through the approval Outbox.",
          object_schema({{"preset_id", property("string", "UUID of the preset to update.")},
                         {"name", property("string")},
                         {"included_categories", name_list_property()},
                         {"also_include", name_list_property()},
                         {"also_exclude", name_list_property()}},
                        {"preset_id"})};
}

std::vector<effects::EffectSchema> UpdateToolPresetTool::effect_schema() const {
  return {writes(InternalSurface::ToolPresetLibrary)};
}

ToolResult UpdateToolPresetTool::call(json::value args, const tool::ToolContext& ctx) const {
  // The id is parsed first, so a malformed one is reported ahead of problems in the other fields.
  const auto id = tool::parse_uuid(args, "preset_id");
  auto request = read_request<preset_model::UpdateToolPresetRequest>(args, name());
  // Has to come before the gate: later, an edit with an unknown tool name could be queued and
  // would fail only after approval.
  validate_preset_inclusions(args, ctx.is_local);
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Update tool preset " + id.str()))
    return *queued;
  // The service returns the edited preset, which gives the reply a name even if the edit left it
  // out.
  auto updated = service_call(FailureKind::InvalidInput,
                              [&] { return presets::update_preset(*ctx.db, ctx.user_id, id, request); });
  return ToolResult::success(status_object("updated", "preset_id", id, &updated.name));
}

tool::ToolDefinition DeleteToolPresetTool::definition() const {
  return {
      "delete_tool_preset",
      "Delete a Tool Preset. Sessions already bound to it keep their snapshot. Routes through the approval "
      "Outbox.",
      object_schema({{"preset_id", property("string", "UUID of the preset to delete.")}}, {"preset_id"})};
}

std::vector<effects::EffectSchema> DeleteToolPresetTool::effect_schema() const {
  return {writes(InternalSurface::ToolPresetLibrary)};
}

ToolResult DeleteToolPresetTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "preset_id");
  // No catalog check is needed, since a delete names no tools. The title shows the id because the
  // preset has not been loaded.
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Delete tool preset " + id.str()))
    return *queued;
  // Success is signalled by a normal return, so an exception here keeps the "deleted" status from
  // being sent.
  service_call(FailureKind::InvalidInput, [&] { presets::delete_preset(*ctx.db, ctx.user_id, id); });
  return ToolResult::success(status_object("deleted", "preset_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
