/*
 * Checks the row validation that works on parsed JSON and field definitions, with no database
 * involved. The tests for the different kinds are tables of cases: run() wraps a field and a value
 * into JSON, row_message() passes them to validate_row_data, and the resulting error text is
 * compared in full. Later tests cover fields that are exempt, missing required fields, and the
 * helpers for numbers, texts and patterns called directly. Message wording and the order of
 * messages are part of what is checked, so changing either breaks cases here.
 */
#include "services/rows/entity_row_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "platform/json.hpp"

namespace {

namespace rs = zarvo_backend::services::entity_row_service;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::FieldDefinition;
using zarvo_backend::models::orchestration::FieldValidation;
using zarvo_backend::models::orchestration::read_field_definitions;

// Adds "required": false where a definition does not say, so the cases can stay short. The text
// must be a JSON array of objects.
std::vector<FieldDefinition> fields(std::string_view text) {
  auto list = platform::json::parse_value(text);
  for (auto& f : list.as_array())
    if (!f.as_object().contains("required")) f.as_object()["required"] = false;
  return read_field_definitions(list);
}

// The message of validate_row_data, "" when it passes.
std::string row_message(std::string_view field_json, std::string_view data) {
  // An AppError of another kind is recorded as a failure, but its text is still returned for
  // comparison. Any other exception type leaves this function and fails the test.
  try {
    rs::validate_row_data(fields(field_json), platform::json::parse_value(data));
    return "";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    return e.text();
  }
}

struct Case {
  std::string field;    // one field definition, named "f"
  std::string value;    // the JSON value of "f"
  std::string message;  // after "Validation failed: f: ", "" when the value passes
};

// Puts just "Validation failed: " in front of a message, so each case writes the field prefix "f:
// " itself. Several errors for one value are joined with "; " and each repeats the prefix.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, so a string case must bring its own quotes.
    const std::string got = row_message("[" + c.field + "]", R"({"f":)" + c.value + "}");
    EXPECT_EQ(got, c.message.empty() ? "" : "Validation failed: " + c.message) << c.field << " " << c.value;
  }
}

// Length is counted in UTF-8 bytes: "héllo" has five letters, but é takes two bytes, which gives
// 6. A pattern may match anywhere in the text, so "abc" is found in "xabcx", while ^ and $ stand
// for the whole text and not for single lines. \d and \s also accept Unicode digits and spaces. A
// pattern that does not compile is reported as a validation message.
TEST(RowValidation, TextKinds) {
  // The pattern (a+)+$ on a long run of a's would take exponential time in a backtracking matcher,
  // so the case also demands an engine without that cost. A number in a text field passes
  // unchecked. URL prefixes are case-sensitive, and the prefix error comes before the length
  // error. An empty phone passes but an empty email does not. A color ignores max_length and
  // reports its format alone.
  run({
      {R"({"name":"f","field_type":"text","validation":{"max_length":4}})", R"("héllo")",
       "f: Length 6 exceeds maximum of 4"},
      {R"({"name":"f","field_type":"code","validation":{"min_length":3}})", R"("ab")",
       "f: Length 2 is below minimum of 3"},
      {R"({"name":"f","field_type":"rich_text","validation":{"pattern":"abc"}})", R"("xabcx")", ""},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"^abc$"}})", R"("abc\nabc")",
       "f: Value does not match pattern '^abc$'"},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"("}})", R"("x")",
       "f: Invalid validation pattern: '('"},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"^\\d+$"}})", R"("٣٤٥")", ""},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"^[\\d]+$"}})", R"("١٢")", ""},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"^a\\sb$"}})", "\"a\u3000b\"", ""},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"^a[\\s]b$"}})", "\"a\u00a0b\"", ""},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"^\\d$"}})", R"("x")",
       "f: Value does not match pattern '^\\d$'"},
      {R"({"name":"f","field_type":"text","validation":{"pattern":"(a+)+$"}})",
       R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab!")", "f: Value does not match pattern '(a+)+$'"},
      {R"({"name":"f","field_type":"text"})", "42", ""},
      {R"({"name":"f","field_type":"url"})", R"("http://")", ""},
      {R"({"name":"f","field_type":"image_url"})", R"("ftp://x")",
       "f: URL must start with http:// or https://"},
      {R"({"name":"f","field_type":"file_url","validation":{"max_length":3}})", R"("HTTPS://x")",
       "f: URL must start with http:// or https://; f: Length 9 exceeds maximum of 3"},
      {R"({"name":"f","field_type":"email"})", R"("")", "f: Invalid email address"},
      {R"({"name":"f","field_type":"email"})", R"("a@b")", "f: Invalid email address"},
      {R"({"name":"f","field_type":"email"})", R"("a b@c.d")", "f: Invalid email address"},
      {R"({"name":"f","field_type":"email"})", R"("a@b.c")", ""},
      {R"({"name":"f","field_type":"phone"})", R"("")", ""},
      {R"({"name":"f","field_type":"phone"})", R"("+1 (555) 123-4567")", ""},
      {R"({"name":"f","field_type":"phone"})", R"("555-CALL")", "f: Invalid phone number format"},
      {R"({"name":"f","field_type":"color"})", R"("#ff0000")", ""},
      {R"({"name":"f","field_type":"color","validation":{"max_length":1}})", R"("#FFF")",
       "f: Color must be a hex code like #FF0000"},
      {R"({"name":"f","field_type":"color"})", R"("FF0000")", "f: Color must be a hex code like #FF0000"},
  });
}

