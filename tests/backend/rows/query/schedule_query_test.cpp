// The schedule row query: its checks, the statements it compiles for both storage forms, the
// values it binds, and its resolution and preview against real rows.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/schedules/schedule_query_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace sq = zarvo_backend::services::schedule_query_service;
namespace models = zarvo_backend::models::orchestration;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::query::EntityQuery;
using zarvo_test::error_of;

// A query may leave out `predicates`, and a predicate may leave out `value`: both parse, so a case
// below spells out just what it tests. A missing value is refused later, by `validate`, not here.
EntityQuery query(std::string_view text) {
  return platform::json::parse<EntityQuery>(text);
}

// The table name picks the storage form: nullopt means rows kept as JSON in custom_entity_rows, a
// name means a table of the type's own. The type exists in memory alone, which is enough because
// compiling and checking a query touch no database.
models::CustomEntityType type_of(std::optional<std::string> table, std::string_view fields) {
  models::CustomEntityType type;
  type.entity_type_id = Uuid::v4();
  type.name = "Orders";
  type.table_name = std::move(table);
  type.field_definitions = zarvo_entity_test::field_list(fields);
  return type;
}

// The names are picked to cause trouble: `order` is an SQL keyword, `O'Hara` holds a quote, and
// `row_id` clashes with a system column. `labels` is an array in a native table but plain JSON
// text in the shared one. `created_at` is absent on purpose, since the queries that use it must
// find it as a system field.
constexpr std::string_view kOrderFields = R"([{"name":"status","field_type":"select"},
    {"name":"amount","field_type":"number"},{"name":"a","field_type":"text"},{"name":"b","field_type":"integer"},
    {"name":"order","field_type":"text"},{"name":"O'Hara","field_type":"number"},
    {"name":"labels","field_type":"tags"},{"name":"row_id","field_type":"text"}])";

// Compiles without calling `validate`, so a case here shows what the builder does on its own. With
// `ids_only` the select list is `row_id`; without it the given "*" is used.
sq::BuiltQuery built(const models::CustomEntityType& type, std::string_view text, bool ids_only = true) {
  return sq::build_query(type, sq::parse_field_definitions(type.field_definitions), query(text), "*",
                         ids_only);
}

