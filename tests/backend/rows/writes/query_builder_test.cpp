/*
 * Checks how field values described by an entity type's definitions become SQL statements and
 * bound parameters, and how table rows are mapped back to JSON. The first tests need no database:
 * they pin the stages one at a time (cast suffix, column naming, reshaping, binding) and then
 * together in the exact text and parameters of an UPDATE. The fixture tests run the resulting
 * statements against PostgreSQL, where the casts, NULL handling, metadata merge and error
 * translation really take effect. Their setup has a fixed order: a user, then a type that supplies
 * the table, then a row in that table owned by the user. Later calls need the ids and definitions
 * returned by those steps.
 */
#include "services/rows/query_builder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace qb = zarvo_backend::services::query_builder;
namespace ets = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::FieldDefinition;
using zarvo_backend::models::orchestration::FieldType;
using zarvo_backend::models::orchestration::read_field_definitions;

using zarvo_test::json;

using zarvo_entity_test::field_list;

// Builds definitions from JSON text through the same reader for the pure tests and for
// create_type, so both work on definitions parsed in the same way.
std::vector<FieldDefinition> fields(std::string_view text) {
  return read_field_definitions(field_list(text));
}

TEST(PlaceholderCast, EveryKindAndTheReferenceOverride) {
  // The suffix goes directly behind the placeholder number. An empty one leaves a bare "$5", while
  // Date gives "$6::date", as the expected UPDATE texts further down show.
  const std::vector<std::pair<FieldType, std::string_view>> cases = {
      {FieldType::Text, ""},
      {FieldType::Number, "::float8"},
      {FieldType::Date, "::date"},
      {FieldType::Datetime, "::timestamptz"},
      {FieldType::Boolean, ""},
      {FieldType::Select, ""},
      {FieldType::Uid, "::uuid"},
      {FieldType::Integer, "::int"},
      {FieldType::Decimal, "::numeric"},
      {FieldType::Currency, "::numeric"},
      {FieldType::Percentage, "::float8"},
      {FieldType::MultiSelect, ""},
      {FieldType::Email, ""},
      {FieldType::Url, ""},
      {FieldType::Phone, ""},
      {FieldType::RichText, ""},
      {FieldType::Rating, "::int"},
      {FieldType::Json, "::jsonb"},
      {FieldType::Duration, "::interval"},
      {FieldType::Time, "::time"},
      {FieldType::Color, ""},
      {FieldType::AutoIncrement, ""},
      {FieldType::Code, ""},
      {FieldType::ImageUrl, ""},
      {FieldType::FileUrl, ""},
      {FieldType::GeoPoint, "::point"},
      {FieldType::GeoLine, ""},
      {FieldType::GeoPolygon, ""},
      {FieldType::Tags, ""},
      {FieldType::Range, "::numrange"},
      {FieldType::Rrule, ""},
      {FieldType::FileReference, ""},
  };
  // Ties the table to the number of field kinds, so a newly added kind fails here until its
  // expected cast is listed.
  ASSERT_EQ(cases.size(), zarvo_backend::models::orchestration::kFieldTypeCount);
  for (const auto& [type, suffix] : cases) {
    EXPECT_EQ(qb::placeholder_cast(type, false), suffix) << static_cast<int>(type);
    // The reference flag wins over the kind: Number casts to "::float8" on its own but to "::uuid"
    // as a reference, because a reference holds a row id whatever kind was declared.
    EXPECT_EQ(qb::placeholder_cast(type, true), "::uuid") << static_cast<int>(type);
  }
}

TEST(FieldNameMap, SkipsDefaultColumnsAndKeepsDefinitionOrder) {
  // A random id is enough here, since the map records that a reference exists and not which type
  // it points to.
  const auto ref = Uuid::v4();
  const auto map = qb::field_name_map(fields(R"([
      {"name":"Due Date","field_type":"date"},
      {"name":"created_at","field_type":"datetime","default_column":true},
      {"name":"Owner","field_type":"select","reference_entity_type_id":")" +
                                             ref.str() + R"("},
      {"name":"Source","field_type":"text","default_column":false}])"));
  // Each entry holds the field name, its column, the kind and the reference flag. "Due Date"
  // becomes due_date, and "Source" becomes f_source, which keeps it apart from the row's own
  // source column. An explicit default_column of false behaves like a missing one, while true
  // removes the field from the map.
  const std::vector<qb::FieldColumn> expected = {
      {"Due Date", "due_date", FieldType::Date, false},
      {"Owner", "owner", FieldType::Select, true},
      {"Source", "f_source", FieldType::Text, false},
  };
  EXPECT_EQ(map, expected);
}

