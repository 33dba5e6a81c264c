/*
 * Implements the agent's row creation and row update. A call checks the named entity type against
 * the scope, turns the model's data into validated field values, and then either queues a pending
 * change or writes the row through the workflow journal, depending on the context's approval flag.
 * Updates pass two more checks before that choice: the workflow's allowed values and the row's
 * actual type. Bad arguments surface as invalid-input errors, while failures in loading the type,
 * queueing or writing surface as internal ones.
 */
#include "agent/tools/entities/entity_write.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/rows/entity_row_references.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"

namespace zarvo_backend::agent::tools::entity_write {

namespace json = boost::json;
namespace pg = platform::pg;
namespace log = platform::log;
namespace rows = services::entity_row_service;
namespace queue = services::pending_change_service;
namespace journal = services::workflow_change_journal_service;
using models::orchestration::FieldDefinition;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using namespace entity_support;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::agent::tools::entity_write";

// What both tools prepare before they queue or write: the type's name and the data coerced,
// with reference names resolved and validated.
struct PreparedWrite {
  std::string type_name;
  std::vector<FieldDefinition> fields;
  // Filled last, after coercion, name resolution and validation have succeeded, so a PreparedWrite
  // that reaches a caller holds checked values.
  json::object data;
  // Copied from the arguments as given, without a check here. It travels with a queued change; the
  // direct write does not use it.
  std::optional<json::value> field_confidence;
};

json::object data_schema(std::string_view description) {
  return {{"type", "object"}, {"description", description}};
}

// Property names are left open because they are the columns of whichever type the call names; just
// the values are constrained, to numbers.
json::object confidence_schema(std::string_view description) {
  return {{"type", "object"}, {"additionalProperties", {{"type", "number"}}}, {"description", description}};
}

// Shared by both tools, and throws rather than returning a partial result. The args must be an
// object, since as_object throws otherwise. Required fields are not checked here, because an
// update may leave them out; creation makes that check itself afterwards.
PreparedWrite prepare(const json::value& args, const ToolContext& ctx, const Uuid& type_id) {
  const auto& o = args.as_object();
  const auto* data = o.if_contains("data");
  if (!data) throw ToolError::invalid_input("missing 'data' object");
  PreparedWrite out;
  if (const auto* c = o.if_contains("field_confidence")) out.field_confidence = *c;

  // Loading the type has its own try block so that its failure is reported as internal, apart from
  // the refusals of the model's data below.
  try {
    const auto type = services::entity_type_service::get_entity_type(*ctx.db, type_id, ctx.user_id);
    out.type_name = type.name;
    out.fields = models::orchestration::field_definitions_or_empty(type.field_definitions);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }

  // The result is either the coerced object or a text saying why the data was refused; that text
  // becomes the error message unchanged.
  auto coerced = validate_and_coerce_agent_data(out.fields, *data);
  if (auto* failure = std::get_if<std::string>(&coerced)) throw ToolError::invalid_input(std::move(*failure));
  // The object is wrapped in a JSON value because the two row service calls take one. Name
  // resolution edits it in place.
  json::value value = std::move(std::get<json::object>(coerced));
  try {
    // Must run before validation, so that a reference given by display name is checked in its
    // resolved form rather than as the name.
    rows::resolve_reference_names(*ctx.db, value, out.fields, ctx.user_id);
    rows::validate_row_data(out.fields, value);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(display_of(e));
  }
  // get_object does not check the kind, so this relies on the value still being an object after
  // the calls above.
  out.data = std::move(value.get_object());
  return out;
}

// Called with an lvalue, it copies the data, so the prepared write stays intact after queueing.
std::optional<json::value> optional_value(json::object data) {
  return json::value(std::move(data));
}

// The violations of the workflow's row-write guardrails by the update's values.
std::vector<std::string> guardrail_violations(const ToolContext& ctx, const Uuid& type_id,
                                              const json::object& data) {
  // This joined list of column names serves just the log line below.
  std::string columns;
  for (const auto& member : data) columns += (columns.empty() ? "" : ",") + std::string(member.key());
  log::emit(log::Level::Debug, kTarget, "row-write guardrail check entered",
            {log::display("constraint_count", std::to_string(ctx.row_write_constraints.size())),
             log::str("entity_type_id", type_id.str()), log::str("columns_in_call", columns)});
  std::vector<std::string> violations;
  if (ctx.row_write_constraints.empty()) return violations;
  std::size_t applicable = 0;
  // A rule applies when it is an object, names this entity type and names a column present in the
  // update; otherwise it is skipped. An update that leaves a guarded column out therefore passes
  // that rule. The loop does not stop at the first refusal, so the model learns of every violation
  // in one answer.
  for (const auto& constraint : ctx.row_write_constraints) {
    const auto* c = constraint.if_object();
    if (!c) continue;
    const auto* id = c->if_contains("entity_type_id");
    const auto* column = c->if_contains("column");
    const auto* allowed = c->if_contains("allowed_values");
    // Ids are compared after parsing, not as raw text, so differences in spelling such as letter
    // case need not matter.
    if (!id || !id->is_string() || Uuid::parse(id->get_string()) != type_id) continue;
    if (!column || !column->is_string()) continue;
    const std::string name(column->get_string());
    const auto* value = data.if_contains(name);
    if (!value) continue;
    ++applicable;
    const json::array empty;
    // A rule that applies but has no allowed_values array gets an empty list, so it refuses
    // whatever value the column is given. The named empty array also gives the reference something
    // that lives until the end of the iteration.
    const auto& values = allowed && allowed->is_array() ? allowed->get_array() : empty;
    // Compares whole JSON values, by kind as well as content: with allowed values ["open",
    // "closed"], "open" passes, but "Open" is refused, and the integer 5 does not match 5.0. The
    // value tested is the coerced one with references resolved, not the model's raw input.
    const bool ok = std::find(values.begin(), values.end(), *value) != values.end();
    log::emit(log::Level::Debug, kTarget, "row-write guardrail rule evaluated",
              {log::str("column", name), log::str("value", platform::json::to_string(*value)),
               log::display("allowed_count", std::to_string(values.size())),
               log::display("ok", ok ? "true" : "false")});
    if (ok) continue;
    // The allowed values are written as JSON, so strings keep their quotes: the message for the
    // example above ends with Allowed: ["open", "closed"].
    std::string shown;
    for (std::size_t i = 0; i < values.size(); ++i)
      shown += (i ? ", " : "") + platform::json::to_string(values[i]);
    violations.push_back(fmt::format("'{}': {} is not allowed by the workflow guardrail. Allowed: [{}]", name,
                                     truncate_val(*value), shown));
  }
  log::emit(log::Level::Debug, kTarget, "row-write guardrail check finished",
            {log::display("applicable_rules", std::to_string(applicable)),
             log::display("rejected", std::to_string(violations.size()))});
  return violations;
}

// Refuses an update whose row exists but belongs to another type than the one named. A row that
// is not found goes on: the queue or the row service then answers not found.
void require_row_of_type(const ToolContext& ctx, const Uuid& row_id, const Uuid& type_id) {
  try {
    const auto row = rows::get_entity_row(*ctx.db, ctx.user_id, row_id);
    if (row.entity_type_id != type_id)
      throw ToolError::invalid_input(fmt::format("Row {} belongs to entity type {}, not to entity type {}.",
                                                 row_id.str(), row.entity_type_id.str(), type_id.str()));
  } catch (const error::AppError& e) {
    // Other service errors stop the update, because the row's type could not be confirmed.
    if (e.kind() == error::AppError::Kind::NotFound) return;
    throw internal_error(e);
  }
}

// A failed lookup counts as not verified. The caller asks after the change has been queued, so an
// error here would report failure for a proposal that already exists; this way the answer merely
// lacks its warning.
bool is_verified(const ToolContext& ctx, const Uuid& row_id) {
  try {
    return verified_at(ctx, row_id).has_value();
  } catch (const pg::Error&) {
    return false;
  }
}

}  // namespace

