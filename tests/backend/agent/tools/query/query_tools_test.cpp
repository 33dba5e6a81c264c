// The row query and aggregate tools through the default registry, on native and shared-table
// types: the caller's rows only, the expression language end to end, paging, the conversation's
// rows, text results of numeric aggregates, and the server-side time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/tools/query/query_support.hpp"
#include "backend/agent/tools/entities/entity_tools_support.hpp"

namespace zarvo_entity_tools_test {
namespace {

namespace support = zarvo_backend::agent::tools::query_support;

// No field is required, so rows may leave out any of them and the tests can reach missing values.
// The order matters too: the unknown-column message lists the fields in this order.
constexpr const char* kQueryFields = R"([{"name":"status","field_type":"text","required":false},
    {"name":"a","field_type":"text","required":false},{"name":"price","field_type":"number","required":false},
    {"name":"notes","field_type":"text","required":false}])";

// Adds two helpers to the entity fixture: both_types seeds the same data in both storage forms,
// and args addresses a call to one of them, so one loop body can check that both forms answer
// alike.
class QueryTools : public EntityTools {
 protected:
  // A native and a shared-table type holding the same rows, and a stranger's row in each.
  std::vector<Uuid> both_types() {
    const auto native = create_type("Items", kQueryFields);
    const auto shared = create_shared_type(caller_, kQueryFields);
    // The expected numbers below come from these rows: status is x, x, y and missing; price is 10,
    // 15, 20 and missing; a is 1, 2, missing and 4. Changing a row shifts counts, sums and group
    // lists in several tests.
    const std::vector<std::string> rows = {
        R"({"status":"x","a":"1","price":10,"notes":"an update to make"})",
        R"({"status":"x","a":"2","price":15,"notes":"nothing"})",
        R"({"status":"y","price":20})",
        R"({"a":"4"})",
    };
    for (const auto& r : rows) {
      native_row(native, r);
      shared_row(shared, caller_, r);
    }
    // The stranger's rows also carry status 'x', so a query that forgot the owner would count 3
    // for status = 'x' instead of 2, and 5 rows in all instead of 4.
    const auto stranger = new_user();
    pool().exec("INSERT INTO " + pg::quote_ident(*table_of(native)) + " (user_id, status) VALUES ($1, 'x')",
                {pg::uuid(stranger)});
    shared_row(shared, stranger, R"({"status":"x"})");
    // The native type comes first; the named aggregates test takes element 0 and relies on it.
    return {native, shared};
  }
  // Takes the other arguments by value and writes the type id last, so an entity_type_id already
  // in them is replaced.
  static bj::object args(const Uuid& type, bj::object more = {}) {
    more["entity_type_id"] = type.str();
    return more;
  }
};

