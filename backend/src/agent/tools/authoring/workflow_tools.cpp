#include "agent/tools/authoring/workflow_tools.hpp"

#include <boost/json/array.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/tools/authoring/authoring_frame.hpp"
#include "error.hpp"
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

// The spend caps of a workflow's `config`, read as the runs read them: a positive whole
// number caps, anything else (absent, 0, negative, not a whole number) leaves it open.
constexpr std::string_view kSpendCaps[] = {"max_input_tokens", "max_total_tokens", "max_cost_micro_usd"};

std::optional<std::uint64_t> spend_cap(const json::value* config, std::string_view key) {
  const auto* object = config ? config->if_object() : nullptr;
  const json::value* v = object ? object->if_contains(key) : nullptr;
  std::uint64_t cap = 0;
  if (v && v->is_uint64()) cap = v->get_uint64();
  if (v && v->is_int64() && v->get_int64() > 0) cap = static_cast<std::uint64_t>(v->get_int64());
  if (cap == 0) return std::nullopt;
  return cap;
}

// True when `next` raises a cap of `stored` or leaves open one that `stored` closes.
bool raises_a_cap(const json::value* stored, const json::value& next) {
  for (auto key : kSpendCaps) {
    auto was = spend_cap(stored, key);
    auto now = spend_cap(&next, key);
    if (was && (!now || *now > *was)) return true;
  }
  return false;
}

// Every member of a workflow write that widens what the workflow's later runs may do, in one
// place. Such a write is for the user to approve, whatever the conversation's own approval
// setting: an unattended run must not lift its own workflow's guardrails.
enum class Widens {
  Given,      // any value, null included
  False,      // the value false
  Agent,      // the value "agent"
  CapRaised,  // a spend cap raised or cleared against the stored config
};
struct WideningMember {
  std::string_view key;
  Widens when;
  bool on_create;  // a new workflow's value widens too (otherwise it only narrows)
};
constexpr WideningMember kWideningMembers[] = {
    {"enabled_tools", Widens::Given, true},           // the tools the runs may call
    {"allowed_fs_roots", Widens::Given, true},        // the folders they may read
    {"allowed_fs_write_roots", Widens::Given, true},  // the folders they may write
    {"default_file_scope", Widens::Given, true},      // the folder a run works over by default
    {"require_approval", Widens::False, true},        // their row writes without review
    {"row_write_constraints", Widens::Given, false},  // the guardrails of their row writes
    {"validators", Widens::Given, false},             // the checks of their results
    {"output_entity_type_id", Widens::Given, false},  // the entity type they write rows of
    {"execution_mode", Widens::Agent, false},         // an agent with tools instead of a chain
    {"config", Widens::CapRaised, false},             // their spend caps
};

// True when the arguments of a create (`stored_config` none) or of an update of a workflow
// whose stored config is `*stored_config` widen the workflow's later runs.
bool widens_runs(const json::value& args, const std::optional<const json::value*>& stored_config) {
  const auto* o = args.if_object();
  if (!o) return false;
  const bool creating = !stored_config;
  for (const auto& member : kWideningMembers) {
    if (creating && !member.on_create) continue;
    const auto* v = o->if_contains(member.key);
    if (!v) continue;
    switch (member.when) {
      case Widens::Given:
        return true;
      case Widens::False:
        if (v->is_bool() && !v->get_bool()) return true;
        break;
      case Widens::Agent:
        if (v->is_string() && v->get_string() == "agent") return true;
        break;
      case Widens::CapRaised:
        if (raises_a_cap(*stored_config, *v)) return true;
        break;
    }
  }
  return false;
}

// The gate; a widening write is queued even in a conversation that needs no approval.
std::optional<ToolResult> workflow_gate(const tool::ToolContext& ctx, std::string_view tool_name,
                                        const json::value& args, const std::string& summary, bool widens) {
  if (!ctx.require_approval && widens) {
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
  if (auto queued = workflow_gate(ctx, name(), args, "Create workflow '" + request.name + "'",
                                  widens_runs(args, std::nullopt)))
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
  // Caps are compared with the stored config. A workflow that is not the caller's has none (the
  // store refuses it below); one that cannot be read for another cause counts as widened.
  bool widens = true;
  if (!ctx.require_approval) {
    try {
      auto stored = store::get_workflow(*ctx.db, id, ctx.user_id);
      widens = widens_runs(args, stored.workflow.config ? &*stored.workflow.config : nullptr);
    } catch (const error::AppError& e) {
      if (e.kind() == error::AppError::Kind::NotFound) widens = widens_runs(args, nullptr);
    } catch (const std::exception&) {
    }
  }
  if (auto queued = workflow_gate(ctx, name(), args, "Update workflow " + id.str(), widens)) return *queued;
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
