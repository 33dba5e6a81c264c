/*
 * Lets an agent create, replace or delete protocols. A call first turns its JSON arguments into
 * typed values, then offers the action to the approval gate, and goes on to the protocol service
 * only when the gate hands back no result. The service work runs in a lambda under `service_call`,
 * which is told to treat failures as invalid input. Create and update share one steps schema and
 * one parser, so both tools describe and read a definition in the same way.
 */
#include "agent/tools/authoring/protocol_authoring.hpp"

#include <boost/json/array.hpp>

#include "agent/tools/authoring/authoring_frame.hpp"
#include "platform/pg.hpp"
#include "services/protocols/protocol_service.hpp"

namespace zarvo_backend::agent::tools::authoring {

namespace json = boost::json;
namespace mp = models::protocol;
namespace protocols = services::protocol_service;
using effects::InternalSurface;
using tool::ToolResult;

namespace {

// The three tools return this one list from `effect_schema`, so their declared write surface
// cannot drift apart.
std::vector<effects::EffectSchema> protocol_library_writes() {
  return {writes(InternalSurface::ProtocolLibrary)};
}

}  // namespace

mp::CreateProtocolRequest parse_request(const json::value& args, std::string_view tool_name) {
  return read_request<mp::CreateProtocolRequest>(args, tool_name);
}

const json::object& protocol_steps_schema() {
  // A function-local static is built on the first call, with thread-safe initialization, and later
  // calls return the same object. It is const, so the tool definitions copy it into their own
  // schemas.
  static const json::object kSchema = [] {
    // The schema is built from the inside out: `prompt` is moved into `step`, and `step` into the
    // array's "items". Neither local may be read after its move.
    json::object prompt = object_schema(
        {{"prompt_text", property("string")},
         {"rationale", property("string", "Why this is asked.")},
         {"sort_order", property("integer")},
         {"is_optional", property("boolean")},
         {"slot_name", property("string", "Optional: store the answer under this key for later steps.")}},
        {"prompt_text", "sort_order"});
    json::object step =
        object_schema({{"step_name", property("string")},
                       {"step_description", property("string")},
                       {"sort_order", property("integer", "0-based position of this step.")},
                       {"is_optional", property("boolean")},
                       {"prompts", json::object{{"type", "array"},
                                                {"description", "The questions asked in this step."},
                                                {"items", std::move(prompt)}}}},
                      {"step_name", "sort_order", "prompts"});
    json::value schema = json::object{
        {"type", "array"},
        {"description",
         "Ordered steps. A protocol is a stateful, step-by-step interview: each step asks one or "
         "more prompts and the runner advances when answered."},
        {"items", std::move(step)}};
    // Sorting comes last, when the nested step and prompt schemas are already in place, because
    // the result is const once it leaves the lambda.
    platform::json::sort_keys(schema);
    // The lambda's deduced return type is `json::object`, so the object is taken out of the value;
    // the move spares a copy of the whole tree.
    return std::move(schema.as_object());
  }();
  return kSchema;
}

tool::ToolDefinition CreateProtocolTool::definition() const {
  return {
      "create_protocol",
      "Author a Protocol — a reusable, stateful interview made of ordered steps and typed prompts that the "
      "protocol runner walks the user (or agent) through one step at a time. Use this to capture a "
      "structured "
      "intake/decision procedure. Routes through the approval Outbox.",
      object_schema({{"name", property("string")},
                     {"description", property("string")},
                     {"category", property("string", "Optional grouping label.")},
                     {"steps", protocol_steps_schema()}},
                    {"name", "steps"})};
}

std::vector<effects::EffectSchema> CreateProtocolTool::effect_schema() const {
  return protocol_library_writes();
}

ToolResult CreateProtocolTool::call(json::value args, const tool::ToolContext& ctx) const {
  auto request = parse_request(args, name());
  // A result from the gate ends the call here and no protocol is written. Parsing comes first, so
  // a malformed payload is refused before anything is queued and the title can use the parsed
  // name: "Intake" gives "Create protocol 'Intake'".
  if (auto queued =
          tool::maybe_enqueue_external_action(ctx, name(), args, "Create protocol '" + request.name + "'"))
    return *queued;
  auto created = service_call(FailureKind::InvalidInput, [&] {
    // The check shares the lambda with the write, so a throw skips `create_protocol` and is
    // handled by the same `service_call`.
    protocols::validate_request_dag(request.steps);
    return protocols::create_protocol(*ctx.db, ctx.user_id, request);
  });
  // Boost.JSON keeps insertion order, so the reply reads name, protocol_id, status.
  json::object status{
      {"name", created.name}, {"protocol_id", created.protocol_id.str()}, {"status", "created"}};
  return ToolResult::success(platform::json::to_string(json::value(std::move(status))));
}

tool::ToolDefinition UpdateProtocolTool::definition() const {
  return {
      "update_protocol",
      "Replace a Protocol's definition (this is a full replacement of its steps and prompts, not a partial "
      "patch). If in-flight protocol sessions reference it, pass `force: true` to proceed (they are "
      "abandoned). "
      "Routes through the approval Outbox.",
      object_schema(
          {{"protocol_id", property("string", "UUID of the protocol to replace.")},
           {"name", property("string")},
           {"description", property("string")},
           {"category", property("string")},
           {"steps", protocol_steps_schema()},
           {"force", property("boolean", "Proceed even if running sessions reference this protocol.")}},
          {"protocol_id", "name", "steps"})};
}

std::vector<effects::EffectSchema> UpdateProtocolTool::effect_schema() const {
  return protocol_library_writes();
}

ToolResult UpdateProtocolTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "protocol_id");
  auto request = parse_request(args, name());
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Update protocol " + id.str()))
    return *queued;
  // Read from the raw arguments, not from the parsed request. Only a JSON `true` forces the
  // update: a missing member, null, 1 or the string "true" all give false.
  const auto* force_value = args.as_object().if_contains("force");
  const bool force = force_value && force_value->is_bool() && force_value->get_bool();
  auto outcome = service_call(FailureKind::InvalidInput, [&] {
    protocols::validate_request_dag(request.steps);
    return protocols::update_protocol(*ctx.db, ctx.user_id, id, request, force);
  });
  // The in-use refusal comes back as a variant alternative, not as an exception, so `service_call`
  // does not turn it into an error. Without this test a refused replacement would be reported as
  // "updated".
  if (const auto* in_use = std::get_if<protocols::InUse>(&outcome))
    throw tool::ToolError::invalid_input(protocols::in_use_refusal(in_use->usage));
  return ToolResult::success(status_object("updated", "protocol_id", id));
}

tool::ToolDefinition DeleteProtocolTool::definition() const {
  return {"delete_protocol", "Delete a Protocol and its steps/prompts. Routes through the approval Outbox.",
          object_schema({{"protocol_id", property("string", "UUID of the protocol to delete.")}},
                        {"protocol_id"})};
}

std::vector<effects::EffectSchema> DeleteProtocolTool::effect_schema() const {
  return protocol_library_writes();
}

ToolResult DeleteProtocolTool::call(json::value args, const tool::ToolContext& ctx) const {
  const auto id = tool::parse_uuid(args, "protocol_id");
  if (auto queued = tool::maybe_enqueue_external_action(ctx, name(), args, "Delete protocol " + id.str()))
    return *queued;
  // The lambda yields no value, so failure can show itself only by an exception; the "deleted"
  // status is reached when the service returns normally.
  service_call(FailureKind::InvalidInput, [&] { protocols::delete_protocol(*ctx.db, ctx.user_id, id); });
  return ToolResult::success(status_object("deleted", "protocol_id", id));
}

}  // namespace zarvo_backend::agent::tools::authoring