TEST_F(QueryTools, RowQueriesOverBothStorageForms) {
  for (const auto& type : both_types()) {
    SCOPED_TRACE(type.str());
    // Two rows have status x, with a = 1 and a = 2, so descending order puts "2" first.
    auto page = object_of(ok("query_rows", args(type, {{"where", "status = 'x'"}, {"order_by", "a DESC"}})));
    EXPECT_EQ(page.at("total_matching"), 2);
    ASSERT_EQ(page.at("rows").as_array().size(), 2u);
    EXPECT_EQ(page.at("rows").at(0).at("data").at("a"), "2");
    EXPECT_EQ(page.at("has_more"), false);

    // The pattern holds the word update, an SQL keyword, inside a string literal. It has to pass
    // as plain text, and it matches only the note "an update to make".
    page = object_of(ok("query_rows", args(type, {{"where", "notes ILIKE '%update %'"}})));
    EXPECT_EQ(page.at("total_matching"), 1);
    // Price 15 passes the first test and price 20 passes both, its a being missing. Price 10
    // fails, and the row with a = 4 has no price, so its condition is null and it drops out: two
    // rows, with 20 first.
    page = object_of(ok("query_rows", args(type, {{"where", "(price)::numeric >= 15 OR a IS NULL"},
                                                  {"order_by", "price::numeric DESC NULLS LAST"},
                                                  {"columns", bj::array{"price", "created_at", "price"}}})));
    EXPECT_EQ(page.at("total_matching"), 2);
    const auto& first = page.at("rows").at(0).as_object();
    // Price is asked for twice but appears once: price and created_at take two of the three keys.
    EXPECT_EQ(first.size(), 3u);
    // A projected number field comes back as text, hence the string "20".
    EXPECT_EQ(first.at("price"), "20");
    EXPECT_TRUE(std::string(first.at("created_at").as_string()).ends_with("Z"));
    // The parentheses balance in number, but the first one closes a group the text never opened.
    // Inside a wrapping condition it would end that group early and let OR (true) widen the
    // result, so it must be refused at that ')'.
    EXPECT_EQ(refused("query_rows", args(type, {{"where", "1=1) OR (true"}})),
              "Invalid input: Unsupported expression near ')'");
    EXPECT_EQ(refused("query_rows", args(type, {{"columns", bj::array{"nope"}}})),
              "Invalid input: Unknown column: 'nope'. Valid fields: status, a, price, notes");
    // This expression is well formed and gets past the expression check; it fails in PostgreSQL,
    // where 'x' cannot become a numeric. Only the prefix is compared, as the rest is not the
    // tool's own fixed wording.
    EXPECT_NE(refused("query_rows", args(type, {{"where", "(price)::numeric > 'x'"}})).find("Query error: "),
              std::string::npos);

    // Limits and offsets.
    struct Paging {
      // Held as JSON values, not integers, so that a fraction or a string can be sent as well.
      bj::value limit, offset;
      std::int64_t returned;
    };
    // Limit 0 is honoured and returns nothing, while -5, 2.5 and the string "3" do not act as
    // limits of 0, 2 or 3: all four rows come back. The offset 4294967299 is 2^32 + 3; the single
    // row expected is what an offset of 3 leaves of four, so only the low 32 bits count.
    for (const auto& p : std::vector<Paging>{
             {500, 0, 4}, {0, 0, 0}, {-5, 0, 4}, {2.5, 0, 4}, {2, 4294967299LL, 1}, {bj::value("3"), 0, 4}}) {
      const auto answer = object_of(ok("query_rows", args(type, {{"limit", p.limit}, {"offset", p.offset}})));
      EXPECT_EQ(answer.at("returned"), p.returned)
          << bj::serialize(p.limit) << " " << bj::serialize(p.offset);
      // The total ignores paging, so it stays 4 even when the page is empty.
      EXPECT_EQ(answer.at("total_matching"), 4);
    }

    // The conversation's rows narrow the page, not the count.
    const auto all = object_of(ok("query_rows", args(type, {{"order_by", "a"}})));
    auto c = ctx();
    // With order_by a the first row is the one with a = 1; its id becomes the only input row of
    // the conversation.
    c.scope.input_row_ids = std::vector<Uuid>{*Uuid::parse(all.at("rows").at(0).at("row_id").as_string())};
    const auto narrowed = object_of(ok("query_rows", args(type), c));
    EXPECT_EQ(narrowed.at("returned"), 1);
    EXPECT_EQ(narrowed.at("total_matching"), 4);
    EXPECT_EQ(narrowed.at("has_more"), false);  // 20 rows asked, 4 match
  }
}

// 300 rows written in one statement share their created_at; status alternates. Pages of 20 of a
// non-unique order (and of the default order) cover every row exactly once.
TEST_F(QueryTools, PagesOfANonUniqueOrderCoverEveryRowExactlyOnce) {
  const auto native = create_type("Many", kQueryFields);
  const auto shared = create_shared_type(caller_, kQueryFields);
  // Even numbers become open and odd ones done, 150 each, so sorting by status leaves long runs of
  // ties. Without a unique last sort key, the server could order the ties differently from page to
  // page.
  pool().exec("INSERT INTO " + pg::quote_ident(*table_of(native)) +
                  " (user_id, status) SELECT $1, CASE WHEN i % 2 = 0 THEN 'open' ELSE 'done' END FROM "
                  "generate_series(1, 300) i",
              {pg::uuid(caller_)});
  pool().exec(
      "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
      "jsonb_build_object('status', "
      "CASE WHEN i % 2 = 0 THEN 'open' ELSE 'done' END) FROM generate_series(1, 300) i",
      {pg::uuid(shared), pg::uuid(caller_)});
  for (const auto& type : {native, shared}) {
    // The empty string stands for the default order.
    for (const std::string order : {"status", "status DESC", ""}) {
      SCOPED_TRACE(type.str() + " order '" + order + "'");
      std::vector<std::string> seen;
      // Offsets 0 to 280 make 15 pages of 20, which is 300 rows.
      for (int offset = 0; offset < 300; offset += 20) {
        bj::object more{{"limit", 20}, {"offset", offset}};
        // For the default order the argument is left out altogether instead of being sent empty.
        if (!order.empty()) more["order_by"] = order;
        const auto page = object_of(ok("query_rows", args(type, std::move(more))));
        for (const auto& row : page.at("rows").as_array()) seen.push_back(str_of(row.at("row_id")));
      }
      // The size alone proves little: one row seen twice and another missed would still give 300.
      EXPECT_EQ(seen.size(), 300u);
      // std::unique drops only neighbouring duplicates, so the ids are sorted first; 300 ids left
      // means that none was repeated.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 300);
    }
  }
}