// ---- create_row --------------------------------------------------------------------------------

tool::ToolDefinition CreateRowTool::definition() const {
  // field_confidence is described but left out of the required list, so a call without it is
  // accepted.
  return {
      std::string(name()),
      "Propose creating a new row in an entity type. The data must match the entity type's field "
      "definitions. System fields (uid, created_at, updated_at — marked `default_column: true` in the "
      "schema) are auto-generated by the backend — do NOT include them in the data payload. For reference "
      "fields (columns linking to another entity type), you may pass either the target row's UUID or its "
      "display name — the backend resolves names to UUIDs automatically. The change is queued for human "
      "approval before being applied. You may include per-field confidence scores (0.0 to 1.0) to indicate "
      "how certain you are about each value.",
      object_schema(
          {{"entity_type_id", uuid_property("The entity type to create a row in")},
           {"data", data_schema("Field values for the new row. Keys must match field names from the entity "
                                "type schema. For reference fields, use the display name of the target row "
                                "instead of its UUID.")},
           {"field_confidence",
            confidence_schema("Optional per-field confidence scores (0.0 to 1.0). Keys are "
                              "field names, values are numbers.")}},
          {"entity_type_id", "data"})};
}

std::vector<effects::EffectSchema> CreateRowTool::effect_schema() const {
  // The pointer names the argument that carries the type id, so the declared write follows
  // whichever type each call names.
  return {write_type_effect("/entity_type_id")};
}