// One query text goes through both forms. The shared table holds rows of many types, so it filters
// on type id and user id and its values start at $3. A native table needs the user id alone, so
// there the values start at $2.
TEST(ScheduleQueryStatements, BothStorageFormsCompileTheSameQuery) {
  const std::string example = R"({"predicates":[{"field":"status","op":"eq","value":"open"},
      {"field":"amount","op":"gt","value":10}],"sort":[{"field":"created_at","direction":"desc"}],"limit":50})";
  // `->>` yields text, so the amount is cast on the column side as well as on the placeholder. The
  // native statement below casts the placeholder alone, because its column is already numeric.
  const auto shared = built(type_of(std::nullopt, kOrderFields), example);
  EXPECT_TRUE(shared.uses_jsonb_table);
  EXPECT_EQ(
      shared.sql,
      "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 AND "
      "((data->>'status') "
      "= $3 AND (data->>'amount')::numeric > $4::numeric) ORDER BY created_at DESC NULLS LAST, row_id ASC "
      "LIMIT 50");
  // The count ignores the query's own limit of 50 and its sort. The inner LIMIT 1001 stops the
  // scan early, so the number returned is at most 1001 however many rows match.
  EXPECT_EQ(
      shared.count_sql,
      "SELECT COUNT(*)::bigint AS c FROM (SELECT 1 FROM custom_entity_rows WHERE entity_type_id = $1 AND "
      "user_id = $2 AND ((data->>'status') = $3 AND (data->>'amount')::numeric > $4::numeric) LIMIT 1001) "
      "sub");
  // The binds hold predicate values and nothing else. The type id and user id take $1 and $2 but
  // are not in this list, so binds[1] is the amount, sent as $4. A caller has to put the ids in
  // front in that order.
  ASSERT_EQ(shared.binds.size(), 2u);
  EXPECT_EQ(shared.binds[1].kind, models::FieldType::Number);

  const auto native = built(type_of("et_1a2b3c4d", kOrderFields), example);
  EXPECT_FALSE(native.uses_jsonb_table);
  EXPECT_EQ(native.sql,
            "SELECT row_id FROM \"et_1a2b3c4d\" WHERE user_id = $1 AND (\"status\" = $2 AND \"amount\" > "
            "$3::numeric) ORDER BY created_at DESC NULLS LAST, row_id ASC LIMIT 50");

  // Both statements are spelled out in full, so a change in spacing, casts or placeholder numbers
  // shows up as a failure.
  struct Case {
    std::string query, shared_sql, native_sql;
  };
  // In the last case the JSON key keeps its spelling with the quote doubled, while the native
  // column is the lowered form `o_hara`. `contains` on labels also differs: the shared form
  // matches against the text of the whole JSON array, the native form against single elements
  // through unnest.
  const std::vector<Case> cases = {
      // Null tests take no placeholder.
      {R"({"predicates":[{"field":"a","op":"is_null"},{"field":"b","op":"eq","value":1}],
           "sort":[{"field":"a","direction":"asc"}],"limit":5})",
       "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 AND ((data->>'a') "
       "IS NULL "
       "AND (data->>'b')::bigint = $3::bigint) ORDER BY (data->>'a') ASC NULLS LAST, row_id ASC LIMIT 5",
       "SELECT row_id FROM \"et_1a2b3c4d\" WHERE user_id = $1 AND (\"a\" IS NULL AND \"b\" = $2::bigint) "
       "ORDER BY "
       "\"a\" ASC NULLS LAST, row_id ASC LIMIT 5"},
      // The tie-break comes after a sort by row id too; no predicates, no filter suffix.
      {R"({"sort":[{"field":"row_id","direction":"asc"}],"limit":7})",
       "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 ORDER BY row_id ASC "
       "NULLS "
       "LAST, row_id ASC LIMIT 7",
       "SELECT row_id FROM \"et_1a2b3c4d\" WHERE user_id = $1 ORDER BY row_id ASC NULLS LAST, row_id ASC "
       "LIMIT 7"},
      // Names that are keywords or hold quotes stay names; a text array matches by element.
      {R"({"predicates":[{"field":"O'Hara","op":"lte","value":3},{"field":"labels","op":"contains","value":"x"}],
           "sort":[{"field":"order","direction":"desc"}],"limit":1})",
       "SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2 AND "
       "((data->>'O''Hara')::numeric <= $3::numeric AND (data->>'labels') ILIKE $4) ORDER BY "
       "(data->>'order') "
       "DESC NULLS LAST, row_id ASC LIMIT 1",
       "SELECT row_id FROM \"et_1a2b3c4d\" WHERE user_id = $1 AND (\"o_hara\" <= $2::numeric AND EXISTS "
       "(SELECT 1 "
       "FROM unnest(\"labels\") e WHERE e ILIKE $3)) ORDER BY \"order\" DESC NULLS LAST, row_id ASC LIMIT 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built(type_of(std::nullopt, kOrderFields), c.query).sql, c.shared_sql) << c.query;
    EXPECT_EQ(built(type_of("et_1a2b3c4d", kOrderFields), c.query).sql, c.native_sql) << c.query;
  }
  // The select list of a sample; the system column wins over a field named row_id.
  EXPECT_TRUE(built(type_of(std::nullopt, kOrderFields),
                    R"({"sort":[{"field":"row_id","direction":"asc"}],"limit":1})", false)
                  .sql.starts_with("SELECT * FROM"));
  // The field list declares its own `row_id` of type text. Were declared fields searched first,
  // `system` would be false and a sort by row id would read the JSON member instead of the column.
  EXPECT_EQ(
      sq::resolve_field(sq::parse_field_definitions(zarvo_entity_test::field_list(kOrderFields)), "row_id")
          ->system,
      true);
}

