// The coercion of a model's row data: per kind, what is accepted, what it is stored as and the
// exact message of what is refused; the order of messages and the cut of long values.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "agent/tools/entities/entity_write.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
namespace ew = zarvo_backend::agent::tools::entity_write;
using zarvo_backend::models::orchestration::FieldDefinition;

// Takes the field list as JSON text, so each test states its fields in the form
// read_field_definitions reads.
std::vector<FieldDefinition> fields(std::string_view text) {
  return zarvo_backend::models::orchestration::read_field_definitions(platform::json::parse_value(text));
}

// The stored form of {"<name>": value} as compact text, or the failure text.
std::string coerce(const std::vector<FieldDefinition>& defs, std::string_view data) {
  // The result is a variant: a string holds the failure text and an object holds the data to
  // store. Returning either as text lets one table of cases cover both outcomes.
  auto out = ew::validate_and_coerce_agent_data(defs, platform::json::parse_value(data));
  if (auto* failure = std::get_if<std::string>(&out)) return *failure;
  return platform::json::to_string(bj::value(std::get<bj::object>(out)));
}

// Builds the whole text for a single message. The test with several messages spells out its text
// itself, since the heading appears once.
std::string failed(std::string_view message) {
  return "Data validation failed:\n  - " + std::string(message);
}

// The data is JSON text; what is expected is either the stored object as compact JSON or a text
// made by failed.
struct Case {
  std::string data;
  std::string expected;
};

// Every case is coerced on its own against the same definitions, and the input is printed on a
// mismatch because the cases share one source line.
void check(std::string_view field_list, const std::vector<Case>& cases) {
  const auto defs = fields(field_list);
  for (const auto& c : cases) EXPECT_EQ(coerce(defs, c.data), c.expected) << c.data;
}

TEST(AgentDataCoercion, NumbersAreStoredAsFloatingPointWithTheirBounds) {
  // Text is parsed first and compared with the bounds afterwards: "-1e1" becomes -10 and fails the
  // minimum of 0.5, and "inf" counts as a number, so it fails the maximum and not the type check.
  // A leading plus is accepted but a leading blank is not. The whole number 7 is stored as 7.0,
  // and the value with 21 zeros is printed in full without an exponent.
  check(R"([{"name":"price","field_type":"number","required":false,"validation":{"min":0.5,"max":100}}])",
        {
            {R"({"price":"12.5"})", R"({"price":12.5})"},
            {R"({"price":7})", R"({"price":7.0})"},
            {R"({"price":"-1e1"})", failed("'price': -10 is below minimum 0.5")},
            {R"({"price":"+3"})", R"({"price":3.0})"},
            {R"({"price":"abc"})", failed("'price': expected number, got string 'abc'")},
            {R"({"price":true})", failed("'price': expected number, got boolean 'true'")},
            {R"({"price":" 3"})", failed("'price': expected number, got string ' 3'")},
            {R"({"price":"inf"})", failed("'price': inf exceeds maximum 100")},
            {R"({"price":1000000000000000000000})",
             failed("'price': 1000000000000000000000 exceeds maximum 100")},
        });
  // Without bounds a non-finite text is stored as null.
  check(R"([{"name":"price","field_type":"currency","required":false}])",
        {{R"({"price":"inf"})", R"({"price":null})"},
         {R"({"price":"NaN"})", R"({"price":null})"},
         {R"({"price":"0.1"})", R"({"price":0.1})"}});
}

