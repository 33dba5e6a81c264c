// The named aggregate routes over a real listener: create, list, the three states of the filter
// on update, delete, and their refusals.
#include <gtest/gtest.h>

#include <string>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

class AggregateRoutes : public EntityApiSuite {
 protected:
  static std::string aggregates_path(const Uuid& type) {
    return "/api/orchestration/entity-types/" + type.str() + "/aggregates";
  }
  static std::string aggregate_path(const std::string& id) { return "/api/orchestration/aggregates/" + id; }
  // Reads the column itself, because a response leaves filter_expr out when there is none. The
  // query asks for IS NULL and the result is negated, so true means a filter is present.
  static bool filter_stored(const std::string& id) {
    return !pool()
                .exec("SELECT filter_expr IS NULL FROM entity_type_aggregates WHERE aggregate_id = $1::uuid",
                      {pg::text(id)})
                .one()
                .get<bool>(0);
  }
};

constexpr const char* kFields = R"([{"name":"status","field_type":"text","required":false}])";
constexpr const char* kOpen = R"({"field":"status","operator":"equals","value":"open"})";

// One aggregate is taken through all its states, so the steps depend on their order: later checks
// reuse its id, its new name and the second aggregate "all".
TEST_F(AggregateRoutes, CreateListUpdateAndDelete) {
  const auto type = create_type("Orders", kFields);
  auto made =
      call("POST", aggregates_path(type), std::string(R"({"name":"open","filter_expr":)") + kOpen + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id(json(made).at("aggregate_id").as_string());
  EXPECT_EQ(json(made).at("filter_expr"), platform::json::parse_value(kOpen));
  // Made without a filter, which is allowed. Its name is also the taken one for the rename further
  // down.
  ASSERT_EQ(call("POST", aggregates_path(type), R"({"name":"all"})").status, 201);

  struct Refusal {
    std::string body;
    std::string message;
  };
  for (const auto& r :
       {Refusal{R"({"name":"open"})", "aggregate name 'open' already exists"},
        Refusal{R"({"name":"1st"})", "aggregate name must not start with a digit"},
        Refusal{R"({"name":"a b"})", "aggregate name must contain only letters, digits, and underscore"},
        Refusal{R"({"name":""})", "aggregate name must be 1..=64 chars"}}) {
    // Names the body in any failure below, as the loop shares its expectations among all refusals.
    SCOPED_TRACE(r.body);
    auto refused = call("POST", aggregates_path(type), r.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message(refused), r.message);
  }

  auto list = call("GET", aggregates_path(type));
  ASSERT_EQ(list.status, 200);
  // Declared without a reference, so the array is copied and does not depend on the life of the
  // parsed answer.
  const auto data = json(list).at("data").as_array();
  ASSERT_EQ(data.size(), 2u);
  // The list follows creation order; by name, "all" would come first. Its size of two also shows
  // that the refused bodies stored nothing.
  EXPECT_EQ(data[0].at("name").as_string(), "open");
  EXPECT_EQ(data[1].at("name").as_string(), "all");
  // An unknown type gives an empty list, not a 404.
  EXPECT_TRUE(json(call("GET", aggregates_path(Uuid::v4()))).at("data").as_array().empty());

  // Absent keeps the filter, null removes it; a taken name on update is the store's error.
  auto renamed = call("PATCH", aggregate_path(id), R"({"name":"still_open"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json(renamed).at("name").as_string(), "still_open");
  EXPECT_TRUE(filter_stored(id));
  auto cleared = call("PATCH", aggregate_path(id), R"({"filter_expr":null})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json(cleared).at("name").as_string(), "still_open");
  EXPECT_FALSE(json(cleared).as_object().contains("filter_expr"));
  EXPECT_FALSE(filter_stored(id));
  // A taken name is a 400 on create but a 500 on update, while a malformed name such as "9" is a
  // 400 on both.
  EXPECT_EQ(call("PATCH", aggregate_path(id), R"({"name":"all"})").status, 500);
  EXPECT_EQ(call("PATCH", aggregate_path(id), R"({"name":"9"})").status, 400);
  // The empty object is an acceptable update, so the 404 can only come from the unknown id.
  EXPECT_EQ(call("PATCH", aggregate_path(Uuid::v4().str()), "{}").status, 404);

  {
    const Uuid other = new_user();
    // The other user is the caller only within this block. The delete after it expects 204, so it
    // needs the first caller back.
    ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
    EXPECT_EQ(call("PATCH", aggregate_path(id), R"({"name":"theirs"})").status, 404);
    EXPECT_EQ(call("DELETE", aggregate_path(id)).status, 404);
    // The type still has two aggregates, but another user sees none of them.
    EXPECT_TRUE(json(call("GET", aggregates_path(type))).at("data").as_array().empty());
  }

  auto removed = call("DELETE", aggregate_path(id));
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(removed.body.empty());
  EXPECT_EQ(call("DELETE", aggregate_path(id)).status, 404);
}

}  // namespace
}  // namespace zarvo_entity_api_test
