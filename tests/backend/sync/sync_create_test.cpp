// Creates of received rows: every value bound as its column's type (read back as a create of the
// row API reads it), the sender's id and times kept, a refused value failing the change whole,
// types without a table of their own keeping their rows in the shared table, and pushes that
// race for one row.
#include <thread>

#include "backend/sync/sync_test_support.hpp"

namespace zarvo_sync_test {
namespace {

class SyncCreate : public SyncSuite {};

constexpr const char* kTypedFields =
    R"([{"name":"n","field_type":"number"},{"name":"i","field_type":"integer"},{"name":"d","field_type":"date"},
        {"name":"at","field_type":"datetime"},{"name":"b","field_type":"boolean"},{"name":"j","field_type":"json"},
        {"name":"m","field_type":"multi_select","options":["red","green","blue"]},
        {"name":"g","field_type":"geo_point"},{"name":"t","field_type":"text"}])";

constexpr const char* kTypedData =
    R"({"n":12.5,"i":7,"d":"2026-03-01","at":"2026-03-01T08:15:30.5Z","b":true,"j":{"k":[1,"two",null]},
        "m":["red","blue"],"g":{"lat":52.52,"lng":13.405},"t":"it's \"quoted\""})";

TEST_F(SyncCreate, TypedValuesReadBackAsTheRowApiStoresThem) {
  const Uuid type = native_type(kTypedFields);
  auto made = post("/api/orchestration/entity-types/" + type.str() + "/rows",
                   R"({"data":)" + std::string(kTypedData) + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  const bj::value expected = parse(made.body).at("data");

  const Uuid row = Uuid::v4();
  auto result = push_one({type, row, "create", parse(kTypedData), dated({{"n", "2026-02-01T00:00:00Z"}}),
                          "the body", "2025-12-31T23:00:00+01:00", "2026-01-02T03:04:05.5Z"});
  ASSERT_EQ(status_of(result), "synced") << bj::serialize(result);
  auto stored = read_row(row);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("data"), expected);
  for (const char* field : {"n", "i", "d", "at", "b", "j", "m", "g", "t"})
    EXPECT_FALSE(stored->at("data").at(field).is_null()) << field;
  EXPECT_EQ(stored->at("source"), "sync");
  EXPECT_EQ(stored->at("document"), "the body");
  EXPECT_EQ(stored->at("created_at"), "2025-12-31T22:00:00Z");
  EXPECT_EQ(stored->at("updated_at"), "2026-01-02T03:04:05.500Z");
  EXPECT_EQ(stored->at("field_metadata"), dated({{"n", "2026-02-01T00:00:00Z"}}));

  const auto entries = history(row);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].change_type, "create");
  EXPECT_EQ(entries[0].source, "sync");
  EXPECT_EQ(entries[0].sync_status, "synced");
  EXPECT_EQ(entries[0].changed_fields.at("m"), parse(R"({"old":null,"new":["red","blue"]})"));

  // The same create again: skipped, nothing more written.
  auto again = push_one({type, row, "create", parse(R"({"t":"other"})")});
  EXPECT_EQ(bj::serialize(again),
            R"({"row_id":")" + row.str() + R"(","status":"skipped","error":"Row already exists"})");
  EXPECT_EQ(read_row(row)->at("data").at("t"), expected.at("t"));
  EXPECT_EQ(history(row).size(), 1u);
}

TEST_F(SyncCreate, ARefusedValueFailsTheChangeWithNoRowAndNoHistory) {
  const Uuid type = native_type(kTypedFields);
  struct Case {
    const char* data;
    const char* field;
  } cases[] = {{R"({"t":"fine","n":"twelve"})", "n"},
               {R"({"t":"fine","d":"the first of March"})", "d"},
               {R"({"t":"fine","b":"perhaps"})", "b"},
               {R"({"t":"fine","i":"x"})", "i"}};
  for (const auto& c : cases) {
    const Uuid row = Uuid::v4();
    auto result = push_one({type, row, "create", parse(c.data)});
    EXPECT_EQ(status_of(result), "error") << c.data;
    EXPECT_TRUE(error_of(result).starts_with("Bad request: Value refused by the database for field '" +
                                             std::string(c.field) + "'"))
        << error_of(result);
    EXPECT_FALSE(read_row(row)) << c.data;
    EXPECT_TRUE(history(row).empty()) << c.data;
  }
  // A time the sender wrote that is no date-time is refused the same way, never spliced.
  const Uuid row = Uuid::v4();
  auto result =
      push_one({type, row, "create", parse(R"({"t":"x"})"), {}, {}, "2026-01-01'); DROP TABLE users; --"});
  EXPECT_EQ(error_of(result), "Bad request: created_at is not an RFC 3339 date-time");
  EXPECT_FALSE(read_row(row));
}