// PostgreSQL cuts identifiers to 63 bytes. This name has 73, so used as a column alias it would
// come back ending at "today" and the lookup by the full name would fail.
TEST_F(QueryTools, ColumnsWithNamesLongerThanAnIdentifierAreProjected) {
  const std::string long_name = "What is the primary reason the customer contacted support today, in brief";
  // Guards the premise: with a shorter name the test would pass without exercising the cut.
  ASSERT_GT(long_name.size(), 63u);
  const std::string fields = R"([{"name":")" + long_name + R"(","field_type":"text","required":false},
      {"name":"status","field_type":"text","required":false}])";
  const auto native = create_type("Tickets", fields);
  const auto shared = create_shared_type(caller_, fields);
  const std::string row = R"({")" + long_name + R"(":"billing","status":"open"})";
  native_row(native, row);
  shared_row(shared, caller_, row);
  for (const auto& type : {native, shared}) {
    SCOPED_TRACE(type.str());
    const auto page =
        object_of(ok("query_rows", args(type, {{"columns", bj::array{long_name.c_str(), "status"}}})));
    ASSERT_EQ(page.at("rows").as_array().size(), 1u);
    const auto& first = page.at("rows").at(0).as_object();
    EXPECT_EQ(first.at(long_name), "billing");
    EXPECT_EQ(first.at("status"), "open");
  }
}

TEST_F(QueryTools, AggregatesAnswerTextValues) {
  for (const auto& type : both_types()) {
    SCOPED_TRACE(type.str());
    // Compared as raw text, so the quotes around 4 count: a count is answered as a string, not as
    // a JSON number.
    EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", "COUNT(*)"}})), R"({"result":"4"})");
    // The data->>'price' spelling must work on the native type too, not just where rows are stored
    // as JSON. The rows with status x give (10 + 15) / 2 = 12.5, without the trailing zeros
    // PostgreSQL adds to a numeric average.
    EXPECT_EQ(ok("aggregate",
                 args(type, {{"aggregation", "AVG((data->>'price')::numeric)"}, {"where", "status = 'x'"}})),
              R"({"result":"12.5"})");
    // Nothing to reduce has no value, whichever reducer: no row matches, or none holds the field.
    for (const char* reducer : {"SUM", "AVG", "MIN", "MAX"}) {
      SCOPED_TRACE(reducer);
      EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", std::string(reducer) + "(price::numeric)"},
                                            {"where", "status = 'none'"}})),
                R"({"result":null})");
      // Here one row does match, the one with a = 4, but it has no price, so the reducer still has
      // nothing to work on.
      EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", std::string(reducer) + "(price::numeric)"},
                                            {"where", "status IS NULL"}})),
                R"({"result":null})");
    }
    // COUNT differs from the other reducers: over no rows it is 0, not null.
    EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", "COUNT(price)"}, {"where", "status = 'none'"}})),
              R"({"result":"0"})");
    // The answer is parsed before comparing, so key order and spacing are free but the order of
    // the groups is not. It follows the group, with the missing status last: results rise from 15
    // to 20 here and fall from 2 to 1 in the count by status below.
    EXPECT_EQ(platform::json::parse_value(ok(
                  "aggregate", args(type, {{"aggregation", "MAX(price::numeric)"}, {"group_by", "status"}}))),
              bj::parse(R"([{"group":"x","result":"15"},{"group":"y","result":"20"},
                            {"group":null,"result":null}])"));
    EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", "COUNT(*) FILTER (WHERE a = '1')"}})),
              R"({"result":"1"})");
    const auto groups = platform::json::parse_value(
        ok("aggregate", args(type, {{"aggregation", "COUNT(*)"}, {"group_by", "status"}})));
    EXPECT_EQ(groups, bj::parse(R"([{"group":"x","result":"2"},{"group":"y","result":"1"},
                                    {"group":null,"result":"1"}])"));
    // A bare column is a valid expression but reduces nothing, so it is refused by a message of
    // its own.
    EXPECT_EQ(refused("aggregate", args(type, {{"aggregation", "status"}})),
              "Invalid input: The aggregation must use an aggregate function (COUNT, SUM, AVG, MIN or MAX)");
    // The name x is no field of the type, so the refusal comes at the first token, before UNION is
    // reached.
    EXPECT_EQ(
        refused("aggregate", args(type, {{"aggregation", "COUNT(*)"}, {"where", "x = 1 UNION SELECT 1"}})),
        "Invalid input: Unsupported expression near 'x'");
    EXPECT_EQ(refused("aggregate", args(type)), "Invalid input: missing 'aggregation'");
  }
}

