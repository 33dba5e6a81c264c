/*
 * Answers two agent calls about links between entity types and returns the result as formatted
 * JSON. Both parse their ids from the arguments and check the entity types against the context's
 * scope before anything is returned. The data comes from the relationship service, which is called
 * with the context's user id, and failures there are reported as internal errors. The
 * relationship_id values that the first tool returns are the input of the second.
 */
#include "agent/tools/entities/relationship.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "services/entities/entity_relationship_service.hpp"

namespace zarvo_backend::agent::tools::relationship {

namespace json = boost::json;
namespace service = services::entity_relationship_service;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolResult;
using namespace entity_support;

// ---- list_relationships ------------------------------------------------------------------------

tool::ToolDefinition ListRelationshipsTool::definition() const {
  return {
      std::string(name()),
      "List relationships (links) for an entity type. Shows how this entity type connects to others — which "
      "entity types it references and which reference it. Use this to understand the data model before "
      "following links with get_linked_rows.",
      object_schema({{"entity_type_id", uuid_property("The entity type to list relationships for")}},
                    {"entity_type_id"})};
}

std::vector<effects::EffectSchema> ListRelationshipsTool::effect_schema() const {
  return {read_type_effect("/entity_type_id")};
}

ToolResult ListRelationshipsTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid id = tool::parse_uuid(args, "entity_type_id");
  // The scope check comes ahead of the existence check and the listing, so a type outside the
  // scope is refused before either is reached.
  require_type_in_scope(ctx.scope, id);
  tool::validate_entity_type_exists(ctx, id);
  std::vector<models::orchestration::CustomEntityRelationship> found;
  // Only the service call is wrapped, so errors from the argument, scope and existence checks
  // above reach the caller unchanged.
  try {
    found = service::list_relationships_for_entity_type(*ctx.db, ctx.user_id, id);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  if (found.empty()) return ToolResult::success("No relationships found for this entity type.");
  json::array out;
  // The direction is seen from the requested type, so a relationship from a type to itself counts
  // as outgoing. A missing foreign key field is written as null, which gives every entry the same
  // keys.
  for (const auto& r : found)
    out.push_back(json::object{
        {"direction", r.source_entity_type_id == id ? "outgoing" : "incoming"},
        {"foreign_key_field", r.foreign_key_field ? json::value(*r.foreign_key_field) : json::value(nullptr)},
        {"name", r.name},
        {"relationship_id", r.relationship_id.str()},
        {"relationship_type", r.relationship_type},
        {"source_entity_type_id", r.source_entity_type_id.str()},
        {"target_entity_type_id", r.target_entity_type_id.str()}});
  return ToolResult::success(pretty_json(std::move(out)));
}

// ---- get_linked_rows ---------------------------------------------------------------------------

tool::ToolDefinition GetLinkedRowsTool::definition() const {
  return {std::string(name()),
          "Get rows linked to a specific row via a relationship. First use list_relationships to find the "
          "relationship_id, then use this tool to follow the link and get related data.",
          object_schema({{"relationship_id", uuid_property("The relationship ID (from list_relationships)")},
                         {"source_row_id", uuid_property("The row to find linked rows for")}},
                        {"relationship_id", "source_row_id"})};
}

std::vector<effects::EffectSchema> GetLinkedRowsTool::effect_schema() const {
  // No argument of this call names an entity type, so there is no argument path to give here.
  return {read_type_effect({})};
}

ToolResult GetLinkedRowsTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid relationship_id = tool::parse_uuid(args, "relationship_id");
  const Uuid source_row_id = tool::parse_uuid(args, "source_row_id");
  std::vector<models::orchestration::CustomEntityRow> linked;
  try {
    // The arguments do not say which types are involved, so the relationship is loaded first. Both
    // of its ends must be in scope before any linked row is read.
    const auto relationship = service::get_relationship(*ctx.db, ctx.user_id, relationship_id);
    require_type_in_scope(ctx.scope, relationship.source_entity_type_id);
    require_type_in_scope(ctx.scope, relationship.target_entity_type_id);
    // Target rows are read from wherever their type keeps them, its own table included.
    linked = service::list_linked_rows(*ctx.db, ctx.user_id, relationship_id, source_row_id);
  } catch (const tool::ToolError&) {
    // The scope checks run inside this try block. Passing their ToolError on here keeps the
    // handler below from turning a refusal into an internal error.
    throw;
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  json::array rows;
  for (auto& row : linked)
    rows.push_back(json::object{{"data", std::move(row.data)},
                                {"entity_type_id", row.entity_type_id.str()},
                                {"row_id", row.row_id.str()}});
  // Read before rows is moved into the result, since a moved-from array no longer tells its size.
  const auto count = rows.size();
  return ToolResult::success(pretty_json(json::object{{"count", count}, {"linked_rows", std::move(rows)}}));
}

}  // namespace zarvo_backend::agent::tools::relationship