// Numbers and texts take different paths. The number 2.5 in an integer field gets both the
// whole-number and the maximum message, while the text "42" passes a maximum of 2, because the
// bounds are not applied to texts. An integer text must still fit: twenty nines are refused.
TEST(RowValidation, NumberKinds) {
  // Steps need a tolerance: in doubles 0.3 / 0.1 gives 2.9999999999999996, yet 0.3 must count as a
  // multiple of 0.1. A step of 0 is skipped, since it cannot divide anything. 1.10 is parsed as
  // the double 1.1 and so has one decimal place. Percentages have fixed limits of 0 and 100 and
  // ignore step. The upper limit of a rating comes from rating_max, with 5 as the default, and not
  // from max.
  run({
      {R"({"name":"f","field_type":"integer","validation":{"max":2}})", "2.5",
       "f: Value must be a whole number; f: Value 2.5 exceeds maximum 2"},
      {R"({"name":"f","field_type":"integer","validation":{"max":2}})", R"("42")", ""},
      {R"({"name":"f","field_type":"integer"})", R"("+7")", ""},
      {R"({"name":"f","field_type":"integer"})", R"("4.2")", "f: Value must be an integer"},
      {R"({"name":"f","field_type":"integer"})", R"("99999999999999999999")", "f: Value must be an integer"},
      {R"({"name":"f","field_type":"number","validation":{"min":0}})", "-3",
       "f: Value -3 is less than minimum 0"},
      {R"({"name":"f","field_type":"currency","validation":{"min":0.0000001}})", "0",
       "f: Value 0 is less than minimum 0.0000001"},
      {R"({"name":"f","field_type":"number","validation":{"max":1e21}})", "2e21",
       "f: Value 2000000000000000000000 exceeds maximum 1000000000000000000000"},
      {R"({"name":"f","field_type":"decimal","validation":{"decimal_places":2,"scale":1}})", "1.234",
       "f: Value 1.234 has more than 2 decimal place(s); f: Value 1.234 has more than 1 decimal place(s)"},
      {R"({"name":"f","field_type":"decimal","validation":{"scale":1}})", "1.10", ""},
      {R"({"name":"f","field_type":"number","validation":{"step":0.1}})", "0.3", ""},
      {R"({"name":"f","field_type":"number","validation":{"step":0.1}})", "0.35",
       "f: Value 0.35 is not a multiple of 0.1"},
      {R"({"name":"f","field_type":"number","validation":{"step":0}})", "0.35", ""},
      {R"({"name":"f","field_type":"percentage"})", "150", "f: Value 150 exceeds maximum 100"},
      {R"({"name":"f","field_type":"percentage"})", "-1", "f: Value -1 is less than minimum 0"},
      {R"({"name":"f","field_type":"percentage","validation":{"step":7,"decimal_places":0}})", "1.5",
       "f: Value 1.5 has more than 0 decimal place(s)"},
      {R"({"name":"f","field_type":"rating"})", "5", ""},
      {R"({"name":"f","field_type":"rating"})", "5.5",
       "f: Rating must be between 0 and 5; f: Rating must be a whole number"},
      {R"({"name":"f","field_type":"rating","validation":{"max":1}})", "-1",
       "f: Rating must be between 0 and 5"},
      {R"({"name":"f","field_type":"rating","validation":{"rating_max":10}})", "7", ""},
      // A text the column cannot read as a number is refused, as the column would refuse it.
      {R"({"name":"f","field_type":"number"})", R"("many")", "f: Value must be a number"},
      // A text the database reads as an infinity or not-a-number is refused: it would be stored
      // and read back as no value.
      {R"({"name":"f","field_type":"number"})", R"("NaN")", "f: Value must be a finite number"},
      {R"({"name":"f","field_type":"number"})", R"(" -Infinity ")", "f: Value must be a finite number"},
      {R"({"name":"f","field_type":"percentage"})", R"("+inf")", "f: Value must be a finite number"},
      {R"({"name":"f","field_type":"number"})", R"("12.5")", ""},
      {R"({"name":"f","field_type":"number"})", R"("infinite")", "f: Value must be a number"},
  });
}