// Trimming zeros has to depend on the result's type, not on how it looks: a text code "2.50" must
// not turn into "2.5".
TEST_F(QueryTools, AggregatesKeepTextValuesAsStored) {
  constexpr const char* kCodeFields = R"([{"name":"code","field_type":"text","required":false},
      {"name":"price","field_type":"number","required":false}])";
  const auto native = create_type("Codes", kCodeFields);
  const auto shared = create_shared_type(caller_, kCodeFields);
  for (const char* r : {R"({"code":"1.10","price":10})", R"({"code":"2.50","price":12.5})"}) {
    native_row(native, r);
    shared_row(shared, caller_, r);
  }
  for (const auto& type : {native, shared}) {
    SCOPED_TRACE(type.str());
    EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", "MAX(code)"}})), R"({"result":"2.50"})");
    EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", "MIN(code)"}})), R"({"result":"1.10"})");
    // Both the group and its result are text here, so both have to keep their zeros.
    EXPECT_EQ(platform::json::parse_value(
                  ok("aggregate", args(type, {{"aggregation", "MAX(code)"}, {"group_by", "code"}}))),
              bj::parse(R"([{"group":"1.10","result":"1.10"},{"group":"2.50","result":"2.50"}])"));
    // A numeric result still drops its trailing zeros.
    EXPECT_EQ(ok("aggregate", args(type, {{"aggregation", "AVG(price::numeric)"}})), R"({"result":"11.25"})");
  }
}

TEST_F(QueryTools, NamedAggregatesFollowTheViewSettings) {
  const auto type = both_types()[0];
  // With no settings stored the answer still has one summary entry, with no columns in it, and the
  // row count leaves out the stranger's row.
  const auto bare = object_of(ok("get_named_aggregates", args(type)));
  EXPECT_EQ(bare.at("row_count"), 4);
  ASSERT_EQ(bare.at("results").as_array().size(), 1u);
  EXPECT_EQ(bare.at("results").at(0).at("name"), "__summary__");
  EXPECT_TRUE(bare.at("results").at(0).at("by_column").as_object().empty());

  // The 3 is not a reducer name and the list for a is empty. Neither is an error: the number is
  // passed over, and a gets no entry in the result.
  pool().exec(
      "INSERT INTO entity_type_view_settings (entity_type_id, user_id, column_reducers) VALUES ($1, $2, "
      "'{\"price\": [\"sum\", 3], \"a\": []}')",
      {pg::uuid(type), pg::uuid(caller_)});
  const auto summed = object_of(ok("get_named_aggregates", args(type)));
  // 10 + 15 + 20 is 45, the row without a price adding nothing. Unlike the aggregate tool, this
  // one answers a JSON number.
  EXPECT_EQ(summed.at("results").at(0).at("by_column"), bj::parse(R"({"price":{"sum":45.0}})"));

  // Both values are valid JSON of the wrong shape, one at the top level and one inside a column's
  // entry; the message says which level failed.
  for (const auto& [stored, message] : std::vector<std::pair<std::string, std::string>>{
           {"[\"price\"]", "column_reducers is not an object"},
           {"{\"price\": \"sum\"}", "column_reducers['price'] is not an array"}}) {
    pool().exec(
        "UPDATE entity_type_view_settings SET column_reducers = $3 WHERE entity_type_id = $1 AND user_id = "
        "$2",
        {pg::uuid(type), pg::uuid(caller_), pg::jsonb(stored)});
    // The bad value lies in the stored settings and not in the call's arguments, so it is reported
    // as an internal error instead of invalid input.
    EXPECT_EQ(refused("get_named_aggregates", args(type)), "Internal error: " + message);
  }
}

