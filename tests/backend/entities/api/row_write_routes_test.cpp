// Row create, update, delete and history over a real listener, for rows in a native table and in
// the shared table; the default backfill and the numbering of rows after a type gains an
// auto-increment field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Drives row creation, update, deletion, history and backfill through HTTP, once per store where
// both matter, and checks the outcome through later requests or directly in the tables. A test
// creates a type, writes rows to it, then reads them back with `history` or a GET. The acting user
// comes from ZARVO_ORG_USER_ID, so a ScopedEnv on that variable turns the requests in its scope
// into another user's. Requests within a test depend on the ones before them, since the history
// records what was accepted so far.
class RowWriteRoutes : public EntityApiSuite {
 protected:
  std::string rows_path(const Uuid& type) const {
    return "/api/orchestration/entity-types/" + type.str() + "/rows";
  }
  static std::string row_path(const Uuid& row) { return "/api/orchestration/rows/" + row.str(); }

  // The status check does not stop the helper: an answer without `data` prints its body and then
  // throws out of at(). Entries come back in the route's own order, newest first, and the tests
  // index into them on that basis.
  bj::array history(const Uuid& row) const {
    auto answer = call("GET", row_path(row) + "/history");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json(answer).at("data").as_array();
  }
};

constexpr const char* kRowWriteFields = R"([{"name":"title","field_type":"text","required":false},)"
                                        R"({"name":"price","field_type":"number","required":false}])";

TEST_F(RowWriteRoutes, CreateUpdateAndDeleteARowInEitherStore) {
  // Both stores must give identical answers, so the whole sequence runs twice and the trace names
  // the store in a failure. A failed ASSERT leaves the test, so a fatal failure in the native pass
  // means the shared pass does not run.
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "shared");
    const auto type =
        native ? create_type("Orders", kRowWriteFields) : create_shared_type(caller_, kRowWriteFields);

    auto made = call("POST", rows_path(type), R"({"data":{"title":"Lamp","price":5}})");
    ASSERT_EQ(made.status, 201) << made.body;
    const auto row = *Uuid::parse(json(made).at("row_id").as_string());
    EXPECT_EQ(json(made).at("source").as_string(), "user");
    EXPECT_EQ(json(made).at("data").at("price").to_number<double>(), 5.0);
    // Copied into a string because json(made) is a temporary. The text goes back unchanged as
    // expected_updated_at further down, where it has to match the stored version.
    const std::string stored_at(json(made).at("updated_at").as_string());
    auto created = history(row);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].at("change_type").as_string(), "create");
    EXPECT_EQ(created[0].at("source").as_string(), "user");

    // A stale version is refused and writes nothing; an unreadable one is a bad request.
    auto stale =
        call("PATCH", row_path(row), R"({"data":{"price":9},"expected_updated_at":"2001-01-01T00:00:00Z"})");
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(message(stale), "Row was modified by another user. Reload and try again.");
    auto unreadable =
        call("PATCH", row_path(row), R"({"data":{"price":9},"expected_updated_at":"yesterday"})");
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(message(unreadable), "expected_updated_at is not an RFC 3339 date-time");
    // Both refused requests asked for price 9, so 5.0 here together with a single history entry
    // shows that neither the row nor its history was touched.
    EXPECT_EQ(json(call("GET", row_path(row))).at("data").at("price").to_number<double>(), 5.0);
    EXPECT_EQ(history(row).size(), 1u);

    // The body names just `price`, and `title` is still "Lamp" afterwards: an update merges the
    // given fields into the row and does not replace its data.
    auto changed =
        call("PATCH", row_path(row), R"({"data":{"price":9},"expected_updated_at":")" + stored_at + R"("})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(json(changed).at("data").at("price").to_number<double>(), 9.0);
    EXPECT_EQ(json(changed).at("data").at("title").as_string(), "Lamp");

    // Another user's request finds nothing and changes nothing.
    {
      const Uuid other = new_user();
      // Lasts until the closing brace of the block, so the DELETE after it runs as the owner again
      // and can answer 204.
      ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
      EXPECT_EQ(call("PATCH", row_path(row), R"({"data":{"price":1}})").status, 404);
      EXPECT_EQ(call("DELETE", row_path(row)).status, 404);
      // `history` also expects status 200, so a row of someone else reads as an empty history,
      // while PATCH and DELETE on it answer 404.
      EXPECT_TRUE(history(row).empty());
    }

    auto removed = call("DELETE", row_path(row));
    EXPECT_EQ(removed.status, 204);
    EXPECT_TRUE(removed.body.empty());
    EXPECT_EQ(call("DELETE", row_path(row)).status, 404);
    EXPECT_EQ(call("GET", row_path(row)).status, 404);
    // History outlives its row: it is still readable after the GET above has answered 404. The
    // three entries are the accepted create, update and delete; the stale, unreadable and foreign
    // requests and the second DELETE added none.
    auto all = history(row);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].at("change_type").as_string(), "delete");
    // The delete is recorded with source "human", whereas the create entry has "user". Code that
    // filters history by source meets both words.
    EXPECT_EQ(all[0].at("source").as_string(), "human");
    EXPECT_EQ(all[1].at("change_type").as_string(), "update");
    EXPECT_EQ(all[2].at("change_type").as_string(), "create");
  }
}