// The checks stop at different points. A geo_point reports both coordinates when both are bad, but
// a range stops at the first side that is not numeric: {"max":"x"} is told about min alone. A time
// is checked for its shape, so "25:99" passes and "9:30" does not. A text in a json field must
// itself be valid JSON, though spaces may follow it.
TEST(RowValidation, StructuredKinds) {
  // A max_date without a time excludes the rest of that day: ten o'clock on 2024-01-01 is already
  // after "2024-01-01". Some values pass here and are left to the column, such as the date "abc"
  // or the select value "z". Options of a multi_select are checked for arrays but not for a single
  // text. In an rrule each part between semicolons counts, so a trailing semicolon adds an empty,
  // unknown component, and the names are case-sensitive.
  run({
      {R"({"name":"f","field_type":"json"})", R"("{\"a\": [1, 2]}  ")", ""},
      {R"({"name":"f","field_type":"json"})", R"("{a: 1}")", "f: Value is not valid JSON"},
      {R"({"name":"f","field_type":"json"})", R"("")", "f: Value is not valid JSON"},
      {R"({"name":"f","field_type":"json"})", R"({"a":1})", ""},
      {R"({"name":"f","field_type":"duration"})", R"("1:05:30")", ""},
      {R"({"name":"f","field_type":"duration"})", R"("0:24:00")", "f: Hours must be 0-23"},
      {R"({"name":"f","field_type":"duration"})", R"("0:23:60")", "f: Minutes must be 0-59"},
      {R"({"name":"f","field_type":"duration"})", R"("01:02")", "f: Duration must be in DD:HH:MM format"},
      {R"({"name":"f","field_type":"time"})", R"("9:30")", "f: Time must be in HH:MM or HH:MM:SS format"},
      {R"({"name":"f","field_type":"time"})", R"("25:99")", ""},
      {R"({"name":"f","field_type":"date","validation":{"min_date":"2024-01-01"}})", R"("2023-12-31")",
       "f: Date 2023-12-31 is before minimum 2024-01-01"},
      {R"({"name":"f","field_type":"datetime","validation":{"max_date":"2024-01-01"}})",
       R"("2024-01-01T10:00:00Z")", "f: Date 2024-01-01T10:00:00Z is after maximum 2024-01-01"},
      {R"({"name":"f","field_type":"date"})", R"("abc")", ""},
      {R"({"name":"f","field_type":"multi_select","options":["a","b"]})", R"("c")", ""},
      {R"({"name":"f","field_type":"multi_select","options":["a","b"]})", R"(["a","c"])",
       "f: Invalid option: 'c'. Allowed values: [a, b]"},
      {R"({"name":"f","field_type":"multi_select","options":["a","b"]})", R"(["a",1])",
       "f: Multi-select values must be strings"},
      {R"({"name":"f","field_type":"multi_select"})", R"(["z",1])", ""},
      {R"({"name":"f","field_type":"multi_select"})", "3", "f: Value must be an array of strings"},
      {R"({"name":"f","field_type":"tags"})", R"("a")", "f: Tags must be an array of strings"},
      {R"({"name":"f","field_type":"tags"})", R"(["a",1,2])", "f: Tags must be an array of strings"},
      {R"({"name":"f","field_type":"tags"})", "[]", ""},
      {R"({"name":"f","field_type":"geo_point"})", R"({"lat":90,"lng":-180})", ""},
      {R"({"name":"f","field_type":"geo_point"})", R"({"lat":91,"lng":181})",
       "f: Latitude must be between -90 and 90; f: Longitude must be between -180 and 180"},
      {R"({"name":"f","field_type":"geo_point"})", R"({"latitude":1,"longitude":2})",
       "f: GeoPoint must have a numeric 'lat' field; f: GeoPoint must have a numeric 'lng' field"},
      {R"({"name":"f","field_type":"geo_point"})", R"({"lat":"1","lng":2})",
       "f: GeoPoint must have a numeric 'lat' field"},
      {R"({"name":"f","field_type":"geo_point"})", R"x("(1,2)")x",
       "f: GeoPoint must be an object with lat and lng"},
      {R"({"name":"f","field_type":"range"})", R"({"min":5,"max":1})",
       "f: Range min must be less than or equal to max"},
      {R"({"name":"f","field_type":"range"})", R"({"min":5})", "f: Range must have a numeric 'max' field"},
      {R"({"name":"f","field_type":"range"})", R"({"max":"x"})", "f: Range must have a numeric 'min' field"},
      {R"({"name":"f","field_type":"range","validation":{"min":0,"max":10}})", R"({"min":-1,"max":11})",
       "f: Range min -1 is below the floor 0; f: Range max 11 exceeds the ceiling 10"},
      {R"({"name":"f","field_type":"range"})", "[1,2]", "f: Range must be an object with min and max"},
      {R"({"name":"f","field_type":"rrule"})", R"("FREQ=DAILY;INTERVAL=2")", ""},
      {R"({"name":"f","field_type":"rrule"})", R"("FREQ=HOURLY")",
       "f: RRULE must contain a valid FREQ (DAILY, WEEKLY, MONTHLY, or YEARLY)"},
      {R"({"name":"f","field_type":"rrule"})", R"("FREQ=DAILY;")", "f: Unknown RRULE component: ''"},
      {R"({"name":"f","field_type":"rrule"})", R"("RRULE:FREQ=DAILY")",
       "f: Unknown RRULE component: 'RRULE:FREQ'"},
      {R"({"name":"f","field_type":"rrule"})", R"("freq=daily")",
       "f: RRULE must contain a valid FREQ (DAILY, WEEKLY, MONTHLY, or YEARLY); f: Unknown RRULE component: "
       "'freq'"},
      {R"({"name":"f","field_type":"rrule"})", R"("")",
       "f: RRULE must contain a valid FREQ (DAILY, WEEKLY, MONTHLY, or YEARLY); f: Unknown RRULE component: "
       "''"},
      {R"({"name":"f","field_type":"boolean"})", R"("yes")", ""},
      {R"({"name":"f","field_type":"select","options":["a"]})", R"("z")", ""},
      {R"({"name":"f","field_type":"geo_polygon"})", "7", ""},
      // A GeoJSON line or polygon reaches PostGIS only with a sound structure.
      {R"({"name":"f","field_type":"geo_polygon"})",
       R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,0]]]})", ""},
      {R"({"name":"f","field_type":"geo_polygon"})",
       R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]]]})",
       "f: Geometry coordinates[0]: the linear ring is not closed (first != last position)"},
      {R"({"name":"f","field_type":"geo_line"})", R"({"type":"LineString","coordinates":[["a","b"],[1,2]]})",
       "f: Geometry coordinates[0][0]: \"a\" is not a number"},
      {R"({"name":"f","field_type":"geo_line"})", R"({"type":"LineString","coordinates":[[0,0],[1,200]]})",
       "f: Geometry coordinates[1]: latitude 200 is out of range [-90, 90]"},
  });
}