TEST_F(QueryTools, FulltextSearchCountsEveryMatchAndFollowsTheScope) {
  const auto a = create_type("Alpha", kQueryFields);
  const auto b = zarvo_entity_test::create_shared_type(pool(), caller_, kQueryFields, "Beta");
  const auto c = zarvo_entity_test::create_shared_type(pool(), caller_, kQueryFields, "Gamma");
  // The caller has 3 + 1 + 1 = 5 matching rows over the three types. The stranger's row in Beta
  // would make it 6.
  for (int i = 0; i < 3; ++i) native_row(a, R"({"notes":"the dance floor"})");
  shared_row(b, caller_, R"({"notes":"Dance!"})");
  shared_row(c, caller_, R"({"notes":"dance"})");
  shared_row(b, new_user(), R"({"notes":"dance"})");

  auto scoped = ctx();
  scoped.scope.input_entity_type_ids = {a};
  // Alpha is in both lists and Beta only in the output list. The search covers their union without
  // counting Alpha twice, 3 + 1 = 4, and leaves out Gamma.
  scoped.scope.output_entity_type_ids = {b, a};
  const auto found = object_of(ok("fulltext_search", bj::object{{"query", "DANCE"}}, scoped));
  EXPECT_EQ(found.at("total_matches"), 4);
  EXPECT_EQ(found.at("returned"), 4);
  EXPECT_EQ(found.at("matches").at(0).at("matching_fields"), bj::array{"notes"});
  // The expected text is 51 characters long; what follows it is cut off because it depends on the
  // size of the answer.
  EXPECT_EQ(summary("fulltext_search", bj::serialize(found)).substr(0, 51),
            "4/4 matches for \"DANCE\" across types: [Beta, Alpha]");

  struct Limit {
    bj::value limit;
    std::size_t returned;
  };
  // Only 0 and 2 cut the page of five. The negative, fractional and string limits are not taken as
  // numbers to cut by, and the total stays 5 in each case.
  for (const auto& l :
       std::vector<Limit>{{0, 0}, {2, 2}, {500, 5}, {-3, 5}, {7.5, 5}, {bj::value("10"), 5}}) {
    const auto page = object_of(ok("fulltext_search", bj::object{{"query", "dance"}, {"limit", l.limit}}));
    EXPECT_EQ(page.at("returned"), l.returned) << bj::serialize(l.limit);
    EXPECT_EQ(page.at("total_matches"), 5) << bj::serialize(l.limit);
  }
  // A null type id counts as no type id, so all three types are searched.
  EXPECT_EQ(object_of(ok("fulltext_search", bj::object{{"query", "dance"}, {"entity_type_id", nullptr}}))
                .at("total_matches"),
            5);
  EXPECT_EQ(object_of(ok("fulltext_search", bj::object{{"query", "dance"}, {"entity_type_id", a.str()}}))
                .at("total_matches"),
            3);
  // Gamma belongs to the caller, yet naming it does not reach past the conversation's scope.
  EXPECT_NE(refused("fulltext_search", bj::object{{"query", "x"}, {"entity_type_id", c.str()}}, scoped)
                .find("is not in the agent's scope"),
            std::string::npos);
  EXPECT_EQ(refused("fulltext_search", bj::object{{"query", 5}}), "Invalid input: missing 'query'");
  EXPECT_EQ(summary("fulltext_search", "not json"),
            "(fulltext_search result — 8 bytes; couldn't parse for summary)");
  EXPECT_EQ(summary("fulltext_search", R"({"query":"q","returned":0,"total_matches":0,"matches":[]})"),
            "0/0 matches for \"q\" across types: [] (57 bytes total)");
}

