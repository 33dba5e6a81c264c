// What validate_row_data lets through is what the field's column takes: each text value is
// checked against the cast the native column's write applies (float8, int, numeric, date,
// timestamptz) in the test run's PostgreSQL, so a proposal that is queued can be approved.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <string>
#include <vector>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/pg.hpp"
#include "services/rows/entity_row_validation.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = zarvo_backend::services::entity_row_service;
using zarvo_backend::models::orchestration::FieldDefinition;
using zarvo_backend::models::orchestration::FieldType;

// An empty fixture, here only to give the test `pool()` from `DatabaseSuite`.
class RowValueColumns : public zarvo_test::DatabaseSuite {};

// Wraps the value as a JSON string under a single field `f` of the given type and turns the
// validator's exception into a bool. Only `AppError` counts as a refusal; another exception
// escapes and fails the test.
bool validation_passes(FieldType type, const std::string& value) {
  FieldDefinition field;
  field.name = "f";
  field.field_type = type;
  try {
    rows::validate_row_data({field}, bj::object{{"f", value}});
    return true;
  } catch (const zarvo_backend::error::AppError&) {
    return false;
  }
}

// The tables list inputs without an expected result, because the database decides it. For
// `2024-02-30` the cast to `date` raises `pg::Error`, `stored` becomes false, and the validator
// has to refuse the value too.
TEST_F(RowValueColumns, AQueuedValueIsOneTheColumnStores) {
  const struct {
    FieldType type;
    const char* cast;
    std::vector<std::string> values;
  } kinds[] = {
      {FieldType::Number,
       "float8",
       {"12", " -3.5 ", "1e3", ".5", "5.", "not-a-number", "1,5", "", "1e", "--1"}},
      {FieldType::Percentage, "float8", {"50", "12.5", "fifty", "5%"}},
      {FieldType::Decimal, "numeric", {"10.25", "+7", "ten", "1.2.3"}},
      {FieldType::Currency, "numeric", {"19.99", "$19.99", "19,99"}},
      {FieldType::Integer, "int", {"42", "-7", "4.2", "forty"}},
      {FieldType::Rating, "int", {"3", "three", "3.5"}},
      {FieldType::Date,
       "date",
       {"2024-02-29", "2024-02-30", "2023-02-29", "2024-13-01", "2024-04-31", "2024-12-31"}},
      {FieldType::Datetime,
       "timestamptz",
       {"2024-02-29T10:00:00Z", "2024-02-30T10:00:00Z", "2024-06-31 08:00:00+02", "2024-06-30 08:00:00+02"}},
  };
  for (const auto& kind : kinds) {
    for (const auto& value : kind.values) {
      SCOPED_TRACE(std::string(kind.cast) + " '" + value + "'");
      bool stored = true;
      try {
        // The value is bound as text and parsed by the server, while the type name is concatenated
        // because SQL takes no parameter there.
        pool().exec("SELECT $1::text::" + std::string(kind.cast), {pg::text(value)});
      } catch (const pg::Error&) {
        stored = false;
      }
      // Equality checks both directions: a validator stricter than the column fails here just as a
      // laxer one does.
      EXPECT_EQ(validation_passes(kind.type, value), stored);
    }
  }
}

}  // namespace