// Five sorts of field are exempt from both the value check and the required check: those marked
// auto_id, the uid and auto_increment types, references to another entity type, and default
// columns.
TEST(RowValidation, ExcludedFieldsAndRowShapes) {
  const std::string bad = R"("not a number")";
  for (
      std::string_view field : {
          R"({"name":"f","field_type":"integer","auto_id":true,"required":true})",
          R"({"name":"f","field_type":"uid","required":true})",
          R"({"name":"f","field_type":"auto_increment","required":true})",
          R"({"name":"f","field_type":"integer","required":true,"reference_entity_type_id":"00000000-0000-4000-8000-000000000001"})",
          R"({"name":"f","field_type":"integer","required":true,"default_column":true})",
      }) {
    // The text "4.2" would give "Value must be an integer" in a plain integer field, so an empty
    // message shows that the integer definitions were skipped.
    EXPECT_EQ(row_message("[" + std::string(field) + "]", R"({"f":"4.2"})"), "") << field;
    // An empty object lacks the field although the definition says it is required, and still
    // nothing is thrown.
    EXPECT_NO_THROW(rs::validate_required_fields_present(fields("[" + std::string(field) + "]"),
                                                         platform::json::parse_value("{}")))
        << field;
  }
  const std::string two = R"([{"name":"price","field_type":"number","validation":{"min":0}},
                              {"name":"email","field_type":"email"}])";
  // The messages follow the order of the definitions, price before email, although the data lists
  // email first. A key without a definition is ignored.
  EXPECT_EQ(row_message(two, R"({"email":"x","price":-3,"other":"ignored"})"),
            "Validation failed: price: Value -3 is less than minimum 0; email: Invalid email address");
  // Data that is not an object has no fields to check and passes, and so does a null value in a
  // known field.
  for (std::string_view data : {"[1]", R"("text")", "null", R"({"price":null})"})
    EXPECT_EQ(row_message(two, data), "") << data;
  EXPECT_EQ(row_message("[]", R"({"price":-3})"), "");
}