// The search reads the values of the type's own fields: the row's system columns (its owner, its
// times, its id), field names and LIKE wildcards in the query match nothing of their own.
TEST_F(QueryTools, FulltextSearchMatchesFieldValuesOnlyAndTakesWildcardsLiterally) {
  const auto native = create_type("Notes", kQueryFields);
  const auto shared = create_shared_type(caller_, kQueryFields);
  for (const auto& type : {native, shared}) {
    const std::vector<std::string> rows = {R"({"status":"open","notes":"100% sure"})",
                                           R"({"status":"done","a":"snake_case"})", R"({"status":"open"})"};
    for (const auto& r : rows) {
      // Both storage forms get the same three rows, so the table of cases holds for either.
      if (type == native)
        native_row(type, r);
      else
        shared_row(type, caller_, r);
    }
    struct Case {
      std::string query;
      std::int64_t total;
      bj::array fields;  // of the first match
    };
    // The first four queries would hit an owner column's name, the owner's id, a timestamp's year
    // and a field name. As a wildcard, "%" or "_" would match all three rows, not one, and "e%c"
    // would match snake_case, which holds "e_c".
    for (const auto& c : std::vector<Case>{{"user", 0, {}},
                                           {caller_.str(), 0, {}},
                                           {"2026", 0, {}},
                                           {"notes", 0, {}},
                                           {"%", 1, {"notes"}},
                                           {"_", 1, {"a"}},
                                           {"0% s", 1, {"notes"}},
                                           {"OPEN", 2, {"status"}},
                                           {"e_c", 1, {"a"}},
                                           {"e%c", 0, {}}}) {
      SCOPED_TRACE(type.str() + " query '" + c.query + "'");
      const auto found =
          object_of(ok("fulltext_search", bj::object{{"query", c.query}, {"entity_type_id", type.str()}}));
      EXPECT_EQ(found.at("total_matches"), c.total);
      const auto& matches = found.at("matches").as_array();
      // An assertion that stops the test, so the first match is not read from a list of unexpected
      // length.
      ASSERT_EQ(static_cast<std::int64_t>(matches.size()), c.total);
      if (!matches.empty()) EXPECT_EQ(matches.at(0).at("matching_fields"), c.fields);
    }
  }
}

TEST_F(QueryTools, TheTimeLimitEndsTheStatementOnTheServer) {
  const auto type = create_shared_type(caller_, kQueryFields);
  // An md5 text has only hexadecimal digits, so '%zz%' matches none of the 100000 rows and the
  // scan has to run to its end, far longer than one millisecond.
  pool().exec(
      "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
      "jsonb_build_object('notes', "
      "md5(i::text)) FROM generate_series(1, 100000) i",
      {pg::uuid(type), pg::uuid(caller_)});
  // The limit is shared state outside the fixture. Both answers are collected first and 5000 ms
  // put back before the checks, so later tests do not run under the short limit.
  support::set_statement_limit(std::chrono::milliseconds(1));
  const auto rows = refused("query_rows", args(type, {{"where", "lower(notes) LIKE '%zz%'"}}));
  const auto agg =
      refused("aggregate", args(type, {{"aggregation", "COUNT(*)"}, {"where", "lower(notes) LIKE '%zz%'"}}));
  support::set_statement_limit(std::chrono::milliseconds(5000));
  // The wording is fixed: it says 5s although 1 ms was in force.
  EXPECT_EQ(rows, "Internal error: Query timed out (5s limit)");
  EXPECT_EQ(agg, "Internal error: Query timed out");
  // Counts the other sessions still running a statement in this database. Zero shows that the
  // server ended the timed-out statements, where a client that merely stopped waiting would leave
  // them active. Any other active session on the same database would break this check.
  EXPECT_EQ(
      pool()
          .exec(
              "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
              "AND pid <> pg_backend_pid()")
          .one()
          .get<std::int64_t>(0),
      0);
}

}  // namespace
}  // namespace zarvo_entity_tools_test