// Shows how a JSON value becomes a statement parameter. The field's type decides the parameter
// type, except for `contains`, which turns the value into a text pattern whatever the type is.
TEST(ScheduleQueryStatements, BindTable) {
  struct Case {
    // `value` is JSON text, so "5" in the table is a number, while R"("7")" is a string; several
    // kinds treat the two differently.
    models::FieldType kind;
    std::string value;
    bool contains;
    pg::Param expected;
  };
  using models::FieldType;
  // For `contains`, backslash, % and _ are escaped so that ILIKE takes them literally, and null
  // gives %%. For integer kinds a JSON number is cut toward zero (12.9 gives 12, -12.9 gives -12)
  // and clamped to the int64 range, but a string that is not a whole int64 gives 0, even when it
  // is merely too large. Decimal kinds travel as text, which keeps 10.25 exact until the statement
  // casts it to numeric.
  const std::vector<Case> cases = {
      {FieldType::Text, R"("50%_off")", true, pg::text(R"(%50\%\_off%)")},
      {FieldType::Text, R"("a\\b")", true, pg::text(R"(%a\\b%)")},
      {FieldType::Number, "5", true, pg::text("%5%")},
      {FieldType::Text, "null", true, pg::text("%%")},
      {FieldType::Text, "null", false, pg::null(pg::oid::kText)},
      {FieldType::Boolean, R"("yes")", false, pg::boolean(false)},
      {FieldType::Boolean, R"("True")", false, pg::boolean(true)},
      {FieldType::Boolean, "true", false, pg::boolean(true)},
      {FieldType::Integer, R"("12.5")", false, pg::int8(0)},
      {FieldType::Integer, R"("abc")", false, pg::int8(0)},
      {FieldType::Integer, R"("+42")", false, pg::int8(42)},
      {FieldType::Integer, R"("99999999999999999999")", false, pg::int8(0)},
      {FieldType::Rating, "12.9", false, pg::int8(12)},
      {FieldType::AutoIncrement, "-12.9", false, pg::int8(-12)},
      {FieldType::Integer, "18446744073709551615", false, pg::int8(std::numeric_limits<std::int64_t>::max())},
      {FieldType::Integer, "-1e300", false, pg::int8(std::numeric_limits<std::int64_t>::min())},
      {FieldType::Integer, "true", false, pg::int8(0)},
      {FieldType::Decimal, "10.25", false, pg::text("10.25")},
      {FieldType::Currency, R"("7")", false, pg::text("7")},
      {FieldType::Uid, "5", false, pg::text("")},
      {FieldType::Date, R"("2026-01-02")", false, pg::text("2026-01-02")},
      {FieldType::Text, "false", false, pg::text("false")},
      {FieldType::Text, "[1,\"x\"]", false, pg::text(R"([1,"x"])")},
  };
  for (const auto& c : cases) {
    std::vector<pg::Param> params;
    // The list starts empty, so a size of one proves that the call appends exactly one parameter,
    // which the placeholder numbering depends on.
    sq::bind_predicate_value(params, {platform::json::parse_value(c.value), c.kind, c.contains});
    ASSERT_EQ(params.size(), 1u);
    // Type and value are compared apart: the right characters sent under the wrong type would fail
    // here.
    EXPECT_EQ(params[0].type, c.expected.type) << c.value;
    EXPECT_EQ(params[0].value, c.expected.value) << c.value;
  }
}

