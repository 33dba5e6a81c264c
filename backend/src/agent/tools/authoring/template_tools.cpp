/*
 * Lets an agent read, list, create, edit and delete prompt templates. The two reading tools go
 * straight to the template service and return its data serialized in full. The three writing tools
 * parse their arguments, pass the approval gate, and touch the database only if the gate returns
 * no result; they answer with a short status object. Service work runs under `service_call`, with
 * the failure kind chosen by whether the caller's arguments could be at fault.
 */
#include "agent/tools/authoring/template_tools.hpp"

#include <boost/json/array.hpp>

#include "agent/tools/authoring/authoring_frame.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "services/templates/template_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace mo = models::orchestration;
namespace templates = services::template_service;
using effects::InternalSurface;
using tool::ToolResult;

tool::ToolDefinition GetTemplateTool::definition() const {
  return {"get_template",
          "Fetch one Prompt Template in full (prompt body + mappings). Use before `update_template`.",
          object_schema({{"template_id", property("string")}}, {"template_id"})};
}

// Declared as a read, which matches `call`: it has no approval step and runs at once.
std::vector<effects::EffectSchema> GetTemplateTool::effect_schema() const {
  return {reads(InternalSurface::TemplateLibrary)};
}

ToolResult GetTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "template_id");
  // An id is supplied by the caller, so a failed lookup is reported as invalid input. This service
  // takes the template id before the user id, the reverse of the protocol and preset services.
  auto found = service_call(FailureKind::InvalidInput,
                            [&] { return templates::get_template(*ctx.db, id, ctx.user_id); });
  return ToolResult::success(serialize(found));
}

// Both the properties and the required list are empty, because the listing depends on the current
// user alone.
tool::ToolDefinition ListTemplatesTool::definition() const {
  return {"list_templates",
          "List the user's Prompt Templates (id, name, description). Call before creating one, and to find a "
          "`template_id` for a workflow step.",
          object_schema({}, {})};
}

std::vector<effects::EffectSchema> ListTemplatesTool::effect_schema() const {
  return {reads(InternalSurface::TemplateLibrary)};
}

// The arguments are left unnamed and unread, so stray members in them have no effect.
ToolResult ListTemplatesTool::call(json::value, const tool::ToolContext& ctx) const {
  mo::TemplateListResponse list;
  // With no input to blame, a failure here is classed as internal. The rows are placed in the
  // `data` member so that the reply is serialized as a response object and not as a bare array.
  list.data =
      service_call(FailureKind::Internal, [&] { return templates::list_templates(*ctx.db, ctx.user_id); });
  return ToolResult::success(serialize(list));
}

tool::ToolDefinition CreateTemplateTool::definition() const {
  return {
      "create_template",
      "Author a Prompt Template — a reusable prompt body (with optional `{{EntityName.field}}` placeholders) "
      "the user can run on demand. Routes through the approval Outbox.",
      object_schema({{"name", property("string")},
                     {"description", property("string")},
                     {"prompt_text", property("string", "The template body.")},
                     {"input_entity_type_ids",
                      json::object{{"type", "array"},
                                   {"items", property("string")},
                                   {"description", "Optional entity type UUIDs the template reads from."}}},
                     {"output_entity_type_id", property("string", "Optional output entity type UUID.")}},
                    {"name", "prompt_text"})};
}

std::vector<effects::EffectSchema> CreateTemplateTool::effect_schema() const {
  return {writes(InternalSurface::TemplateLibrary)};
}

ToolResult CreateTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Reads the whole payload before the gate, so an unreadable one is refused at once and the name
  // is there for the approval title.
  auto request = read_request<mo::CreateTemplateRequest>(args, name());
  // The original arguments are handed over, not the parsed request. A returned result means the
  // template has not been created by this call.
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args,
                                                        "Create prompt template '" + request.name + "'"))
    return *queued;
  auto created = service_call(FailureKind::InvalidInput,
                              [&] { return templates::create_template(*ctx.db, ctx.user_id, request); });
  // Id and name are taken from what the service returned, not from the request.
  return ToolResult::success(status_object("created", "template_id", created.template_id, &created.name));
}

// Offers fewer fields than creation does: the input and output entity types are not listed here.
tool::ToolDefinition UpdateTemplateTool::definition() const {
  return {"update_template",
          "Edit a Prompt Template. Send only the fields to change. Routes through the approval Outbox.",
          object_schema({{"template_id", property("string", "UUID of the template to update.")},
                         {"name", property("string")},
                         {"description", property("string")},
                         {"prompt_text", property("string")}},
                        {"template_id"})};
}

std::vector<effects::EffectSchema> UpdateTemplateTool::effect_schema() const {
  return {writes(InternalSurface::TemplateLibrary)};
}

ToolResult UpdateTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "template_id");
  // The same arguments are read twice, once for the id and once for the changes, so the request
  // reader also sees the `template_id` member.
  auto request = read_request<mo::UpdateTemplateRequest>(args, name());
  // The title names the template by id, since an edit may leave the name out and the stored one
  // has not been loaded at this point.
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Update prompt template " + id.str()))
    return *queued;
  // The returned template supplies the name for the reply, so it is filled in even when the edit
  // did not send one.
  auto updated = service_call(FailureKind::InvalidInput,
                              [&] { return templates::update_template(*ctx.db, id, ctx.user_id, request); });
  return ToolResult::success(status_object("updated", "template_id", id, &updated.name));
}

tool::ToolDefinition DeleteTemplateTool::definition() const {
  return {"delete_template", "Delete a Prompt Template. Routes through the approval Outbox.",
          object_schema({{"template_id", property("string", "UUID of the template to delete.")}},
                        {"template_id"})};
}

std::vector<effects::EffectSchema> DeleteTemplateTool::effect_schema() const {
  return {writes(InternalSurface::TemplateLibrary)};
}

ToolResult DeleteTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "template_id");
  // Runs before any look at the database, so an id that matches no template can still be queued; a
  // bad match shows up when the delete runs.
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Delete prompt template " + id.str()))
    return *queued;
  // Nothing is returned, so a failed delete has to arrive as an exception; otherwise the next line
  // reports "deleted".
  service_call(FailureKind::InvalidInput, [&] { templates::delete_template(*ctx.db, id, ctx.user_id); });
  return ToolResult::success(status_object("deleted", "template_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
