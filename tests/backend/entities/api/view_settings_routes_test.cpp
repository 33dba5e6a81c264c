// The view settings routes over a real listener: defaults never stored, the value checked member by
// member in byte order of the keys, and replaced whole.
#include <gtest/gtest.h>

#include <string>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Drives GET and PATCH of a type's view settings through HTTP calls and checks each answer against
// the row count in the table. One test sends bodies that must be refused and ends with no row
// stored; the other follows one type from unsaved defaults through two writes, then reads as a
// second user.
class ViewSettingsRoutes : public EntityApiSuite {
 protected:
  static std::string path_of(const Uuid& type) {
    return "/api/orchestration/entity-types/" + type.str() + "/view-settings";
  }
  // Counts rows for every type and user, so the exact totals expected below hold only if the table
  // starts out empty.
  std::int64_t stored() const {
    return pool().exec("SELECT count(*) FROM entity_type_view_settings").one().get<std::int64_t>(0);
  }
};

TEST_F(ViewSettingsRoutes, BadValuesAreRefusedWithTheFirstBadKeyInByteOrder) {
  const auto type = create_type("Stocks", kNameField);
  // The reducers text is spliced unquoted into the body, so a case can hold any JSON value, not
  // just an object.
  struct Case {
    std::string reducers;
    std::string message;
  } cases[] = {
      {"[]", "column_reducers must be an object"},
      {R"("sum")", "column_reducers must be an object"},
      {"null", "column_reducers must be an object"},
      {R"({"price":"sum"})", "column_reducers['price'] must be an array of reducer names"},
      {R"({"price":["sum",3]})", "column_reducers['price'] entries must be strings"},
      {R"({"zeta":"x","Zeta":[1],"alpha":["ok"],"a'b":{}})",
       "column_reducers['Zeta'] entries must be strings"},
      {R"({"b":[null],"a":5})", "column_reducers['a'] must be an array of reducer names"},
  };
  // Key order in the body must not matter. In the mixed case 'Z' (0x5A) sorts before 'a' (0x61),
  // giving Zeta, a'b, alpha, zeta, so Zeta's [1] is reported although zeta was sent first and is
  // bad too.
  for (const auto& c : cases) {
    auto answer = call("PATCH", path_of(type), R"({"column_reducers":)" + c.reducers + "}");
    EXPECT_EQ(answer.status, 400) << c.reducers << " -> " << answer.body;
    EXPECT_EQ(message(answer), c.message) << c.reducers;
  }
  // Leaving column_reducers out altogether is a 422, unlike a present but malformed value, which
  // is a 400.
  EXPECT_EQ(call("PATCH", path_of(type), R"({"columns":{}})").status, 422);
  EXPECT_EQ(
      call("PATCH", "/api/orchestration/entity-types/nope/view-settings", R"({"column_reducers":{}})").status,
      400);
  EXPECT_EQ(stored(), 0);
}

TEST_F(ViewSettingsRoutes, DefaultsAreNeverStoredAndAWriteReplacesTheWholeValue) {
  const auto type = create_type("Stocks", kNameField);
  auto first = json(call("GET", path_of(type))).as_object();
  EXPECT_EQ(first.at("entity_type_id").as_string(), type.str());
  EXPECT_EQ(first.at("user_id").as_string(), caller_.str());
  EXPECT_EQ(first.at("column_reducers"), bj::object());
  EXPECT_EQ(stored(), 0);

  auto written =
      call("PATCH", path_of(type), R"({"column_reducers":{"price":["sum","avg"],"held":["mode"]}})");
  ASSERT_EQ(written.status, 200) << written.body;
  const auto created = json(written).at("created_at");
  // Leaving out price proves replacement: a merge would keep it. An empty reducer list is valid,
  // and the unknown key other does not fail the request.
  auto second = call("PATCH", path_of(type), R"({"column_reducers":{"held":[]},"other":1})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(json(second).at("column_reducers"), platform::json::parse_value(R"({"held":[]})"));
  EXPECT_EQ(json(second).at("created_at"), created);
  EXPECT_NE(json(second).at("updated_at"), json(written).at("updated_at"));
  EXPECT_EQ(json(call("GET", path_of(type))).at("column_reducers"),
            platform::json::parse_value(R"({"held":[]})"));
  // Two writes by one user to one type leave a single row, which is why created_at survived while
  // updated_at moved.
  EXPECT_EQ(stored(), 1);

  // Another user still sees the defaults.
  {
    ScopedEnv as_other("ZARVO_ORG_USER_ID", new_user().str().c_str());
    EXPECT_EQ(json(call("GET", path_of(type))).at("column_reducers"), bj::object());
  }

  // A well-formed id that no type has gets past the id check that turns nope into a 400, and ends
  // as a 500 whose message gives no detail.
  auto unknown = call("PATCH", path_of(Uuid::v4()), R"({"column_reducers":{}})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(json(unknown).at("error").at("code").as_string(), "INTERNAL_ERROR");
  EXPECT_EQ(message(unknown), "An internal error occurred");
}

}  // namespace
}  // namespace zarvo_entity_api_test
