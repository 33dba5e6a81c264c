// The row reads and the field confidence over a real listener, for rows in a native table and in
// the shared table.
#include <gtest/gtest.h>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Reads rows and patches field confidence through HTTP, after seeding the rows by direct SQL so
// that owner, age and metadata are under the test's control. The two native-table tests also check
// that a row is reachable by its owner only, and the last test repeats the confidence update on a
// shared row. Confidence is kept in the row's field_metadata, one entry per field, apart from the
// values in data.
class RowReadRoutes : public EntityApiSuite {
 protected:
  // The table name is spliced in as given, and the price is fixed at 5, which the single-row read
  // relies on.
  static Uuid native_row(const std::string& table, const Uuid& user, const std::string& metadata) {
    return pool()
        .exec(
            "INSERT INTO " + table + " (user_id, price, field_metadata) VALUES ($1, 5, $2) RETURNING row_id",
            {pg::uuid(user), pg::jsonb(metadata)})
        .one()
        .get<Uuid>(0);
  }
  std::string confidence_path(const Uuid& row) const {
    return "/api/orchestration/rows/" + row.str() + "/field-confidence";
  }
};

// Only price is declared. The metadata tests also use "other" and "new", so a confidence can be
// set for a name that the type does not list.
constexpr const char* kFields = R"([{"name":"price","field_type":"number","required":false}])";

TEST_F(RowReadRoutes, ListAndGetReadNativeRowsOfTheCallerOnly) {
  const auto type = create_type("Orders", kFields);
  const auto table = *table_of(type);
  const auto older = native_row(table, caller_, "{}");
  // Ages the first row by an hour so that the expected order rests on a clear gap in created_at.
  pool().exec("UPDATE " + table + " SET created_at = now() - interval '1 hour' WHERE row_id = $1",
              {pg::uuid(older)});
  const auto newer = native_row(table, caller_, "{}");
  native_row(table, new_user(), "{}");

  auto list = call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows");
  ASSERT_EQ(list.status, 200) << list.body;
  const auto rows = json(list).at("data").as_array();
  // Three rows are in the table; the one owned by the new user must not be listed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("row_id").as_string(), newer.str());
  EXPECT_EQ(rows[1].at("row_id").as_string(), older.str());

  auto one = call("GET", "/api/orchestration/rows/" + older.str());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(json(one).at("data").at("price").to_number<double>(), 5.0);
  EXPECT_EQ(call("GET", "/api/orchestration/rows/" + Uuid::v4().str()).status, 404);
  EXPECT_EQ(call("GET", "/api/orchestration/entity-types/" + Uuid::v4().str() + "/rows").status, 404);
}

TEST_F(RowReadRoutes, ConfidenceIsSetOnANativeRowKeepingItsSourceAndRefusedOutOfRange) {
  const auto type = create_type("Orders", kFields);
  const auto table = *table_of(type);
  const auto row = native_row(table, caller_,
                              R"({"price":{"source":"agent","source_id":"s-1","confidence":0.2,"extra":1},)"
                              R"("other":{"source":"import"}})");

  auto set = call("PATCH", confidence_path(row), R"({"field":"price","confidence":0.9})");
  ASSERT_EQ(set.status, 200) << set.body;
  const auto entry = json(set).at("field_metadata").at("price").as_object();
  // Pins the size of the whole entry, so a key added or dropped by the update fails here even
  // though four keys are checked by name.
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(entry.at("source").as_string(), "agent");
  EXPECT_EQ(entry.at("source_id").as_string(), "s-1");
  EXPECT_EQ(entry.at("confidence").to_number<double>(), 0.9);
  EXPECT_EQ(entry.at("updated_by").as_string(), caller_.str());
  EXPECT_EQ(json(set).at("field_metadata").at("other").at("source").as_string(), "import");

  // With no earlier entry and no confidence in the request, the source becomes "human" and
  // confidence is present as a JSON null.
  auto fresh = call("PATCH", confidence_path(row), R"({"field":"new"})");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(json(fresh).at("field_metadata").at("new").at("source").as_string(), "human");
  EXPECT_TRUE(json(fresh).at("field_metadata").at("new").at("confidence").is_null());

  // Kept as text so that each value is spliced into the body as a bare JSON number, one just past
  // either end of the range.
  for (const char* value : {"1.5", "-0.1"}) {
    SCOPED_TRACE(value);
    auto refused =
        call("PATCH", confidence_path(row), std::string(R"({"field":"price","confidence":)") + value + "}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message(refused), "confidence must be between 0.0 and 1.0");
  }
  // The upper bound itself is accepted, also when written as an integer. This leaves 1 as the
  // stored value that the last check looks for.
  EXPECT_EQ(call("PATCH", confidence_path(row), R"({"field":"price","confidence":1})").status, 200);

  // Another user's row is not found and keeps its metadata.
  const Uuid other = new_user();
  // Stays in force to the end of the test, but affects requests only; the SQL below reads the row
  // directly.
  ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
  EXPECT_EQ(call("PATCH", confidence_path(row), R"({"field":"price","confidence":0})").status, 404);
  // Zero would be a valid confidence, so the 404 comes from ownership, and finding 1.0 shows that
  // the refused request wrote nothing. The ->> operator yields text, hence the cast.
  EXPECT_EQ(pool()
                .exec("SELECT (field_metadata -> 'price' ->> 'confidence')::float8 FROM " + table +
                          " WHERE row_id = $1",
                      {pg::uuid(row)})
                .one()
                .get<double>(0),
            1.0);
}

TEST_F(RowReadRoutes, ConfidenceIsSetOnASharedRow) {
  const auto type = create_shared_type(caller_, kFields);
  const auto row = shared_row(type, caller_, R"({"price":3})");
  auto set = call("PATCH", confidence_path(row), R"({"field":"price","confidence":0.5})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(json(set).at("field_metadata").at("price").at("confidence").to_number<double>(), 0.5);
  // Updating the metadata leaves the row's own value at 3.
  EXPECT_EQ(json(set).at("data").at("price").to_number<double>(), 3.0);
}

}  // namespace
}  // namespace zarvo_entity_api_test