TEST_F(RowWriteRoutes, HistoryAnswersTheNewest100OfTheCallersEntries) {
  const auto type = create_shared_type(caller_, kRowWriteFields);
  // No row is stored under this id. The entries are inserted for it directly, so the route has to
  // answer from the history table without finding a row first.
  const Uuid row = Uuid::v4();
  // Entry n is dated 150 - n seconds back, so n = 150 is the newest and n = 1 is 149 seconds old.
  // Distinct times leave just one valid newest-first order.
  pool().exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
      "changed_fields, created_at) "
      "SELECT $1, $2, $3, 'update', jsonb_build_object('n', n), now() - (150 - n) * interval '1 second' "
      "FROM generate_series(1, 150) AS n",
      {pg::uuid(row), pg::uuid(type), pg::uuid(caller_)});
  // Same row, different user. Its n of 0 is no value the loop below expects, so it would be
  // noticed if it got into the page.
  pool().exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
      "changed_fields) VALUES ($1, $2, $3, 'update', '{\"n\": 0}')",
      {pg::uuid(row), pg::uuid(type), pg::uuid(new_user())});

  const auto entries = history(row);
  ASSERT_EQ(entries.size(), 100u);
  // Index 0 holds n = 150 and index 99 holds n = 51; entries 50 down to 1 fall past the cap of
  // 100.
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].at("changed_fields").at("n").to_number<std::int64_t>(), 150 - std::int64_t(i));
  EXPECT_EQ(entries[0].at("user_id").as_string(), caller_.str());
  EXPECT_TRUE(history(Uuid::v4()).empty());
}