// Checks the exact wording of the refusals as well as their kind. No database is needed, as
// `validate` works from the query and the type's field definitions.
TEST(ScheduleQueryStatements, ValidationTable) {
  const auto type = type_of(std::nullopt, kOrderFields);
  struct Case {
    std::string query, message;
  };
  // A valid sort to splice into the cases, so that the one broken part of a query decides its
  // message.
  const std::string sort = R"("sort":[{"field":"a","direction":"asc"}])";
  // The first case breaks two rules, no sort and limit 0, and expects the sort message, which
  // fixes the order of those checks. Operators appear in messages by their enum name, so `gt`
  // reads 'Gt'. System fields are checked by their own types: `row_id` is judged as Uid although
  // the list declares it as text.
  const std::vector<Case> cases = {
      {R"({"sort":[],"limit":0})",
       "Query mode requires at least one sort key (so each tick is deterministic)."},
      {"{" + sort + R"(,"limit":0})", "Limit must be at least 1."},
      {"{" + sort + R"(,"limit":501})", "Limit must be at most 500."},
      {R"({"predicates":[{"field":"nope","op":"eq","value":1}],)" + sort + R"(,"limit":1})",
       "Unknown field 'nope' on entity type 'Orders'"},
      {R"({"predicates":[{"field":"a","op":"gt","value":1}],)" + sort + R"(,"limit":1})",
       "Operator 'Gt' is not valid for field 'a' (type Text)."},
      {R"({"predicates":[{"field":"labels","op":"eq","value":"x"}],)" + sort + R"(,"limit":1})",
       "Operator 'Eq' is not valid for field 'labels' (type Tags)."},
      {R"({"predicates":[{"field":"created_at","op":"contains","value":"x"}],)" + sort + R"(,"limit":1})",
       "Operator 'Contains' is not valid for field 'created_at' (type Datetime)."},
      {R"({"predicates":[{"field":"row_id","op":"gte","value":"x"}],)" + sort + R"(,"limit":1})",
       "Operator 'Gte' is not valid for field 'row_id' (type Uid)."},
      {R"({"predicates":[{"field":"amount","op":"gt"}],)" + sort + R"(,"limit":1})",
       "Predicate on 'amount' is missing a value."},
      {R"({"sort":[{"field":"zz","direction":"asc"}],"limit":1})",
       "Unknown sort field 'zz' on entity type 'Orders'"},
  };
  for (const auto& c : cases) {
    const auto e = error_of([&] { sq::validate(query(c.query), type); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.query;
    EXPECT_EQ(e.text(), c.message) << c.query;
  }
  // The upper bound is inclusive: 500 passes here, while 501 is refused in the table above.
  EXPECT_NO_THROW(sq::validate(query("{" + sort + R"(,"limit":500})"), type));

  // A copy is damaged, so `type` stays usable. The query sent with it is valid, which leaves the
  // field definitions as the one cause of the error.
  auto broken = type;
  broken.field_definitions = bj::object{};
  EXPECT_EQ(error_of([&] { sq::validate(query("{" + sort + R"(,"limit":5})"), broken); }).text(),
            "field_definitions is not an array");
  // An array of the right shape with a number for a name. The error is Internal, not BadRequest,
  // since the fault lies in the type's definition and not in what the caller asked.
  broken.field_definitions = bj::array{bj::object{{"name", 5}}};
  const auto bad = error_of([&] { sq::validate(query("{" + sort + R"(,"limit":5})"), broken); });
  EXPECT_EQ(bad.kind(), AppError::Kind::Internal);
  EXPECT_TRUE(bad.text().starts_with("Bad field_definition: ")) << bad.text();
}

// Tests against real rows. New users and types are made for the test, so rows left by other tests
// cannot enter its results.
class ScheduleQueryRows : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }
  // Goes through the entity type service so that the table really exists. The random id in the
  // name keeps repeated calls from clashing.
  static models::CustomEntityType native_type(const Uuid& user, std::string_view fields) {
    models::CreateEntityTypeRequest request{"Native " + Uuid::v4().str(), std::nullopt,
                                            zarvo_entity_test::field_list(fields)};
    return zarvo_backend::services::entity_type_service::create_entity_type_with_group(pool(), user, request,
                                                                                       std::nullopt);
  }
};