TEST(StripNuls, RemovesEveryNul) {
  // The length 6 is needed: without it the string constructor would stop at the first NUL and the
  // input would be just "a".
  EXPECT_EQ(qb::strip_nuls(std::string("a\0b\0\0c", 6)), "abc");
  EXPECT_EQ(qb::strip_nuls(""), "");
  EXPECT_EQ(qb::strip_nuls("plain"), "plain");
}

// Pins the reshaping done before binding. The reference flag is looked at before the kind: an
// array shrinks to its first element, an empty array becomes null, and other shapes pass through
// even for GeoPoint. Without the flag, GeoPoint and Range objects turn into PostgreSQL literals,
// and input that does not fit is handed on unchanged.
TEST(PrepareValueForBind, Cases) {
  struct Case {
    FieldType type;
    bool reference;
    std::string in, out;
  };
  // Points are written with longitude first, so lat 52.5 and lng 13.25 give "(13.25,52.5)". When
  // both spellings are present, "lat" beats "latitude". Numbers are spelled without an exponent or
  // a needless fraction: 1e20 is written out in full and 10.0 becomes 10. A range needs both ends
  // and includes them, hence "[1,2.5]". The x delimiter on some raw strings is required because
  // their content contains the sequence that would otherwise end the literal.
  const std::vector<Case> cases = {
      {FieldType::Text, true, R"(["a","b"])", R"("a")"},
      {FieldType::Text, true, R"([])", "null"},
      {FieldType::Text, true, R"({"lat":1,"lng":2})", R"({"lat":1,"lng":2})"},
      {FieldType::GeoPoint, true, R"("x")", R"("x")"},
      {FieldType::GeoPoint, false, R"({"lat":52.5,"lng":13.25})", R"x("(13.25,52.5)")x"},
      {FieldType::GeoPoint, false, R"({"latitude":-1,"longitude":10.0})", R"x("(10,-1)")x"},
      {FieldType::GeoPoint, false, R"({"lat":1,"latitude":2,"lng":3})", R"x("(3,1)")x"},
      {FieldType::GeoPoint, false, R"({"lat":"1","lng":2})", R"({"lat":"1","lng":2})"},
      {FieldType::GeoPoint, false, R"({"lat":0.000001,"lng":1e20})",
       R"x("(100000000000000000000,0.000001)")x"},
      {FieldType::Range, false, R"({"min":1,"max":2.5})", R"("[1,2.5]")"},
      {FieldType::Range, false, R"({"min":1})", R"({"min":1})"},
      {FieldType::Range, false, R"([1,2])", R"([1,2])"},
      {FieldType::Text, false, R"({"min":1,"max":2})", R"({"min":1,"max":2})"},
      {FieldType::MultiSelect, false, R"(["a"])", R"(["a"])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qb::prepare_value_for_bind(c.type, json(c.in), c.reference), json(c.out)) << c.in;
}

// Outside the Json kind, the parameter type in these cases follows the JSON value and not the
// field: true in a Text field is bound as a boolean, and 42 as int8. Conversion to the column's
// type is left to the cast in the SQL.
TEST(BindValue, TypesAndTexts) {
  struct Case {
    FieldType type;
    std::string in;
    pg::Oid oid;
    std::optional<std::string> text;
  };
  // 18446744073709551615 does not fit a signed 64-bit integer, so it is bound as float8, whereas
  // the lowest int64 value still stays an int8. Json fields are bound as serialized text whatever
  // the value, so "s" keeps its quotes and 7 is sent as text; otherwise the jsonb cast would not
  // receive valid JSON for a string.
  const std::vector<Case> cases = {
      {FieldType::Text, "true", pg::oid::kBool, "t"},
      {FieldType::Integer, "42", pg::oid::kInt8, "42"},
      {FieldType::Number, "-9223372036854775808", pg::oid::kInt8, "-9223372036854775808"},
      {FieldType::Number, "18446744073709551615", pg::oid::kFloat8, std::nullopt},
      {FieldType::Number, "2.5", pg::oid::kFloat8, std::nullopt},
      {FieldType::Text, R"("a\u0000b")", pg::oid::kText, "ab"},
      // Inside JSON text a NUL is written as an escape, which is kept.
      {FieldType::Text, R"({"k":"v\u0000"})", pg::oid::kText, R"({"k":"v\u0000"})"},
      {FieldType::Text, R"([1,2])", pg::oid::kText, "[1,2]"},
      {FieldType::Json, R"({"k":"v"})", pg::oid::kText, R"({"k":"v"})"},
      {FieldType::Json, R"("s")", pg::oid::kText, R"("s")"},
      {FieldType::Json, "7", pg::oid::kText, "7"},
  };
  for (const auto& c : cases) {
    std::vector<pg::Param> params;
    qb::bind_value(params, c.type, json(c.in));
    // An assertion that stops the test, because the checks below index the first parameter.
    ASSERT_EQ(params.size(), 1u) << c.in;
    EXPECT_EQ(params[0].type, c.oid) << c.in;
    ASSERT_TRUE(params[0].value.has_value()) << c.in;
    // A missing expected text leaves the spelling of a float open; such a case still has to
    // produce a non-NULL value of the right type.
    if (c.text) {
      EXPECT_EQ(*params[0].value, *c.text) << c.in;
    }
  }
}

// A null must still add a parameter. If it were skipped, the placeholder numbers in the statement
// would no longer match the positions in the vector.
TEST(BindValue, NullBindsSqlNullForEveryKind) {
  for (auto type : zarvo_backend::models::orchestration::all_field_types()) {
    std::vector<pg::Param> params;
    qb::bind_value(params, type, bj::value(nullptr));
    ASSERT_EQ(params.size(), 1u);
    EXPECT_FALSE(params[0].value.has_value());
  }
}

// List kinds accept scalars too: a lone string or number becomes a one-element array, and an
// object becomes one element holding its JSON text. Inside an array, elements that are not strings
// turn into empty strings and are not dropped, so ["a",1,null] keeps its length of three.
TEST(BindValue, ListKindsBindTextArrays) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["a","b\u0000c"])", {"a", "bc"}},
      {R"(["a",1,null])", {"a", "", ""}},
      {R"("one")", {"one"}},
      {R"(5)", {"5"}},
      {R"({"k":1})", {R"({"k":1})"}},
  };
  for (auto type : {FieldType::MultiSelect, FieldType::Tags}) {
    for (const auto& [in, items] : cases) {
      std::vector<pg::Param> params;
      qb::bind_value(params, type, json(in));
      ASSERT_EQ(params.size(), 1u);
      // The expectation is built with the same array helper, so this test checks the items and not
      // how an array literal is written.
      const auto expected = pg::text_array(items);
      EXPECT_EQ(params[0].type, expected.type) << in;
      EXPECT_EQ(params[0].value, expected.value) << in;
    }
  }
}

