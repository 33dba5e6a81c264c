#pragma once
// The structured row query of a schedule compiled to SQL over one entity type: a row statement
// ordered by the query's sort keys (the row id breaks every tie) and cut at its limit, a count
// statement that stops at 1001, and the values to bind. Checks a query against the type's fields
// before anything runs, resolves queries to row ids, and previews how many rows match.
//
// Every statement is scoped by the caller's user id. Native table and column names go through
// the identifier quoting helper; the JSON keys of shared-table rows are string literals with their
// quotes doubled; values are always bound. Each statement runs in a read-only transaction whose
// statement_timeout ends it on the server after five seconds.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "models/entities/query.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::schedule_query_service {

using models::orchestration::CustomEntityType;
using models::orchestration::FieldDefinition;
using models::orchestration::FieldType;
using models::query::EntityQuery;
using models::query::PreviewResult;
using models::query::PreviewRow;

inline constexpr std::uint64_t kMaxLimit = 500;
// The count statement counts at most this many rows; a count of 1001 stands for more than 1000.
inline constexpr std::int64_t kCountCap = 1001;
inline constexpr std::size_t kPreviewRows = 5;
// How long one statement may run before the server ends it.
inline constexpr std::chrono::milliseconds kStatementLimit{5000};

// A name resolved to a column: "row_id" (kind uid), "created_at" and "updated_at" (kind
// datetime) are the system columns and win over fields of the same name; otherwise the first
// field whose name is byte for byte equal.
struct FieldRef {
  std::string name;
  FieldType kind = FieldType::Text;
  bool system = false;
};
std::optional<FieldRef> resolve_field(const std::vector<FieldDefinition>& fields, std::string_view name);

// One value to bind, in placeholder order.
struct BindEntry {
  boost::json::value value;
  FieldType kind = FieldType::Text;
  bool is_contains = false;
};

struct BuiltQuery {
  std::string sql;
  std::string count_sql;
  std::vector<BindEntry> binds;
  // True when the type keeps its rows in custom_entity_rows: $1 is then the entity type id and
  // $2 the user id; otherwise $1 is the user id.
  bool uses_jsonb_table = false;
};

// The first failing check, as a bad request: no sort key ("Query mode requires at least one sort
// key (so each tick is deterministic)."), a limit of 0 ("Limit must be at least 1.") or above 500
// ("Limit must be at most 500."), the field list's internal error, an unknown predicate field
// ("Unknown field '<field>' on entity type '<name>'"), an operator the field's kind does not take
// ("Operator 'Gt' is not valid for field '<field>' (type Text)."), a missing value ("Predicate on
// '<field>' is missing a value."), an unknown sort field ("Unknown sort field '<field>' on entity
// type '<name>'").
void validate(const EntityQuery& query, const CustomEntityType& type);

// The type's field list, read element by element. Throws AppError (internal): "field_definitions
// is not an array"; "Bad field_definition: <reader message>".
std::vector<FieldDefinition> parse_field_definitions(const boost::json::value& field_definitions);

// The SQL of a column: a system column by its name; a native column quoted; a shared-table field
// as "(data->>'<name, quotes doubled>')" followed by its kind's cast.
std::string field_expr(const FieldRef& field, bool jsonb);

// Compiles the query. The select list is "row_id" when `ids_only`. Throws AppError (bad request)
// "Unknown field '<field>'" or "Unknown sort field '<field>'" for a name that resolves to nothing.
BuiltQuery build_query(const CustomEntityType& type, const std::vector<FieldDefinition>& fields,
                       const EntityQuery& query, std::string_view select_list, bool ids_only);

// Appends the parameter of one entry: contains as "%<text>%" with "\", "%" and "_" escaped; null
// as a text NULL; booleans as booleans ("1", "true", "True", "TRUE" are true, every other string
// false); numeric kinds as their text; integer kinds as a saturating 64-bit integer (fractions cut
// toward zero, a string that is no decimal integer 0); uid as the string or ""; other kinds as text.
void bind_predicate_value(std::vector<platform::pg::Param>& params, const BindEntry& entry);

// The leading parameters and every bind entry, in placeholder order.
std::vector<platform::pg::Param> parameters(const BuiltQuery& built, const platform::Uuid& entity_type_id,
                                            const platform::Uuid& user_id);

// The caller's matching row ids of the type, ordered by the sort keys then by row id. Throws
// AppError: not found "not found" for a type that is not the caller's; validation's bad request;
// internal "Schedule query timed out", "Schedule query failed: <database text>". The statement
// runs at most `statement_limit`.
std::vector<platform::Uuid> resolve(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id, const EntityQuery& query,
                                    std::chrono::milliseconds statement_limit = kStatementLimit);

// resolve for each entry; the first error ends it.
std::map<platform::Uuid, std::vector<platform::Uuid>> resolve_many(
    platform::pg::Pool& pool, const platform::Uuid& user_id,
    const std::map<platform::Uuid, EntityQuery>& queries,
    std::chrono::milliseconds statement_limit = kStatementLimit);

// How many of the caller's rows match (up to 1001, the query's own limit aside) and at most five
// of them in the query's order; no sample is read when none match. Throws AppError: not found;
// validation's bad request; internal "Schedule query count timed out", "Schedule query count
// failed: <database text>", "Schedule query sample timed out", "Schedule query sample failed:
// <database text>".
PreviewResult preview(platform::pg::Pool& pool, const platform::Uuid& user_id,
                      const platform::Uuid& entity_type_id, const EntityQuery& query);

}  // namespace zarvo_backend::services::schedule_query_service
