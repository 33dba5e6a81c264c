/*
 * Turns one aggregation expression, with an optional filter and grouping field, into a single
 * SELECT over an entity type's rows and returns the outcome as JSON. The call first settles which
 * type is meant and whether the scope allows it, then compiles the expressions against that type's
 * field names into SQL text. All pieces share one parameter list, so the order in which they are
 * compiled fixes the $n numbers in the statement. The query runs through the read-only helper, and
 * numeric results pass through the decimal trimmer on their way out.
 */
#include "agent/tools/query/aggregate.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "agent/tools/query/query_expr.hpp"
#include "agent/tools/query/query_support.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::agent::tools::aggregate {

namespace json = boost::json;
namespace pg = platform::pg;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using namespace entity_support;

namespace {

// A missing key and a value that is not a string both come back as the empty string, which call
// reads as "not given".
std::string string_arg(const json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::string plain_decimal(std::string text) {
  // The text must be an optional minus, digits, a point and digits up to the end; "NaN", "100",
  // ".5" and "1.5e3" fail one of the tests and come back unchanged. Without the test for a point,
  // "100" would lose its zeros.
  std::size_t i = !text.empty() && text.front() == '-' ? 1 : 0;
  const std::size_t digits_from = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits_from || i >= text.size() || text[i] != '.') return text;
  const std::size_t point = i++;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i != text.size()) return text;
  while (text.back() == '0') text.pop_back();
  // With the whole fraction gone the point is last and goes too: "3.00" becomes "3." and then "3".
  // "-0.00" ends as "-0", which the next line turns into "0".
  if (text.size() == point + 1) text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

tool::ToolDefinition AggregateTool::definition() const {
  json::object entity_type_id{{"type", "string"}, {"format", "uuid"}};
  return {
      std::string(name()),
      "Run aggregate queries (COUNT, SUM, AVG, MIN, MAX) on entity data. Much more efficient than fetching "
      "all rows. Supports GROUP BY for breakdowns. Values are stored as text in JSONB, so cast numeric "
      "fields "
      "for SUM/AVG (e.g., (field)::numeric).",
      object_schema(
          {{"entity_type_id", std::move(entity_type_id)},
           {"aggregation",
            json::object{
                {"type", "string"},
                {"description",
                 "SQL aggregation expression. Examples: 'COUNT(*)', 'AVG((data->>\\'score\\')::numeric)', "
                 "'COUNT(*) FILTER (WHERE data->>\\'status\\' = \\'active\\')'"}}},
           {"group_by", json::object{{"type", "string"},
                                     {"description", "Optional field name to group by. Example: 'status'"}}},
           {"where",
            json::object{{"type", "string"}, {"description", "Optional WHERE clause (same as query_rows)"}}}},
          {"entity_type_id", "aggregation"})};
}

std::vector<effects::EffectSchema> AggregateTool::effect_schema() const {
  // The path names the argument that holds the type id, so it has to change together with the key
  // in definition and call.
  return {read_type_effect("/entity_type_id")};
}

ToolResult AggregateTool::call(json::value args, const ToolContext& ctx) const {
  const Uuid id = tool::parse_uuid(args, "entity_type_id");
  // The scope test comes before the lookups, so a type outside the scope is refused before its
  // definition is loaded.
  require_type_in_scope(ctx.scope, id);
  tool::validate_entity_type_exists(ctx, id);
  models::orchestration::CustomEntityType type;
  try {
    type = services::entity_type_service::get_entity_type(*ctx.db, id, ctx.user_id);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  const auto& given = args_object(args);
  const auto* aggregation = given.if_contains("aggregation");
  if (!aggregation || !aggregation->is_string()) throw ToolError::invalid_input("missing 'aggregation'");
  const std::string group_by = string_arg(given, "group_by");
  const std::string where = string_arg(given, "where");

  const auto fields = field_names(type.field_definitions);
  const std::string source = services::query_builder::normalized_row_source(
      id, type.table_name, models::orchestration::field_definitions_or_empty(type.field_definitions));
  // These two must stay first, since the statement below refers to them as $1 and $2.
  std::vector<pg::Param> params{pg::uuid(id), pg::uuid(ctx.user_id)};
  std::string group_select;
  if (!group_by.empty()) {
    // The field name travels as a bound value and not as SQL text. It is pushed before its number
    // is taken, so the size is its own position: the third parameter gives "data->>$3".
    params.push_back(pg::text(group_by));
    group_select = "data->>$" + std::to_string(params.size()) + " AS group_value, ";
  }
  const std::string value = query_expr::compile_aggregation(aggregation->get_string(), fields, params);
  // The filter is put in parentheses so that an OR inside it cannot escape the type and user
  // conditions it is joined to with AND.
  std::string filter;
  if (!where.empty()) filter = " AND (" + query_expr::compile_filter(where, fields, params) + ")";
  // Every result as text, so that numeric, integer and double results read alike; only a numeric
  // result loses its trailing zeros, a text value (MAX of a text field) stays as stored.
  const std::string sql = "SELECT " + std::string(group_by.empty() ? "" : "group_value, ") +
                          "aggregate_value::text AS result, "
                          "pg_typeof(aggregate_value) = 'numeric'::regtype AS numeric_result FROM (SELECT " +
                          group_select + "(" + value + ") AS aggregate_value FROM " + source +
                          " AS r WHERE entity_type_id = $1 AND user_id = $2" + filter +
                          (group_by.empty() ? ") AS a" : " GROUP BY group_value) AS a ORDER BY group_value");

  // Declared outside the lambda, which fills it by reference, because the rows are read after
  // read_only has returned.
  pg::Result result;
  query_support::read_only(*ctx.db, "Query timed out",
                           [&](pg::Connection& db) { result = db.exec(sql, params); });
  // An aggregate with nothing to reduce (AVG, MIN or MAX over no rows or only NULLs) has no value:
  // null, not a zero the model would take for the average or the maximum.
  auto value_text = [](const pg::Row& row) -> json::value {
    // Looked up by name because the position varies: "result" is the first column without grouping
    // and the second with it.
    const int c = row.column("result");
    if (row.is_null(c)) return nullptr;
    std::string text(row.raw(c));
    // An average of 12 and 13 arrives as "12.5000000000000000" and leaves as "12.5".
    return json::value(row.get<bool>("numeric_result") ? plain_decimal(std::move(text)) : std::move(text));
  };
  if (group_by.empty()) {
    json::object out{{"result", result.empty() ? json::value(nullptr) : value_text(result[0])}};
    return ToolResult::success(json::serialize(out));
  }
  json::array groups;
  for (auto row : result) {
    // The group is null for rows whose field is absent or JSON null, since ->> yields SQL NULL for
    // both; they form one group, sorted last by PostgreSQL's default ascending order.
    const int g = row.column("group_value");
    groups.push_back(
        json::object{{"group", row.is_null(g) ? json::value(nullptr) : json::value(std::string(row.raw(g)))},
                     {"result", value_text(row)}});
  }
  return ToolResult::success(pretty_json(std::move(groups)));
}

}  // namespace zarvo_backend::agent::tools::aggregate
