/*
 * Lets the model read, list, create, edit and delete the calling user's file templates. Each write
 * follows the same path: it takes what it needs from the arguments, offers the action to the
 * external-action gate, and calls the service only if the gate returns nothing. Reads skip the
 * gate. Database work runs inside service_call, so its failures come back as tool failures, and
 * results leave either as a serialized record or as a short status object. The tools hold no
 * state; the user and the database come from the context of the call.
 */
#include "agent/tools/authoring/file_template_tools.hpp"

#include "agent/tools/authoring/authoring_frame.hpp"
#include "error.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "services/templates/file_template_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace pg = platform::pg;
namespace mo = models::orchestration;
namespace file_templates = services::file_template_service;
using effects::InternalSurface;
using tool::ToolResult;

tool::ToolDefinition GetFileTemplateTool::definition() const {
  return {"get_file_template",
          "Fetch one File Template in full (body + extension). Use before `update_file_template`.",
          object_schema({{"template_id", property("string")}}, {"template_id"})};
}

std::vector<effects::EffectSchema> GetFileTemplateTool::effect_schema() const {
  return {reads(InternalSurface::TemplateLibrary)};
}

ToolResult GetFileTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  // Read before service_call begins, so a failure to parse the id is not remapped there.
  const auto id = tool::parse_uuid(args, "template_id");
  auto found = service_call(FailureKind::InvalidInput, [&] {
    // The lookup queries the table directly rather than through the service. It matches the owner
    // as well as the id, so another user's template yields no row and is answered just like an id
    // that does not exist.
    auto row = ctx.db
                   ->exec(
                       "SELECT template_id, user_id, name, description, body, file_extension, created_at, "
                       "updated_at FROM file_templates WHERE template_id = $1 AND user_id = $2",
                       {pg::uuid(id), pg::uuid(ctx.user_id)})
                   .maybe_one();
    // Thrown inside the lambda on purpose: service_call catches this AppError and reports it as
    // invalid input. Outside the lambda it would leave the tool as an AppError.
    if (!row) throw error::AppError::not_found("not found");
    // The row becomes a record before the lambda returns, so database errors raised during the
    // conversion get the same mapping as those of the query.
    return mo::FileTemplate::from_row(*row);
  });
  return ToolResult::success(serialize(found));
}

tool::ToolDefinition ListFileTemplatesTool::definition() const {
  return {
      "list_file_templates",
      "List the user's File Templates (id, name, description, extension). Call before creating one to avoid "
      "duplicates.",
      object_schema({}, {})};
}

std::vector<effects::EffectSchema> ListFileTemplatesTool::effect_schema() const {
  return {reads(InternalSurface::TemplateLibrary)};
}

// The arguments are ignored, so there is nothing in the request to correct; that fits the internal
// kind used for failures here.
ToolResult ListFileTemplatesTool::call(json::value, const tool::ToolContext& ctx) const {
  mo::FileTemplateListResponse list;
  list.data = service_call(FailureKind::Internal,
                           [&] { return file_templates::list_file_templates(*ctx.db, ctx.user_id); });
  return ToolResult::success(serialize(list));
}

tool::ToolDefinition CreateFileTemplateTool::definition() const {
  // Only the name and the body are required; a template may be created without a description or an
  // extension.
  return {"create_file_template",
          "Author a File Template — a skeleton document body (e.g. a markdown structure) the user can "
          "instantiate "
          "to a file. Routes through the approval Outbox.",
          object_schema({{"name", property("string")},
                         {"description", property("string")},
                         {"body", property("string", "The skeleton document body.")},
                         {"file_extension", property("string", "Optional extension, e.g. 'md'.")}},
                        {"name", "body"})};
}

// The effect is declared for the tool, not for one call: it stays a write even when the gate
// queues the action and nothing has been written yet.
std::vector<effects::EffectSchema> CreateFileTemplateTool::effect_schema() const {
  return {writes(InternalSurface::TemplateLibrary)};
}

ToolResult CreateFileTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  // The payload is read before the gate is asked, so a malformed request fails at once instead of
  // being queued, and the summary below can quote the name. A name of Report gives "Create file
  // template 'Report'".
  auto request = read_request<mo::CreateFileTemplateRequest>(args, name());
  // A value from the gate is the final answer of this call, and returning it is what keeps the
  // service from being reached. Moving the service call above this check would write without
  // passing the gate.
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args,
                                                        "Create file template '" + request.name + "'"))
    return *queued;
  auto created = service_call(FailureKind::InvalidInput, [&] {
    return file_templates::create_file_template(*ctx.db, ctx.user_id, request);
  });
  // The id and name come from the stored record that the service returned, not from the request,
  // so the model sees what was saved.
  return ToolResult::success(status_object("created", "template_id", created.template_id, &created.name));
}

// Only the id is required, which lets a partial edit satisfy the schema.
tool::ToolDefinition UpdateFileTemplateTool::definition() const {
  return {"update_file_template",
          "Edit a File Template. Send only the fields to change. Routes through the approval Outbox.",
          object_schema({{"template_id", property("string", "UUID of the file template to update.")},
                         {"name", property("string")},
                         {"description", property("string")},
                         {"body", property("string")},
                         {"file_extension", property("string")}},
                        {"template_id"})};
}

std::vector<effects::EffectSchema> UpdateFileTemplateTool::effect_schema() const {
  return {writes(InternalSurface::TemplateLibrary)};
}

ToolResult UpdateFileTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "template_id");
  auto request = read_request<mo::UpdateFileTemplateRequest>(args, name());
  // The summary identifies the template by id because the request need not carry a name. Both the
  // id and the payload have been read by now, so a bad payload is never queued.
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Update file template " + id.str()))
    return *queued;
  auto updated = service_call(FailureKind::InvalidInput, [&] {
    return file_templates::update_file_template(*ctx.db, ctx.user_id, id, request);
  });
  // The name is taken from the updated record, so the answer has one even when the request changed
  // only the body.
  return ToolResult::success(status_object("updated", "template_id", id, &updated.name));
}

tool::ToolDefinition DeleteFileTemplateTool::definition() const {
  return {"delete_file_template", "Delete a File Template. Routes through the approval Outbox.",
          object_schema({{"template_id", property("string", "UUID of the file template to delete.")}},
                        {"template_id"})};
}

std::vector<effects::EffectSchema> DeleteFileTemplateTool::effect_schema() const {
  return {writes(InternalSurface::TemplateLibrary)};
}

ToolResult DeleteFileTemplateTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "template_id");
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Delete file template " + id.str()))
    return *queued;
  // Nothing is returned from the lambda, so service_call yields void here. A failed delete leaves
  // by exception, and the "deleted" status below is reached only after the service has returned
  // normally.
  service_call(FailureKind::InvalidInput,
               [&] { file_templates::delete_file_template(*ctx.db, ctx.user_id, id); });
  return ToolResult::success(status_object("deleted", "template_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
