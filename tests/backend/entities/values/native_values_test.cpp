/*
 * Checks that typed values survive the trip from JSON into PostgreSQL columns and back, and that
 * the SQL built for this has the expected text. A typical test uses the NativeValues fixture in a
 * fixed order: insert a user, create an entity type from a JSON field list, insert a bare row,
 * then write with update_row and read with select_one. The type is created for the user and the
 * row goes into the type's own table, so these steps cannot be swapped. Other tests compare the
 * encoded row list with rows read one by one, try the timestamp encoder on plain text, and follow
 * refused values to their error messages. The last two tests need no database and compare
 * generated SQL strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/rows/query_builder.hpp"
#include "support/pg_harness.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace qb = zarvo_backend::services::query_builder;
namespace ets = zarvo_backend::services::entity_type_service;
namespace models = zarvo_backend::models::orchestration;
using models::FieldDefinition;
using platform::Uuid;
using zarvo_backend::error::AppError;

using zarvo_test::json;

// Values written through update_row and read back through select_one, on tables with PostGIS.
class NativeValues : public zarvo_test::DatabaseSuite {
 protected:
  // Keeps together what update_row and select_one need to address a type: its id, its table and
  // its parsed field definitions.
  struct Type {
    Uuid id;
    // Becomes "" when the created type reports no table name. The helpers paste this name into
    // SQL, so they need a type that has a table of its own.
    std::string table;
    std::vector<FieldDefinition> fields;
  };

  // Gives each caller a fresh user, so rows and types made in one test do not mix with those of
  // another user.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Puts a new UUID in the type name, so several types can be created without sharing a name. The
  // field definitions are parsed from the same list that was sent, not taken from the service's
  // answer, so both sides start from one source.
  static Type create_type(const Uuid& user, const bj::value& list) {
    models::CreateEntityTypeRequest request{"Type " + Uuid::v4().str(), std::nullopt, list};
    const auto type = ets::create_entity_type_with_group(pool(), user, request, std::nullopt);
    return {type.entity_type_id, type.table_name.value_or(""), models::read_field_definitions(list)};
  }

  // Sets nothing but user_id, which leaves the field columns at null or at their default. The
  // table name is joined into the text because SQL parameters can carry values but not
  // identifiers.
  static Uuid insert_row(const Type& type, const Uuid& user) {
    return pool()
        .exec("INSERT INTO " + type.table + " (user_id) VALUES ($1) RETURNING row_id", {pg::uuid(user)})
        .one()
        .get<Uuid>(0);
  }

  // Returns the data of a separate select made after the update, so the comparison in a test sees
  // what the database stored and not an echo of the input.
  static bj::value write_and_read(const Type& type, const Uuid& user, const Uuid& row,
                                  std::string_view data) {
    qb::update_row(pool(), type.table, type.id, row, user, type.fields, json(data), {}, std::nullopt);
    return qb::select_one(pool(), type.table, type.id, type.fields, row, user).data;
  }

  // One field of every kind.
  static bj::value every_kind() {
    // Each name equals its field_type, so a failed key names the kind at once. The currency field
    // asks for scale 3, which is why 3 comes back as "3.000", while the decimal field without a
    // validation turns 12.5 into "12.50".
    return json(R"([
      {"name":"text","field_type":"text","required":false},
      {"name":"number","field_type":"number","required":false},
      {"name":"date","field_type":"date","required":false},
      {"name":"datetime","field_type":"datetime","required":false},
      {"name":"boolean","field_type":"boolean","required":false},
      {"name":"select","field_type":"select","options":["a","b"],"required":false},
      {"name":"uid","field_type":"uid","required":false},
      {"name":"integer","field_type":"integer","required":false},
      {"name":"decimal","field_type":"decimal","required":false},
      {"name":"currency","field_type":"currency","validation":{"precision":10,"scale":3},"required":false},
      {"name":"percentage","field_type":"percentage","required":false},
      {"name":"multi_select","field_type":"multi_select","required":false},
      {"name":"email","field_type":"email","required":false},
      {"name":"url","field_type":"url","required":false},
      {"name":"phone","field_type":"phone","required":false},
      {"name":"rich_text","field_type":"rich_text","required":false},
      {"name":"rating","field_type":"rating","required":false},
      {"name":"json","field_type":"json","required":false},
      {"name":"duration","field_type":"duration","required":false},
      {"name":"time","field_type":"time","required":false},
      {"name":"color","field_type":"color","required":false},
      {"name":"auto_increment","field_type":"auto_increment","required":false},
      {"name":"code","field_type":"code","required":false},
      {"name":"image_url","field_type":"image_url","required":false},
      {"name":"file_url","field_type":"file_url","required":false},
      {"name":"geo_point","field_type":"geo_point","required":false},
      {"name":"geo_line","field_type":"geo_line","required":false},
      {"name":"geo_polygon","field_type":"geo_polygon","required":false},
      {"name":"tags","field_type":"tags","required":false},
      {"name":"range","field_type":"range","required":false},
      {"name":"rrule","field_type":"rrule","required":false},
      {"name":"file_reference","field_type":"file_reference","required":false}])");
  }

  // Takes the first column of the one result row as a string, so a query passed here has to
  // produce text. That is why the numeric and boolean expressions in the tests are cast with
  // ::text.
  static std::string scalar(const std::string& sql) { return pool().exec(sql).one().get<std::string>(0); }
};

// One field of every kind: what update_row writes, select_one reads in the JSON shape of its kind.
TEST_F(NativeValues, EveryKindRoundTrips) {
  const auto user = new_user();
  const auto list = every_kind();
  // Guards the word "every": when the count of field types grows and every_kind() is not extended,
  // the test stops here and does not quietly skip the new kind.
  ASSERT_EQ(list.as_array().size(), models::kFieldTypeCount);
  const auto type = create_type(user, list);
  const auto row = insert_row(type, user);
  // Several inputs are written differently from the form a read gives, so the conversion itself is
  // tested. The uid has upper-case hex digits, the time has one fraction digit, decimal and
  // currency are plain numbers, and the point is an object with lat and lng.
  auto data = write_and_read(type, user, row, R"x({
      "text":"t","number":2.5,"date":"2026-03-01","datetime":"2026-03-01T08:15:30.25Z","boolean":true,
      "select":"a","uid":"0A1B2C3D-0000-4000-8000-000000000001","integer":7,"decimal":12.5,"currency":3,
      "percentage":50,"multi_select":["x","y"],"email":"a@b.c","url":"https://x","phone":"+1",
      "rich_text":"**b**","rating":4,"json":{"k":[1,null]},"duration":"1:05:30","time":"08:15:30.1",
      "color":"#ff0000","auto_increment":9,"code":"x = 1","image_url":"http://i","file_url":"http://f",
      "geo_point":{"lat":52.5,"lng":13.25},"geo_line":"LINESTRING(0 0,1 1)",
      "geo_polygon":{"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]]]},
      "tags":["p"],"range":{"min":1,"max":5},"rrule":"FREQ=DAILY","file_reference":"doc.md"})x");

  // Boost.JSON does not treat an integer and a double as equal. The whole number 50 was sent, so
  // this also checks that a percentage comes back as a double.
  EXPECT_EQ(data.at("percentage"), bj::value(50.0));
  // A percentage that is not a number reads as null, so it is left out.
  pool().exec("UPDATE " + type.table + " SET percentage = 'NaN'");
  // Replaces the first read, so the checks below work on the row with the NaN percentage. The
  // other columns still hold what update_row wrote.
  data = qb::select_one(pool(), type.table, type.id, type.fields, row, user).data;
  EXPECT_FALSE(data.as_object().contains("percentage"));
  // The reference is taken after the last assignment to data. Taken earlier, it could refer to an
  // object that the assignment has replaced.
  const auto& d = data.as_object();
  // Shows the normalised read forms: the uid in lower case, decimals as text with their full
  // scale, and fractions padded to three digits, so .25 gives .250 and .1 gives .100. The range
  // {"min":1,"max":5} reads as the text "[1,5]". The geometry fields are left out here and
  // compared through SQL below.
  const auto expected = json(R"({
      "text":"t","number":2.5,"date":"2026-03-01","datetime":"2026-03-01T08:15:30.250+00:00","boolean":true,
      "select":"a","uid":"0a1b2c3d-0000-4000-8000-000000000001","integer":7,"decimal":"12.50","currency":"3.000",
      "multi_select":["x","y"],"email":"a@b.c","url":"https://x","phone":"+1",
      "rich_text":"**b**","rating":4,"json":{"k":[1,null]},"duration":"1:05:30","time":"08:15:30.100",
      "color":"#ff0000","auto_increment":9,"code":"x = 1","image_url":"http://i","file_url":"http://f",
      "tags":["p"],"range":"[1,5]","rrule":"FREQ=DAILY","file_reference":"doc.md"})");
  // Walks the expected keys and not the keys read, so the geometry fields present in d do not
  // count as a mismatch.
  for (const auto& [key, value] : expected.as_object()) {
    // Stops before d.at(key) would throw for a missing key, and names that key in the failure.
    ASSERT_TRUE(d.contains(key)) << key;
    EXPECT_EQ(d.at(key), value) << key;
  }

  // Geometry reads as the database's text; every geometry has SRID 4326 and the shape sent.
  const std::string where = " FROM " + type.table + " WHERE row_id = '" + row.str() + "'";
  EXPECT_EQ(d.at("geo_point"), bj::value(bj::string(scalar("SELECT geo_point::text" + where))));
  // The three SRIDs are joined into one string, 4326 three times over. Casting the first one to
  // text makes || a text concatenation, since two integers cannot be joined with it.
  EXPECT_EQ(scalar("SELECT ST_SRID(geo_point)::text || ST_SRID(geo_line) || ST_SRID(geo_polygon)" + where),
            "432643264326");
  // PostGIS puts x before y, so the longitude comes first: lat 52.5 and lng 13.25 become
  // POINT(13.25 52.5). Swapped axes would show up here.
  EXPECT_EQ(scalar("SELECT ST_AsText(geo_point) || ' ' || ST_AsText(geo_line)" + where),
            "POINT(13.25 52.5) LINESTRING(0 0,1 1)");
  EXPECT_EQ(scalar("SELECT ST_AsGeoJSON(geo_polygon)" + where),
            R"({"type":"Polygon","coordinates":[[[0,0],[4,0],[4,4],[0,0]]]})");

  // What a read gives can be written again unchanged.
  const auto again = write_and_read(type, user, row, bj::serialize(d));
  // This covers kinds whose read form is not the form first sent, such as the range text "[1,5]",
  // the decimal text "12.50" and the geometry text. The NaN percentage is absent from the text
  // sent back and has to stay absent from the new read.
  EXPECT_EQ(again, data);

  // Null clears a geometry like any other column.
  const auto cleared = write_and_read(type, user, row, R"({"geo_point":null,"geo_polygon":null})");
  // A cleared column disappears from the object that is read; it does not appear as a null member.
  // The check is therefore on the key and not on its value.
  EXPECT_FALSE(cleared.as_object().contains("geo_point"));
  EXPECT_FALSE(cleared.as_object().contains("geo_polygon"));
}

// The list's JSON text, encoded from the result, is the text of the rows read one by one: for a
// native type of every kind (values, nulls, metadata in the database's key order, a document
// that needs escapes) and for a type in the shared table.
TEST_F(NativeValues, TheEncodedListIsTheTextOfItsRows) {
  namespace rows = zarvo_backend::services::entity_row_service;
  const auto user = new_user();
  auto list = every_kind();
  // The quotes and the space in this name force the list encoder to escape an object key as well
  // as values. The extra field is the reason for the + 1 in the count below.
  list.as_array().push_back(json(R"({"name":"Zeta \"q\"","field_type":"text","required":false})"));
  const auto type = create_type(user, list);
  ASSERT_EQ(type.fields.size(), models::kFieldTypeCount + 1);
  const auto full = insert_row(type, user);
  // Fills part of the fields and leaves others out, such as select and email, so one row mixes
  // values and nulls. The text value has a line break, a non-ASCII letter and a quote, and the
  // nested JSON keys are not in alphabetical order. The last argument is the row's document, with
  // quotes, a line break and a tab to escape.
  qb::update_row(pool(), type.table, type.id, full, user, type.fields, json(R"x({
      "text":"t\n\u00e9\"","number":2.5,"date":"2026-03-01","datetime":"2026-03-01T08:15:30.25Z",
      "boolean":true,"uid":"0A1B2C3D-0000-4000-8000-000000000001","integer":7,"decimal":12.5,
      "currency":3,"percentage":50,"multi_select":["x","y"],"rating":4,"json":{"z":1,"a":{"y":[1,null],"b":2}},
      "duration":"1:05:30","time":"08:15:30.1","auto_increment":9,"geo_point":{"lat":52.5,"lng":13.25},
      "tags":["p"],"range":{"min":1,"max":5},"Zeta \"q\"":"z"})x"),
                 {}, std::string("doc \"quoted\"\n\ttab"));
  // The two keys tell two sort orders apart. PostgreSQL's jsonb compares key length before bytes,
  // which puts "b" ahead of "aa", while an alphabetical sort would put "aa" first.
  pool().exec("UPDATE " + type.table +
                  R"( SET field_metadata = '{"b":{"source":"agent"},"aa":{"source":"human"}}')"
                  " WHERE row_id = $1",
              {pg::uuid(full)});
  insert_row(type, user);  // every field empty

  const auto shared = zarvo_entity_test::create_shared_type(
      pool(), user, R"([{"name":"title","field_type":"text","required":false}])", "Shared list");
  // The key "b" is not among the declared fields of this type, and its nested keys are out of
  // alphabetical order. Both readers have to agree on such data too.
  zarvo_entity_test::insert_shared_row(pool(), shared, user, R"({"title":"s","b":{"y":1,"a":2}})");

  // The first read of a type looks it up in full, later ones go through its cached entry.
  for (const Uuid& id : {type.id, shared, type.id}) {
    // The encoded reader runs before the row reader in each pass, so on the first pass it is the
    // one that meets a type neither of them has listed yet.
    const std::string encoded = rows::list_entity_rows_json(pool(), user, id);
    // This prefix is 9 characters long, and the loop below uses that length to place commas. While
    // expected still has 9 characters no row has been added and no comma is written; after the
    // first row it is longer. Changing the prefix means changing the 9.
    std::string expected = R"({"data":[)";
    for (const auto& row : rows::list_entity_rows(pool(), user, id))
      expected += std::string(expected.size() > 9 ? "," : "") + platform::json::to_string(row);
    expected += "]}";
    EXPECT_EQ(encoded, expected);
  }
  EXPECT_EQ(rows::list_entity_rows_json(
                pool(), user, zarvo_entity_test::create_shared_type(pool(), user, R"([])", "Empty list")),
            R"({"data":[]})");
  // Another user's type is not found, as for the rows themselves.
  EXPECT_THROW(rows::list_entity_rows_json(pool(), new_user(), type.id), AppError);
}

// A list writes its row timestamps from the server's text without parsing them: the text
// must be what the parsed value would give, and any shape it does not know is left alone.
TEST_F(NativeValues, TimestampTextIsWrittenAsItsParsedValueWouldBe) {
  // Covers each fraction length from none to six digits, fractions with leading zeros such as
  // .000001, and the first and last years that fit in four digits.
  std::vector<std::string> texts = {"2026-03-01 08:15:30+00",        "2026-03-01 08:15:30.5+00",
                                    "2026-03-01 08:15:30.12+00",     "2026-03-01 08:15:30.123+00",
                                    "2026-03-01 08:15:30.1234+00",   "2026-03-01 08:15:30.12345+00",
                                    "2026-03-01 08:15:30.123456+00", "2026-03-01 08:15:30.000001+00",
                                    "2026-03-01 08:15:30.001+00",    "0001-01-01 00:00:00+00",
                                    "9999-12-31 23:59:59.999999+00"};
  // And what the server writes for values spread over four centuries, at every precision.
  for (const auto& row : pool().exec(
           "SELECT (timestamptz '1900-01-01' + ((random() * 1.26e16)::int8 / p * p) * interval '1 microsecond')"
           "::text FROM (SELECT (10 ^ (i % 7))::int8 AS p FROM generate_series(1, 700) AS i) AS s"))
    texts.push_back(row.get<std::string>(0));
  // In the random values p runs from 1 to 1000000 microseconds, and the integer division / p * p
  // cuts off what is finer than p. With p = 1000, for example, at most three fraction digits
  // remain. The texts must end in +00 to be accepted, so the loop depends on a session time zone
  // that the server writes that way.
  for (const auto& text : texts) {
    // Part of the texts are random and differ between runs, so the trace is needed to learn which
    // one failed.
    SCOPED_TRACE(text);
    // The buffer starts with a character of its own to show that the function appends and keeps
    // what is already there. The appended text includes the JSON quotes.
    std::string out = "x";
    ASSERT_TRUE(qb::append_utc_text_as_rfc3339(out, text));
    EXPECT_EQ(out, "x\"" + platform::format_rfc3339(*pg::parse_timestamp(text)) + "\"");
  }
  // Each text breaks one part of the accepted shape: a five-digit year, an offset other than +00,
  // seven fraction digits, a bare point, a BC year, an infinity, a T separator or a one-digit
  // month. The fraction .120 is refused as well, because PostgreSQL drops trailing zeros and would
  // write .12.
  for (std::string_view other : {"10000-01-01 00:00:00+00", "2026-03-01 08:15:30+01", "2026-03-01 08:15:30+05:30",
                                 "2026-03-01 08:15:30.1234567+00", "2026-03-01 08:15:30.120+00",
                                 "2026-03-01 08:15:30.+00", "0044-03-15 12:00:00+00 BC", "infinity", "-infinity",
                                 "2026-03-01T08:15:30+00", "2026-3-01 08:15:30+00", ""}) {
    SCOPED_TRACE(other);
    std::string out = "x";
    EXPECT_FALSE(qb::append_utc_text_as_rfc3339(out, other));
    // A refusal must leave the buffer as it was. Otherwise a caller that falls back to another
    // encoding would add it after half a timestamp.
    EXPECT_EQ(out, "x");
  }
}

// A fraction is read back with no digits, three digits or six, whichever is the shortest that
// holds it. So .12 becomes .120, .1234 becomes .123400, and a value without a fraction gets none.
// Datetimes come back in UTC.
TEST_F(NativeValues, DatetimeAndTimeFractions) {
  const auto user = new_user();
  const auto type = create_type(user, json(R"([{"name":"At","field_type":"datetime","required":false},
                                               {"name":"Clock","field_type":"time","required":false}])"));
  const auto row = insert_row(type, user);
  // at and clock are the texts sent; at_read and clock_read are the texts expected from the read
  // that follows.
  struct Case {
    std::string at, clock, at_read, clock_read;
  };
  // The second case carries an offset: 10:15:30.123456 at +02:00 is two hours ahead of UTC, so it
  // reads as 08:15:30.123456+00:00.
  const std::vector<Case> cases = {
      {"2026-03-01T08:15:30Z", "08:15:30", "2026-03-01T08:15:30+00:00", "08:15:30"},
      {"2026-03-01T10:15:30.123456+02:00", "08:15:30.123456", "2026-03-01T08:15:30.123456+00:00",
       "08:15:30.123456"},
      {"2026-03-01T08:15:30.1234Z", "08:15:30.12", "2026-03-01T08:15:30.123400+00:00", "08:15:30.120"},
  };
  for (const auto& c : cases) {
    // The same row is rewritten for each case, so the read must reflect the latest update. The
    // values are pasted between quotes without escaping, so a case must not contain a quote or a
    // backslash.
    const auto data =
        write_and_read(type, user, row, R"({"At":")" + c.at + R"(","Clock":")" + c.clock + R"("})");
    EXPECT_EQ(data.at("At"), bj::value(bj::string(c.at_read))) << c.at;
    EXPECT_EQ(data.at("Clock"), bj::value(bj::string(c.clock_read))) << c.clock;
  }
}

// The three parts are days, hours and minutes, not hours, minutes and seconds. "0:00:45" therefore
// means 45 minutes, and "1:05:30" one day, five hours and thirty minutes.
TEST_F(NativeValues, DurationIsDaysHoursAndMinutes) {
  const auto user = new_user();
  const auto type = create_type(user, json(R"([{"name":"Took","field_type":"duration","required":false}])"));
  const auto row = insert_row(type, user);
  for (std::string_view value : {"1:05:30", "0:00:45", "12:23:59", "0:00:00"}) {
    const auto data = write_and_read(type, user, row, R"({"Took":")" + std::string(value) + R"("})");
    EXPECT_EQ(data.at("Took"), bj::value(bj::string(value))) << value;
  }
  // The last pass of the loop wrote "0:00:00", so the interval from the pass before must be gone.
  EXPECT_EQ(scalar("SELECT (took = interval '12 days 23 hours 59 minutes')::text FROM " + type.table),
            "false");
  write_and_read(type, user, row, R"({"Took":"1:05:30"})");
  // Looks at the stored interval itself. A write and a read that both took the parts for hours,
  // minutes and seconds would still round-trip, but would not give this text.
  EXPECT_EQ(scalar("SELECT took::text FROM " + type.table), "1 day 05:30:00");
  // An interval written by other means reads as the database writes it.
  pool().exec("UPDATE " + type.table + " SET took = interval '1 mon 30 seconds'");
  // Months and seconds have no place in the days, hours and minutes form, so the read returns
  // PostgreSQL's own interval text and loses nothing.
  EXPECT_EQ(qb::select_one(pool(), type.table, type.id, type.fields, row, user).data.at("Took"),
            bj::value("1 mon 00:00:30"));
}

// A value the column refuses is a bad request naming the field; the row keeps its values.
TEST_F(NativeValues, RefusedValuesNameTheField) {
  const auto user = new_user();
  const auto type = create_type(user, json(R"([{"name":"Due","field_type":"date","required":false},
      {"name":"Where","field_type":"geo_polygon","required":false},
      {"name":"Stars","field_type":"rating","required":false},
      {"name":"Kind","field_type":"select","options":["a"],"required":false}])"));
  const auto row = insert_row(type, user);
  // Stores one good value first, so the check at the end can tell an untouched row from an emptied
  // one.
  write_and_read(type, user, row, R"({"Due":"2026-01-02"})");
  struct Case {
    std::string data, message;
  };
  // There are two sorts of refusal. A text that cannot be converted belongs to one column, so its
  // message names the field. A rating of 9 or an unknown option converts well but breaks a rule on
  // the whole row, and that message speaks of the relation.
  const std::vector<Case> cases = {
      {R"({"Due":"abc"})",
       R"(Value refused by the database for field 'Due': invalid input syntax for type date: "abc")"},
      {R"({"Where":"nope"})", "Value refused by the database for field 'Where': "},
      {R"({"Where":{"type":"Nothing"}})", "Value refused by the database for field 'Where': "},
      {R"({"Stars":9})", "Value refused by the database: new row for relation"},
      {R"({"Kind":"z"})", "Value refused by the database: new row for relation"},
  };
  for (const auto& c : cases) {
    try {
      qb::update_row(pool(), type.table, type.id, row, user, type.fields, json(c.data), {}, std::nullopt);
      ADD_FAILURE() << "no error for " << c.data;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.text();
      // Compares the beginning only, because the rest of a message can hold the generated table
      // name or PostGIS's own wording.
      EXPECT_TRUE(e.text().starts_with(c.message)) << e.text();
    }
  }
  // Compares the whole object, so a refused value that had slipped into another field would be
  // noticed too.
  EXPECT_EQ(qb::select_one(pool(), type.table, type.id, type.fields, row, user).data,
            json(R"({"Due":"2026-01-02"})"));
}

// A value of a JSON kind its column's type cannot take is refused naming the field, on a create
// as on an update, and the row keeps its values.
TEST_F(NativeValues, ValuesOfTheWrongKindNameTheField) {
  const auto user = new_user();
  const auto type = create_type(user, every_kind());
  const auto row = insert_row(type, user);
  write_and_read(type, user, row, R"({"text":"kept"})");
  struct Case {
    const char* field;
    const char* value;
  };
  // Each value is raw JSON text pasted into the object. Boolean appears twice: once with a number,
  // and once with a string, "zz", that does not read as a boolean.
  for (const auto& c : {Case{"number", "true"}, Case{"date", "12"}, Case{"datetime", "1.5"},
                        Case{"boolean", "12"}, Case{"boolean", R"("zz")"}, Case{"decimal", "true"},
                        Case{"percentage", "false"}, Case{"duration", "12"}, Case{"time", "true"}}) {
    const std::string data = std::string(R"({")") + c.field + R"(":)" + c.value + "}";
    SCOPED_TRACE(data);
    const std::string expected = std::string("Value refused by the database for field '") + c.field + "': ";
    try {
      qb::update_row(pool(), type.table, type.id, row, user, type.fields, json(data), {}, std::nullopt);
      ADD_FAILURE() << "update accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.text();
      EXPECT_TRUE(e.text().starts_with(expected)) << e.text();
    }
    // The create has its own try block, so it runs even when the update above was wrongly
    // accepted. Both paths must give the same field prefix.
    try {
      zarvo_backend::services::entity_row_service::create_entity_row(
          pool(), user, type.id, models::CreateEntityRowRequest{json(data), std::nullopt}, "user");
      ADD_FAILURE() << "create accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << e.text();
      EXPECT_TRUE(e.text().starts_with(expected)) << e.text();
    }
  }
  auto data = qb::select_one(pool(), type.table, type.id, type.fields, row, user).data.as_object();
  data.erase("uid");  // made by the column's default
  EXPECT_EQ(bj::value(data), json(R"({"text":"kept"})"));
  // The table belongs to this type alone, so a count of 1 proves that none of the refused creates
  // left a row behind.
  EXPECT_EQ(pool().exec("SELECT count(*) FROM " + type.table).one().get<std::int64_t>(0), 1);
}

// PostgreSQL accepts at most 100 arguments in a function call, and jsonb_build_object takes two
// per field. The 121 fields here would need 242, so the data object cannot come from a single
// call. Values at both ends of the list, f0 and f119, show that no part is lost.
TEST_F(NativeValues, RowSourceReadsEveryFieldOfAWideType) {
  const auto user = new_user();
  bj::array list;
  for (int i = 0; i < 120; ++i)
    list.push_back(
        bj::object{{"name", "f" + std::to_string(i)}, {"field_type", "text"}, {"required", false}});
  // The apostrophe has to be doubled wherever the name stands in an SQL string literal, in the
  // generated source as in the query below.
  list.push_back(bj::object{{"name", "O'Brien"}, {"field_type", "tags"}, {"required", false}});
  const auto type = create_type(user, list);
  const auto row = insert_row(type, user);
  write_and_read(type, user, row, R"({"f0":"first","f119":"last","O'Brien":["t"]})");

  // The result can stand directly after FROM: a sub-select in parentheses for a type with its own
  // table, or the shared table's name when there is none.
  const std::string source = qb::normalized_row_source(type.id, type.table, type.fields);
  const auto read =
      pool()
          .exec(
              "SELECT data->>'f0', data->>'f119', data->'O''Brien', data ? 'f5', entity_type_id "
              "FROM " +
                  source + " s WHERE user_id = $1",
              {pg::uuid(user)})
          .one();
  EXPECT_EQ(read.get<std::string>(0), "first");
  EXPECT_EQ(read.get<std::string>(1), "last");
  EXPECT_EQ(read.get<std::string>(2), R"(["t"])");
  EXPECT_FALSE(read.get<bool>(3));  // null columns are stripped
  EXPECT_EQ(read.get<Uuid>(4), type.id);
  EXPECT_EQ(qb::normalized_row_source(type.id, std::nullopt, type.fields), "custom_entity_rows");

  // row_data_json keeps the null fields.
  const auto raw = pool().exec("SELECT * FROM " + type.table).one();
  const auto object = qb::row_data_json(raw, type.fields);
  // The 120 text fields and O'Brien make 121. Columns such as row_id and user_id, which SELECT *
  // also returns, are not part of the object.
  EXPECT_EQ(object.size(), 121u);
  EXPECT_TRUE(object.at("f5").is_null());
  EXPECT_EQ(object.at("f119"), bj::value("last"));
}

// Pins the exact SQL text. A number goes into data as text, a list through to_jsonb, and a JSON
// column as it is. The default_column field D does not appear in data, and the name "A b" maps to
// the column a_b.
TEST(RowSource, ShapeOfTheSubSelect) {
  const auto fields = models::read_field_definitions(json(R"([
      {"name":"A b","field_type":"number","required":false},
      {"name":"L","field_type":"multi_select","required":false},
      {"name":"J","field_type":"json","required":false},
      {"name":"D","field_type":"date","required":false,"default_column":true}])"));
  const auto id = *Uuid::parse("1a2b3c4d-0000-4000-8000-000000000000");
  EXPECT_EQ(
      qb::normalized_row_source(id, std::string("et_1a2b3c4d"), fields),
      "(SELECT row_id, '1a2b3c4d-0000-4000-8000-000000000000'::uuid AS entity_type_id, user_id, created_at, "
      "updated_at, jsonb_strip_nulls(jsonb_build_object('A b', \"a_b\"::text, 'L', to_jsonb(\"l\"), 'J', "
      "\"j\")) AS data FROM \"et_1a2b3c4d\")");
  // Without fields the data column is a constant empty object, and no jsonb_build_object call is
  // written.
  EXPECT_EQ(
      qb::normalized_row_source(id, std::string("et_1a2b3c4d"), {}),
      "(SELECT row_id, '1a2b3c4d-0000-4000-8000-000000000000'::uuid AS entity_type_id, user_id, created_at, "
      "updated_at, '{}'::jsonb AS data FROM \"et_1a2b3c4d\")");
}

// The SQL around a parameter depends on the field type and, for geometry, on the value's form. The
// first argument, 4, becomes $4.
TEST(ValuePlaceholder, GeometryConversionsAndCasts) {
  using models::FieldType;
  struct Case {
    FieldType type;
    bool reference;
    std::string value, placeholder;
  };
  // A reference is cast to uuid whatever its field type, and a null geometry stays a bare
  // parameter. "(13.25,52.5)" is taken as a point with x first, while "(a,b)" has the brackets but
  // no numbers and is passed on as geometry text. An object is handed over as GeoJSON.
  const std::vector<Case> cases = {
      {FieldType::Date, false, R"("x")", "$4::date"},
      {FieldType::GeoPoint, true, R"("x")", "$4::uuid"},
      {FieldType::GeoPoint, false, "null", "$4"},
      {FieldType::GeoPoint, false, R"x("(13.25,52.5)")x",
       "ST_SetSRID(ST_MakePoint(($4::point)[0], ($4::point)[1]), 4326)"},
      {FieldType::GeoLine, false, R"x("LINESTRING(0 0,1 1)")x", "ST_SetSRID($4::text::geometry, 4326)"},
      {FieldType::GeoPolygon, false, R"({"type":"Polygon"})",
       "ST_SetSRID(ST_GeomFromGeoJSON($4::text), 4326)"},
      {FieldType::GeoPoint, false, R"x("(a,b)")x", "ST_SetSRID($4::text::geometry, 4326)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qb::value_placeholder(4, c.type, c.reference, json(c.value)), c.placeholder) << c.value;
}

}  // namespace