// Scope and existence are checked before any data is looked at, so a disallowed type is refused
// before its definition is loaded. The required-field check follows preparation because it needs
// the loaded fields and the coerced data.
ToolResult CreateRowTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid type_id = tool::parse_uuid(args, "entity_type_id");
  tool::validate_write_target(ctx.scope, type_id);
  tool::validate_entity_type_exists(ctx, type_id);
  auto prepared = prepare(args, ctx, type_id);
  try {
    rows::validate_required_fields_present(prepared.fields, prepared.data);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(display_of(e));
  }

  // With approval required, the row itself is not created here; the pending change's id is
  // returned instead. The row id argument is empty because a new row has none yet.
  if (ctx.require_approval) {
    // Declared outside the try block so the answer can use it, while the conversion to an internal
    // error covers just the queueing.
    models::orchestration::PendingEntityChange change;
    try {
      change =
          queue::enqueue(*ctx.db, ctx.user_id, type_id, std::nullopt, "create", optional_value(prepared.data),
                         prepared.field_confidence, "agent", ctx.session_id, ctx.tool_use_id);
    } catch (const std::exception& e) {
      throw internal_error(e);
    }
    return ToolResult::success(compact_json(json::object{
        {"change_type", "create"},
        {"entity_type_id", type_id.str()},
        {"entity_type_name", prepared.type_name},
        {"message",
         fmt::format("Row creation proposed in \"{}\". Awaiting user approval.", prepared.type_name)},
        {"pending_change_id", change.change_id.str()},
        {"status", "pending_approval"}}));
  }
  // The direct path can move the prepared data, as nothing reads it afterwards. The answer carries
  // the new row's id, which the queued path cannot give.
  models::orchestration::CustomEntityRow row;
  try {
    // Written without review, it is journaled under the run the session belongs to (if any).
    row = journal::create_row_journaled(*ctx.db, ctx.user_id, {"agent", ctx.session_id, ctx.tool_use_id},
                                        type_id, {json::value(std::move(prepared.data)), std::nullopt},
                                        "agent");
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  return ToolResult::success(pretty_json(
      json::object{{"message", "Row created directly (approval bypassed)."}, {"row_id", row.row_id.str()}}));
}

// ---- update_row --------------------------------------------------------------------------------