// Row id, user id, metadata, then document, then fields in definition order.
TEST(BuildUpdateRow, AssignmentsFollowDefinitionOrder) {
  const auto ref = Uuid::v4();
  const auto defs = fields(R"([
      {"name":"Title","field_type":"text"},
      {"name":"updated_at","field_type":"datetime","default_column":true},
      {"name":"Due","field_type":"date"},
      {"name":"Count","field_type":"integer"},
      {"name":"Owner","field_type":"select","reference_entity_type_id":")" +
                           ref.str() + R"("},
      {"name":"Score","field_type":"percentage"}])");
  const auto row = Uuid::v4();
  const auto user = Uuid::v4();
  // The params member is the total number of bound values, including the three fixed ones for row
  // id, user id and metadata.
  struct Case {
    std::string data;
    std::optional<std::string> document;
    std::string sql;
    std::size_t params;
  };
  // Field numbering starts after the optional document: with one it takes $4 and the first field
  // gets $5, without one the first field gets $4. The first case lists Due before Title in the
  // data, yet Title is assigned first. Data that is not an object, unknown names, default columns
  // and names differing in case add no assignment, but the metadata merge still gives a valid
  // UPDATE. A null value counts as given, so Count is assigned.
  const std::vector<Case> cases = {
      {R"({"Due":"2026-01-02","Title":"t"})", "doc",
       R"(UPDATE et_1 SET field_metadata = field_metadata || $3, document = COALESCE($4, document), "title" = $5, "due" = $6::date WHERE row_id = $1 AND user_id = $2 RETURNING *)",
       6},
      {R"({"Due":"2026-01-02","Title":"t"})", std::nullopt,
       R"(UPDATE et_1 SET field_metadata = field_metadata || $3, "title" = $4, "due" = $5::date WHERE row_id = $1 AND user_id = $2 RETURNING *)",
       5},
      {R"({})", std::nullopt,
       R"(UPDATE et_1 SET field_metadata = field_metadata || $3 WHERE row_id = $1 AND user_id = $2 RETURNING *)",
       3},
      {R"(["Title"])", std::nullopt,
       R"(UPDATE et_1 SET field_metadata = field_metadata || $3 WHERE row_id = $1 AND user_id = $2 RETURNING *)",
       3},
      {R"({"updated_at":"x","nope":1,"title":"lower case is another name"})", std::nullopt,
       R"(UPDATE et_1 SET field_metadata = field_metadata || $3 WHERE row_id = $1 AND user_id = $2 RETURNING *)",
       3},
      {R"({"Score":5,"Owner":["00000000-0000-0000-0000-000000000001"],"Count":null})", std::nullopt,
       R"(UPDATE et_1 SET field_metadata = field_metadata || $3, "count" = $4::int, "owner" = $5::uuid, "score" = $6::float8 WHERE row_id = $1 AND user_id = $2 RETURNING *)",
       6},
  };
  for (const auto& c : cases) {
    const auto st =
        qb::build_update_row("et_1", row, user, defs, json(c.data), bj::object{{"Title", 1}}, c.document);
    EXPECT_EQ(st.sql, c.sql) << c.data;
    // Must stop on a mismatch, since the lines below read the parameters by position.
    ASSERT_EQ(st.params.size(), c.params) << c.data;
    EXPECT_EQ(st.params[0].value, row.str());
    EXPECT_EQ(st.params[1].value, user.str());
    EXPECT_EQ(st.params[2].type, pg::oid::kJsonb);
    EXPECT_EQ(st.params[2].value, R"({"Title":1})");
  }
  // The bound values of the last case: NULL, the reference's first element, the number.
  const auto st = qb::build_update_row("et_1", row, user, defs, json(cases.back().data), {}, std::nullopt);
  // Positions are one less than the placeholder numbers, so index 3 is $4, the null Count. Its
  // "::int" cast stays in the SQL, and casting NULL yields NULL.
  EXPECT_FALSE(st.params[3].value.has_value());
  EXPECT_EQ(st.params[4].value, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(st.params[5].value, "5");
  // A document's NUL characters are not bound.
  const auto doc = qb::build_update_row("et_1", row, user, defs, json("{}"), {}, std::string("a\0b", 3));
  // With no field values the document is the last parameter, $4, found at index 3.
  EXPECT_EQ(doc.params[3].value, "ab");
}