// Stores the same six rows in both forms and expects the same order from each, which ties the
// compiled statements above to what they do in the database.
TEST_F(ScheduleQueryRows, ResolveOrdersByTheSortKeysThenRowIdInBothStorageForms) {
  const auto user = new_user();
  const auto other = new_user();
  const auto shared = zarvo_entity_test::create_shared_type(
      pool(), user, R"([{"name":"order","field_type":"integer","required":false},
                        {"name":"status","field_type":"text","required":false}])");
  const auto native =
      native_type(user, R"([{"name":"order","field_type":"integer"},{"name":"status","field_type":"text"}])");
  // The table name is joined into the INSERT text because an identifier cannot be sent as a
  // parameter, so it has to be quoted first.
  const auto table = pg::quote_ident(*native.table_name);
  std::vector<Uuid> shared_rows, native_rows;
  // Orders run 0,0,1,1,2,2 and status alternates done, open. The database picks the row ids, so
  // insertion order says nothing about how a pair will be sorted.
  for (int i = 0; i < 6; ++i) {
    const std::string status = i % 2 ? "open" : "done";
    const int order = i / 2;  // pairs share a sort key: the row id breaks the tie
    shared_rows.push_back(zarvo_entity_test::insert_shared_row(
        pool(), shared, user, R"({"order":)" + std::to_string(order) + R"(,"status":")" + status + R"("})"));
    native_rows.push_back(pool()
                              .exec("INSERT INTO " + table +
                                        " (user_id, \"order\", status) VALUES ($1, $2, $3) "
                                        "RETURNING row_id",
                                    {pg::uuid(user), pg::int8(order), pg::text(status)})
                              .one()
                              .get<Uuid>(0));
  }
  // This row sits in the caller's type and satisfies the query below. If the user filter were
  // lost, the shared form would return five ids instead of four.
  zarvo_entity_test::insert_shared_row(pool(), shared, other, R"({"order":1,"status":"open"})");

  const auto q = query(R"({"predicates":[{"field":"order","op":"gte","value":1}],
      "sort":[{"field":"order","direction":"desc"}],"limit":10})");
  for (const auto& [type, rows] :
       {std::pair{shared, shared_rows}, std::pair{native.entity_type_id, native_rows}}) {
    // order 2 (rows 4, 5) then order 1 (rows 2, 3), each pair by row id.
    std::vector<Uuid> expected = {rows[4], rows[5], rows[2], rows[3]};
    // Sorting each half by itself gives the tie-break order. It relies on `Uuid` comparing in the
    // same order as the database sorts its uuid column.
    std::sort(expected.begin(), expected.begin() + 2);
    std::sort(expected.begin() + 2, expected.end());
    EXPECT_EQ(sq::resolve(pool(), user, type, q), expected);
    // No match is an empty list, not an error.
    EXPECT_TRUE(
        sq::resolve(pool(), user, type, query(R"({"predicates":[{"field":"status","op":"eq","value":"none"}],
                                      "sort":[{"field":"order","direction":"asc"}],"limit":3})"))
            .empty());
    // Another user's type is not found.
    EXPECT_EQ(error_of([&] { sq::resolve(pool(), other, type, q); }).kind(), AppError::Kind::NotFound);
  }
  // The result is keyed by type id, so one call can mix storage forms and each list is still found
  // by its type.
  const auto many = sq::resolve_many(pool(), user, {{shared, q}, {native.entity_type_id, q}});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many.at(shared).size(), 4u);

  // A value the database cannot cast is the statement's failure.
  EXPECT_NO_THROW(
      sq::resolve(pool(), user, native.entity_type_id,
                  query(R"({"predicates":[{"field":"row_id","op":"eq","value":")" + native_rows[0].str() +
                        R"("}],"sort":[{"field":"row_id","direction":"asc"}],"limit":1})")));
  // A number on a uid field is bound as empty text, as BindTable shows, and empty text is no uuid.
  // The statement therefore fails in the database, and `resolve` reports that as Internal with its
  // own prefix.
  const auto refused = error_of([&] {
    sq::resolve(
        pool(), user, native.entity_type_id,
        query(
            R"({"predicates":[{"field":"row_id","op":"eq","value":5}],"sort":[{"field":"row_id","direction":"asc"}],
                          "limit":1})"));
  });
  EXPECT_EQ(refused.kind(), AppError::Kind::Internal);
  EXPECT_TRUE(refused.text().starts_with("Schedule query failed: ")) << refused.text();
}

}  // namespace
