// The schedule query preview over a real listener: counts up to 1001, a sample of at most five
// rows in the query's order, refusals before any statement, and a native type's rows keyed by
// field name.
#include <gtest/gtest.h>

#include <string>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

constexpr const char* kPath = "/api/orchestration/schedules/preview-query";

// Posts schedule queries to the preview route and checks the count, the cap flag and the sample
// rows in the answer. The first test fills a shared type to just below and then exactly to the
// count cap, and also covers the refusals; the second uses a native type whose field names are SQL
// keywords. Order matters in the first test, since a row added midway is what tips the count over.
class SchedulePreviewRoutes : public EntityApiSuite {
 protected:
  // `query` is spliced in as raw JSON, not quoted, so callers pass a complete object including its
  // braces.
  HttpAnswer preview(const Uuid& type, const std::string& query) const {
    return call("POST", kPath, R"({"entity_type_id":")" + type.str() + R"(","query":)" + query + "}");
  }
};

TEST_F(SchedulePreviewRoutes, CountsUpToTheCapAndSamplesInOrder) {
  const auto type = create_shared_type(caller_, R"([{"name":"n","field_type":"integer","required":false}])");
  pool().exec(
      "INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, jsonb_build_object('n', "
      "i) "
      "FROM generate_series(1, 1000) i",
      {pg::uuid(type), pg::uuid(caller_)});
  // Another user's rows are never counted.
  shared_row(type, new_user(), R"({"n":5})");

  const std::string by_n = R"("sort":[{"field":"n","direction":"desc"}])";
  // The limit bounds neither the count nor the sample alone: with limit 500 all 1000 matches are
  // counted, and the sample stops at five rows.
  auto all = preview(type, "{" + by_n + R"(,"limit":500})");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(json(all).at("matched_count").to_number<std::int64_t>(), 1000);
  EXPECT_EQ(json(all).at("matched_count_capped"), bj::value(false));
  // Kept in a named value because `rows` refers into it; a reference into a temporary json(all)
  // would dangle.
  const auto all_body = json(all);
  const auto& rows = all_body.at("preview_rows").as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].at("data"), bj::parse(R"({"n":1000})"));
  EXPECT_EQ(rows[4].at("data"), bj::parse(R"({"n":996})"));

  // Row 1001 makes the count reach its cap, so the answer is 1001 with the flag set, to be read as
  // "more than 1000". The sample shrinks to the limit of 1.
  shared_row(type, caller_, R"({"n":0})");
  auto capped = preview(type, "{" + by_n + R"(,"limit":1})");
  ASSERT_EQ(capped.status, 200) << capped.body;
  EXPECT_EQ(json(capped).at("matched_count").to_number<std::int64_t>(), 1001);
  EXPECT_EQ(json(capped).at("matched_count_capped"), bj::value(true));
  EXPECT_EQ(json(capped).at("preview_rows").as_array().size(), 1u);

  // Predicates are joined with AND: of n = 0 to 1000, the range above 0 and up to 50 leaves 50
  // rows. The sample holds min(2, 5) = 2.
  auto two = preview(
      type, R"({"predicates":[{"field":"n","op":"lte","value":50},{"field":"n","op":"gt","value":0}],)" +
                by_n + R"(,"limit":2})");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(json(two).at("matched_count").to_number<std::int64_t>(), 50);
  EXPECT_EQ(json(two).at("preview_rows").as_array().size(), 2u);

  // Without a match the answer is still a 200 with an empty array; the whole body is compared, so
  // an extra member would fail here.
  auto none =
      preview(type, R"({"predicates":[{"field":"n","op":"lt","value":0}],)" + by_n + R"(,"limit":5})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json(none), bj::parse(R"({"matched_count":0,"matched_count_capped":false,"preview_rows":[]})"));

  struct Refusal {
    std::string query, message;
  };
  // Values just outside the accepted limits of 1 to 500, then an empty sort list.
  for (const auto& r :
       std::vector<Refusal>{{"{" + by_n + R"(,"limit":0})", "Limit must be at least 1."},
                            {"{" + by_n + R"(,"limit":501})", "Limit must be at most 500."},
                            {R"({"sort":[],"limit":5})",
                             "Query mode requires at least one sort key (so each tick is deterministic)."}}) {
    auto refused = preview(type, r.query);
    ASSERT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(message(refused), r.message);
  }
  // A type owned by another user answers 404, as if it did not exist.
  EXPECT_EQ(preview(create_shared_type(new_user(), "[]"), "{" + by_n + R"(,"limit":5})").status, 404);
}

TEST_F(SchedulePreviewRoutes, ANativeTypeAnswersFieldNamesAndACastFailureIsInternal) {
  // `Order` and `User` are reserved words in PostgreSQL, so an unquoted column of that name would
  // break the statement. The answer has to carry the field names in their given case.
  const auto type = create_type("Orders", R"([{"name":"Order","field_type":"integer","required":false},
      {"name":"User","field_type":"text","required":false},{"name":"Due","field_type":"date","required":false}])");
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(
        call("POST", "/api/orchestration/entity-types/" + type.str() + "/rows",
             R"({"data":{"Order":)" + std::to_string(i) + R"(,"User":"u)" + std::to_string(i) + R"("}})")
            .status,
        201);
  // "U" finds u1, u2 and u3, so `contains` ignores case.
  auto answer = preview(type, R"({"predicates":[{"field":"User","op":"contains","value":"U"}],
      "sort":[{"field":"Order","direction":"asc"}],"limit":5})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json(answer).at("matched_count").to_number<std::int64_t>(), 3);
  const auto body = json(answer);
  const auto& rows = body.at("preview_rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("data").at("Order"), bj::value(1));
  EXPECT_EQ(rows[0].at("data").at("User"), bj::value("u1"));
  EXPECT_EQ(rows[2].at("data").at("Order"), bj::value(3));

  // No row has a `Due`, yet "someday" cannot be cast to a date and the statement fails. The
  // failure surfaces as a 500 and not as a refusal of the query.
  auto cast = preview(type, R"({"predicates":[{"field":"Due","op":"eq","value":"someday"}],
      "sort":[{"field":"Order","direction":"asc"}],"limit":5})");
  ASSERT_EQ(cast.status, 500) << cast.body;
  EXPECT_EQ(json(cast).at("error").at("code"), bj::value("INTERNAL_ERROR"));
}

}  // namespace
}  // namespace zarvo_entity_api_test