// Statements against real native tables built by the entity type service.
class NativeRowStatements : public zarvo_test::DatabaseSuite {
 protected:
  // A fresh random id per call lets a test hold several users at once, as the ownership test does.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Bundles what the query builder calls need about a type: the id copied into mapped rows, the
  // table name for the SQL and the definitions for the columns.
  struct Type {
    Uuid id;
    std::string table;
    std::vector<FieldDefinition> fields;
  };

  // The random part of the name keeps types from sharing a name. The check is an EXPECT because
  // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
  // returns one; value_or then lets the helper finish after a recorded failure.
  static Type create_type(const Uuid& user, const std::string& field_json) {
    CreateEntityTypeRequest request{"Type " + Uuid::v4().str(), std::nullopt, field_list(field_json)};
    auto type = ets::create_entity_type_with_group(pool(), user, request, std::nullopt);
    EXPECT_TRUE(type.table_name.has_value());
    return {type.entity_type_id, type.table_name.value_or(""), fields(field_json)};
  }

  // Supplies just the owner and takes the generated row_id from RETURNING. Field columns are not
  // mentioned, so the tests fill them through update_row.
  static Uuid insert_row(const Type& type, const Uuid& user) {
    return pool()
        .exec("INSERT INTO " + type.table + " (user_id) VALUES ($1) RETURNING row_id", {pg::uuid(user)})
        .one()
        .get<Uuid>(0);
  }

