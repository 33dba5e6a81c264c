#pragma once
// Named aggregates: named row filters of an entity type. Their values are the reducers chosen per
// column in the view settings, computed over the rows that match the filter. This module holds the
// records, the name and reducer checks, storage, and the compiler of filter expressions to SQL.

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::aggregate_service {

using platform::Uuid;

// One row of entity_type_aggregates.
struct EntityTypeAggregate {
  Uuid aggregate_id;
  Uuid user_id;
  Uuid entity_type_id;
  std::string name;
  // The filter expression; none when the aggregate matches every row.
  std::optional<boost::json::value> filter_expr;
  platform::json::Timestamp created_at{};
  platform::json::Timestamp updated_at{};
};
BOOST_DESCRIBE_STRUCT(EntityTypeAggregate, (),
                      (aggregate_id, user_id, entity_type_id, name, filter_expr, created_at, updated_at))
ZARVO_JSON_RECORD(EntityTypeAggregate)

struct AggregateListResponse {
  std::vector<EntityTypeAggregate> data;
};
BOOST_DESCRIBE_STRUCT(AggregateListResponse, (), (data))
ZARVO_JSON_RECORD(AggregateListResponse)

struct CreateAggregateRequest {
  std::string name;
  // Absent and null both mean no filter.
  std::optional<boost::json::value> filter_expr;
};
BOOST_DESCRIBE_STRUCT(CreateAggregateRequest, (), (name, filter_expr))
ZARVO_JSON_RECORD(CreateAggregateRequest)

// An absent or null name keeps the stored one; the filter has three states: absent keeps the
// stored filter, null removes it, any other value replaces it.
struct UpdateAggregateRequest {
  std::optional<std::string> name;
  std::optional<std::optional<boost::json::value>> filter_expr;
};
BOOST_DESCRIBE_STRUCT(UpdateAggregateRequest, (), (name, filter_expr))
ZARVO_JSON_RECORD(UpdateAggregateRequest)

// Reducer values by column, then by reducer name; none when there is no value.
using ByColumn = std::map<std::string, std::map<std::string, std::optional<double>>>;

struct AggregateValuesResult {
  // None for the synthetic summary result.
  std::optional<Uuid> aggregate_id;
  std::string name;
  // The stored filter; null when there is none.
  boost::json::value filter;
  std::int64_t matched_rows = 0;
  ByColumn by_column;
};
BOOST_DESCRIBE_STRUCT(AggregateValuesResult, (), (aggregate_id, name, filter, matched_rows, by_column))
ZARVO_JSON_RECORD(AggregateValuesResult)

struct AggregateValuesResponse {
  Uuid entity_type_id;
  std::int64_t row_count = 0;
  std::vector<AggregateValuesResult> results;
};
BOOST_DESCRIBE_STRUCT(AggregateValuesResponse, (), (entity_type_id, row_count, results))
ZARVO_JSON_RECORD(AggregateValuesResponse)

// The name of the synthetic result that covers every row.
inline constexpr std::string_view kSummaryName = "__summary__";

// Throws AppError bad request unless the name is 1..=64 bytes of ASCII letters, digits and
// underscores, not starting with a digit.
void validate_name(std::string_view name);

// The chosen reducers of the columns that are field names, each reducer once in first-seen order
// and columns with no reducer left out. Throws AppError bad request on a column name with other
// characters than ASCII letters, digits and underscores, or an unknown reducer.
std::map<std::string, std::vector<std::string>> validate_reducers(
    const std::map<std::string, std::vector<std::string>>& reducers,
    const std::vector<std::string>& field_names);

// One value bound to a placeholder of a compiled filter.
struct BindValue {
  std::variant<std::string, double, bool> value;

  static BindValue text(std::string s) { return {std::move(s)}; }
  static BindValue number(double d) { return {d}; }
  static BindValue boolean(bool b) { return {b}; }
  // The typed parameter: text, float8 or bool.
  platform::pg::Param param() const;
  bool operator==(const BindValue&) const = default;
};

struct CompiledFilter {
  // Appended to a WHERE clause whose own placeholders are $1 (entity type id) and $2 (user id);
  // empty, or " AND (" … ")".
  std::string sql;
  // The filter's values, for $3, $4, … in order.
  std::vector<BindValue> values;
};

// Compiles a stored filter expression. Throws AppError bad request; no filter gives no text.
CompiledFilter compile_filter(const std::optional<boost::json::value>& filter);
// Compiles one node, appending its values; the text may be empty.
std::string compile_node(const boost::json::value& node, std::vector<BindValue>& values);
std::string compile_condition(const boost::json::object& condition, std::vector<BindValue>& values);

// Storage. Every statement is scoped by the caller's user id; another user's aggregate behaves
// as a missing one. A failed statement of these four throws AppError internal naming the step.

// Stores a new aggregate of the caller's type after checking its name. Throws AppError not found
// when the type is not the caller's; bad request on a bad name and "aggregate name '<name>'
// already exists" for a name the type's aggregates already use; internal "create aggregate
// failed: …".
EntityTypeAggregate create_aggregate(platform::pg::Pool& pool, const Uuid& user_id,
                                     const Uuid& entity_type_id, const CreateAggregateRequest& request);
// The aggregates of the caller's type, oldest first. Throws AppError internal "list aggregates
// failed: …".
AggregateListResponse list_aggregates(platform::pg::Pool& pool, const Uuid& user_id,
                                      const Uuid& entity_type_id);
// Reads the aggregate, then writes the new name (checked, also when unchanged) and filter. Throws
// AppError internal "aggregate lookup: …"; not found "not found"; bad request on a bad name;
// internal "update aggregate failed: …", a name already taken included.
EntityTypeAggregate update_aggregate(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& aggregate_id,
                                     const UpdateAggregateRequest& request);
// Whether an aggregate of the caller was removed. Throws AppError internal "delete aggregate failed: …".
bool delete_aggregate(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& aggregate_id);

// The number of the caller's rows of a type stored in custom_entity_rows that match the filter.
// A row whose text is not of the compared type (a number or a boolean) does not match. Throws
// AppError bad request on a bad filter, database when the statement fails.
std::int64_t count_matching_rows(platform::pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                 const std::optional<boost::json::value>& filter);

// ---- Evaluation ---------------------------------------------------------------------------------
//
// Rows are read through query_builder::normalized_row_source, so a type keeping its rows in its
// own table is evaluated over those rows like a shared-table type. A stored text that is not a
// number counts as no value in every reducer.

using ColumnReducers = std::map<std::string, std::vector<std::string>>;

// The names of the caller's type's fields, in list order: the string "name" of each element of its
// field list; a list that is not an array gives none. Throws AppError not found "not found" for a
// type that is missing or another user's.
std::vector<std::string> list_entity_type_field_names(platform::pg::Pool& pool, const Uuid& user_id,
                                                      const Uuid& entity_type_id);

// One entry: the rows of `row_source` (with $1 the type and $2 the user) matching the filter, their
// count and each validated column's reducers. Throws AppError: the filter compiler's bad request;
// bad request "unknown reducer: <r>"; internal "evaluate aggregate failed: …".
AggregateValuesResult evaluate_one_aggregate(platform::pg::Pool& pool, const Uuid& user_id,
                                             const Uuid& entity_type_id, std::string_view row_source,
                                             const std::optional<Uuid>& aggregate_id, const std::string& name,
                                             const std::optional<boost::json::value>& filter,
                                             const ColumnReducers& reducers);

// The row count, the "__summary__" entry over every row, then one entry per named aggregate,
// oldest first. The first failing entry fails the whole answer. Throws AppError: not found "not
// found"; validate_reducers' bad request; internal "row count failed: …"; the errors of
// list_aggregates and evaluate_one_aggregate.
AggregateValuesResponse evaluate_aggregate_values(platform::pg::Pool& pool, const Uuid& user_id,
                                                  const Uuid& entity_type_id, const ColumnReducers& reducers);

}  // namespace zarvo_backend::services::aggregate_service