TEST(AgentDataCoercion, IntegersRatingsAndNumbering) {
  // A number without a fraction is an integer, so 3.0 is stored as 3 while 3.5 is refused. Text
  // must be digits with an optional sign: "+4" passes and "4 " fails on its trailing blank. Twenty
  // nines do not fit 64 bits and are refused as a wrong type, before the bounds are looked at.
  check(R"([{"name":"qty","field_type":"integer","required":false,"validation":{"min":1,"max":9}}])",
        {
            {R"({"qty":"0"})", failed("'qty': 0 is below minimum 1")},
            {R"({"qty":3.0})", R"({"qty":3})"},
            {R"({"qty":"+4"})", R"({"qty":4})"},
            {R"({"qty":3.5})", failed("'qty': expected integer, got number '3.5'")},
            {R"({"qty":"4 "})", failed("'qty': expected integer, got string '4 '")},
            {R"({"qty":"99999999999999999999"})",
             failed("'qty': expected integer, got string '99999999999999999999'")},
            {R"({"qty":12})", failed("'qty': 12 exceeds maximum 9")},
        });
  // With no validation given, a rating runs from 0 to 5. The refusal of a text names its kind but
  // does not quote the value.
  check(R"([{"name":"stars","field_type":"rating","required":false}])",
        {
            {R"({"stars":6})", failed("'stars': rating 6 exceeds max 5")},
            {R"({"stars":-1})", failed("'stars': rating -1 is below 0")},
            {R"({"stars":"4"})", R"({"stars":4})"},
            {R"({"stars":"four"})", failed("'stars': expected integer for rating, got string")},
        });
  // Text that reads as an integer is converted; other text is kept as it is and raises no message.
  check(R"([{"name":"n","field_type":"auto_increment","required":false}])",
        {{R"({"n":"7"})", R"({"n":7})"}, {R"({"n":"seven"})", R"({"n":"seven"})"}});
  // JSON numbers outside the signed 64-bit range are clamped to its nearest end:
  // 18446744073709551615 gives 9223372036854775807 and -1e300 gives the minimum. This differs from
  // digits in a text, which are refused when they do not fit.
  EXPECT_EQ(ew::coerce_to_i64(bj::value(18446744073709551615ull)), 9223372036854775807);
  EXPECT_EQ(ew::coerce_to_i64(bj::value(-1e300)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ew::coerce_to_i64(bj::value("-12")), -12);
  // A plus sign may stand before digits but not before a second sign, so this is not read as -1.
  EXPECT_EQ(ew::coerce_to_i64(bj::value("+-1")), std::nullopt);
  EXPECT_EQ(ew::coerce_to_i64(bj::value(nullptr)), std::nullopt);
}

TEST(AgentDataCoercion, BooleansSelectsAndLists) {
  // Words are compared without regard to case, and the text "0" counts as false. The number 1 is
  // refused all the same, so the digits work as text and not as a JSON number.
  check(
      R"([{"name":"active","field_type":"boolean","required":false}])",
      {
          {R"({"active":"YES"})", R"({"active":true})"},
          {R"({"active":"0"})", R"({"active":false})"},
          {R"({"active":1})", failed("'active': number '1' is not a valid boolean. Allowed: [true, false]")},
      });
  // Options are matched with their exact case, so "Open" does not find "open". A value that is not
  // text gets a different message from an unknown option.
  check(
      R"([{"name":"status","field_type":"select","required":false,"options":["open","closed"]}])",
      {
          {R"({"status":"open"})", R"({"status":"open"})"},
          {R"({"status":"Open"})", failed("'status': 'Open' is not a valid option. Allowed: [open, closed]")},
          {R"({"status":2})", failed("'status': expected one of [open, closed], got number '2'")},
      });
  // With new options allowed, "Open" is stored as written and is not folded into the existing
  // "open".
  check(
      R"([{"name":"status","field_type":"select","required":false,"options":["open"],"allow_new_options":true}])",
      {{R"({"status":"Open"})", R"({"status":"Open"})"}});
  // A single text is split at commas and each piece is trimmed, but empty pieces are kept: "a, ,b"
  // gives three tags, the middle one empty. Items of an array are not trimmed, so " y " keeps its
  // blanks, and the number 1 becomes the text "1".
  check(R"([{"name":"tags","field_type":"tags","required":false}])",
        {
            {R"({"tags":"red, green"})", R"({"tags":["red","green"]})"},
            {R"({"tags":"a, ,b"})", R"({"tags":["a","","b"]})"},
            {R"({"tags":[1,"x"," y "]})", R"({"tags":["1","x"," y "]})"},
            {R"({"tags":{"a":1}})", failed("'tags': expected array of strings, got object")},
        });
}

TEST(AgentDataCoercion, DatesTimesDurationsAndIds) {
  // The day is checked against the calendar, so February 30 fails although its digits fit the
  // pattern. A time after the date is refused and not cut off.
  check(R"([{"name":"d","field_type":"date","required":false}])",
        {
            {R"({"d":"2026-02-28"})", R"({"d":"2026-02-28"})"},
            {R"({"d":"2026-02-30"})", failed("'d': expected date in YYYY-MM-DD format, got '2026-02-30'")},
            {R"({"d":"2026-02-28T00:00"})",
             failed("'d': expected date in YYYY-MM-DD format, got '2026-02-28T00:00'")},
            {R"({"d":20260228})", failed("'d': expected date string in YYYY-MM-DD format, got number")},
        });
  // The fraction and the offset are optional, and a blank may replace the T. An accepted value is
  // stored as it was sent, with no conversion to UTC and no zone added.
  check(R"([{"name":"at","field_type":"datetime","required":false}])",
        {
            {R"({"at":"2026-04-03T14:30:00Z"})", R"({"at":"2026-04-03T14:30:00Z"})"},
            {R"({"at":"2026-04-03T14:30:00.125+02:00"})", R"({"at":"2026-04-03T14:30:00.125+02:00"})"},
            {R"({"at":"2026-04-03 14:30:00"})", R"({"at":"2026-04-03 14:30:00"})"},
            {R"({"at":"2026-04-03T14:30:00"})", R"({"at":"2026-04-03T14:30:00"})"},
            {R"({"at":"2026-04-03T25:30:00Z"})",
             failed("'at': expected datetime in ISO 8601 / RFC3339 format (e.g. '2026-04-03T14:30:00Z'), got "
                    "'2026-04-03T25:30:00Z'")},
            {R"({"at":false})", failed("'at': expected datetime string, got boolean")},
        });
  // Seconds are optional, and the hour ends at 23, so "24:00" is not taken as midnight.
  check(R"([{"name":"t","field_type":"time","required":false}])",
        {
            {R"({"t":"09:15"})", R"({"t":"09:15"})"},
            {R"({"t":"23:59:59"})", R"({"t":"23:59:59"})"},
            {R"({"t":"24:00"})", failed("'t': expected time in HH:MM or HH:MM:SS format, got '24:00'")},
            {R"({"t":[]})", failed("'t': expected time string, got array")},
        });
  // The refusals of malformed text differ in the quoted value alone, so they share this opening. A
  // value that is not text has a message of its own.
  const std::string duration_text =
      "'dur': expected duration in DD:HH:MM format (days:hours:minutes, hours 0-23, minutes 0-59), got ";
  // All three parts are required, and hours do not carry over: "1:24:00" is refused and not turned
  // into two days. The day count has a limit too, as 4294967296, which is 2 to the power 32, is
  // refused. The plus sign stays in the stored text.
  check(R"([{"name":"dur","field_type":"duration","required":false}])",
        {
            {R"({"dur":"0:23:59"})", R"({"dur":"0:23:59"})"},
            {R"({"dur":"+2:00:00"})", R"({"dur":"+2:00:00"})"},
            {R"({"dur":"1:24:00"})", failed(duration_text + "'1:24:00'")},
            {R"({"dur":"1:2"})", failed(duration_text + "'1:2'")},
            {R"({"dur":"4294967296:0:0"})", failed(duration_text + "'4294967296:0:0'")},
            {R"({"dur":5})", failed("'dur': expected duration string in DD:HH:MM format, got number")},
        });
  // Braces and capitals are accepted and kept, so the stored text need not be in the canonical
  // lower-case form. Text is checked for the UUID format, while the number 5 passes through
  // unchanged.
  check(R"([{"name":"u","field_type":"uid","required":false}])",
        {
            {R"({"u":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})",
             R"({"u":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}"})"},
            {R"({"u":"not-a-uuid"})", failed("'u': expected UUID, got 'not-a-uuid'")},
            {R"({"u":5})", R"({"u":5})"},
        });
}