  // A broad mix of kinds, not the whole enum: Email, Currency and GeoPoint, for example, have no
  // field here. Owner is a reference declared as text, and created_at is a default column, so that
  // both special paths are crossed in one round trip.
  static std::string all_kinds_fields() {
    return R"([
      {"name":"Title","field_type":"text"},
      {"name":"Due","field_type":"date"},
      {"name":"At","field_type":"datetime"},
      {"name":"Count","field_type":"integer"},
      {"name":"Stars","field_type":"rating"},
      {"name":"Price","field_type":"decimal"},
      {"name":"Ratio","field_type":"number"},
      {"name":"Done","field_type":"boolean"},
      {"name":"Extra","field_type":"json"},
      {"name":"Labels","field_type":"multi_select","options":["a","b"]},
      {"name":"Tags","field_type":"tags"},
      {"name":"Span","field_type":"range"},
      {"name":"Took","field_type":"duration"},
      {"name":"Clock","field_type":"time"},
      {"name":"Owner","field_type":"text","reference_entity_type_id":"00000000-0000-0000-0000-0000000000aa"},
      {"name":"Seq","field_type":"auto_increment"},
      {"name":"created_at","field_type":"datetime","default_column":true}])";
  }
};

// Sends one value per field through the full write path and compares the row returned by the
// UPDATE with a separate read, so a difference between returned and stored data would show up.
TEST_F(NativeRowStatements, UpdateCastsEveryValueAndSelectReadsItBack) {
  const auto user = new_user();
  const auto type = create_type(user, all_kinds_fields());
  const auto row_id = insert_row(type, user);
  // Tags is given as a single string, Owner as an array and Span as an object to exercise the
  // reshaping. created_at and Unknown must have no effect.
  const auto data = json(R"({
      "Title":"hello","Due":"2026-03-01","At":"2026-03-01T08:15:30.5Z","Count":7,"Stars":4,
      "Price":12.5,"Ratio":0.25,"Done":true,"Extra":{"k":[1,2]},"Labels":["a","b"],"Tags":"solo",
      "Span":{"min":1,"max":2.5},"Took":"1:05:30","Clock":"08:15:00",
      "Owner":["11111111-2222-3333-4444-555555555555"],"Seq":3,"created_at":"ignored","Unknown":1})");
  const auto updated = qb::update_row(pool(), type.table, type.id, row_id, user, type.fields, data,
                                      bj::object{{"Title", bj::object{{"source", "agent"}}}}, "the document");
  // What comes back is the database's view of the input: the timestamp gains milliseconds and a
  // +00:00 offset, the decimal 12.5 returns as the string "12.50", "solo" is now a one-element
  // list, Span is range text and Owner is the bare id.
  const auto expected = json(R"({
      "Title":"hello","Due":"2026-03-01","At":"2026-03-01T08:15:30.500+00:00","Count":7,"Stars":4,
      "Price":"12.50","Ratio":0.25,"Done":true,"Extra":{"k":[1,2]},"Labels":["a","b"],"Tags":["solo"],
      "Span":"[1,2.5]","Took":"1:05:30","Clock":"08:15:00",
      "Owner":"11111111-2222-3333-4444-555555555555","Seq":3})");
  EXPECT_EQ(updated.data, expected) << bj::serialize(updated.data);
  EXPECT_EQ(updated.row_id, row_id);
  EXPECT_EQ(updated.user_id, user);
  EXPECT_EQ(updated.entity_type_id, type.id);
  // The row's source is a column of its own and stays "user" although the metadata for Title names
  // "agent".
  EXPECT_EQ(updated.source, "user");
  EXPECT_EQ(updated.document, "the document");
  EXPECT_EQ(updated.field_metadata, json(R"({"Title":{"source":"agent"}})"));

  const auto read = qb::select_one(pool(), type.table, type.id, type.fields, row_id, user);
  EXPECT_EQ(read.data, expected);
  EXPECT_EQ(read.updated_at, updated.updated_at);
  EXPECT_EQ(read.document, "the document");
}