tool::ToolDefinition UpdateRowTool::definition() const {
  return {
      std::string(name()),
      "Propose updating an existing row. Only include the fields you want to change — unchanged fields "
      "should be omitted. System fields (uid, created_at, updated_at — marked `default_column: true` in the "
      "schema) are auto-managed by the backend: uid and created_at are immutable, and updated_at is "
      "refreshed automatically — do NOT include any of them in the data payload. For reference fields "
      "(columns linking to another entity type), you may pass either the target row's UUID or its display "
      "name — the backend resolves names to UUIDs automatically. The change is queued for human approval "
      "before being applied.",
      object_schema(
          {{"entity_type_id", uuid_property("The entity type the row belongs to")},
           {"row_id", uuid_property("The row to update")},
           {"data", data_schema("Fields to update. Only include changed fields. For reference fields, "
                                "use the display name of the target row instead of its UUID.")},
           {"field_confidence",
            confidence_schema("Optional per-field confidence scores (0.0 to 1.0) for the updated fields.")}},
          {"entity_type_id", "row_id", "data"})};
}

std::vector<effects::EffectSchema> UpdateRowTool::effect_schema() const {
  return {write_type_effect("/entity_type_id")};
}

// The guardrail and row-type checks sit ahead of the approval branch, so a queued proposal meets
// the same conditions as a direct write. Keep new checks above that branch for the same reason.
ToolResult UpdateRowTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid type_id = tool::parse_uuid(args, "entity_type_id");
  tool::validate_write_target(ctx.scope, type_id);
  tool::validate_entity_type_exists(ctx, type_id);
  const Uuid row_id = tool::parse_uuid(args, "row_id");
  auto prepared = prepare(args, ctx, type_id);

  // Runs on the prepared data, so it needs prepare to have finished, and it comes before the row
  // is fetched.
  const auto violations = guardrail_violations(ctx, type_id, prepared.data);
  if (!violations.empty()) {
    // The refusal has one heading line followed by one line per violation, so two broken rules
    // give three lines of text.
    std::string text = "Workflow guardrail rejected the update:";
    for (const auto& v : violations) text += "\n" + v;
    throw ToolError::invalid_input(std::move(text));
  }
  require_row_of_type(ctx, row_id, type_id);

  if (ctx.require_approval) {
    models::orchestration::PendingEntityChange change;
    try {
      change = queue::enqueue(*ctx.db, ctx.user_id, type_id, row_id, "update", optional_value(prepared.data),
                              prepared.field_confidence, "agent", ctx.session_id, ctx.tool_use_id);
    } catch (const std::exception& e) {
      throw internal_error(e);
    }
    json::object answer{{"change_type", "update"},
                        {"entity_type_id", type_id.str()},
                        {"entity_type_name", prepared.type_name},
                        {"message", fmt::format("Row update proposed in \"{}\". Awaiting user approval.",
                                                prepared.type_name)},
                        {"pending_change_id", change.change_id.str()},
                        {"row_id", row_id.str()},
                        {"status", "pending_approval"}};
    // The mark looked up is the calling user's own. The proposal stays queued either way; the
    // warning just asks the model to tell the user before approval.
    if (is_verified(ctx, row_id))
      answer["warning"] =
          "Target row is marked Verified (ground truth). Tell the user before they approve — they may want "
          "to "
          "re-verify the source.";
    return ToolResult::success(compact_json(std::move(answer)));
  }
  try {
    // Only data is set on the request; its other members keep their defaults.
    models::orchestration::UpdateEntityRowRequest request;
    request.data = json::value(std::move(prepared.data));
    journal::update_row_journaled(*ctx.db, ctx.user_id, {"agent", ctx.session_id, ctx.tool_use_id}, row_id,
                                  request);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  // This answer is a plain sentence, unlike the JSON returned by the queued path and by direct
  // creation, so callers should not parse it as JSON.
  return ToolResult::success(fmt::format("Row {} updated directly (approval bypassed).", row_id.str()));
}

}  // namespace zarvo_backend::agent::tools::entity_write
