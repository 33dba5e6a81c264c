// The field mapping of connector records (constants, generated values, source queries, the six
// coercions with their failure texts), the text form of values and upsert keys, and the
// extraction of records from an answer by the connector's response_parser.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "error.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "services/connectors/api_connector_executor.hpp"

namespace {

namespace bj = boost::json;
namespace ac = zarvo_backend::models::api_connector;
namespace ex = zarvo_backend::services::api_connector_executor;
using zarvo_backend::error::AppError;

// Reads through the same JSON reader as the other models, so text that does not fit
// FieldMappingEntry throws ReadError here, before any mapping starts. EntriesReadFromStoredJson
// depends on that throw reaching it uncaught.
std::vector<ac::FieldMappingEntry> entries(std::string_view json) {
  return platform::json::parse<std::vector<ac::FieldMappingEntry>>(json);
}

// Builds a mapping time from two parts: the text gives the whole seconds and `nanos` the fraction,
// so a test can set digits down to one nanosecond.
ac::MappingTime at(std::string_view iso, std::int64_t nanos) {
  // The reader takes JSON, so the bare time needs quotes around it to become a JSON string.
  const auto seconds = platform::json::parse<platform::json::Timestamp>("\"" + std::string(iso) + "\"");
  // The seconds are widened to nanoseconds before the addition, which keeps the sum in the
  // precision of MappingTime.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(seconds) + std::chrono::nanoseconds(nanos);
}

// A context without a run id: an entry generating "run_id" then leaves its target out. The fixed
// time makes generated dates predictable, here 2026-03-01.
const ac::MappingContext kPreview{at("2026-03-01T09:15:02Z", 0), std::nullopt};

// The mapped object's compact text, or "error: " and the failure.
std::string map(std::string_view record, std::string_view mapping,
                const ac::MappingContext& context = kPreview) {
  // map_record hands back a failed coercion or a bad source_path as text in its result, so no
  // catch is needed here. A malformed `record` or `mapping` throws instead and fails the test.
  const auto mapped = ex::map_record(bj::parse(record), entries(mapping), context);
  if (!mapped.ok()) return "error: " + mapped.error;
  std::string out;
  // Comparing written text rather than values also pins the number form: 42.0 from the number
  // coercion differs from 42 from the integer one.
  platform::json::append(out, bj::value(mapped.object));
  return out;
}

// A target can end up absent, null or filled. A query that matches nothing, a blank or absent
// source_path, and "run_id" without a run all leave the key out; a matched null is kept as null.
// "value":null counts as not given, so the source query still runs, whereas "run_id" without a run
// does not fall back to the source. When two entries name one target, the later wins: 1 and then 2
// gives 2.
TEST(FieldMapping, CoercionsGeneratedValuesAndPrecedence) {
  struct Case {
    const char* record;
    const char* mapping;
    const char* expected;
  };
  // The coercions differ in strictness. Number accepts blanks around the text, so " 42 " gives
  // 42.0, but boolean refuses " yes". Not-a-number and infinity become null under number, as JSON
  // cannot express them, while integer turns "nan" into 0. Integer cuts toward zero, 3.9 to 3 and
  // -3.9 to -3, and clamps 1e30 to the largest 64-bit value. Date checks only that the value is a
  // string, so month 13 passes. Text turns null into an empty string, while integer fails on it.
  const std::vector<Case> table = {
      // number
      {R"({"v":" 42 "})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       R"({"n":42.0})"},
      {R"({"v":"1e3"})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       R"({"n":1000.0})"},
      {R"({"v":7})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])", R"({"n":7.0})"},
      {R"({"v":"nan"})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       R"({"n":null})"},
      {R"({"v":"-Infinity"})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       R"({"n":null})"},
      {R"({"v":"1,234"})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       R"(error: field 'n': cannot coerce "1,234" to number)"},
      {R"({"v":"$5"})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       R"(error: field 'n': cannot coerce "$5" to number)"},
      {R"({"v":true})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       "error: field 'n': cannot coerce true to number"},
      {R"({"v":[1]})", R"([{"source_path":"$.v","target_field":"n","coercion":"number"}])",
       "error: field 'n': cannot coerce [1] to number"},
      // integer
      {R"({"v":"3.9"})", R"([{"source_path":"$.v","target_field":"i","coercion":"integer"}])", R"({"i":3})"},
      {R"({"v":"-3.9"})", R"([{"source_path":"$.v","target_field":"i","coercion":"integer"}])",
       R"({"i":-3})"},
      {R"({"v":1e30})", R"([{"source_path":"$.v","target_field":"i","coercion":"integer"}])",
       R"({"i":9223372036854775807})"},
      {R"({"v":-1e30})", R"([{"source_path":"$.v","target_field":"i","coercion":"integer"}])",
       R"({"i":-9223372036854775808})"},
      {R"({"v":"nan"})", R"([{"source_path":"$.v","target_field":"i","coercion":"integer"}])", R"({"i":0})"},
      {R"({"v":null})", R"([{"source_path":"$.v","target_field":"i","coercion":"integer"}])",
       "error: field 'i': cannot coerce null to integer"},
      {"{}", R"([{"value":"42","target_field":"i","coercion":"integer"}])", R"({"i":42})"},
      // boolean
      {R"({"v":"Yes"})", R"([{"source_path":"$.v","target_field":"b","coercion":"boolean"}])",
       R"({"b":true})"},
      {R"({"v":"0"})", R"([{"source_path":"$.v","target_field":"b","coercion":"boolean"}])",
       R"({"b":false})"},
      {R"({"v":false})", R"([{"source_path":"$.v","target_field":"b","coercion":"boolean"}])",
       R"({"b":false})"},
      {R"({"v":" yes"})", R"([{"source_path":"$.v","target_field":"b","coercion":"boolean"}])",
       "error: field 'b': cannot coerce ' yes' to boolean"},
      {R"({"v":1})", R"([{"source_path":"$.v","target_field":"b","coercion":"boolean"}])",
       "error: field 'b': cannot coerce 1 to boolean"},
      // date and datetime pass strings unchanged
      {R"({"v":"2024-13-45"})", R"([{"source_path":"$.v","target_field":"d","coercion":"date"}])",
       R"({"d":"2024-13-45"})"},
      {R"({"v":20240101})", R"([{"source_path":"$.v","target_field":"d","coercion":"date"}])",
       "error: field 'd': expected a date string, got 20240101"},
      {R"({"v":{"x":1}})", R"([{"source_path":"$.v","target_field":"d","coercion":"datetime"}])",
       R"(error: field 'd': expected a date string, got {"x":1})"},
      // text
      {R"({"v":null})", R"([{"source_path":"$.v","target_field":"t","coercion":"text"}])", R"({"t":""})"},
      {R"({"v":{"b":1,"a":"x"}})", R"([{"source_path":"$.v","target_field":"t","coercion":"text"}])",
       R"({"t":"{\"a\":\"x\",\"b\":1}"})"},
      {R"({"v":5.0})", R"([{"source_path":"$.v","target_field":"t","coercion":"text"}])", R"({"t":"5.0"})"},
      // precedence: value > generated > source_path
      {R"({"v":"src"})", R"([{"source_path":"$.v","target_field":"x","value":"const"}])", R"({"x":"const"})"},
      {R"({"v":"src"})", R"([{"source_path":"$.v","target_field":"x","generated":"date"}])",
       R"({"x":"2026-03-01"})"},
      {R"({"v":"src"})", R"([{"source_path":"$.v","target_field":"x","value":null}])", R"({"x":"src"})"},
      {R"({"v":"src"})", R"([{"source_path":"$.v","target_field":"x","generated":"run_id"}])", "{}"},
      // source queries
      {R"({"a":1})", R"([{"source_path":"$.missing","target_field":"x"}])", "{}"},
      {R"({"a":null})", R"([{"source_path":"$.a","target_field":"x"}])", R"({"x":null})"},
      {R"({"tags":["p","q","r"]})", R"([{"source_path":"$.tags[*]","target_field":"x"}])", R"({"x":"p"})"},
      {R"({"a":1})", R"([{"source_path":" \t ","target_field":"x"}])", "{}"},
      {R"({"a":1})", R"([{"target_field":"x"}])", "{}"},
      {R"({"title":"t"})", R"([{"source_path":"title","target_field":"x"}])",
       "error: bad source_path 'title': a query must start with '$' at position 0"},
      {R"({"a":1})", R"([{"source_path":" $.a","target_field":"x"}])",
       "error: bad source_path ' $.a': a query must start with '$' at position 0"},
      // order of entries, and keys written in ascending byte order
      {R"({"a":1,"b":2})",
       R"([{"source_path":"$.a","target_field":"x"},{"source_path":"$.b","target_field":"x"}])",
       R"({"x":2})"},
      {R"({"a":1})",
       R"([{"value":1,"target_field":"z"},{"value":2,"target_field":"B"},{"value":3,"target_field":"a"}])",
       R"({"B":2,"a":3,"z":1})"},
      {R"({"a":1})", "[]", "{}"},
      // the first failing entry fails the record
      {R"({"a":"x"})",
       R"([{"value":1,"target_field":"ok"},{"source_path":"$.a","target_field":"n","coercion":"number"}])",
       R"(error: field 'n': cannot coerce "x" to number)"},
  };
  // EXPECT lets the loop go on after a mismatch, and the mapping and record in the message tell
  // which row failed.
  for (const auto& c : table)
    EXPECT_EQ(map(c.record, c.mapping), c.expected) << c.mapping << " on " << c.record;
}

// Separates what is fixed by the context (time, date, run id) from what is drawn anew for each
// entry (uuid). Two calls with one context must agree on the former and differ on the latter.
TEST(FieldMapping, GeneratedValuesOfOneCallAndRun) {
  const std::string mapping =
      R"([{"generated":"datetime","target_field":"at"},{"generated":"date","target_field":"day"},
          {"generated":"uuid","target_field":"u1"},{"generated":"uuid","target_field":"u2"},
          {"generated":"run_id","target_field":"run"}])";
  const auto run_id = platform::Uuid::v4();
  // 123'456'000 nanoseconds are exactly 123456 microseconds, so six fraction digits show the time
  // without loss.
  const ac::MappingContext run{at("2026-03-01T09:15:02Z", 123'456'000), run_id};
  const auto first = ex::map_record(bj::parse("{}"), entries(mapping), run);
  const auto second = ex::map_record(bj::parse("{}"), entries(mapping), run);
  // ASSERT stops the test here, because the lookups with at() below throw when a key is absent.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.object.at("at"), "2026-03-01T09:15:02.123456+00:00");
  // Both calls take the time from the context and not from a clock, so records mapped with one
  // context carry the same stamp.
  EXPECT_EQ(first.object.at("at"), second.object.at("at"));
  EXPECT_EQ(first.object.at("day"), "2026-03-01");
  EXPECT_EQ(first.object.at("run"), bj::value(run_id.str()));
  // Two uuid entries of one record get different values, and the next line shows that a repeated
  // call does not reuse them either.
  EXPECT_NE(first.object.at("u1"), first.object.at("u2"));
  EXPECT_NE(first.object.at("u1"), second.object.at("u1"));
  EXPECT_TRUE(platform::Uuid::parse(std::string_view(first.object.at("u1").as_string())).has_value());
  // Parsing and writing back must give the same text, which proves the generated uuid is already
  // in the form that Uuid::str() writes.
  EXPECT_EQ(std::string_view(first.object.at("u1").as_string()),
            platform::Uuid::parse(std::string_view(first.object.at("u1").as_string()))->str());

  // 0, 3, 6 or 9 fraction digits, as few as show the time exactly; never "Z".
  EXPECT_EQ(ex::generated_datetime(at("2026-03-01T09:15:02Z", 0)), "2026-03-01T09:15:02+00:00");
  // 120'000'000 nanoseconds are 120 milliseconds; the digits come in groups of three, so the last
  // zero stays: .120 and not .12.
  EXPECT_EQ(ex::generated_datetime(at("2026-03-01T09:15:02Z", 120'000'000)), "2026-03-01T09:15:02.120+00:00");
  // 1'000 nanoseconds are one microsecond, too small for three digits, so the fraction grows to
  // six. The 7 nanoseconds below need all nine.
  EXPECT_EQ(ex::generated_datetime(at("2026-03-01T09:15:02Z", 1'000)), "2026-03-01T09:15:02.000001+00:00");
  EXPECT_EQ(ex::generated_datetime(at("1999-12-31T23:59:59Z", 7)), "1999-12-31T23:59:59.000000007+00:00");
}

TEST(FieldMapping, EntriesReadFromStoredJson) {
  // Positional form, null for absent, unknown members ignored.
  const auto list = entries(R"([["$.a","x"],{"target_field":"y","coercion":null,"extra":1},
                                ["$.b","z","integer",null,null]])");
  // The checks below index into the list, so a wrong size has to end the test first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].source_path, "$.a");
  // In the positional form the order is source_path, target_field, coercion, and trailing
  // positions may be left out, as the two-element first entry shows.
  EXPECT_EQ(list[2].coercion, ac::Coercion::Integer);
  EXPECT_FALSE(list[1].coercion.has_value());
  // target_field is the one member that an entry cannot do without; source_path may be missing, as
  // in the second entry above.
  EXPECT_THROW(entries(R"([{"source_path":"$.a"}])"), platform::json::ReadError);
  // Unknown names of coercions and generated values are refused on reading, so they never reach
  // map_record.
  EXPECT_THROW(entries(R"([{"target_field":"x","coercion":"float"}])"), platform::json::ReadError);
  EXPECT_THROW(entries(R"([{"target_field":"x","generated":"now"}])"), platform::json::ReadError);
}

// A key tuple is a list of texts, so numbers and nulls need a fixed text form before they can
// serve as upsert keys.
TEST(FieldMapping, ValueTextAndKeyTuples) {
  EXPECT_EQ(ex::value_to_string(bj::parse("null")), "");
  EXPECT_EQ(ex::value_to_string(bj::parse(R"("plain")")), "plain");
  EXPECT_EQ(ex::value_to_string(bj::parse("4.5")), "4.5");
  // The exponent is written in lower case and without a plus sign; a change of this form would
  // change the key text of large numbers.
  EXPECT_EQ(ex::value_to_string(bj::parse("1e21")), "1e21");
  // Arrays become compact JSON, so the blanks of the input do not affect the text.
  EXPECT_EQ(ex::value_to_string(bj::parse(R"(["a", 1, true])")), R"(["a",1,true])");
  // `auto` makes `mapped` an object of its own, so it outlives the temporary value that parse
  // returns.
  const auto mapped = bj::parse(R"({"id":7,"name":"n","gone":null})").as_object();
  // The tuple follows the order of the key list, not that of the object. The number 7 becomes "7",
  // and a null that is present becomes an empty text.
  EXPECT_EQ(ex::key_tuple(mapped, {"name", "id", "gone"}), (std::vector<std::string>{"n", "7", ""}));
  // A key field that is absent gives no tuple at all, unlike the null above.
  EXPECT_FALSE(ex::key_tuple(bj::object{}, {"id"}).has_value());
  // An empty key list is no failure: it gives a tuple with no elements.
  EXPECT_EQ(ex::key_tuple(mapped, {}), std::vector<std::string>{});
}

TEST(FieldMapping, WriteModeAndDefaults) {
  // Names match exactly: the loop below shows that other letter case, a leading blank and empty
  // text give no mode.
  EXPECT_EQ(ac::WriteMode::parse("append"), ac::WriteMode{ac::WriteMode::Append});
  EXPECT_EQ(ac::WriteMode::parse("upsert"), ac::WriteMode{ac::WriteMode::Upsert});
  for (const char* text : {"Append", "UPSERT", " append", ""})
    EXPECT_FALSE(ac::WriteMode::parse(text)) << text;
  EXPECT_EQ(ac::default_http_method(), "GET");
  EXPECT_EQ(ac::default_auth_type(), "none");
  // The default is plain text, and it is one of the two names that WriteMode::parse accepts above.
  EXPECT_EQ(ac::default_write_mode(), "append");
}

// extract_records: its records, or the AppError kind and message.
std::string extract(std::string_view response, std::string_view parser) {
  // Only AppError is turned into text; an answer that is not valid JSON throws another type from
  // bj::parse and fails the test.
  try {
    const auto records = ex::extract_records(bj::parse(response), parser);
    std::string out;
    platform::json::append(out, bj::value(bj::array(records.begin(), records.end())));
    return out;
  } catch (const AppError& e) {
    // display() puts the kind before the message, so the table checks "Bad request" against
    // "Internal error" as well as the wording.
    return e.display();
  }
}

TEST(RecordExtraction, FirstNodeOnlyWithItsThreeTexts) {
  // Only the first matched node counts. "$.data" matches one array, whose two elements become two
  // records; "$.data[*]" matches two objects, and just {"x":1} is kept. An empty array is a valid
  // answer with no records, but no match at all is an internal error. Elements inside an array may
  // be scalars, while a scalar as the node itself is refused. Positions count from 0: in "$.data "
  // the blank stands at 6.
  const std::vector<std::tuple<const char*, const char*, std::string>> table = {
      {R"([{"a":1},{"a":2},{"a":3}])", "$", R"([{"a":1},{"a":2},{"a":3}])"},
      {R"({"a":1})", "$", R"([{"a":1}])"},
      {R"({"data":[]})", "$.data", "[]"},
      {R"({"data":[{"x":1},{"x":2}]})", "$.data", R"([{"x":1},{"x":2}])"},
      {R"({"data":[{"x":1},{"x":2}]})", "$.data[*]", R"([{"x":1}])"},
      {R"({"data":[5,"s",null]})", "$.data", R"([5,"s",null])"},
      {R"({"items":[]})", "$.data",
       "Internal error: response_parser '$.data' matched nothing \u2014 the API response shape may have "
       "changed"},
      {R"({"count":5})", "$.count",
       "Bad request: response_parser '$.count' selected a scalar value \u2014 it must select a record "
       "(object) or a "
       "list of records (array)"},
      {R"({"next":null})", "$.next",
       "Bad request: response_parser '$.next' selected a scalar value \u2014 it must select a record "
       "(object) or a "
       "list of records (array)"},
      {R"("text")", "$",
       "Bad request: response_parser '$' selected a scalar value \u2014 it must select a record (object) or "
       "a list "
       "of records (array)"},
      {R"({"data":[]})", "data",
       "Bad request: Invalid response_parser JSONPath: a query must start with '$' at position 0"},
      {R"({"data":[]})", "",
       "Bad request: Invalid response_parser JSONPath: a query must start with '$' at position 0"},
      {R"({"data":[]})", "$.data ",
       "Bad request: Invalid response_parser JSONPath: unexpected character ' ' at position 6"},
  };
  // Several rows share a parser, so the label alone does not single out a row; the compared texts
  // do.
  for (const auto& [response, parser, expected] : table)
    EXPECT_EQ(extract(response, parser), expected) << parser;
}

}  // namespace
