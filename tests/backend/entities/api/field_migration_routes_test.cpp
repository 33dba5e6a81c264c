// The field migration over a real listener, for rows in the shared table and in a native table:
// every row that holds the field converts in its own savepoint, so a refused value is counted
// while the other rows commit.
#include <gtest/gtest.h>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Each test prepares a type and its rows, runs the migration through the route, and then reads the
// stored values back, since the counts in the answer do not show which rows were converted. Shared
// rows are read with shared_data(), native ones by SQL on the type's own table.
class FieldMigrationRoutes : public EntityApiSuite {
 protected:
  std::string migrate_path(const Uuid& type) const {
    return "/api/orchestration/entity-types/" + type.str() + "/migrate-field";
  }
  // Reads the stored document itself, so a test can tell a member that is null from one that is
  // absent. The row must exist, as one() expects a result.
  static bj::value shared_data(const Uuid& row) {
    return platform::json::parse_value(
        pool()
            .exec("SELECT data::text FROM custom_entity_rows WHERE row_id = $1", {pg::uuid(row)})
            .one()
            .get<std::string>(0));
  }
};

TEST_F(FieldMigrationRoutes, ToNumberConvertsTheSharedRowsThatHoldTheField) {
  const auto type =
      create_shared_type(caller_, R"([{"name":"amount","field_type":"text","required":false}])");
  // The four rows cover a number in text, a word, a row without the field, and a row of another
  // user under the caller's type.
  const auto twelve = shared_row(type, caller_, R"({"amount":"12"})");
  const auto word = shared_row(type, caller_, R"({"amount":"abc"})");
  const auto none = shared_row(type, caller_, R"({"other":"12"})");
  const auto foreign = shared_row(type, new_user(), R"({"amount":"5"})");

  auto answer = call("POST", migrate_path(type), R"({"field_name":"amount","transform":"to_number"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto body = json(answer);
  // The two are "12", which becomes 12, and "abc", which becomes null. A value that is not a
  // number counts as an update and not as an error as long as null can be stored.
  EXPECT_EQ(body.at("rows_updated").to_number<std::int64_t>(), 2);
  EXPECT_EQ(body.at("errors").to_number<std::int64_t>(), 0);
  EXPECT_EQ(body.at("entity_type").at("entity_type_id").as_string(), type.str());
  EXPECT_EQ(shared_data(twelve).at("amount").to_number<double>(), 12.0);
  EXPECT_TRUE(shared_data(word).at("amount").is_null());
  // The row is compared whole: it must not gain an amount of null.
  EXPECT_EQ(shared_data(none), platform::json::parse_value(R"({"other":"12"})"));
  // The other user's value is still the text "5", so the migration keeps to the caller's rows even
  // within the caller's type.
  EXPECT_EQ(shared_data(foreign).at("amount").as_string(), "5");
}

TEST_F(FieldMigrationRoutes, ANativeTypeConvertsAndARefusedValueCountsAsAnErrorWhileTheOthersCommit) {
  const auto type = create_type("Stock", R"([{"name":"amount","field_type":"text","required":false}])");
  const auto table = *table_of(type);
  pool().exec("INSERT INTO " + table + " (user_id, amount) VALUES ($1, '7.5'), ($1, '12'), ($1, 'abc')",
              {pg::uuid(caller_)});
  // The column refuses the null that 'abc' converts to.
  pool().exec("ALTER TABLE " + table + " ALTER COLUMN amount SET NOT NULL");

  // "7.5" and "12" convert and commit, while "abc" turns into a null that the column refuses. That
  // makes 2 updated and 1 error, and the request as a whole still answers 200.
  auto refused = call("POST", migrate_path(type), R"({"field_name":"amount","transform":"to_number"})");
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(json(refused).at("rows_updated").to_number<std::int64_t>(), 2);
  EXPECT_EQ(json(refused).at("errors").to_number<std::int64_t>(), 1);
  // The refused row keeps its old text, because only its own savepoint was rolled back.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM " + table + " WHERE amount = 'abc'").one().get<std::int64_t>(0),
            1);
  // Compares the values as numbers, so 12 written back as 12.0 would count too.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM " + table +
                      " WHERE amount ~ '^[0-9.]+$' AND amount::numeric IN (7.5, 12)")
                .one()
                .get<std::int64_t>(0),
            2);
}

TEST_F(FieldMigrationRoutes, AnUnknownFieldOrTypeIsRefused) {
  const auto type =
      create_shared_type(caller_, R"([{"name":"amount","field_type":"text","required":false}])");
  // The transform is a known one, so the 400 is about the field name alone.
  auto unknown = call("POST", migrate_path(type), R"({"field_name":"x","transform":"clear"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(message(unknown), "Field 'x' not found in entity type");
  auto missing = call("POST", migrate_path(Uuid::v4()), R"({"field_name":"amount","transform":"clear"})");
  EXPECT_EQ(missing.status, 404);
  // Type and field are both valid here. An unknown transform fails while the body is being read,
  // hence 422 and not the 400 of an unknown field.
  auto bad_tag = call("POST", migrate_path(type), R"({"field_name":"amount","transform":"to_roman"})");
  EXPECT_EQ(bad_tag.status, 422);
}

}  // namespace
}  // namespace zarvo_entity_api_test
