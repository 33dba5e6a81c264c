/*
 * Answers one tool call with a page of an entity type's rows and the number of rows its filter
 * matches. The arguments are checked and the type is loaded; then the filter, the selected
 * columns, the sort order and the row id list add their parameters to one shared vector, in that
 * order. The count statement reuses the front part of that vector, so the filter has to be
 * compiled before anything else adds to it. Both statements run in one read-only call, and the
 * rows are turned into JSON by their position in the select list.
 */
#include "agent/tools/query/query_rows.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/tools/entities/entity_tool_support.hpp"
#include "agent/tools/query/query_expr.hpp"
#include "agent/tools/query/query_support.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/query_builder.hpp"

namespace zarvo_backend::agent::tools::query_rows {

namespace json = boost::json;
namespace pg = platform::pg;
using platform::Uuid;
using tool::ToolContext;
using tool::ToolError;
using tool::ToolResult;
using namespace entity_support;

namespace {

// The tool description below states both limits in words for the model, so a change here needs the
// same change there.
constexpr std::uint32_t kDefaultPage = 20;
constexpr std::uint32_t kMaxPage = 100;

// These are real columns of the row source; other names are looked up inside the JSON object data.
bool system_column(std::string_view name) {
  return name == "row_id" || name == "created_at" || name == "updated_at";
}

// A missing key, a value that is not a string and a blank string all give empty text, which the
// caller takes as not given.
std::string trimmed_text(const json::object& args, std::string_view key) {
  const auto* v = args.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(platform::text::trim(v->get_string()));
}

// RFC 3339 in UTC with "Z".
json::value utc_text(const pg::Row& row, int column) {
  // NULL and a timestamp that cannot be read both become JSON null, so a single value does not
  // fail the page. The UTC offset is six characters long: 12:30:00+00:00 becomes 12:30:00Z.
  try {
    if (row.is_null(column)) return nullptr;
    std::string text = platform::format_rfc3339(row.get<pg::Timestamp>(column));
    if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
    return json::value(text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

tool::ToolDefinition QueryRowsTool::definition() const {
  // The property names in this schema are the keys that call reads from the arguments, so the two
  // must stay the same.
  json::object columns{{"type", "array"},
                       {"items", {{"type", "string"}}},
                       {"description", "Fields to return. Omit to return all fields."}};
  json::object where{
      {"type", "string"},
      {"description",
       "Filter condition using field names. Examples: \"status = 'active'\", \"priority = 'high' AND "
       "category = 'urgent'\", \"title ILIKE '%meeting%'\". Leave empty for no filter."}};
  json::object order_by{{"type", "string"},
                        {"description", "Sort order using field names. Example: \"created_at DESC\""}};
  return {std::string(name()),
          "Query rows from an entity type using filters. More efficient than list_rows for large tables. You "
          "already know the field names and types from the schema — use WHERE clauses to fetch only what you "
          "need. Field values are stored as text in JSONB, so comparisons are string-based unless you cast "
          "(e.g., (field)::numeric > 3).",
          object_schema({{"entity_type_id", uuid_property("The entity type to query")},
                         {"columns", std::move(columns)},
                         {"where", std::move(where)},
                         {"order_by", std::move(order_by)},
                         {"limit", integer_property("Max rows to return (default 20, max 100)", 20)},
                         {"offset", integer_property("Rows to skip (default 0)", 0)}},
                        {"entity_type_id"})};
}

std::vector<effects::EffectSchema> QueryRowsTool::effect_schema() const {
  return {read_type_effect("/entity_type_id")};
}

ToolResult QueryRowsTool::call(json::value args, const ToolContext& ctx) const {
  // The id is parsed and checked against the scope of the call before the database is asked about
  // the type.
  const Uuid id = tool::parse_uuid(args, "entity_type_id");
  require_type_in_scope(ctx.scope, id);
  tool::validate_entity_type_exists(ctx, id);
  const auto& given = args_object(args);

  // Only an array of strings names columns; an empty one names none.
  std::optional<std::vector<std::string>> columns;
  if (const auto* list = given.if_contains("columns"); list && list->is_array()) {
    std::vector<std::string> names;
    bool all_strings = true;
    for (const auto& e : list->get_array()) {
      if (!e.is_string()) {
        all_strings = false;
        break;
      }
      const std::string name(e.get_string());
      // Repeated names are dropped and the first position is kept, since each name becomes one key
      // of the output object.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // One entry that is not a string discards the whole list. The columns then stay unset, which
    // means the complete data object is returned.
    if (all_strings && !names.empty()) columns = std::move(names);
  }
  const std::string where = trimmed_text(given, "where");
  const std::string order_by = trimmed_text(given, "order_by");
  // Without a limit the page has 20 rows; a request for 500 is cut to 100 and not refused.
  const std::uint32_t limit =
      std::min(tool::parse_optional_u32(args, "limit").value_or(kDefaultPage), kMaxPage);
  const std::uint32_t offset = tool::parse_optional_u32(args, "offset").value_or(0);

  models::orchestration::CustomEntityType type;
  try {
    type = services::entity_type_service::get_entity_type(*ctx.db, id, ctx.user_id);
  } catch (const std::exception& e) {
    throw internal_error(e);
  }
  const auto fields = field_names(type.field_definitions);
  const std::string source = services::query_builder::normalized_row_source(
      id, type.table_name, models::orchestration::field_definitions_or_empty(type.field_definitions));

  // These two must stay first, because the statement names them as $1 and $2. The placeholders of
  // the filter follow from $3.
  std::vector<pg::Param> params{pg::uuid(id), pg::uuid(ctx.user_id)};
  std::string filter;
  if (!where.empty()) filter = " AND (" + query_expr::compile_filter(where, fields, params) + ")";
  // Marks where the parameters of the filter end. For status = 'active' the name is $3 and the
  // value $4, so this is 4, and a selected field takes $5.
  const std::size_t count_params = params.size();

  // row_id is selected first whether asked for or not, so it has position 0 and the requested
  // columns start at 1.
  std::string select = "row_id";
  if (!columns) {
    select += ", data";
  } else {
    for (const auto& column : *columns) {
      if (column == "row_id") continue;
      if (system_column(column)) {
        select += ", " + column;
        continue;
      }
      // Unlike the system columns, a field has to be defined on the type. The error lists the
      // defined fields so that the model can correct its call.
      if (std::find(fields.begin(), fields.end(), column) == fields.end()) {
        std::string valid;
        for (const auto& f : fields) valid += (valid.empty() ? "" : ", ") + f;
        throw ToolError::invalid_input("Unknown column: '" + column + "'. Valid fields: " + valid);
      }
      // The name is used twice: as a bound value for the lookup in data, and as a quoted
      // identifier for the alias, since SQL takes no parameter there.
      params.push_back(pg::text(column));
      select += ", data->>$" + std::to_string(params.size()) + " AS " + pg::quote_ident(column);
    }
  }
  const std::string order =
      order_by.empty() ? "created_at DESC" : query_expr::compile_order_by(order_by, fields, params);
  std::string rows_part;
  if (ctx.scope.input_row_ids && !ctx.scope.input_row_ids->empty()) {
    // The ids travel as one array parameter, so the statement needs a single placeholder however
    // many there are.
    params.push_back(pg::uuid_array(*ctx.scope.input_row_ids));
    rows_part = " AND row_id = ANY($" + std::to_string(params.size()) + ")";
  }
  // Both statements share this part. The limit and offset added to the page statement are unsigned
  // integers turned into digits, so no text from the arguments enters with them.
  const std::string base = " FROM " + source + " AS r WHERE entity_type_id = $1 AND user_id = $2" + filter;
  // row_id last makes the order total, so pages of a non-unique order neither repeat nor skip rows.
  const std::string page_sql = "SELECT " + select + base + rows_part + " ORDER BY " + order +
                               ", row_id LIMIT " + std::to_string(limit) + " OFFSET " +
                               std::to_string(offset);
  const std::string count_sql = "SELECT COUNT(*)" + base;

  json::array rows;
  std::int64_t total = 0;
  // The lambda fills rows and total through its captures, so they are complete only once this call
  // has returned.
  query_support::read_only(*ctx.db, "Query timed out (5s limit)", [&](pg::Connection& db) {
    const auto page = db.exec(page_sql, params);
    for (auto row : page) {
      json::object out;
      out["row_id"] = row.get<Uuid>("row_id").str();
      if (!columns) {
        // Data that cannot be parsed becomes an empty object, so one such row does not fail the
        // whole page.
        try {
          out["data"] = platform::json::parse_value(row.get<std::string>("data"));
        } catch (const std::exception&) {
          out["data"] = json::object();
        }
      } else {
        // Read by position: the server cuts a name longer than 63 bytes in the result's header.
        int c = 0;
        // Walks the same list with the same skip of row_id as the code that built the select list;
        // if the two differed, values would land under the wrong names. For title, row_id,
        // created_at the positions are 1 for title and 2 for created_at.
        for (const auto& column : *columns) {
          if (column == "row_id") continue;
          ++c;
          // Fields picked by name come back as text, so a stored number 5 is returned as "5".
          // Without a column list the data object keeps its JSON types.
          if (column == "created_at" || column == "updated_at")
            out[column] = utc_text(row, c);
          else
            out[column] = row.is_null(c) ? json::value(nullptr) : json::value(std::string(row.raw(c)));
        }
      }
      rows.push_back(std::move(out));
    }
    // The count statement has no placeholders for columns or sort order, so it is given only the
    // front part of the vector.
    total = db.exec(count_sql, std::span<const pg::Param>(params.data(), count_params))
                .one()
                .get<std::int64_t>(0);
  });

  json::object result;
  // The sum is made in 64 bits, as two 32-bit values could wrap. With limit 20 and offset 40, a
  // total of 61 gives true and a total of 60 gives false.
  result["has_more"] = static_cast<std::int64_t>(limit) + static_cast<std::int64_t>(offset) < total;
  result["limit"] = limit;
  result["offset"] = offset;
  // The size has to be read before the next line moves the array away.
  result["returned"] = rows.size();
  result["rows"] = std::move(rows);
  result["total_matching"] = total;
  return ToolResult::success(pretty_json(std::move(result)));
}

}  // namespace zarvo_backend::agent::tools::query_rows
