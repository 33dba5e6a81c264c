// Aggregate filters run against stored rows: text that is not of the compared type simply does
// not match, and the wildcards of a contains value are taken literally.
#include <gtest/gtest.h>

#include "entity_api_support.hpp"
#include "services/rows/aggregate_service.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace agg = zarvo_backend::services::aggregate_service;

// Stores five rows with mixed or missing values under one entity type, then counts for each filter
// how many rows match. The count runs in the database, as the same caller who owns the rows.
class AggregateFilterRows : public EntityApiSuite {};

TEST_F(AggregateFilterRows, RowsOfAnotherKindDoNotMatchAndWildcardsAreLiteral) {
  const auto type = create_shared_type(caller_, "[]");
  for (const char* data :
       {R"({"x":"42","b":"true","note":"50% off"})", R"({"x":"abc","b":"maybe","note":"500 off"})",
        R"({"x":"5","b":"no","note":"a_c"})", R"({"x":"","note":"abc"})", R"({"note":"a\\c"})"})
    pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, $3)",
                {pg::uuid(type), pg::uuid(caller_), pg::jsonb(data)});
  struct Case {
    std::string filter;
    std::int64_t matches;
  };
  // Only "42" and "5" are numbers in x, so not_equals 1e3 gives 2: "abc", the empty text and the
  // missing field do not count as different. PostgreSQL ranks NaN above other numbers, so
  // less_than nan also gives 2. For b, "no" is read as false and "maybe" as neither. In a_c the
  // underscore matches only itself, so "abc" is left out.
  const std::vector<Case> cases = {
      {R"({"type":"condition","field":"x","operator":"greater_than","value":10})", 1},
      {R"({"type":"condition","field":"x","operator":"equals","value":"42"})", 1},
      {R"({"type":"condition","field":"x","operator":"not_equals","value":"1e3"})", 2},
      {R"({"type":"condition","field":"x","operator":"less_than","value":"nan"})", 2},
      {R"({"type":"condition","field":"b","operator":"equals","value":true})", 1},
      {R"({"type":"condition","field":"b","operator":"not_equals","value":true})", 1},
      {R"({"type":"condition","field":"note","operator":"contains","value":"50%"})", 1},
      {R"({"type":"condition","field":"note","operator":"contains","value":"a_c"})", 1},
      {R"({"type":"condition","field":"note","operator":"contains","value":"a\\c"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(agg::count_matching_rows(pool(), caller_, type, platform::json::parse_value(c.filter)),
              c.matches);
  }
}

}  // namespace
}  // namespace zarvo_entity_api_test