TEST(AgentDataCoercion, GeometriesRangesTextsReferencesAndJson) {
  // A point may be GeoJSON or an object with latitude and longitude, whose values must be numbers:
  // the text "1" is refused. A type that does not suit the field is reported by its name, with the
  // allowed ones listed. The line field has no such short form, so the same kind of object is
  // refused there.
  check(
      R"([{"name":"p","field_type":"geo_point","required":false},
            {"name":"l","field_type":"geo_line","required":false}])",
      {
          {R"({"p":{"lat":1,"longitude":2}})", R"({"p":{"lat":1,"longitude":2}})"},
          {R"({"p":{"type":"Point"}})", failed("'p': GeoJSON geometry must carry a 'coordinates' array")},
          {R"({"p":{"type":"LineString","coordinates":[]}})",
           failed(
               R"('p': geometry type 'LineString' is not allowed here; expected one of ["Point", "MultiPoint"])")},
          {R"({"p":{"lat":"1","lng":2}})",
           failed(
               R"('p': GeoPoint expects GeoJSON {type:"Point",coordinates:[lng,lat]} or legacy {lat, lng})")},
          {R"({"p":[1,2]})",
           failed(R"('p': expects a GeoJSON geometry object (type ∈ ["Point", "MultiPoint"]))")},
          {R"({"l":{"lat":1,"lng":2}})",
           failed(
               R"('l': expects GeoJSON {type, coordinates} where type ∈ ["LineString", "MultiLineString"])")},
      });
  // Both ends must be present, but their order is not checked: a minimum of 5 with a maximum of 1
  // is stored. Members are written in byte order, which puts "max" first. A text passes unchanged.
  check(R"([{"name":"r","field_type":"range","required":false}])",
        {
            {R"({"r":{"min":5,"max":1}})", R"({"r":{"max":1,"min":5}})"},
            {R"({"r":"1-5"})", R"({"r":"1-5"})"},
            {R"({"r":{"min":1}})", failed(R"('r': Range expects {"min": number, "max": number})")},
        });
  // Lengths count characters and not bytes. "äöü" is 6 bytes but 3 characters, so it meets the
  // maximum of 3; "ä" is 2 bytes but 1 character, so it misses the minimum of 2. A number is not
  // measured.
  check(
      R"([{"name":"code","field_type":"code","required":false,"validation":{"min_length":2,"max_length":3}}])",
      {
          {R"({"code":"äöü"})", R"({"code":"äöü"})"},
          {R"({"code":"ä"})", failed("'code': text is shorter than minimum 2 chars")},
          {R"({"code":"abcd"})", failed("'code': text exceeds maximum 3 chars")},
          {R"({"code":7})", R"({"code":7})"},
      });
  const std::string target = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // The reference takes precedence over the field type: although the field is a number, the text
  // "Ada" is accepted and 3 is refused. The json field keeps its nested null, and a null reference
  // is stored as null.
  check(R"([{"name":"owner","field_type":"number","required":false,"reference_entity_type_id":")" + target +
            R"("},
            {"name":"blob","field_type":"json","required":false}])",
        {
            {R"({"owner":"Ada"})", R"({"owner":"Ada"})"},
            {R"({"owner":3})",
             failed("'owner': reference field expects a string (UUID or row name), got number")},
            {R"({"owner":null,"blob":[1,{"x":null}]})", R"({"blob":[1,{"x":null}],"owner":null})"},
        });
}