TEST_F(NativeRowStatements, UpdateAssignsOnlyWhatIsGiven) {
  const auto user = new_user();
  const auto type =
      create_type(user, R"([{"name":"Title","field_type":"text"},{"name":"Count","field_type":"integer"}])");
  const auto row_id = insert_row(type, user);
  // Sets the baseline that the next two updates are measured against: both fields, both metadata
  // keys and a document.
  const auto first =
      qb::update_row(pool(), type.table, type.id, row_id, user, type.fields,
                     json(R"({"Title":"a","Count":1})"), bj::object{{"Title", 1}, {"Count", 1}}, "doc");
  // Another call: one column set to NULL, metadata merged at the top level, document kept.
  const auto second = qb::update_row(pool(), type.table, type.id, row_id, user, type.fields,
                                     json(R"({"Count":null})"), bj::object{{"Count", 2}}, std::nullopt);
  // A NULL column is left out of the mapped data and does not appear as a JSON null, so clearing
  // Count leaves Title alone.
  EXPECT_EQ(second.data, json(R"({"Title":"a"})"));
  // The merge works key by key: Title keeps 1 from the first call, while Count is replaced by 2.
  EXPECT_EQ(second.field_metadata, json(R"({"Title":1,"Count":2})"));
  EXPECT_EQ(second.document, "doc");
  // Empty data and no document still runs: the trigger refreshes updated_at.
  const auto third = qb::update_row(pool(), type.table, type.id, row_id, user, type.fields, json("{}"), {},
                                    std::string("x\0y", 3));
  // With empty data no field column is assigned, so Title keeps its value and Count stays NULL,
  // while the given document replaces the old one without its NUL.
  EXPECT_EQ(third.data, json(R"({"Title":"a"})"));
  EXPECT_EQ(third.document, "xy");
  // The comparison is strict, so an update that assigns no field must still move updated_at
  // forward; created_at has to stay fixed.
  EXPECT_GT(third.updated_at, first.updated_at);
  EXPECT_EQ(third.created_at, first.created_at);
}

TEST_F(NativeRowStatements, AnotherUsersRowIsLikeAMissingOne) {
  const auto owner = new_user();
  const auto other = new_user();
  const auto type = create_type(owner, R"([{"name":"Title","field_type":"text"}])");
  const auto row_id = insert_row(type, owner);
  // Expects the same kind and the same text in each use, which means a caller cannot tell a row
  // owned by someone else from one that does not exist. Reaching the line after fn() is reported
  // as a failure; an exception of another type leaves the lambda and fails the test.
  auto expect_not_found = [&](auto&& fn) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.text(), "not found");
    }
  };
  expect_not_found([&] { qb::select_one(pool(), type.table, type.id, type.fields, row_id, other); });
  expect_not_found([&] { qb::select_one(pool(), type.table, type.id, type.fields, Uuid::v4(), owner); });
  expect_not_found([&] {
    qb::update_row(pool(), type.table, type.id, row_id, other, type.fields, json(R"({"Title":"x"})"), {},
                   std::nullopt);
  });
  // Unlike reading and updating, deleting does not throw for a row it cannot match: it returns the
  // number of deleted rows, here 0.
  EXPECT_EQ(qb::delete_row(pool(), type.table, row_id, other), 0u);
  // The owner's row is untouched by the other user's attempts.
  EXPECT_TRUE(
      qb::select_one(pool(), type.table, type.id, type.fields, row_id, owner).data.as_object().empty());
  // The owner's delete returns 1, after which the row reads as missing and a repeated delete
  // returns 0 without an error.
  EXPECT_EQ(qb::delete_row(pool(), type.table, row_id, owner), 1u);
  expect_not_found([&] { qb::select_one(pool(), type.table, type.id, type.fields, row_id, owner); });
  EXPECT_EQ(qb::delete_row(pool(), type.table, row_id, owner), 0u);
}

