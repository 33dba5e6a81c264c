/*
 * Checks the aggregate service's pure logic without a database fixture. A filter goes in as JSON,
 * and compile returns an SQL fragment plus the values to bind, which the tables compare exactly.
 * The num and boolean helpers build the guarded casts expected in that SQL. compile_error and
 * name_error turn a thrown AppError into its text, so refusals can be listed in tables too. The
 * last tests cover reducer validation and the JSON form of requests and results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/json.hpp"
#include "services/rows/aggregate_service.hpp"

namespace {

namespace bj = boost::json;
namespace agg = zarvo_backend::services::aggregate_service;
using agg::BindValue;
using zarvo_backend::error::AppError;

agg::CompiledFilter compile(std::string_view text) {
  return agg::compile_filter(platform::json::parse_value(text));
}

// The bad-request message of compiling `text`, or "" when it compiles.
std::string compile_error(std::string_view text) {
  // An empty result stands for success, so a filter that should be refused but compiles fails the
  // message comparison. Exceptions of other types pass through and fail the test.
  try {
    compile(text);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    return e.text();
  }
  return "";
}

// The guarded casts of a field's text, as the compiler writes them.
std::string num(const std::string& field) {
  // PostgreSQL raises an error when text cannot be cast, so the pattern is tested before ::numeric
  // is reached. With no ELSE branch, other text becomes NULL and the comparison does not match the
  // row. For instance 12.5 passes, while 1e and 1e100 fail, since an exponent takes one or two
  // digits.
  const std::string col = "data->>'" + field + "'";
  return "(CASE WHEN " + col +
         R"( ~* '^\s*[+-]?((\d{1,200}\.?\d{0,200}|\.\d{1,200})(e[+-]?\d{1,2})?|nan|inf|infinity)\s*$' THEN ()" + col +
         ")::numeric END)";
}
std::string boolean(const std::string& field) {
  // The same guard for booleans: lower and btrim let ' TRUE ' through, and a word outside the list
  // gives NULL instead of a cast error.
  const std::string col = "data->>'" + field + "'";
  return "(CASE WHEN lower(btrim(" + col +
         ")) IN ('t', 'true', 'y', 'yes', 'on', '1', 'f', 'false', 'n', 'no', 'off', '0') THEN (" + col +
         ")::boolean END)";
}

struct CompileCase {
  std::string filter;
  // Starts with " AND " when there is a condition, so it can follow an existing WHERE clause;
  // empty when there is none.
  std::string sql;
  // In placeholder order: the first value is $3, the next $4. This leaves $1 and $2 free for the
  // surrounding query.
  std::vector<BindValue> values;
};

// For contains, "1.50" is bound as the number 1.5 and turned back to text by $3::text, so the
// search is for 1.5. The innermost replace escapes the backslash first; done later, it would
// double the backslashes added for % and _.
TEST(AggregateFilter, CompilesToSqlWithBoundValues) {
  const std::string amount = num("amount");
  // An omitted operator means equals, and the logic xor falls back to AND. Text that reads as a
  // number is bound as one: "42" becomes 42 and "+.5" becomes 0.5, but " 1" and "1e" stay text. In
  // the nested case a takes $3, is_set on b takes no placeholder, c takes $4 and d takes $5. The
  // string "true" does not count as negated.
  const std::vector<CompileCase> cases = {
      {R"({"type":"condition","field":"amount","operator":"greater_than","value":100})",
       " AND (" + amount + " > $3)",
       {BindValue::number(100)}},
      {R"({"type":"group","logic":"OR","children":[
           {"type":"condition","field":"status","value":"open"},
           {"type":"condition","field":"status","operator":"equals","value":"new"}]})",
       " AND ((data->>'status' = $3) OR (data->>'status' = $4))",
       {BindValue::text("open"), BindValue::text("new")}},
      {R"({"type":"group","logic":"xor","negated":true,"children":[
           {"type":"condition","field":"a","operator":"less_than","value":"42"},
           {"type":"condition","field":"b","operator":"is_set"},
           {"type":"group","children":[{"type":"condition","field":"c","operator":"not_equals","value":true}]},
           {"type":"condition","field":"d","operator":"less_or_equal","value":-1.5}]})",
       " AND (NOT ((" + num("a") + " < $3) AND ((data ? 'b' AND data->>'b' <> '')) AND ((" + boolean("c") +
           " <> $4)) AND (" + num("d") + " <= $5)))",
       {BindValue::number(42), BindValue::boolean(true), BindValue::number(-1.5)}},
      {R"({"type":"condition","field":"note","operator":"contains","value":"1.50","negated":true})",
       R"( AND (NOT (data->>'note' ILIKE '%' || replace(replace(replace($3::text, '\', '\\'), '%', '\%'), '_', '\_') || '%')))",
       {BindValue::number(1.5)}},
      {R"({"type":"condition","field":"x","operator":"greater_or_equal","value":"1e3"})",
       " AND (" + num("x") + " >= $3)",
       {BindValue::number(1000)}},
      {R"({"type":"condition","field":"x","operator":"equals","value":"abc"})",
       " AND (data->>'x' = $3)",
       {BindValue::text("abc")}},
      {R"({"type":"condition","field":"x","operator":"equals","value":null})",
       " AND (data->>'x' = $3)",
       {BindValue::text("null")}},
      {R"({"type":"condition","field":"x","value":[1,{"k":"v"}]})",
       " AND (data->>'x' = $3)",
       {BindValue::text(R"([1,{"k":"v"}])")}},
      {R"({"type":"condition","field":"x","value":" 1"})", " AND (data->>'x' = $3)", {BindValue::text(" 1")}},
      {R"({"type":"condition","field":"x","value":"1e"})", " AND (data->>'x' = $3)", {BindValue::text("1e")}},
      {R"({"type":"condition","field":"x","value":"+.5"})",
       " AND (" + num("x") + " = $3)",
       {BindValue::number(0.5)}},
      {R"({"type":"condition","field":"x","operator":"is_not_set","value":5})",
       " AND ((NOT (data ? 'x') OR data->>'x' = ''))",
       {}},
      {R"({"type":"condition","field":"x","operator":"is_empty"})",
       " AND ((data->>'x' = '' OR data->>'x' IS NULL))",
       {}},
      {R"({"type":"condition","field":"x","operator":"is_not_empty","negated":"true"})",
       " AND ((data->>'x' <> '' AND data->>'x' IS NOT NULL))",
       {}},
      {R"({"type":"condition","field":"","operator":"is_set"})",
       " AND ((data ? '' AND data->>'' <> ''))",
       {}},
      // Nothing to compile: every row matches.
      {R"({"type":"group","logic":"or","children":[]})", "", {}},
      {R"({"type":"group","children":[{"type":"nope"}, 5, {"no_type":1}]})", "", {}},
      {R"({"type":"mystery","field":"a b"})", "", {}},
      {R"([1,2])", "", {}},
      {R"({"type":"group","children":"not an array"})", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto compiled = compile(c.filter);
    EXPECT_EQ(compiled.sql, c.sql);
    EXPECT_EQ(compiled.values, c.values);
  }
  EXPECT_EQ(agg::compile_filter(std::nullopt).sql, "");
}

TEST(AggregateFilter, SpecialNumbersInText) {
  auto v = compile(R"({"type":"condition","field":"x","value":"-Infinity"})").values;
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(std::get<double>(v[0].value), -INFINITY);
  v = compile(R"({"type":"condition","field":"x","value":"NaN"})").values;
  ASSERT_EQ(v.size(), 1u);
  // NaN does not equal itself, so the check uses isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(std::get<double>(v[0].value)));
  v = compile(R"j({"type":"condition","field":"x","value":"nan(1)"})j").values;
  // The C library's strtod accepts nan(1) as a NaN spelling; the filter compiler keeps it as text.
  EXPECT_EQ(v, std::vector<BindValue>{BindValue::text("nan(1)")});
}

TEST(AggregateFilter, RefusalsWordForWord) {
  // A field that is not a string counts as missing. The value check comes before the operator name
  // is judged: bogus without a value reports the missing value, while Equals with one is
  // unsupported because names are case-sensitive. In the last case the second child fails first,
  // so the third, which has no field, is not reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"condition","operator":"equals","value":1})", "filter condition missing field"},
      {R"({"type":"condition","field":7,"value":1})", "filter condition missing field"},
      {R"({"type":"condition","field":"a b","value":1})", "filter field 'a b' has invalid characters"},
      {R"({"type":"condition","field":"Ü","value":1})", "filter field 'Ü' has invalid characters"},
      {R"({"type":"condition","field":"x' OR '1'='1","value":1})",
       "filter field 'x' OR '1'='1' has invalid characters"},
      {R"({"type":"condition","field":"x","operator":"equals"})",
       "filter operator 'equals' requires a value"},
      {R"({"type":"condition","field":"x"})", "filter operator 'equals' requires a value"},
      {R"({"type":"condition","field":"x","operator":"Equals","value":1})",
       "unsupported filter operator: Equals"},
      {R"({"type":"condition","field":"x","operator":"bogus"})", "filter operator 'bogus' requires a value"},
      // The first failing child ends the compilation.
      {R"({"type":"group","children":[{"type":"condition","field":"ok","value":1},
           {"type":"condition","field":"bad-name","value":1},{"type":"condition"}]})",
       "filter field 'bad-name' has invalid characters"},
  };
  for (const auto& [filter, message] : cases) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(compile_error(filter), message);
  }
}

TEST(AggregateFilter, HostileValuesNeverReachTheText) {
  const std::string hostile = "'; DROP TABLE users; --";
  bj::object cond{{"type", "condition"}, {"field", "name"}, {"operator", "contains"}, {"value", hostile}};
  auto compiled = agg::compile_filter(bj::value(cond));
  EXPECT_EQ(compiled.sql.find("DROP"), std::string::npos);
  EXPECT_EQ(compiled.values, std::vector<BindValue>{BindValue::text(hostile)});
  // The quotes and dashes arrive unescaped, because a bound parameter is not parsed as SQL.
  auto p = compiled.values[0].param();
  EXPECT_EQ(p.type, platform::pg::oid::kText);
  EXPECT_EQ(p.value, hostile);
}

// The type oid travels with the value, so PostgreSQL need not infer it from the placeholder's
// context. Numbers go as float8, hence a numeric cast is compared in double precision.
TEST(AggregateFilter, BindValueParamsAreTyped) {
  EXPECT_EQ(BindValue::number(1.5).param().type, platform::pg::oid::kFloat8);
  EXPECT_EQ(BindValue::boolean(true).param().type, platform::pg::oid::kBool);
  EXPECT_EQ(BindValue::text("x").param().type, platform::pg::oid::kText);
}

std::string name_error(std::string_view name) {
  try {
    agg::validate_name(name);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    return e.text();
  }
  return "";
}

TEST(AggregateNames, Rules) {
  // Thirty euro signs are 30 characters but 90 bytes in UTF-8, so their refusal shows that the
  // limit of 64 counts bytes. It also shows that length is checked before the character set.
  std::string three_byte;
  for (int i = 0; i < 30; ++i) three_byte += "€";
  // "1 st" breaks two rules and reports the characters, so that check precedes the one for a
  // leading digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Q1_revenue", ""},
      {"_", ""},
      {std::string(64, 'a'), ""},
      {"", "aggregate name must be 1..=64 chars"},
      {std::string(65, 'a'), "aggregate name must be 1..=64 chars"},
      {three_byte, "aggregate name must be 1..=64 chars"},
      {"Q1 revenue", "aggregate name must contain only letters, digits, and underscore"},
      {"é", "aggregate name must contain only letters, digits, and underscore"},
      {"1st_quarter", "aggregate name must not start with a digit"},
      {"1 st", "aggregate name must contain only letters, digits, and underscore"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name_error(name), message);
  }
}

using Reducers = std::map<std::string, std::vector<std::string>>;

TEST(AggregateReducers, CleansAndChecks) {
  // The second argument lists the accepted columns. notes is not in it, so its entry is dropped
  // and bogus is not refused; the repeated sum is kept once, in its first place.
  EXPECT_EQ(agg::validate_reducers({{"price", {"sum", "avg", "sum"}}, {"notes", {"bogus"}}}, {"price"}),
            (Reducers{{"price", {"sum", "avg"}}}));
  // A column left with no reducers gets no entry instead of an empty list.
  EXPECT_EQ(agg::validate_reducers({{"price", {}}}, {"price"}), Reducers{});
  EXPECT_EQ(agg::validate_reducers({{"price", {"sum"}}}, {}), Reducers{});
  EXPECT_EQ(
      agg::validate_reducers({{"a", {"median", "count", "min", "max"}}, {"b", {"avg"}}}, {"a", "b", "c"}),
      (Reducers{{"a", {"median", "count", "min", "max"}}, {"b", {"avg"}}}));
  try {
    // Reducer names are case-sensitive, and for an accepted column an unknown one is an error, not
    // a silent drop.
    agg::validate_reducers({{"price", {"SUM"}}}, {"price"});
    ADD_FAILURE() << "accepted SUM";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "unknown reducer 'SUM' for column 'price'");
  }
  try {
    agg::validate_reducers({{"unit price", {"sum"}}}, {"unit price"});
    ADD_FAILURE() << "accepted a column with a space";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "column name 'unit price' has invalid characters");
  }
}

TEST(AggregateRecords, Json) {
  auto c = platform::json::parse<agg::CreateAggregateRequest>(R"({"name":"open","x":1})");
  EXPECT_EQ(c.name, "open");
  EXPECT_FALSE(c.filter_expr.has_value());
  EXPECT_FALSE(
      platform::json::parse<agg::CreateAggregateRequest>(R"({"name":"a","filter_expr":null})").filter_expr);
  auto arr = platform::json::parse<agg::CreateAggregateRequest>(R"(["a", {"type":"group"}])");
  EXPECT_EQ(platform::json::to_string(*arr.filter_expr), R"({"type":"group"})");
  auto expect_message = [](auto parse, std::string_view message) {
    try {
      parse();
      ADD_FAILURE() << "read";
    } catch (const platform::json::ReadError& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  expect_message([] { platform::json::parse<agg::CreateAggregateRequest>(R"({"filter_expr":{}})"); },
                 "missing field `name`");
  expect_message([] { platform::json::parse<agg::CreateAggregateRequest>("[]"); },
                 "invalid length 0, expected struct CreateAggregateRequest with 2 elements");
  expect_message([] { platform::json::parse<agg::UpdateAggregateRequest>("true"); },
                 "invalid type: boolean `true`, expected struct UpdateAggregateRequest");
  // Both members of an update are optional, so an empty array is accepted here, although the
  // create request refuses one.
  auto u = platform::json::parse<agg::UpdateAggregateRequest>("[]");
  EXPECT_FALSE(u.name);
  EXPECT_FALSE(u.filter_expr);

  agg::AggregateValuesResult summary;
  summary.name = std::string(agg::kSummaryName);
  summary.matched_rows = 3;
  // sum is set before avg, yet the text below has avg first: reducers are written in key order.
  summary.by_column["price"]["sum"] = 7.5;
  summary.by_column["price"]["avg"] = std::nullopt;
  EXPECT_EQ(platform::json::to_string(summary),
            R"({"aggregate_id":null,"name":"__summary__","filter":null,"matched_rows":3,)"
            R"("by_column":{"price":{"avg":null,"sum":7.5}}})");
}

}  // namespace
