#include "agent/tools/authoring/workflow_tools.hpp"

#include <boost/json/array.hpp>

#include "agent/tools/authoring/authoring_frame.hpp"
#include "models/workflows/workflow.hpp"
#include "models/workflows/workflow_requests.hpp"
#include "platform/pg.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace mw = models::workflow;
namespace store = services::unified_workflow_service;
using effects::InternalSurface;
using tool::ToolResult;

namespace {

// Arguments that would widen the folders or tools of the workflow's later runs, or let those
// runs write without review: such a change is for the user to approve, whatever the
// conversation's own approval setting.
bool widens_runs(const json::value& args) {
  const auto* o = args.if_object();
  if (!o) return false;
  for (const char* key : {"enabled_tools", "allowed_fs_roots", "allowed_fs_write_roots"})
    if (o->contains(key)) return true;
  const auto* approval = o->if_contains("require_approval");
  return approval && approval->is_bool() && !approval->get_bool();
}

// The gate; a widening write is queued even in a conversation that needs no approval.
std::optional<ToolResult> workflow_gate(const tool::ToolContext& ctx, std::string_view tool_name,
                                        const json::value& args, const std::string& summary) {
  if (!ctx.require_approval && widens_runs(args)) {
    tool::ToolContext queued = ctx;
    queued.require_approval = true;
    return tool::maybe_enqueue_external_action(queued, tool_name, args, summary);
  }
  return tool::maybe_enqueue_external_action(ctx, tool_name, args, summary);
}

json::object workflow_id_property(std::string_view description) {
  return property("string", description);
}

}  // namespace

const json::object& workflow_steps_schema() {
  static const json::object kSchema = [] {
    json::object items = object_schema(
        {{"step_order", property("integer", "0-based position.")},
         {"step_type",
          property("string",
                   "'template' runs a Prompt Template, 'tool_call' runs one tool, 'user_prompt' is a "
                   "free-form prompt step.")},
         {"template_id", property("string", "Prompt Template UUID — required when step_type='template'.")},
         {"tool_name", property("string", "The tool a 'tool_call' step runs.")},
         {"tool_input", property("object", "Arguments for the tool step.")},
         {"content", property("string", "The prompt body of a 'user_prompt' step.")}},
        {"step_order", "step_type"});
    json::value schema = json::object{
        {"type", "array"},
        {"description",
         "Ordered steps. For a template chain, every step has step_type='template' and a template_id."},
        {"items", std::move(items)}};
    platform::json::sort_keys(schema);
    return std::move(schema.as_object());
  }();
  return kSchema;
}

tool::ToolDefinition GetWorkflowTool::definition() const {
  return {
      "get_workflow",
      "Fetch one Workflow in full, including its ordered steps. Use before `update_workflow` (which replaces "
      "the whole step chain).",
      object_schema({{"workflow_id", property("string")}}, {"workflow_id"})};
}

std::vector<effects::EffectSchema> GetWorkflowTool::effect_schema() const {
  return {reads(InternalSurface::WorkflowLibrary)};
}

ToolResult GetWorkflowTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "workflow_id");
  auto detail =
      service_call(FailureKind::InvalidInput, [&] { return store::get_workflow(*ctx.db, id, ctx.user_id); });
  return ToolResult::success(serialize(detail));
}

tool::ToolDefinition ListWorkflowsTool::definition() const {
  return {
      "list_workflows",
      "List the user's active Workflows (id, name, description, execution mode). Call before creating one to "
      "avoid duplicates.",
      object_schema({}, {})};
}

std::vector<effects::EffectSchema> ListWorkflowsTool::effect_schema() const {
  return {reads(InternalSurface::WorkflowLibrary)};
}

ToolResult ListWorkflowsTool::call(json::value, const tool::ToolContext& ctx) const {
  mw::UnifiedWorkflowListResponse list;
  list.data =
      service_call(FailureKind::Internal, [&] { return store::list_workflows(*ctx.db, ctx.user_id); });
  return ToolResult::success(serialize(list));
}

tool::ToolDefinition CreateWorkflowTool::definition() const {
  return {
      "create_workflow",
      "Author a Workflow — a named, ordered chain of steps (typically Prompt Templates) that runs over "
      "selected "
      "rows or files. This is how you stand up a repeatable multi-step automation. Build any Prompt "
      "Templates it "
      "references first with `create_template`. The workflow is saved, not run; the user (or a schedule) "
      "triggers execution. Routes through the approval Outbox.",
      object_schema(
          {{"name", property("string")},
           {"description", property("string")},
           {"execution_mode",
            property("string", "'template_chain' or 'agent'. Auto-detected from the steps when omitted.")},
           {"input_entity_type_ids",
            json::object{{"type", "array"},
                         {"items", property("string")},
                         {"description", "Entity type UUIDs the workflow reads input rows from."}}},
           {"output_entity_type_id", property("string", "Output entity type UUID.")},
           {"require_approval",
            property("boolean", "Whether the workflow's own row writes queue for review when it runs.")},
           {"steps", workflow_steps_schema()}},
          {"name", "steps"})};
}

std::vector<effects::EffectSchema> CreateWorkflowTool::effect_schema() const {
  return {writes(InternalSurface::WorkflowLibrary)};
}

ToolResult CreateWorkflowTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto request = read_request<mw::CreateUnifiedWorkflowRequest>(args, name());
  if (auto queued = workflow_gate(ctx, name(), args, "Create workflow '" + request.name + "'"))
    return *queued;
  auto detail = service_call(FailureKind::InvalidInput,
                             [&] { return store::create_workflow(*ctx.db, ctx.user_id, request); });
  return ToolResult::success(
      status_object("created", "workflow_id", detail.workflow.workflow_id, &detail.workflow.name));
}

tool::ToolDefinition UpdateWorkflowTool::definition() const {
  return {"update_workflow",
          "Edit a Workflow. Send only the fields to change; passing `steps` replaces the whole step chain. "
          "Routes "
          "through the approval Outbox.",
          object_schema({{"workflow_id", workflow_id_property("UUID of the workflow to update.")},
                         {"name", property("string")},
                         {"description", property("string")},
                         {"execution_mode", property("string")},
                         {"steps", workflow_steps_schema()}},
                        {"workflow_id"})};
}

std::vector<effects::EffectSchema> UpdateWorkflowTool::effect_schema() const {
  return {writes(InternalSurface::WorkflowLibrary)};
}

ToolResult UpdateWorkflowTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "workflow_id");
  auto request = read_request<mw::UpdateUnifiedWorkflowRequest>(args, name());
  if (auto queued = workflow_gate(ctx, name(), args, "Update workflow " + id.str())) return *queued;
  auto detail = service_call(FailureKind::InvalidInput,
                             [&] { return store::update_workflow(*ctx.db, id, ctx.user_id, request); });
  return ToolResult::success(status_object("updated", "workflow_id", id, &detail.workflow.name));
}

tool::ToolDefinition DeleteWorkflowTool::definition() const {
  return {"delete_workflow", "Archive a Workflow (soft delete). Routes through the approval Outbox.",
          object_schema({{"workflow_id", workflow_id_property("UUID of the workflow to delete.")}},
                        {"workflow_id"})};
}

std::vector<effects::EffectSchema> DeleteWorkflowTool::effect_schema() const {
  return {writes(InternalSurface::WorkflowLibrary)};
}

ToolResult DeleteWorkflowTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "workflow_id");
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Delete workflow " + id.str()))
    return *queued;
  service_call(FailureKind::InvalidInput, [&] { store::delete_workflow(*ctx.db, id, ctx.user_id); });
  return ToolResult::success(status_object("deleted", "workflow_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