TEST_F(NativeRowStatements, DatabaseFailuresNameTheStatementAndTable) {
  const auto user = new_user();
  const auto type = create_type(user, R"([{"name":"Count","field_type":"integer"}])");
  const auto row_id = insert_row(type, user);
  // The rfind call with position 0 tests for a prefix. The size check then demands some detail
  // after it, without fixing the wording that PostgreSQL supplies.
  auto expect_internal = [&](std::string_view prefix, auto&& fn) {
    try {
      fn();
      ADD_FAILURE() << "no error for " << prefix;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Internal);
      EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
      EXPECT_GT(e.text().size(), prefix.size());
    }
  };
  // The name refers to a table that is not in the database, so the statement itself fails and the
  // error is Internal, in contrast to the NotFound given for an absent row.
  expect_internal("Native SELECT failed on et_00000000: ",
                  [&] { qb::select_one(pool(), "et_00000000", type.id, type.fields, row_id, user); });
  expect_internal("Native DELETE failed on et_00000000: ",
                  [&] { qb::delete_row(pool(), "et_00000000", row_id, user); });
  expect_internal("Native SELECT failed on et_00000000: ",
                  [&] { qb::select_all(pool(), "et_00000000", type.id, type.fields, user); });
  // A value the cast refuses is the caller's fault: a bad request naming the field, the row as it
  // was.
  qb::update_row(pool(), type.table, type.id, row_id, user, type.fields, json(R"({"Count":5})"), {},
                 std::nullopt);
  try {
    // The string "many" is bound as text and is refused by PostgreSQL at the integer cast, so the
    // error arises while the statement runs and not while it is built.
    qb::update_row(pool(), type.table, type.id, row_id, user, type.fields, json(R"({"Count":"many"})"), {},
                   std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(
        e.text(),
        R"(Value refused by the database for field 'Count': invalid input syntax for type integer: "many")");
  }
  // Reads the row again to show that the refused UPDATE left the earlier value 5 in place.
  EXPECT_EQ(qb::select_one(pool(), type.table, type.id, type.fields, row_id, user).data,
            json(R"({"Count":5})"));
}

TEST_F(NativeRowStatements, MappingFallsBackForUnreadableSystemColumns) {
  const auto user = new_user();
  const auto type = create_type(user, R"([{"name":"Title","field_type":"text"}])");
  const auto row_id = insert_row(type, user);
  // A row without source, field_metadata and document columns, and with a NULL field.
  auto row = pool()
                 .exec("SELECT row_id, user_id, created_at, updated_at, NULL::text AS title FROM " +
                           type.table + " WHERE row_id = $1",
                       {pg::uuid(row_id)})
                 .one();
  // Calls the mapper directly on a hand-written result. Absent columns get defaults: source
  // "user", empty metadata and no document. The NULL title matches the Title field's column, and
  // so the data object stays empty.
  const auto mapped = qb::row_to_entity_row(row, type.id, type.fields);
  EXPECT_EQ(mapped.source, "user");
  EXPECT_EQ(mapped.field_metadata, bj::object());
  EXPECT_FALSE(mapped.document.has_value());
  EXPECT_EQ(mapped.data, bj::object());
  // Without updated_at the row cannot be mapped.
  auto broken = pool()
                    .exec("SELECT row_id, user_id, created_at FROM " + type.table + " WHERE row_id = $1",
                          {pg::uuid(row_id)})
                    .one();
  // The timestamp has no fallback, and the error text must contain the column's name so that the
  // failing part of the row can be identified.
  try {
    qb::row_to_entity_row(broken, type.id, type.fields);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_NE(e.text().find("updated_at"), std::string::npos) << e.text();
  }
}

}  // namespace