TEST_F(RowWriteRoutes, BackfillFillsDefaultColumnsThenNumbersRows) {
  const auto type = create_shared_type(
      caller_, R"([{"name":"created_at","field_type":"text","required":false,"default_column":true},)"
               R"({"name":"updated_at","field_type":"text","required":false,"default_column":true},)"
               R"({"name":"uid","field_type":"text","required":false,"default_column":true},)"
               R"({"name":"Num","field_type":"auto_increment","required":false}])");
  std::vector<Uuid> rows;
  // Three states of `uid`: a value, an explicit null and no key at all. The last two count as
  // missing and get filled. The subtraction by rows.size() dates the rows 10, 9 and 8 minutes
  // back, so insertion order is also age order.
  for (const char* data : {R"({"uid":"kept"})", R"({"uid":null,"title":"b"})", "{}"}) {
    rows.push_back(pool()
                       .exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data, created_at) "
                             "VALUES ($1, $2, $3, now() - $4 * interval '1 minute') RETURNING row_id",
                             {pg::uuid(type), pg::uuid(caller_), pg::jsonb(data),
                              pg::int8(10 - std::int64_t(rows.size()))})
                       .one()
                       .get<Uuid>(0));
  }

  const std::string path = "/api/orchestration/entity-types/" + type.str() + "/backfill-defaults";
  auto first = call("POST", path);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json(first).at("rows_updated").to_number<std::int64_t>(), 6);  // 3 rows, then 3 numbers

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The comparison is made as timestamptz in SQL, so the backfilled text has to name the same
    // instant as the column, whatever its format.
    const auto stored = pool()
                            .exec(
                                "SELECT data::text, (data ->> 'created_at')::timestamptz = created_at "
                                "FROM custom_entity_rows WHERE row_id = $1",
                                {pg::uuid(rows[i])})
                            .one();
    const auto data = platform::json::parse_value(stored.get<std::string>(0));
    EXPECT_TRUE(stored.get<bool>(1));
    EXPECT_TRUE(data.at("updated_at").is_string());
    // Numbers follow age, starting at 1 when the field gives no start_at: the row dated 10 minutes
    // back gets 1, the one dated 8 minutes back gets 3.
    EXPECT_EQ(data.at("Num").to_number<std::int64_t>(), std::int64_t(i) + 1);
    if (i == 0)
      EXPECT_EQ(data.at("uid").as_string(), "kept");
    else
      EXPECT_TRUE(Uuid::parse(data.at("uid").as_string()).has_value());
  }

  // A second run finds nothing missing and reports 0, so a repeated backfill neither renumbers
  // rows nor replaces a generated uid.
  auto second = call("POST", path);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(json(second).at("rows_updated").to_number<std::int64_t>(), 0);

  const Uuid other = new_user();
  ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
  EXPECT_EQ(call("POST", path).status, 404);
}

TEST_F(RowWriteRoutes, ATypeGainingAnAutoIncrementFieldNumbersItsStoredRows) {
  for (const bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "shared");
    // Rows are stored while the type has no `Num`, so they have no number until the PATCH below
    // adds the field.
    const auto type =
        native ? create_type("Tickets", kRowWriteFields) : create_shared_type(caller_, kRowWriteFields);
    std::vector<Uuid> rows;
    for (const char* title : {"a", "b", "c"}) {
      auto made = call("POST", rows_path(type), std::string(R"({"data":{"title":")") + title + R"("}})");
      ASSERT_EQ(made.status, 201) << made.body;
      rows.push_back(*Uuid::parse(json(made).at("row_id").as_string()));
    }
    // The two existing fields are sent along with the new one, as field_definitions carries the
    // complete list. The numbering of stored rows has finished by the time the 200 arrives, since
    // the reads follow at once.
    auto widened = call(
        "PATCH", "/api/orchestration/entity-types/" + type.str(),
        R"({"field_definitions":[{"name":"title","field_type":"text","required":false},)"
        R"({"name":"price","field_type":"number","required":false},)"
        R"({"name":"Num","field_type":"auto_increment","required":false,"validation":{"start_at":10}}]})");
    ASSERT_EQ(widened.status, 200) << widened.body;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      auto one = call("GET", row_path(rows[i]));
      ASSERT_EQ(one.status, 200) << one.body;
      const auto answer = json(one);  // `num` points into it
      const auto* num = answer.at("data").as_object().if_contains("Num");
      ASSERT_NE(num, nullptr) << one.body;
      // With start_at 10 the rows get 10, 11 and 12 in the order they were created.
      EXPECT_EQ(num->to_number<std::int64_t>(), 10 + std::int64_t(i)) << one.body;
    }
    // A new row goes on after the numbers handed to the stored ones: 10 + 3 = 13, not 10 again.
    auto next = call("POST", rows_path(type), R"({"data":{"title":"d"}})");
    ASSERT_EQ(next.status, 201) << next.body;
    EXPECT_EQ(json(next).at("data").at("Num").to_number<std::int64_t>(), 13);
  }
}

}  // namespace
}  // namespace zarvo_entity_api_test
