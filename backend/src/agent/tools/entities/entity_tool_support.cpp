/*
 * Small stateless helpers that other entity tools call while they check arguments, build answers
 * and declare their schemas and effects. JSON goes through key sorting before it is turned into
 * text, so equal content gives equal text whatever order it was built in. Caught exceptions pass
 * through one function for their wording, and the effect builders share one rule for choosing the
 * type they refer to.
 */
#include "agent/tools/entities/entity_tool_support.hpp"

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::entity_support {

namespace json = boost::json;
using effects::EffectSchema;
using effects::TypeRefSchema;

std::string id_list(const std::vector<platform::Uuid>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].str();
  return out + "]";
}

void require_type_in_scope(const tool::AgentContextScope& scope, const platform::Uuid& entity_type_id) {
  if (scope.is_entity_type_allowed(entity_type_id)) return;
  throw tool::ToolError::invalid_input(
      fmt::format("Entity type {} is not in the agent's scope. Allowed entity types: {}",
                  entity_type_id.str(), id_list(scope.input_entity_type_ids)));
}

// The parameter is a copy, so sorting leaves the caller's value in its own order.
std::string pretty_json(json::value value) {
  platform::json::sort_keys(value);
  return platform::json::to_string_pretty(value);
}

std::string compact_json(json::value value) {
  platform::json::sort_keys(value);
  return platform::json::to_string(value);
}

// Anything but an array gives an empty list. Entries that are not objects or lack a string name
// are skipped, so a position here may differ from the index in the stored list.
std::vector<std::string> field_names(const json::value& field_definitions) {
  std::vector<std::string> names;
  if (const auto* list = field_definitions.if_array())
    for (const auto& entry : *list)
      if (const auto* o = entry.if_object())
        if (const auto* name = o->if_contains("name"); name && name->is_string())
          names.emplace_back(name->get_string());
  return names;
}

// The result refers either into args or to a static empty object, so args must outlive it; do not
// pass a temporary and keep the reference.
const json::object& args_object(const json::value& args) {
  static const json::object kEmpty;
  return args.is_object() ? args.get_object() : kEmpty;
}

std::string offset_time(platform::Timestamp t) {
  std::string text = platform::format_rfc3339(t);
  // For example, "2024-05-01T10:00:00Z" becomes "2024-05-01T10:00:00+00:00"; text without the
  // final Z is returned as it came.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

std::optional<platform::Timestamp> verified_at(const tool::ToolContext& ctx, const platform::Uuid& row_id) {
  auto found =
      ctx.db->exec("SELECT verified_at FROM entity_row_verifications WHERE row_id = $1 AND user_id = $2",
                   {platform::pg::uuid(row_id), platform::pg::uuid(ctx.user_id)});
  if (found.empty()) return std::nullopt;
  return found[0].get<platform::Timestamp>(0);
}

std::string display_of(const std::exception& e) {
  // A database error is wrapped as an AppError first, so it reads the same whether it arrives raw
  // or already wrapped.
  if (const auto* app = dynamic_cast<const error::AppError*>(&e)) return app->display();
  if (const auto* db = dynamic_cast<const platform::pg::Error*>(&e))
    return error::AppError::database(*db).display();
  return e.what();
}

tool::ToolError internal_error(const std::exception& e) {
  return tool::ToolError::internal(display_of(e));
}

json::object uuid_property(std::string_view description) {
  return {{"type", "string"}, {"format", "uuid"}, {"description", description}};
}

json::object integer_property(std::string_view description, std::int64_t default_value) {
  return {{"type", "integer"}, {"default", default_value}, {"description", description}};
}

json::value object_schema(json::object properties, std::vector<std::string_view> required) {
  json::array names;
  for (auto name : required) names.emplace_back(name);
  json::value schema =
      json::object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
  platform::json::sort_keys(schema);
  return schema;
}

namespace {

// "/entity_type_id" gives FromInput with that pointer, while "" gives InScope with no pointer.
TypeRefSchema type_ref(std::string_view pointer) {
  if (pointer.empty()) return {TypeRefSchema::Kind::InScope, {}};
  return {TypeRefSchema::Kind::FromInput, pointer};
}

}  // namespace

EffectSchema read_type_effect(std::string_view pointer) {
  return {EffectSchema::ReadEntityType{type_ref(pointer)}};
}

EffectSchema write_type_effect(std::string_view pointer) {
  return {EffectSchema::WriteEntityType{type_ref(pointer)}};
}

EffectSchema schema_modify_effect(std::string_view pointer) {
  return {EffectSchema::SchemaModify{type_ref(pointer)}};
}

}  // namespace zarvo_backend::agent::tools::entity_support
