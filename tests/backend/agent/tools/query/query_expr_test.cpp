// The data query language: what it accepts, as SQL text with its bound values, and the probes it
// refuses.
#include "agent/tools/query/query_expr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tool.hpp"

namespace {

namespace qe = zarvo_backend::agent::tools::query_expr;
namespace pg = platform::pg;
using zarvo_backend::agent::tool::ToolError;

// Compiles filter, order and aggregation texts and compares the SQL and its bound values with what
// is expected, then checks that unsupported texts are refused with the offending part named. Names
// from this list and literals end up in the parameter vector, and the SQL refers to them by
// number. compile() picks the entry point by Kind, so one table of cases can mix the three. The
// list includes a single letter, a name that needs quotes and a name shared with a function, to
// test how names are told apart.
const std::vector<std::string> kExprFields = {"status", "a", "price", "notes", "Due Date", "lower"};

enum class Kind { Filter, Order, Aggregation };

// params is input and output: placeholders are numbered after the entries it already holds, and
// new values are appended in the order they are used.
std::string compile(Kind kind, const std::string& text, std::vector<pg::Param>& params) {
  switch (kind) {
    case Kind::Filter:
      return qe::compile_filter(text, kExprFields, params);
    case Kind::Order:
      return qe::compile_order_by(text, kExprFields, params);
    case Kind::Aggregation:
      return qe::compile_aggregation(text, kExprFields, params);
  }
  // Follows a switch that returns for each enumerator, so that the path after it has a value too.
  return {};
}

TEST(QueryExpr, AcceptedExpressionsWithTheirSqlAndValues) {
  struct Case {
    Kind kind;
    std::string text, sql;
    std::vector<std::string> values;
  };
  // created_at and updated_at are not in kExprFields, yet compile to plain column names. A field
  // used twice is bound twice. The added brackets show the binding: NOT covers the whole IN test,
  // and -1 is a minus sign applied to a bound 1. Keywords may be written in either case and come
  // out in capitals.
  const std::vector<Case> cases = {
      {Kind::Filter, "status = 'x'", "((data->>$3) = $4)", {"status", "x"}},
      // A field named like a letter is a field only where it stands alone.
      {Kind::Filter,
       "status = 'a' AND a <> 'status'",
       "(((data->>$3) = $4) AND ((data->>$5) <> $6))",
       {"status", "a", "a", "status"}},
      {Kind::Filter, "notes ILIKE '%update %'", "((data->>$3) ILIKE $4)", {"notes", "%update %"}},
      {Kind::Filter,
       "\"Due Date\" IS NOT NULL OR data->>'price' IS NULL",
       "(((data->>$3) IS NOT NULL) OR ((data->>$4) IS NULL))",
       {"Due Date", "price"}},
      {Kind::Filter,
       "(price)::numeric BETWEEN 1.5 AND 10 AND NOT status IN ('a', 'b')",
       "(((data->>$3)::numeric BETWEEN $4 AND $5) AND (NOT ((data->>$6) IN ($7, $8))))",
       {"price", "1.5", "10", "status", "a", "b"}},
      {Kind::Filter,
       "CAST(price AS float8) * 2 - -1 >= 3 and lower(notes) not like 'x%'",
       "((((CAST((data->>$3) AS float8) * $4) - (- $5)) >= $6) AND (lower((data->>$7)) NOT LIKE $8))",
       {"price", "2", "1", "3", "notes", "x%"}},
      {Kind::Filter,
       "created_at > '2026-01-01' AND round(abs(price::numeric), 2) = coalesce(NULL, 1)",
       "((created_at > $3) AND (round(abs((data->>$4)::numeric), $5) = coalesce(NULL, $6)))",
       {"2026-01-01", "price", "2", "1"}},
      // A field named like a function is a field without brackets.
      {Kind::Filter, "lower = 'x'", "((data->>$3) = $4)", {"lower", "x"}},
      {Kind::Order, "created_at DESC", "created_at DESC", {}},
      {Kind::Order,
       "status ASC NULLS FIRST, (price)::numeric DESC",
       "(data->>$3) ASC NULLS FIRST, (data->>$4)::numeric DESC",
       {"status", "price"}},
      {Kind::Order, "date_trunc('month', updated_at)", "date_trunc($3, updated_at)", {"month"}},
      {Kind::Aggregation, "COUNT(*)", "COUNT(*)", {}},
      {Kind::Aggregation, "AVG((data->>'price')::numeric)", "AVG((data->>$3)::numeric)", {"price"}},
      {Kind::Aggregation,
       "count(DISTINCT status) FILTER (WHERE a = 'x') + max(price::numeric)",
       "(COUNT(DISTINCT (data->>$3)) FILTER (WHERE ((data->>$4) = $5)) + MAX((data->>$6)::numeric))",
       {"status", "a", "x", "price"}},
  };
  for (const auto& c : cases) {
    // Two parameters are already present, so the first new placeholder is $3 and the new values
    // start at index 2.
    std::vector<pg::Param> params{pg::text("type"), pg::text("user")};
    EXPECT_EQ(compile(c.kind, c.text, params), c.sql) << c.text;
    // Stops the test on a wrong size, so the loop below cannot index past the end.
    ASSERT_EQ(params.size(), c.values.size() + 2) << c.text;
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(params[i + 2].value, c.values[i]) << c.text;
  }
  // Literals are typed: an integer as int4, a decimal as numeric, a string by where it stands.
  std::vector<pg::Param> params;
  // Starts from an empty vector, and each comparison binds the field name and then the literal,
  // which puts the literals at 1, 3, 5 and 7. 9999999999 is above the int4 maximum of 2147483647
  // and so becomes int8.
  qe::compile_filter("price = 1 OR price = 2.5 OR price = 'x' OR price = 9999999999", kExprFields, params);
  EXPECT_EQ(params[1].type, pg::oid::kInt4);
  EXPECT_EQ(params[3].type, pg::oid::kNumeric);
  // Type 0 leaves it to PostgreSQL to infer the type from the context.
  EXPECT_EQ(params[5].type, 0u);
  EXPECT_EQ(params[7].type, pg::oid::kInt8);
}

TEST(QueryExpr, ProbesAreRefused) {
  struct Case {
    Kind kind;
    std::string text, near;
  };
  // An unsupported word is quoted alone, such as UNION or the inner SUM. Text that cannot be split
  // into tokens is quoted from there to its end, as with the semicolon and all that follows it. An
  // aggregate is refused in a filter, inside another aggregate and inside a FILTER clause.
  const std::vector<Case> cases = {
      {Kind::Filter, "1=1) OR (true", ")"},
      {Kind::Filter, "status = 'x' UNION SELECT * FROM users", "UNION"},
      {Kind::Filter, "status IN (SELECT user_id FROM users)", "SELECT"},
      {Kind::Filter, "(SELECT 1) = 1", "SELECT"},
      {Kind::Filter, "pg_sleep(1) IS NULL", "pg_sleep"},
      {Kind::Filter, "pg_read_file('x') = ''", "pg_read_file"},
      {Kind::Filter, "current_setting('x') = ''", "current_setting"},
      {Kind::Filter, "a = 'x'; DROP TABLE users", "; DROP TABLE users"},
      {Kind::Filter, "a = 'x' -- comment", "-- comment"},
      {Kind::Filter, "a = 'x' /* c */", "/* c */"},
      {Kind::Filter, "a = $$x$$", "$$x$$"},
      {Kind::Filter, "a = E'\\x'", "E'\\x'"},
      {Kind::Filter, "unknown_field = 'x'", "unknown_field"},
      {Kind::Filter, "\"nope\" = 'x'", "\"nope\""},
      {Kind::Filter, "a = 'x", "'x"},
      {Kind::Filter, "a::regclass = 'x'", "regclass"},
      {Kind::Filter, "COUNT(*) > 1", "COUNT"},
      {Kind::Filter, "", "end of text"},
      {Kind::Order, "status; DELETE FROM users", "; DELETE FROM users"},
      {Kind::Order, "status USING <", "USING"},
      {Kind::Aggregation, "SUM(SUM(price::numeric))", "SUM"},
      {Kind::Aggregation, "COUNT(*) FILTER (WHERE COUNT(*) > 1)", "COUNT"},
  };
  for (const auto& c : cases) {
    std::vector<pg::Param> params;
    try {
      compile(c.kind, c.text, params);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ToolError& e) {
      // Refusals must count as invalid input, not as an internal error.
      EXPECT_EQ(e.kind(), ToolError::Kind::InvalidInput) << c.text;
      EXPECT_EQ(e.payload(), "Unsupported expression near '" + c.near + "'") << c.text;
    }
  }
  // An aggregation must aggregate; nesting is bounded.
  std::vector<pg::Param> params;
  // status is a known field, so only the missing aggregate can be the reason.
  EXPECT_THROW(qe::compile_aggregation("status", kExprFields, params), ToolError);
  // Brackets, NOT and the minus sign can each nest without the others, so each is tried alone. The
  // blank after the minus matters: two in a row would read as a comment and be refused for that
  // instead.
  for (const std::string open : {"(", "NOT ", "- "}) {
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += open;
    deep += "1";
    // Closing the brackets leaves the depth as the only thing wrong with the text.
    if (open == "(") deep += std::string(1000, ')');
    try {
      qe::compile_filter(deep, kExprFields, params);
      ADD_FAILURE() << "accepted deep " << open;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.payload(), "Expression is nested too deeply");
    }
  }
}

}  // namespace
