// The named aggregate routes over a real listener: create, list, the three states of the filter
// on update, delete, and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entity_api_support.hpp"
#include "error.hpp"
#include "routes/entities/aggregates.hpp"

namespace zarvo_entity_api_test {
namespace {

// Create and list go through the entity type's path, while update and delete go straight to the
// aggregate's id, hence two path helpers.
class AggregateRoutes : public EntityApiSuite {
 protected:
  static std::string aggregates_path(const Uuid& type) {
    return "/api/orchestration/entity-types/" + type.str() + "/aggregates";
  }
  static std::string aggregate_path(const std::string& id) { return "/api/orchestration/aggregates/" + id; }
  // Reads the table instead of a response, so the test sees what was kept and not what a handler
  // echoed. The query asks whether the column is null and the result is negated: true means a
  // filter is stored.
  static bool filter_stored(const std::string& id) {
    return !pool()
                .exec("SELECT filter_expr IS NULL FROM entity_type_aggregates WHERE aggregate_id = $1::uuid",
                      {pg::text(id)})
                .one()
                .get<bool>(0);
  }
};

// The condition in kOpen names this field, so the two constants have to change together.
constexpr const char* kAggregateFields = R"([{"name":"status","field_type":"text","required":false}])";
// JSON text that the tests splice unquoted into request bodies, so it arrives as an object and not
// as a string.
constexpr const char* kOpen = R"({"type":"condition","field":"status","operator":"equals","value":"open"})";

TEST_F(AggregateRoutes, CreateListUpdateAndDelete) {
  const auto type = create_type("Orders", kAggregateFields);
  auto made =
      call("POST", aggregates_path(type), std::string(R"({"name":"open","filter_expr":)") + kOpen + "}");
  // An assert, because the id read next is what the rest of the test works on.
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(json(made).at("aggregate_id").as_string());
  // Compared as parsed values, so a difference in spacing between what was sent and what came back
  // does not matter.
  EXPECT_EQ(json(made).at("filter_expr"), platform::json::parse_value(kOpen));
  // An aggregate without a filter. It is the second entry of the list below and later the taken
  // name in the rename that fails.
  ASSERT_EQ(call("POST", aggregates_path(type), R"({"name":"all"})").status, 201);

  struct Refusal {
    std::string body;
    std::string message;
  };
  // The first case needs the aggregate 'open' made above; the others break one naming rule each: a
  // leading digit, a space, an empty name. Messages are compared whole, so rewording one in the
  // backend fails here.
  for (const auto& r :
       {Refusal{R"({"name":"open"})", "aggregate name 'open' already exists"},
        Refusal{R"({"name":"1st"})", "aggregate name must not start with a digit"},
        Refusal{R"({"name":"a b"})", "aggregate name must contain only letters, digits, and underscore"},
        Refusal{R"({"name":""})", "aggregate name must be 1..=64 chars"}}) {
    SCOPED_TRACE(r.body);
    auto refused = call("POST", aggregates_path(type), r.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message(refused), r.message);
  }

  auto list = call("GET", aggregates_path(type));
  ASSERT_EQ(list.status, 200);
  const auto data = json(list).at("data").as_array();
  // Two and not more: the four refused creates stored nothing.
  ASSERT_EQ(data.size(), 2u);
  // The order is that of creation; sorting by name would put 'all' before 'open'.
  EXPECT_EQ(data[0].at("name").as_string(), "open");
  EXPECT_EQ(data[1].at("name").as_string(), "all");
  // A type id that does not exist lists as empty and is not a 404.
  EXPECT_TRUE(json(call("GET", aggregates_path(Uuid::v4()))).at("data").as_array().empty());

  // Absent keeps the filter, null removes it; a taken name on update is the store's error.
  auto renamed = call("PATCH", aggregate_path(id), R"({"name":"still_open"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json(renamed).at("name").as_string(), "still_open");
  EXPECT_TRUE(filter_stored(id));
  auto cleared = call("PATCH", aggregate_path(id), R"({"filter_expr":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json(cleared).at("name").as_string(), "still_open");
  // A removed filter is left out of the response altogether, not sent as null; the next line
  // checks the stored column as well.
  EXPECT_FALSE(json(cleared).as_object().contains("filter_expr"));
  EXPECT_FALSE(filter_stored(id));
  // Create answers 400 for a taken name, but the update lets the store's failure through as 500.
  // 'all' is the second aggregate made above.
  EXPECT_EQ(call("PATCH", aggregate_path(id), R"({"name":"all"})").status, 500);
  // The naming rules hold on update too: '9' starts with a digit.
  EXPECT_EQ(call("PATCH", aggregate_path(id), R"({"name":"9"})").status, 400);
  EXPECT_EQ(call("PATCH", aggregate_path(Uuid::v4().str()), "{}").status, 404);

  {
    // The block limits how long the other user is in force. The delete after it expects 204, which
    // only the owner gets, so as_other must be gone by then.
    const Uuid other = new_user();
    ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
    // Someone else's aggregate answers 404, the same status as an unknown id.
    EXPECT_EQ(call("PATCH", aggregate_path(id), R"({"name":"theirs"})").status, 404);
    EXPECT_EQ(call("DELETE", aggregate_path(id)).status, 404);
    EXPECT_TRUE(json(call("GET", aggregates_path(type))).at("data").as_array().empty());
  }

  // The owner's 204 also shows that the other user's delete above removed nothing.
  auto removed = call("DELETE", aggregate_path(id));
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(removed.body.empty());
  EXPECT_EQ(call("DELETE", aggregate_path(id)).status, 404);
}

// Computes the same reductions twice, through the route and with hand-written SQL on the type's
// own table, then pins some results to literals.
TEST_F(AggregateRoutes, ValuesOfANativeTypeEqualPlainSql) {
  const auto type = create_type("Deals", R"([{"name":"status","field_type":"text","required":false},)"
                                         R"({"name":"price","field_type":"number","required":false}])");
  // Dereferenced without a check, so the type must have a table of its own. The name is joined
  // into the SQL text below because a table name cannot be a bound parameter.
  const auto table = *table_of(type);
  // Four open rows and one closed. The open prices are 10, 40, 25 and one missing, so open gives
  // sum 75, median 25 and count 3 over 4 matched rows; all five rows give sum 175.
  for (const char* data :
       {R"({"status":"open","price":10})", R"({"status":"open","price":40})",
        R"({"status":"open","price":25})", R"({"status":"closed","price":100})", R"({"status":"open"})"})
    ASSERT_EQ(call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                   std::string(R"({"data":)") + data + "}")
                  .status,
              201);
  ASSERT_EQ(call("POST", aggregates_path(type), std::string(R"({"name":"open","filter_expr":)") + kOpen + "}")
                .status,
            201);
  const std::string values = "/api/orchestration/entity-types/" + type.str() + "/aggregate-values";

  // Without settings every entry is counted but reduces nothing.
  auto bare = call("GET", values);
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(json(bare).at("row_count").to_number<std::int64_t>(), 5);
  // The results hold an entry even though no settings row exists yet, but its by_column is empty.
  EXPECT_TRUE(json(bare).at("results").at(0).at("by_column").as_object().empty());

  // The reducer list is untidy on purpose: 'sum' appears twice, 3 is not a string and 'nofield' is
  // not a field of the type. The checks below expect three reducers for price and no entry for
  // nofield.
  pool().exec(
      "INSERT INTO entity_type_view_settings (entity_type_id, user_id, column_reducers) VALUES ($1, $2, "
      "'{\"price\": [\"sum\", \"median\", \"count\", \"sum\", 3], \"nofield\": [\"sum\"]}')",
      {pg::uuid(type), pg::uuid(caller_)});
  auto answer = call("GET", values);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto results = json(answer).at("results").as_array();
  // One named aggregate gives two results, because the unfiltered summary comes first, with a null
  // aggregate_id.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].at("name").as_string(), "__summary__");
  EXPECT_TRUE(results[0].at("aggregate_id").is_null());
  EXPECT_EQ(results[0].at("matched_rows").to_number<std::int64_t>(), 5);
  EXPECT_EQ(results[0].at("by_column").as_object().size(), 1u);
  EXPECT_EQ(results[1].at("name").as_string(), "open");
  // The open row without a price still matches the filter, so this is 4 while count(price) is 3.
  EXPECT_EQ(results[1].at("matched_rows").to_number<std::int64_t>(), 4);

  // Repeats the aggregate's filter by hand and limits the rows to the caller's.
  const auto plain =
      pool()
          .exec(
              "SELECT sum(price), percentile_cont(0.5) WITHIN GROUP (ORDER BY price), count(price) "
              "FROM " +
                  table + " WHERE status = 'open' AND user_id = $1",
              {pg::uuid(caller_)})
          .one();
  const auto price = results[1].at("by_column").at("price").as_object();
  EXPECT_EQ(price.size(), 3u);
  EXPECT_EQ(price.at("sum").to_number<double>(), plain.get<double>(0));
  EXPECT_EQ(price.at("median").to_number<double>(), plain.get<double>(1));
  // SQL count is a 64-bit integer, so it is converted to double to compare with the JSON number.
  EXPECT_EQ(price.at("count").to_number<double>(), double(plain.get<std::int64_t>(2)));
  // Literals as well as SQL, so an error shared by both computations would still show: the middle
  // of 10, 25, 40 is 25, and the summary's 175 includes the closed row's 100.
  EXPECT_EQ(price.at("median").to_number<double>(), 25.0);
  EXPECT_EQ(results[0].at("by_column").at("price").at("sum").to_number<double>(), 175.0);

  // Replaces the array with a bare string. The request is then refused as a whole, with the column
  // named in the message, instead of skipping that column.
  pool().exec(
      "UPDATE entity_type_view_settings SET column_reducers = '{\"price\": \"sum\"}' "
      "WHERE entity_type_id = $1",
      {pg::uuid(type)});
  auto refused = call("GET", values);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(message(refused), "column_reducers['price'] is not an array");
  // Unlike the list of aggregates, which is empty for an unknown type, the values route answers
  // 404.
  EXPECT_EQ(call("GET", "/api/orchestration/entity-types/" + Uuid::v4().str() + "/aggregate-values").status,
            404);
}

// Field names whose "<name>__<reducer>" passes the server's 63 bytes: each value still lands under
// its own column and reducer, also for two names alike in their first 63 bytes.
TEST_F(AggregateRoutes, ValuesOfLongFieldNamesAreTheirOwn) {
  // Both names are 71 bytes and differ only in the last, so cut to 63 bytes they would be the same
  // name.
  const std::string x = std::string(70, 'a') + "x";
  const std::string y = std::string(70, 'a') + "y";
  const auto type =
      create_type("Long", R"([{"name":")" + x + R"(","field_type":"number","required":false},)" +
                              R"({"name":")" + y + R"(","field_type":"number","required":false}])");
  // Gives x the values 1, 2, 4 and y the values 100, 200, 400. The four expected results, 7, 4,
  // 100 and 700/3, all differ, so a value filed under the wrong column or reducer is noticed.
  for (const auto& [vx, vy] : {std::pair{1, 100}, std::pair{2, 200}, std::pair{4, 400}})
    ASSERT_EQ(call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
                   R"({"data":{")" + x + R"(":)" + std::to_string(vx) + R"(,")" + y + R"(":)" +
                       std::to_string(vy) + "}}")
                  .status,
              201);
  pool().exec(
      "INSERT INTO entity_type_view_settings (entity_type_id, user_id, column_reducers) VALUES ($1, $2, $3)",
      {pg::uuid(type), pg::uuid(caller_),
       pg::jsonb(R"({")" + x + R"(": ["sum", "max"], ")" + y + R"(": ["min", "avg"]})")});
  auto answer = call("GET", "/api/orchestration/entity-types/" + type.str() + "/aggregate-values");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A copy and not a reference, because the loop below takes references into it after this
  // statement has ended.
  const auto by_column = json(answer).at("results").at(0).at("by_column");
  struct Case {
    std::string column;
    const char* reducer;
    double value;
  };
  for (const auto& c :
       {Case{x, "sum", 7}, Case{x, "max", 4}, Case{y, "min", 100}, Case{y, "avg", 700.0 / 3}}) {
    SCOPED_TRACE(c.reducer);
    const auto& v = by_column.at(c.column).at(c.reducer);
    // Checked before the conversion, so a null value fails with the whole body printed.
    ASSERT_TRUE(v.is_number()) << answer.body;
    // 700/3 has no exact binary form, so the comparison allows for rounding.
    EXPECT_DOUBLE_EQ(v.to_number<double>(), c.value);
  }
}

// The parser alone, without a server: it drops non-strings and empty lists but keeps repeats.
TEST(ColumnReducers, ParseKeepsStringsAndRefusesWhatIsNotAnArray) {
  namespace routes = zarvo_backend::routes::aggregates;
  const auto parsed = routes::parse_column_reducers(
      platform::json::parse_value(R"({"b":["sum",3,null,"sum"],"a":[],"c":["max"]})"));
  // Three keys go in and two come out: 'a' has an empty list and gets no entry.
  ASSERT_EQ(parsed.size(), 2u);
  // The 3 and the null are gone while both 'sum' entries stay, so repeats are not removed at this
  // stage.
  EXPECT_EQ(parsed.at("b"), (std::vector<std::string>{"sum", "sum"}));
  EXPECT_EQ(parsed.at("c"), (std::vector<std::string>{"max"}));
  struct Case {
    const char* json;
    const char* message;
  };
  // In the second case both values are wrong and 'z' is written first, yet the message names 'b':
  // the column reported does not follow the order in the text.
  for (const auto& c : {Case{"[]", "column_reducers is not an object"},
                        Case{R"({"z":"sum","b":1})", "column_reducers['b'] is not an array"}}) {
    SCOPED_TRACE(c.json);
    try {
      routes::parse_column_reducers(platform::json::parse_value(c.json));
      // Reached only when nothing was thrown; without it an accepted bad input would pass
      // silently.
      ADD_FAILURE() << "accepted";
    } catch (const zarvo_backend::error::AppError& e) {
      EXPECT_EQ(e.kind(), zarvo_backend::error::AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), c.message);
    }
  }
}

}  // namespace
}  // namespace zarvo_entity_api_test
