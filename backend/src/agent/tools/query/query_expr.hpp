#pragma once
// The expression language of the data query tools: the filters, sort orders and aggregations the
// model writes over an entity type's rows. A small grammar of our own, parsed by recursive
// descent into a tree and written back as SQL over the normalised row source (columns row_id,
// created_at, updated_at and the JSONB object data), so that nothing the model writes reaches
// the statement as text:
//
// - field references: a bare name equal to a field of the type, a "double-quoted" name,
//   data->>'name', and the columns row_id, created_at and updated_at; a field becomes
//   (data->>$n) with its name bound;
// - literals (strings, numbers) bound as parameters; NULL, TRUE and FALSE;
// - = <> != < <= > >=, [NOT] LIKE, [NOT] ILIKE, [NOT] IN (…), [NOT] BETWEEN … AND …,
//   IS [NOT] NULL, AND, OR, NOT, parentheses, + - * /;
// - casts (:: or CAST (… AS …)) to numeric, int, integer, bigint, float8, text, boolean, date,
//   timestamptz; the functions lower, upper, length, trim, coalesce, abs, round, date_trunc;
// - in an aggregation: COUNT(*), COUNT|SUM|AVG|MIN|MAX([DISTINCT] expr) with an optional
//   FILTER (WHERE …);
// - a sort order: a list of expr [ASC|DESC] [NULLS FIRST|LAST].
//
// Anything else is refused with ToolError::InvalidInput "Unsupported expression near '<token>'".

#include <string>
#include <string_view>
#include <vector>

#include "platform/pg.hpp"

namespace zarvo_backend::agent::tools::query_expr {

// How deep expressions may nest (brackets, operators, calls).
inline constexpr int kMaxDepth = 64;

// The SQL of a filter (a condition without aggregates). Parameters are appended to `params` and
// numbered after those already there.
std::string compile_filter(std::string_view text, const std::vector<std::string>& field_names,
                           std::vector<platform::pg::Param>& params);

// The SQL of a sort order ("a DESC NULLS LAST, b").
std::string compile_order_by(std::string_view text, const std::vector<std::string>& field_names,
                             std::vector<platform::pg::Param>& params);

// The SQL of an aggregation: an expression that holds at least one aggregate, and whose field
// references outside aggregates are refused. Throws ToolError::InvalidInput "The aggregation
// must use an aggregate function (COUNT, SUM, AVG, MIN or MAX)" without one.
std::string compile_aggregation(std::string_view text, const std::vector<std::string>& field_names,
                                std::vector<platform::pg::Param>& params);

}  // namespace zarvo_backend::agent::tools::query_expr