TEST(AgentDataCoercion, WholeObjectsMessagesInByteOrderAndPreviewCuts) {
  // The names are declared as b, a, B, so neither this order nor an alphabetical one that ignores
  // case gives the order expected below, where "B" sorts before "a" and "a" before "b".
  const auto defs = fields(R"([{"name":"b","field_type":"integer","required":false},
                               {"name":"a","field_type":"date","required":false},
                               {"name":"B","field_type":"boolean","required":false}])");
  // Data that is not an object is refused as a whole, without the heading that precedes messages
  // about fields.
  for (auto data : {"[]", "\"x\"", "null"})
    EXPECT_EQ(coerce(defs, data), "Data must be a JSON object") << data;
  // No field is required, so an empty object is valid, and absent fields are not filled in.
  EXPECT_EQ(coerce(defs, "{}"), "{}");
  // Members without a field and null members stay as they are.
  EXPECT_EQ(coerce(defs, R"({"zzz":{"any":"thing"},"b":null})"), R"({"b":null,"zzz":{"any":"thing"}})");
  // All three failures are reported together, so checking does not stop at the first bad field.
  EXPECT_EQ(coerce(defs, R"({"b":"x","a":"y","B":"z"})"),
            "Data validation failed:\n  - 'B': string 'z' is not a valid boolean. Allowed: [true, false]\n"
            "  - 'a': expected date in YYYY-MM-DD format, got 'y'\n"
            "  - 'b': expected integer, got string 'x'");

  // 40 bytes: 30 shown, then "...". 60 bytes: 50 shown, no mark.
  const std::string forty(40, 'x');
  EXPECT_EQ(coerce(defs, R"({"b":")" + forty + R"("})"),
            failed("'b': expected integer, got string '" + std::string(30, 'x') + "...'"));
  const std::string sixty(60, 'y');
  EXPECT_EQ(coerce(defs, R"({"a":")" + sixty + R"("})"),
            failed("'a': expected date in YYYY-MM-DD format, got '" + std::string(50, 'y') + "'"));
  // One byte, then three-byte characters: 30 and 50 bytes fall inside the 10th and 17th of these.
  std::string wide = "a";
  for (int i = 0; i < 20; ++i) wide += "€";
  // Each euro sign takes three bytes. The cut at 30 falls in the tenth, so the text is taken back
  // to 1 + 9 * 3 = 28 bytes before the dots are added.
  EXPECT_EQ(ew::truncate_val(bj::value(wide)), wide.substr(0, 28) + "...");
  // Here the cut at 50 falls in the seventeenth sign and moves back to 1 + 16 * 3 = 49 bytes, with
  // no dots.
  EXPECT_EQ(ew::truncate_str(wide), wide.substr(0, 49));
  EXPECT_EQ(ew::truncate_str("short"), "short");
  // A value that is not a text is shown as compact JSON, so a floating-point number keeps its
  // ".0".
  EXPECT_EQ(ew::truncate_val(bj::value(bj::array{1, 2})), "[1,2]");
  EXPECT_EQ(ew::truncate_val(bj::value(1.0)), "1.0");
}

}  // namespace