// All missing names are gathered into one message, so a caller learns of them together and not one
// per attempt.
TEST(RequiredFields, NamesEveryMissingFieldInDefinitionOrder) {
  const auto defs = fields(R"([{"name":"a","field_type":"text","required":true},
                               {"name":"b","field_type":"number","required":true},
                               {"name":"c","field_type":"boolean","required":true},
                               {"name":"d","field_type":"text"}])");
  struct Case {
    std::string data, message;
  };
  // Null counts as missing, but "", 0, false and an empty array count as present. Data that is not
  // an object, such as [], is let through. Field d is not required, so it is never named.
  const std::vector<Case> cases = {
      {"{}", "Missing required field(s): a, b, c"},
      {R"({"b":0,"c":false})", "Missing required field(s): a"},
      {R"({"a":null,"b":null,"c":[]})", "Missing required field(s): a, b"},
      {R"({"a":"","b":0,"c":false})", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    try {
      rs::validate_required_fields_present(defs, platform::json::parse_value(c.data));
      // Reached only when nothing was thrown, which is right just for the cases with an empty
      // message.
      EXPECT_EQ(c.message, "") << c.data;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), c.message) << c.data;
    }
  }
}

// The validators add to the list they are given and do not clear it, so several checks can share
// one list. Their messages have no field prefix; that appears only in what validate_row_data
// reports.
TEST(ValidateNumber, AppendsToTheFieldsMessages) {
  FieldValidation v;
  v.min = 1;
  v.step = 0.5;
  std::vector<std::string> errors = {"earlier"};
  // 0.25 is below the minimum of 1, and 0.25 / 0.5 = 0.5 is not a whole number of steps. Both
  // rules report, the minimum first.
  rs::validate_number(v, errors, 0.25);
  EXPECT_EQ(errors, (std::vector<std::string>{"earlier", "Value 0.25 is less than minimum 1",
                                              "Value 0.25 is not a multiple of 0.5"}));
  std::vector<std::string> text_errors;
  // min and step are still set in v, but the text check ignores them, so the length message stands
  // alone.
  v.max_length = 1;
  rs::validate_text("ab", v, text_errors);
  EXPECT_EQ(text_errors, (std::vector<std::string>{"Length 2 exceeds maximum of 1"}));
}

// These digits end up in error messages, where an exponent such as 1e-07 would be hard to read.
TEST(PlainNumber, ShortestDigitsWithoutExponent) {
  // The sum 0.1 + 0.2 is a different double from 0.3, and 17 significant digits are needed to tell
  // them apart, so it must not be shortened to 0.3. Large values are written out in full, as 1e21
  // shows.
  const std::vector<std::pair<double, std::string>> cases = {
      {100.0, "100"}, {0.0000001, "0.0000001"},           {2.5, "2.5"},
      {-3, "-3"},     {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(rs::plain_number(in), out);
}

// Widens \d and \s to Unicode and must leave the rest of a pattern untouched, so it has to follow
// escapes and bracket expressions while it reads.
TEST(UnicodePattern, RewritesDigitAndSpaceClassesOnly) {
  // Outside brackets \s becomes a bracket expression of its own; inside one, only the members are
  // inserted, because a second pair of brackets would change the meaning. In \\d the backslash is
  // itself escaped, so the d is a plain letter. A ] directly after [ is a literal, and the ] of
  // [:alpha:] does not close the outer brackets, so the \d after either is still treated as
  // inside.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\d+)", R"(\p{Nd}+)"},
      {R"([\d.])", R"([\p{Nd}.])"},
      {R"(\s)", R"([\t\n\v\f\r\x{85}\p{Z}])"},
      {R"([^\s@])", R"([^\t\n\v\f\r\x{85}\p{Z}@])"},
      {R"(\\d)", R"(\\d)"},
      {R"([]\d])", R"([]\p{Nd}])"},
      {R"([[:alpha:]\d])", R"([[:alpha:]\p{Nd}])"},
      {R"(\w\.)", R"(\w\.)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rs::unicode_pattern(in), out) << in;
}

}  // namespace
