// The structured row query of schedules: a JSON input gives a type's field definitions, its
// storage (the shared table or a table of its own) and a query; a query that passes the
// checks compiles to SQL in which every string literal is a field name of the type (its
// quotes doubled), every quoted identifier the column of a field, every value bound, and
// every placeholder numbered within the values bound. An input that does not read or a query
// that fails a check is a bad request, never another failure.

#include <boost/json/value.hpp>
#include <set>
#include <string>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/schedules/schedule_query_service.hpp"
#include "support/fuzz_input.hpp"
#include "support/sql_text.hpp"

namespace {

namespace sq = zarvo_backend::services::schedule_query_service;
using zarvo_backend::error::AppError;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input input(data, size);
  const bool own_table = input.flag();
  const bool ids_only = input.flag();
  boost::json::value parsed;
  try {
    parsed = platform::json::parse_value(input.rest());
  } catch (const platform::json::ParseError&) {
    return 0;
  }
  if (!parsed.is_object()) return 0;
  const auto& object = parsed.get_object();
  const auto* fields_json = object.if_contains("fields");
  const auto* query_json = object.if_contains("query");
  if (!fields_json || !query_json) return 0;

  sq::CustomEntityType type;
  type.name = "things";
  type.field_definitions = *fields_json;
  if (own_table) type.table_name = "user_things";
  std::vector<sq::FieldDefinition> fields;
  sq::EntityQuery query;
  try {
    query = platform::json::read<sq::EntityQuery>(*query_json);
    fields = sq::parse_field_definitions(type.field_definitions);
    sq::validate(query, type);
  } catch (const platform::json::ReadError&) {
    return 0;
  } catch (const AppError&) {
    return 0;
  }
  sq::BuiltQuery built;
  try {
    built = sq::build_query(type, fields, query, ids_only ? "row_id" : "*", ids_only);
  } catch (const AppError&) {
    return 0;
  }

  std::set<std::string> names, columns;
  for (const auto& field : fields) {
    names.insert(field.name);
    columns.insert(zarvo_backend::services::ddl_builder::sanitize_column_name(field.name));
  }
  columns.insert("user_things");
  const auto params = sq::parameters(built, platform::Uuid::v4(), platform::Uuid::v4());
  for (const auto* sql : {&built.sql, &built.count_sql}) {
    const auto pieces = zarvo_fuzz::split_sql(*sql);
    ZARVO_FUZZ_CHECK(!pieces.unclosed, "%s", sql->c_str());
    for (const auto& literal : pieces.literals)
      ZARVO_FUZZ_CHECK(names.contains(literal), "literal '%s' in %s", literal.c_str(), sql->c_str());
    for (const auto& identifier : pieces.identifiers)
      ZARVO_FUZZ_CHECK(columns.contains(identifier), "identifier \"%s\" in %s", identifier.c_str(),
                       sql->c_str());
    ZARVO_FUZZ_CHECK(pieces.outside.find(';') == std::string::npos, "%s", sql->c_str());
    for (std::size_t at = pieces.outside.find('$'); at != std::string::npos;
         at = pieces.outside.find('$', at + 1)) {
      std::size_t n = 0, j = at + 1;
      while (j < pieces.outside.size() && pieces.outside[j] >= '0' && pieces.outside[j] <= '9')
        n = n * 10 + static_cast<std::size_t>(pieces.outside[j++] - '0');
      ZARVO_FUZZ_CHECK(n >= 1 && n <= params.size(), "$%zu of %zu in %s", n, params.size(), sql->c_str());
    }
  }
  return 0;
}