TEST_F(SyncCreate, NullsAreNotStoredButLoggedAndAMemberWithoutAFieldRefusesTheChange) {
  const Uuid type = native_type(R"([{"name":"t","field_type":"text"},{"name":"n","field_type":"number"}])");
  const Uuid row = Uuid::v4();
  // A member this installation has no field for: the schema is behind, nothing is written.
  const auto stray = push_one({type, row, "create", parse(R"({"t":"x","n":null,"stray":1})")});
  EXPECT_EQ(status_of(stray), "error");
  EXPECT_EQ(error_of(stray),
            "Field 'stray' is not a field of entity type " + type.str() + " here. Schema sync needed.");
  EXPECT_FALSE(read_row(row));
  EXPECT_TRUE(history(row).empty());

  ASSERT_EQ(status_of(push_one({type, row, "create", parse(R"({"t":"x","n":null})")})), "synced");
  auto stored = read_row(row);
  EXPECT_EQ(stored->at("data").at("t"), "x");
  EXPECT_FALSE(stored->at("data").as_object().contains("n"));
  EXPECT_EQ(history(row)[0].changed_fields,
            parse(R"({"t":{"old":null,"new":"x"},"n":{"old":null,"new":null}})"));
}

TEST_F(SyncCreate, ATypeWithoutItsOwnTableKeepsItsRowsAndGainsTheNewOne) {
  const Uuid type = shared_type(
      R"([{"name":"a","field_type":"text","required":false},{"name":"n","field_type":"number","required":false}])");
  const Uuid old_row = Uuid::v4(), new_row = Uuid::v4();
  shared_row(type, old_row, R"({"a":"from before"})");
  auto result = push_one({type,
                          new_row,
                          "create",
                          parse(R"({"a":"received","n":2})"),
                          {},
                          {},
                          "2026-01-01T00:00:00Z",
                          "2026-01-02T00:00:00Z"});
  ASSERT_EQ(status_of(result), "synced") << bj::serialize(result);
  EXPECT_TRUE(pool()
                  .exec("SELECT table_name IS NULL FROM custom_entity_types WHERE entity_type_id = $1",
                        {pg::uuid(type)})
                  .one()
                  .get<bool>(0));
  auto list = get("/api/orchestration/entity-types/" + type.str() + "/rows");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(parse(list.body).at("data").as_array().size(), 2u) << list.body;
  auto stored = read_row(new_row);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("data"), parse(R"({"a":"received","n":2})"));
  EXPECT_EQ(stored->at("created_at"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(stored->at("updated_at"), "2026-01-02T00:00:00Z");
  EXPECT_EQ(read_row(old_row)->at("data"), parse(R"({"a":"from before"})"));
}

TEST_F(SyncCreate, EightPushesOfOneCreateAtOnceMakeOneRow) {
  for (bool native : {true, false}) {
    const Uuid type = native ? native_type(R"([{"name":"t","field_type":"text"}])")
                             : shared_type(R"([{"name":"t","field_type":"text","required":false}])");
    const Uuid row = Uuid::v4();
    std::vector<std::string> statuses(8);
    std::vector<std::thread> pushers;
    for (int i = 0; i < 8; ++i)
      pushers.emplace_back([&, i] {
        statuses[i] =
            status_of(push_one({type, row, "create", parse(R"({"t":"v)" + std::to_string(i) + R"("})")}));
      });
    for (auto& t : pushers) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "synced"), 1) << native;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "skipped"), 7) << native;
    EXPECT_TRUE(read_row(row)) << native;
    EXPECT_EQ(history(row).size(), 1u) << native;
  }
}

TEST_F(SyncCreate, ConcurrentUpdatesOfTwoFieldsOfOneRowBothLand) {
  for (bool native : {true, false}) {
    const std::string fields =
        R"([{"name":"a","field_type":"text","required":false},{"name":"b","field_type":"text","required":false}])";
    const Uuid type = native ? native_type(fields) : shared_type(fields);
    const Uuid row = Uuid::v4();
    ASSERT_EQ(status_of(push_one({type, row, "create", parse(R"({"a":"a0","b":"b0"})")})), "synced");
    for (int round = 1; round <= 10; ++round) {
      const std::string n = std::to_string(round);
      std::thread first([&] { push_one({type, row, "update", parse(R"({"a":"a)" + n + R"("})")}); });
      std::thread second([&] { push_one({type, row, "update", parse(R"({"b":"b)" + n + R"("})")}); });
      first.join();
      second.join();
      auto stored = read_row(row);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->at("data").at("a"), bj::value("a" + n)) << native;
      EXPECT_EQ(stored->at("data").at("b"), bj::value("b" + n)) << native;
    }
    EXPECT_EQ(history(row).size(), 21u) << native;
  }
}

}  // namespace
}  // namespace zarvo_sync_test
