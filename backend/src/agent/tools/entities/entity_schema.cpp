/*
 * Lets the agent propose or make changes to entity types: a new type, a plain or reference column,
 * a renamed column, or a wider conversation scope. Each call reads its arguments into checked
 * values, refuses faulty ones by throwing a ToolError, and returns a scope refusal as an error
 * result that tells the model how to ask for access. What follows depends on ctx.require_approval:
 * the change is either queued for the user and answered as "pending_approval", or made at once and
 * answered as "applied". Scope requests ignore that flag and go to the outbox. The column tools
 * share one FieldDefinition form and one path to the queue.
 */
#include "agent/tools/entities/entity_schema.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "agent/tools/file_edits/staging.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/review/pending_change_service.hpp"
#include "services/review/pending_external_action_service.hpp"

namespace zarvo_backend::agent::tools::entity_schema {

namespace json = boost::json;
namespace types = services::entity_type_service;
namespace queue = services::pending_change_service;
namespace outbox = services::pending_external_action_service;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using models::orchestration::FieldValidation;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using namespace entity_support;

namespace {

// The kinds the agent may use, in the order the refusal lists them; the schemas offer all but
// the last two.
constexpr std::array<std::string_view, 29> kAgentKinds = {
    "text",    "rich_text", "code",      "number",   "integer",    "decimal",  "currency",       "percentage",
    "boolean", "date",      "datetime",  "time",     "duration",   "select",   "multi_select",   "tags",
    "email",   "url",       "phone",     "color",    "image_url",  "file_url", "file_reference", "json",
    "rating",  "range",     "geo_point", "geo_line", "geo_polygon"};
// kind_enum takes the first 27 entries of kAgentKinds, so position decides what the schemas offer:
// "geo_line" and "geo_polygon" stay out of the enum, yet allowed_field_type accepts them. A kind
// added at the end is accepted but not offered; to offer it, put it before those two and raise
// this count as well as the array size.
constexpr std::size_t kSchemaKindCount = 27;
// The same three texts are written out again in the refusal of allowed_cardinality and in the enum
// of AddReferenceColumnTool's schema, so a change here has to be repeated in both.
constexpr std::array<std::string_view, 3> kCardinalities = {"one_to_one", "one_to_many", "many_to_many"};

// Folds four cases into nullopt: no object, no such member, a member that is not a string, and a
// string that is blank after trimming. Callers therefore need one test for a required text. "
// Title " gives "Title", and "   " gives nullopt. The null object is accepted so that
// column_from_json can pass the result of if_object unchecked.
std::optional<std::string> trimmed_string(const json::object* o, std::string_view key) {
  if (!o) return std::nullopt;
  const auto* v = o->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  auto trimmed = platform::text::trim(v->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// "required", "instruction", "options", "allow_new_options" and "validation" of a column object
// or of the add_column arguments, read leniently: a member of the wrong type is left out.
void read_column_options(const json::object& o, FieldDefinition& field) {
  // A wrong type leaves the field's default in place and raises no error: "required": "yes" is the
  // same as leaving "required" out.
  if (const auto* v = o.if_contains("required"); v && v->is_bool()) field.required = v->get_bool();
  if (const auto* v = o.if_contains("instruction"); v && v->is_string())
    field.instruction = std::string(v->get_string());
  if (const auto* v = o.if_contains("options"); v && v->is_array()) {
    // The list is created before the loop, so an array always gives a present list, even if no
    // entry survives. ["a", 3, "b"] becomes "a" and "b", while [1, 2] becomes an empty list, which
    // closed_select_without_options treats like an absent one.
    field.options.emplace();
    for (const auto& e : v->get_array())
      if (e.is_string()) field.options->emplace_back(e.get_string());
  }
  if (const auto* v = o.if_contains("allow_new_options"); v && v->is_bool())
    field.allow_new_options = v->get_bool();
  if (const auto* v = o.if_contains("validation"); v && v->is_object()) {
    try {
      // The assignment happens after the read has returned, so a validation object that throws
      // leaves field.validation unset rather than half filled.
      field.validation = platform::json::read<FieldValidation>(*v);
    } catch (const std::exception&) {
      // A validation that does not read is dropped; the column stands without it.
    }
  }
}

// A select is closed unless allow_new_options is present and true. A select with neither member is
// refused, one with options ["a"] passes, and one with allow_new_options true passes with no
// options at all. Other kinds pass whatever their options are, so for multi_select and tags the
// list stays a hint.
bool closed_select_without_options(const FieldDefinition& field) {
  return field.field_type == FieldType::Select && !field.allow_new_options.value_or(false) &&
         (!field.options || field.options->empty());
}

// The queued change, the proposed columns of a new type and the tools' answers all use this one
// form, so what the model is shown is the same JSON that is queued.
json::value field_json(const FieldDefinition& field) {
  return platform::json::write(field);
}

// Built from the table that allowed_field_type checks against, so a kind the schema offers cannot
// be one that the call refuses.
json::array kind_enum() {
  json::array kinds;
  for (std::size_t i = 0; i < kSchemaKindCount; ++i) kinds.emplace_back(kAgentKinds[i]);
  return kinds;
}

// The validation properties the schemas show.
json::object validation_schema(std::optional<std::string_view> description) {
  // In a Boost.JSON initializer list, a list made up entirely of pairs with a string key becomes
  // an object and any other list becomes an array. The double braces in {{"type", "number"}} are
  // thus what make it an object; with single braces it would be an array of two strings.
  json::object properties{{"min", {{"type", "number"}}},
                          {"max", {{"type", "number"}}},
                          {"min_length", {{"type", "integer"}, {"minimum", 0}}},
                          {"max_length", {{"type", "integer"}, {"minimum", 0}}},
                          {"rating_max", {{"type", "integer"}, {"minimum", 1}}},
                          {"precision", {{"type", "integer"}, {"minimum", 1}, {"maximum", 38}}},
                          {"scale", {{"type", "integer"}, {"minimum", 0}}},
                          {"currency_code", {{"type", "string"}}},
                          {"pattern", {{"type", "string"}}}};
  json::object schema{
      {"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  // The column items of create_entity_type pass nullopt and get no "description" member, while
  // add_column passes a text.
  if (description) schema["description"] = *description;
  return schema;
}

// with_default only controls whether the schema states "default": false. It has no effect on how a
// call is read: an absent allow_new_options stays unset in the field and counts as false in
// closed_select_without_options.
json::object flag_schema(std::string_view description, bool with_default) {
  json::object o{{"type", "boolean"}, {"description", description}};
  if (with_default) o["default"] = false;
  return o;
}

json::object options_schema(std::string_view description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

// The write-scope refusal of a schema tool as an error result: the check's own text followed by
// the advice to ask for the type.
std::optional<ToolResult> write_scope_refusal(const ToolContext& ctx, const Uuid& id, std::string_view action,
                                              std::string_view retry) {
  // The scope check reports a refusal by throwing. It is turned into a returned error result here
  // so that the advice, with the type's id already filled in, reaches the model and it can call
  // request_scope_extension directly. Only ToolError is caught; any other exception passes through
  // to the caller. nullopt means that the type may be written.
  try {
    tool::validate_write_target(ctx.scope, id);
    return std::nullopt;
  } catch (const ToolError& e) {
    return ToolResult::error(
        fmt::format("{}. If you need to {} on this entity type, call `request_scope_extension` with "
                    "entity_type_ids=[\"{}\"] "
                    "and a clear reason, then {}.",
                    e.display(), action, id.str(), retry));
  }
}

// The column queued as an "add_column" change, or added at once; the answer's members.
json::object add_or_queue_column(const ToolContext& ctx, const Uuid& type_id, const FieldDefinition& field) {
  // The preflight runs in both modes and before either branch, so a column it rejects is reported
  // to the model now, as invalid input, instead of being queued for the user first.
  try {
    types::preflight_add_field(*ctx.db, ctx.user_id, type_id, field);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(display_of(e));
  }
  // Without approval the column is added here, and the service's own failure is again reported as
  // invalid input, so the model can correct the column and retry. The type id and table name in
  // the answer come from the updated type that the service returns.
  if (!ctx.require_approval) {
    models::orchestration::CustomEntityType updated;
    try {
      updated = types::add_field_to_entity_type(*ctx.db, ctx.user_id, type_id, field);
    } catch (const std::exception& e) {
      throw ToolError::invalid_input(display_of(e));
    }
    return {{"entity_type_id", updated.entity_type_id.str()},
            {"field", field_json(field)},
            {"status", "applied"},
            {"table_name", updated.table_name ? json::value(*updated.table_name) : json::value(nullptr)}};
  }
  // The queued change carries the session and the tool call that caused it. A failure at this
  // point is an internal error rather than invalid input, because the column has already passed
  // the preflight and different arguments would not help the model.
  models::orchestration::PendingEntityChange change;
  try {
    change = queue::enqueue(*ctx.db, ctx.user_id, type_id, std::nullopt, "add_column", field_json(field),
                            std::nullopt, "agent", ctx.session_id, ctx.tool_use_id);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  return {{"change_type", "add_column"},
          {"entity_type_id", type_id.str()},
          {"field", field_json(field)},
          {"pending_change_id", change.change_id.str()},
          {"status", "pending_approval"}};
}

// One outbox row of the agent for the user's approval; its id. A failure is an internal error
// with the database's text.
Uuid queue_action(const ToolContext& ctx, std::string_view tool_name, json::value tool_input,
                  std::string display_summary) {
  // The outbox takes the action under a tool name of its own, which need not be the name of the
  // calling tool: request_scope_extension queues "extend_scope". The session goes in as the source
  // and the tool use id as the trigger, so the row can be traced back to the call.
  outbox::EnqueueRequest request;
  request.user_id = ctx.user_id;
  request.tool_name = std::string(tool_name);
  request.tool_input = std::move(tool_input);
  request.display_summary = std::move(display_summary);
  request.source_type = "agent";
  request.source_id = ctx.session_id;
  request.triggering_tool_call_id = ctx.tool_use_id;
  try {
    return outbox::enqueue(*ctx.db, request).action_id;
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
}

}  // namespace

// ---- Column objects ----------------------------------------------------------------------------

std::variant<FieldType, std::string> allowed_field_type(std::string_view text) {
  // The lookup result is dereferenced without a test, which relies on field_type_from_text knowing
  // every entry of kAgentKinds. An entry it does not know would dereference an empty optional, so
  // extend the parser before this table. The match is exact: "Text" is refused where "text"
  // passes.
  if (std::find(kAgentKinds.begin(), kAgentKinds.end(), text) != kAgentKinds.end())
    return *models::orchestration::field_type_from_text(text);
  // The refusal lists every accepted kind, including the two that the schemas leave out, so the
  // model can choose another without a further call.
  std::string list;
  for (std::size_t i = 0; i < kAgentKinds.size(); ++i)
    list += fmt::format("{}{}", i ? ", " : "", kAgentKinds[i]);
  return fmt::format("field_type '{}' is not allowed. Use one of: {}", text, list);
}

// The returned view comes from kCardinalities and not from the argument, so it stays valid after
// the caller's JSON is gone. Returning text itself would tie the result to the arguments.
std::variant<std::string_view, std::string> allowed_cardinality(std::string_view text) {
  for (auto c : kCardinalities)
    if (c == text) return c;
  return fmt::format("cardinality '{}' is not allowed. Use one of: one_to_one, one_to_many, many_to_many",
                     text);
}

// Reads one entry of the "columns" array and hands a refusal back as text, leaving the caller to
// turn it into an error. The name is read first because the later refusals quote it.
std::variant<FieldDefinition, std::string> column_from_json(const json::value& column) {
  const auto* o = column.if_object();
  const auto name = trimmed_string(o, "name");
  if (!name) return std::string("each column needs a non-empty 'name'");
  // Dereferencing o needs no test here: a column that is not an object gave no name above and has
  // already been refused.
  const auto* kind = o->if_contains("field_type");
  if (!kind || !kind->is_string()) return fmt::format("column '{}' is missing 'field_type'", *name);
  auto allowed = allowed_field_type(kind->get_string());
  if (auto* refusal = std::get_if<std::string>(&allowed)) return std::move(*refusal);
  FieldDefinition field;
  field.name = *name;
  field.field_type = std::get<FieldType>(allowed);
  // The options must be read before the select check below, which looks at both options and
  // allow_new_options.
  read_column_options(*o, field);
  if (closed_select_without_options(field))
    return fmt::format(
        "column '{}' has field_type 'select' but no non-empty 'options' (unless 'allow_new_options' is true)",
        *name);
  return field;
}

// ---- create_entity_type ------------------------------------------------------------------------

tool::ToolDefinition CreateEntityTypeTool::definition() const {
  // This schema only describes a column; column_from_json does the reading and the refusing, so a
  // member added here has no effect until it is read there. The rule that a closed select needs
  // options appears here only as description text and is enforced in
  // closed_select_without_options.
  json::object column{
      {"name", string_property("Human-readable field name (sanitized to lower_snake_case for SQL).")},
      {"field_type", {{"type", "string"}, {"enum", kind_enum()}}},
      {"required", {{"type", "boolean"}, {"default", false}}},
      {"instruction", string_property("Optional agent-facing note about what this field represents.")},
      {"options",
       options_schema("Required for field_type 'select' (unless allow_new_options is true); optional "
                      "hint for multi_select/tags.")},
      {"allow_new_options",
       flag_schema("For 'select': open/creatable select — values outside 'options' are accepted and appended "
                   "instead of rejected. Options may start empty.",
                   false)},
      {"validation", validation_schema(std::nullopt)}};
  json::object columns{
      {"type", "array"},
      {"minItems", 1},
      {"items", object_schema(std::move(column), {"name", "field_type"})},
      {"description",
       "Fields this entity type will have. Keep it to the minimum useful set — columns can be "
       "added later with `add_column`."}};
  // Reference columns are ruled out in the text, and column_from_json reads no reference members:
  // such a member inside a column is ignored rather than refused.
  return {
      std::string(name()),
      "Propose creating a brand-new entity type (schema + backing table) for the user to approve. Use this "
      "when the user wants to capitalize a new kind of information (e.g. 'Meetings', 'Contacts', 'Books "
      "Read') and no suitable entity type exists. The change is queued in the external-action outbox; on "
      "approval, the server creates the table. Each column must use one of the allowed `field_type` values "
      "— this tool does NOT support reference/foreign-key columns (add them later via `add_column` once "
      "both entity types exist).",
      object_schema({{"name", string_property("Human-readable entity type name, e.g. 'Meetings'.")},
                     {"description", string_property("Optional short description of what this entity type "
                                                     "represents. Shown in the UI and used by future agent "
                                                     "runs.")},
                     {"columns", std::move(columns)}},
                    {"name", "columns"})};
}

// The effect points at "/name" because the arguments hold no type id yet, whereas the column tools
// point at "/entity_type_id".
std::vector<effects::EffectSchema> CreateEntityTypeTool::effect_schema() const {
  return {schema_modify_effect("/name")};
}

// Converts every column before anything is queued or created, so one faulty column refuses the
// whole call and leaves nothing behind. There is no write-scope check as in the column tools,
// since there is no type id to check yet.
ToolResult CreateEntityTypeTool::call(json::value args, const ToolContext& ctx) const {
  const auto& o = args_object(args);
  const auto name = trimmed_string(&o, "name");
  if (!name) throw ToolError::invalid_input("missing or empty 'name'");
  std::optional<std::string> description;
  // Unlike the name, the description is kept as given, neither trimmed nor refused when empty. A
  // description that is absent or not a string stays unset and is queued as null.
  if (const auto* d = o.if_contains("description"); d && d->is_string())
    description = std::string(d->get_string());
  const auto* columns = o.if_contains("columns");
  if (!columns || !columns->is_array()) throw ToolError::invalid_input("'columns' must be a non-empty array");
  if (columns->get_array().empty())
    throw ToolError::invalid_input("'columns' must contain at least one field definition");
  json::array fields;
  for (const auto& column : columns->get_array()) {
    // Columns are converted in the order given and the first refusal ends the call, so with two
    // faulty columns the model learns of the second one only on its next try.
    auto converted = column_from_json(column);
    if (auto* refusal = std::get_if<std::string>(&converted))
      throw ToolError::invalid_input(std::move(*refusal));
    fields.push_back(field_json(std::get<FieldDefinition>(converted)));
  }
  const auto count = fields.size();

  if (ctx.require_approval) {
    // The name is the model's text: the review screen shows the summary as plain text.
    const auto action_id = queue_action(
        ctx, "create_entity_type",
        json::object{{"name", *name},
                     {"description", description ? json::value(*description) : json::value(nullptr)},
                     {"field_definitions", fields}},
        fmt::format("Agent proposes creating entity type '{}' ({} field(s))", *name, count));
    // The answer gives a pending action id and no entity type id, because the type does not exist
    // until the user approves. The message therefore sends the model to list_entity_types for the
    // id. The fields were copied into the queued action above, so they can be moved from here.
    return ToolResult::success(compact_json(json::object{
        {"message",
         "Entity type creation proposed. Awaiting user approval. On approval the server will create the "
         "table and "
         "register the schema; retry `list_entity_types` to get the new entity_type_id afterward."},
        {"pending_action_id", action_id.str()},
        {"proposed_columns", std::move(fields)},
        {"proposed_name", *name},
        {"status", "pending_approval"}}));
  }

  // The direct path reports whatever the service throws as invalid input. The fields are passed as
  // a copy because the answer below still needs them, and the name in that answer is the one on
  // the created type.
  models::orchestration::CustomEntityType created;
  try {
    created = types::create_entity_type_with_group(*ctx.db, ctx.user_id, {*name, description, fields},
                                                   std::nullopt);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(display_of(e));
  }
  return ToolResult::success(compact_json(json::object{
      {"entity_type_id", created.entity_type_id.str()},
      {"fields", std::move(fields)},
      {"name", created.name},
      {"status", "applied"},
      {"table_name", created.table_name ? json::value(*created.table_name) : json::value(nullptr)}}));
}

// ---- request_scope_extension -------------------------------------------------------------------

tool::ToolDefinition RequestScopeExtensionTool::definition() const {
  // The three modes and the default are written out again in the call, so a change to the enum has
  // to be made there too.
  return {
      std::string(name()),
      "Request user approval to widen this agent session's scope to include additional entity types. Use "
      "this when another tool call returned an 'out of scope' error. The user reviews the request and, on "
      "approval, the listed entity types become accessible for the remainder of the session. Specify "
      "`mode`: `read` if you only need to query the data, `write` if you only need to create/update rows, "
      "or `read_write` (default) if you need both. After approval, retry the original tool call.",
      object_schema(
          {{"entity_type_ids",
            {{"type", "array"},
             {"items", {{"type", "string"}, {"format", "uuid"}}},
             {"minItems", 1},
             {"description", "The entity types you need access to."}}},
           {"mode",
            {{"type", "string"},
             {"enum", {"read", "write", "read_write"}},
             {"default", "read_write"},
             {"description",
              "Which capability you need. Defaults to `read_write`. Pick `read` to avoid "
              "prompting the user for write access unnecessarily."}}},
           {"reason",
            string_property("Plain-language explanation shown to the user in the approval UI. Say why "
                            "you need access and what you will do with it.")}},
          {"entity_type_ids", "reason"})};
}

// Works out which of the requested types lack the wanted capability and asks the user for those
// alone. The request is queued whatever ctx.require_approval says, so a scope is not widened by
// this call itself.
ToolResult RequestScopeExtensionTool::call(json::value args, const ToolContext& ctx) const {
  // Checked before the arguments because the queued action stores the session id, which is
  // dereferenced further down. Without a session there is no scope to extend, and that is the
  // caller's fault rather than the model's, hence an internal error.
  if (!ctx.session_id)
    throw ToolError::internal(
        "request_scope_extension requires an agent session but ctx.session_id is None (tool invoked outside "
        "a "
        "conversation?)");
  const auto& o = args_object(args);
  const auto* given = o.if_contains("entity_type_ids");
  if (!given || !given->is_array()) throw ToolError::invalid_input("'entity_type_ids' must be an array");
  std::vector<Uuid> requested;
  // A single entry that is not a string or not a UUID refuses the whole request, so the user is
  // not asked to approve part of what the model meant. Duplicates are still kept at this stage.
  for (const auto& e : given->get_array()) {
    if (!e.is_string()) throw ToolError::invalid_input("'entity_type_ids' entries must be UUID strings");
    const auto id = Uuid::parse(e.get_string());
    if (!id)
      throw ToolError::invalid_input(
          fmt::format("invalid UUID '{}': expected 32 hexadecimal digits, hyphenated (8-4-4-4-12), braced or "
                      "urn:uuid: form",
                      std::string_view(e.get_string())));
    requested.push_back(*id);
  }
  if (requested.empty()) throw ToolError::invalid_input("'entity_type_ids' must contain at least one UUID");
  const auto reason = trimmed_string(&o, "reason");
  if (!reason) throw ToolError::invalid_input("missing 'reason' — explain why scope needs to be extended");
  // An absent mode, or one that is not a string, falls back to "read_write", so "mode": null asks
  // for both capabilities. A string outside the three is refused rather than replaced by the
  // default.
  std::string mode = "read_write";
  if (const auto* m = o.if_contains("mode"); m && m->is_string()) mode = std::string(m->get_string());
  if (mode != "read" && mode != "write" && mode != "read_write")
    throw ToolError::invalid_input(
        fmt::format("'mode' must be one of read|write|read_write, got '{}'", mode));

  auto in = [](const std::vector<Uuid>& list, const Uuid& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  const auto& scope = ctx.scope;
  std::vector<Uuid> missing;
  // Input types count as readable and output types as writable. With inputs A and B, output B and
  // a request for A, B, C and C, the mode "read" leaves only C missing, while "read_write" leaves
  // A and C, because A cannot be written. The last test keeps the repeated C from being listed
  // twice.
  for (const auto& id : requested) {
    const bool readable = in(scope.input_entity_type_ids, id);
    const bool writable = in(scope.output_entity_type_ids, id);
    const bool granted = mode == "read" ? readable : mode == "write" ? writable : readable && writable;
    if (!granted && !in(missing, id)) missing.push_back(id);
  }
  // Answering "noop" as a success keeps the user from being asked for access the conversation
  // already has, and tells the model to go straight back to its original call.
  if (missing.empty())
    return ToolResult::success(
        compact_json(json::object{{"message",
                                   "All requested entity types are already in scope with the requested "
                                   "capability. Retry the original tool "
                                   "call."},
                                  {"status", "noop"}}));

  // One action covers all the missing types together, and both the action and the answer list only
  // these, not everything requested. The ids are copied into the queued input and then moved into
  // the answer, so the queueing has to come first.
  json::array ids;
  for (const auto& id : missing) ids.emplace_back(id.str());
  // The reason is the model's text: the review screen shows the summary as plain text.
  const auto action_id =
      queue_action(ctx, "extend_scope",
                   json::object{{"entity_type_ids", ids},
                                {"mode", mode},
                                {"reason", *reason},
                                {"session_id", ctx.session_id->str()}},
                   fmt::format("Agent requests scope extension ({} entity type(s), {}): {}", missing.size(),
                               mode, *reason));
  return ToolResult::success(compact_json(json::object{
      {"message",
       "Scope extension requested. Awaiting user approval. Do not retry the blocked tool call until the user "
       "approves; the approval will automatically widen this session's scope."},
      {"mode", mode},
      {"pending_action_id", action_id.str()},
      {"requested_entity_type_ids", std::move(ids)},
      {"status", "pending_approval"}}));
}

// ---- add_column --------------------------------------------------------------------------------

tool::ToolDefinition AddColumnTool::definition() const {
  // The enum comes from kind_enum and so shows 27 kinds. The defaults and limits stated here are
  // information for the model; the call reads the optional members leniently and refuses only a
  // bad id, name, kind or closed select by itself.
  return {
      std::string(name()),
      "Propose adding a new column (field) to an existing entity type. Only additions are supported — "
      "columns "
      "cannot be renamed, retyped, or dropped through this tool. The change is queued for human approval; on "
      "approval the server runs ALTER TABLE ADD COLUMN inside a transaction and any Postgres error is "
      "returned "
      "back. If the target entity type is outside the agent's scope, call `request_scope_extension` first.",
      object_schema(
          {{"entity_type_id", uuid_property("The entity type to add a column to.")},
           {"name",
            string_property("Human-readable field name (will be sanitized to a lower_snake_case SQL column "
                            "name). Must not collide with an existing field or a reserved system column "
                            "(row_id, user_id, field_metadata, document, source, created_at, updated_at).")},
           {"field_type",
            {{"type", "string"},
             {"enum", kind_enum()},
             {"description",
              "Type of the column. Determines the underlying Postgres column type (e.g. text → TEXT, "
              "integer → INTEGER, json → JSONB)."}}},
           {"required",
            flag_schema("Whether the column is NOT NULL. Avoid setting this to true on an entity type "
                        "that already contains rows — Postgres will reject the ALTER TABLE because "
                        "existing rows would have NULL for the new column.",
                        true)},
           {"instruction", string_property("Optional agent-facing description of what this field represents. "
                                           "Surfaced to future agent runs alongside the schema.")},
           {"options",
            options_schema("Required for field_type 'select' (unless allow_new_options is true). Allowed "
                           "string values; a CHECK constraint is generated for closed selects. Also used "
                           "for multi_select/tags as the suggested values.")},
           {"allow_new_options",
            flag_schema(
                "For field_type 'select': when true, makes an open/creatable select. Values outside "
                "'options' are accepted and appended to the option list instead of being rejected, and no "
                "CHECK constraint is generated. Options may start empty.",
                false)},
           {"validation", validation_schema("Optional constraints, depending on field_type.")}},
          {"entity_type_id", "name", "field_type"})};
}

std::vector<effects::EffectSchema> AddColumnTool::effect_schema() const {
  return {schema_modify_effect("/entity_type_id")};
}

// Checks run from the type to the column: write scope first, then name, kind and options, then the
// existence of the type. A type outside the scope is therefore answered with the advice to extend
// it even if the column is faulty too, and the database is asked about the type only once the
// column reads.
ToolResult AddColumnTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid type_id = tool::parse_uuid(args, "entity_type_id");
  if (auto refusal =
          write_scope_refusal(ctx, type_id, "add a column", "retry this call after the user approves"))
    return std::move(*refusal);
  const auto& o = args.as_object();
  const auto name = trimmed_string(&o, "name");
  if (!name) throw ToolError::invalid_input("missing or empty 'name'");
  const auto* kind = o.if_contains("field_type");
  if (!kind || !kind->is_string()) throw ToolError::invalid_input("missing 'field_type'");
  auto allowed = allowed_field_type(kind->get_string());
  if (auto* refusal = std::get_if<std::string>(&allowed)) throw ToolError::invalid_input(std::move(*refusal));
  FieldDefinition field;
  field.name = *name;
  field.field_type = std::get<FieldType>(allowed);
  read_column_options(o, field);
  // The same rule as in column_from_json with a text that names no column, since this call carries
  // just one.
  if (closed_select_without_options(field))
    throw ToolError::invalid_input(
        "field_type 'select' requires a non-empty 'options' array (unless 'allow_new_options' is true)");
  // Has to come before the column is handed on, so that an unknown type gets its own refusal
  // instead of a preflight failure.
  tool::validate_entity_type_exists(ctx, type_id);

  auto answer = add_or_queue_column(ctx, type_id, field);
  // The message speaks of waiting for approval, so it is added only when the column was queued; a
  // column applied at once is answered with the members from add_or_queue_column alone.
  if (ctx.require_approval)
    answer["message"] =
        "Column addition proposed. Awaiting user approval. On approval the server will run ALTER TABLE ADD "
        "COLUMN; "
        "if Postgres rejects it (e.g. a populated table with required=true) the error will be surfaced back.";
  return ToolResult::success(compact_json(std::move(answer)));
}

// ---- add_reference_column ----------------------------------------------------------------------

tool::ToolDefinition AddReferenceColumnTool::definition() const {
  // The cardinality enum is typed out here and checked by allowed_cardinality in the call. The
  // schema offers no "field_type", because the call sets the kind itself.
  return {
      std::string(name()),
      "Propose adding a reference (foreign-key style) column that links rows in one entity type to rows in "
      "another. Use this to connect tables — e.g. a 'category' column on Notions that points at the "
      "Categories "
      "table. The change is queued for human approval; on approval the server adds a UUID column, a FK "
      "constraint, and registers the relationship so it shows up in `list_relationships` / "
      "`get_linked_rows`. "
      "Both entity types must already exist; if either is out of scope, call `request_scope_extension` "
      "first.",
      object_schema(
          {{"entity_type_id",
            uuid_property("The entity type that gets the new column (the side that holds the FK).")},
           {"target_entity_type_id",
            uuid_property("The entity type being referenced (where the linked rows live). "
                          "Use `list_entity_types` to find this id by name.")},
           {"name",
            string_property("Column name (e.g. 'category'). Sanitized to lower_snake_case. Must not collide "
                            "with an existing field.")},
           {"cardinality",
            {{"type", "string"},
             {"enum", {"one_to_one", "one_to_many", "many_to_many"}},
             {"description",
              "Relationship shape. Pick 'one_to_many' when each row on this side links to ONE target row and "
              "the "
              "target may be linked from many sources (the common 'category' case — Notion has one Category, "
              "Category has many Notions). Use 'many_to_many' for many-on-many. Use 'one_to_one' for unique "
              "pairing."}}},
           {"display_field",
            string_property("Optional. Field on the target entity to show in pickers (e.g. 'name').")},
           {"required",
            flag_schema("Whether the link is mandatory. Avoid on an already-populated table — Postgres "
                        "will reject NOT NULL on a column with existing NULL rows.",
                        true)},
           {"instruction",
            string_property("Optional agent-facing description of what this reference represents.")}},
          {"entity_type_id", "target_entity_type_id", "name", "cardinality"})};
}

std::vector<effects::EffectSchema> AddReferenceColumnTool::effect_schema() const {
  return {schema_modify_effect("/entity_type_id")};
}

// Builds a reference column and sends it down the same path as add_column, so it is queued under
// the change type "add_column" as well. It needs two types: the one that receives the column and
// the one it points at, and they are held to different scope checks.
ToolResult AddReferenceColumnTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid type_id = tool::parse_uuid(args, "entity_type_id");
  const Uuid target_id = tool::parse_uuid(args, "target_entity_type_id");
  // Compared as parsed ids, so two spellings of one UUID, such as hyphenated and braced, still
  // count as the same type.
  if (type_id == target_id)
    throw ToolError::invalid_input(
        "entity_type_id and target_entity_type_id must differ (self-references are not supported by this "
        "tool)");
  const auto& o = args.as_object();
  const auto name = trimmed_string(&o, "name");
  if (!name) throw ToolError::invalid_input("missing or empty 'name'");
  const auto* cardinality = o.if_contains("cardinality");
  if (!cardinality || !cardinality->is_string()) throw ToolError::invalid_input("missing 'cardinality'");
  auto shape = allowed_cardinality(cardinality->get_string());
  if (auto* refusal = std::get_if<std::string>(&shape)) throw ToolError::invalid_input(std::move(*refusal));
  if (auto refusal =
          write_scope_refusal(ctx, type_id, "add a column", "retry this call after the user approves"))
    return std::move(*refusal);
  // The target only has to be allowed in the scope, not writable, because the column goes into the
  // other type. The refusal names the target's id, so the model asks for the type that is actually
  // blocked.
  if (!ctx.scope.is_entity_type_allowed(target_id))
    return ToolResult::error(
        fmt::format("target entity type {0} is out of scope. Call `request_scope_extension` with "
                    "entity_type_ids=[\"{0}\"] and "
                    "a clear reason, then retry.",
                    target_id.str()));
  tool::validate_entity_type_exists(ctx, type_id);
  // The target is looked up under the user's own id, and a failure is worded as "not found" with
  // the target's id in it, which tells the model which of the two ids to correct.
  try {
    types::verify_entity_type_ownership(*ctx.db, target_id, ctx.user_id);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(
        fmt::format("target entity type {} not found: {}", target_id.str(), display_of(e)));
  }

  FieldDefinition field;
  field.name = *name;
  // The kind is plain Text; the target id, the cardinality and the display field beside it are
  // what mark the column as a reference. All of them travel in the one FieldDefinition, so
  // dropping reference_entity_type_id would leave an ordinary text column.
  field.field_type = FieldType::Text;
  field.reference_entity_type_id = target_id;
  field.reference_cardinality = std::string(std::get<std::string_view>(shape));
  // These optional members follow the lenient rule of read_column_options: a wrong type counts as
  // absent. That function is not used here because options and validation are not part of this
  // tool's arguments.
  if (const auto* v = o.if_contains("display_field"); v && v->is_string())
    field.reference_display_field = std::string(v->get_string());
  if (const auto* v = o.if_contains("instruction"); v && v->is_string())
    field.instruction = std::string(v->get_string());
  if (const auto* v = o.if_contains("required"); v && v->is_bool()) field.required = v->get_bool();

  auto answer = add_or_queue_column(ctx, type_id, field);
  // The target id is added only to a queued answer. For a column applied at once, the reference is
  // visible through the "field" member.
  if (ctx.require_approval) {
    answer["message"] =
        "Reference column proposed. Awaiting user approval. On approval the server adds the UUID column, a "
        "FK "
        "constraint, and registers the relationship.";
    answer["target_entity_type_id"] = target_id.str();
  }
  return ToolResult::success(compact_json(std::move(answer)));
}

// ---- rename_column -----------------------------------------------------------------------------

tool::ToolDefinition RenameColumnTool::definition() const {
  return {
      std::string(name()),
      "Propose renaming an existing column on an entity type. Use this to free a name — e.g. before adding a "
      "reference column on top of an existing TEXT column with the same name, rename the old TEXT column out "
      "of "
      "the way first. The change is queued for human approval; on approval the server runs ALTER TABLE "
      "RENAME "
      "COLUMN, updates the entity type's field_definitions (including any sibling visible_when clauses "
      "pointing "
      "at the renamed field), and rewrites cross-type reference_target_field / reference_display_field, "
      "custom_entity_relationships.foreign_key_field, and entity_type_aggregates.field_name. Refuses if the "
      "field "
      "is referenced from a formula, match_key_fields, mcp_response_fields, a prompt template's "
      "output_field_mappings, or any saved view — clear those manually first.",
      object_schema(
          {{"entity_type_id", uuid_property("Entity type holding the column to rename.")},
           {"old_name",
            string_property("Current field name, exact (case-sensitive). Must match an existing field on "
                            "the entity type.")},
           {"new_name",
            string_property("New field name. Sanitized to lower_snake_case at the SQL layer. Must not "
                            "collide with an existing field or a reserved system column (row_id, "
                            "user_id, field_metadata, document, source, created_at, updated_at).")}},
          {"entity_type_id", "old_name", "new_name"})};
}

std::vector<effects::EffectSchema> RenameColumnTool::effect_schema() const {
  return {schema_modify_effect("/entity_type_id")};
}

// Checks the names before the scope, then the existence of the type, then the rename itself
// through the preflight, and only then queues or applies it. Both names are used trimmed from here
// on, in the service calls as well as in the answers.
ToolResult RenameColumnTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid type_id = tool::parse_uuid(args, "entity_type_id");
  const auto& o = args.as_object();
  const auto old_name = trimmed_string(&o, "old_name");
  if (!old_name) throw ToolError::invalid_input("missing or empty 'old_name'");
  const auto new_name = trimmed_string(&o, "new_name");
  if (!new_name) throw ToolError::invalid_input("missing or empty 'new_name'");
  // Compared after trimming and by exact bytes: "Title" and " Title " are identical and refused,
  // while "title" and "Title" differ and go on to the preflight.
  if (*old_name == *new_name)
    throw ToolError::invalid_input("old_name and new_name are identical — nothing to do");
  if (auto refusal = write_scope_refusal(ctx, type_id, "rename a column", "retry"))
    return std::move(*refusal);
  tool::validate_entity_type_exists(ctx, type_id);
  // Runs in both modes, so a rename that the service rejects is reported to the model right away
  // and does not reach the approval queue.
  try {
    types::preflight_rename_field(*ctx.db, ctx.user_id, type_id, *old_name, *new_name);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(display_of(e));
  }

  if (ctx.require_approval) {
    models::orchestration::PendingEntityChange change;
    try {
      // The queued payload holds just the two names, in contrast to the full field that add_column
      // queues. A failure to queue is internal, since the names have already passed the preflight.
      change = queue::enqueue(*ctx.db, ctx.user_id, type_id, std::nullopt, "rename_column",
                              json::value(json::object{{"old_name", *old_name}, {"new_name", *new_name}}),
                              std::nullopt, "agent", ctx.session_id, ctx.tool_use_id);
    } catch (const std::exception& e) {
      throw internal_error(e);
    }
    return ToolResult::success(
        compact_json(json::object{{"change_type", "rename_column"},
                                  {"entity_type_id", type_id.str()},
                                  {"message",
                                   "Column rename proposed. Awaiting user approval. On approval the server "
                                   "runs ALTER TABLE RENAME COLUMN and "
                                   "rewrites the safe set of dependent references."},
                                  {"new_name", *new_name},
                                  {"old_name", *old_name},
                                  {"pending_change_id", change.change_id.str()},
                                  {"status", "pending_approval"}}));
  }
  // Without approval the rename happens here. It can still fail after a successful preflight, for
  // instance if the type changed in between, and is then reported as invalid input.
  models::orchestration::CustomEntityType updated;
  try {
    updated = types::rename_field_on_entity_type(*ctx.db, ctx.user_id, type_id, *old_name, *new_name);
  } catch (const std::exception& e) {
    throw ToolError::invalid_input(display_of(e));
  }
  // The names are the requested ones after trimming, while the table name is taken from the
  // updated type and is null when that type has none.
  return ToolResult::success(compact_json(json::object{
      {"entity_type_id", type_id.str()},
      {"new_name", *new_name},
      {"old_name", *old_name},
      {"status", "applied"},
      {"table_name", updated.table_name ? json::value(*updated.table_name) : json::value(nullptr)}}));
}

}  // namespace zarvo_backend::agent::tools::entity_schema
