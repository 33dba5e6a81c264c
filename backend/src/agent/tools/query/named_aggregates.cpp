/*
 * Returns the values of the aggregates a user has defined on an entity type, computed when asked.
 * The call reads the stored view settings, extracts from them which reducers are wanted for each
 * column, and hands that choice to the aggregate service, whose response is serialized unchanged.
 * Each stage depends on the one before and reports failure under its own prefix, so the error text
 * tells where it stopped.
 */
#include "agent/tools/query/named_aggregates.hpp"

#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <vector>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "platform/json.hpp"
#include "services/rows/aggregate_service.hpp"
#include "services/rows/view_settings_service.hpp"

namespace zarvo_backend::agent::tools::named_aggregates {

namespace json = boost::json;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using namespace entity_support;

namespace {

// The reducer choice of the stored settings: per column, its string reducer names in order;
// a column left without any is left out.
services::aggregate_service::ColumnReducers reducer_choice(const json::value& column_reducers) {
  const auto* columns = column_reducers.if_object();
  // Anything but an object, null included, is an internal error: the value comes from stored
  // settings and not from the tool's arguments.
  if (!columns) throw ToolError::internal("column_reducers is not an object");
  // Sorting by name makes the columns run in a fixed order, so with several bad columns the first
  // by name is the one reported. The map holds views and pointers into column_reducers, which must
  // outlive it.
  std::map<std::string_view, const json::value*> by_key;
  for (const auto& m : *columns) by_key.emplace(m.key(), &m.value());
  services::aggregate_service::ColumnReducers out;
  for (const auto& [column, reducers] : by_key) {
    if (!reducers->is_array())
      throw ToolError::internal("column_reducers['" + std::string(column) + "'] is not an array");
    std::vector<std::string> names;
    // Entries that are not strings are skipped without an error: {"price": ["sum", 3, "avg"],
    // "qty": []} yields price with sum and avg, and no qty.
    for (const auto& r : reducers->get_array())
      if (r.is_string()) names.emplace_back(r.get_string());
    if (!names.empty()) out.emplace(std::string(column), std::move(names));
  }
  return out;
}

}  // namespace

tool::ToolDefinition GetNamedAggregatesTool::definition() const {
  // The result shape promised in this text is produced by the aggregate service's response type,
  // so a change there has to be carried over here.
  return {
      std::string(name()),
      "Fetch the named aggregates the user has defined on an entity type and their currently-computed "
      "values. \n\nA named aggregate is a row-group filter (e.g. `tech_industry WHERE industry = \"tech\"`). "
      "The reducer set (sum, avg, min, max, count, median) is configured per-column in the table view's "
      "Summary footer; each aggregate produces one value per (numeric column × selected reducer). \n\nThe "
      "response includes a synthetic `__summary__` aggregate that covers every row of the entity type. "
      "Always returns fresh values — no caching. \n\nReturns: { row_count, results: [ { name, filter, "
      "matched_rows, by_column: { col: { reducer: value } } } ] }. Use this when you need to see what the "
      "human's dashboard shows (e.g. totals per industry, average price per region) without re-deriving "
      "the math from raw rows.",
      object_schema({{"entity_type_id", uuid_property("UUID of the entity type whose aggregates to read")}},
                    {"entity_type_id"})};
}

std::vector<effects::EffectSchema> GetNamedAggregatesTool::effect_schema() const {
  return {read_type_effect("/entity_type_id")};
}

ToolResult GetNamedAggregatesTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid id = tool::parse_uuid(args, "entity_type_id");
  // Scope and existence are settled before the settings are read, so those failures keep their own
  // errors and do not appear as "view settings: ...".
  require_type_in_scope(ctx.scope, id);
  tool::validate_entity_type_exists(ctx, id);
  services::view_settings_service::EntityTypeViewSettings settings;
  try {
    settings = services::view_settings_service::get_settings(*ctx.db, id, ctx.user_id);
  } catch (const std::exception& e) {
    throw ToolError::internal("view settings: " + display_of(e));
  }
  // Kept outside the try blocks because reducer_choice throws a ToolError of its own, which should
  // reach the caller without another prefix.
  const auto reducers = reducer_choice(settings.column_reducers);
  services::aggregate_service::AggregateValuesResponse response;
  try {
    response = services::aggregate_service::evaluate_aggregate_values(*ctx.db, ctx.user_id, id, reducers);
  } catch (const std::exception& e) {
    throw ToolError::internal("evaluate aggregates: " + display_of(e));
  }
  // Serialization has its own block, so a failure here is not taken for one in the evaluation.
  try {
    return ToolResult::success(platform::json::to_string(response));
  } catch (const std::exception& e) {
    throw ToolError::internal(std::string("serialize response: ") + e.what());
  }
}

}  // namespace zarvo_backend::agent::tools::named_aggregates
