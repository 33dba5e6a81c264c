/*
 * Pins down, row by row, what apply_transform returns for each TransformStrategy. Most tests hand
 * run() a table of Case rows written as JSON text; run() parses input, parameter and expected
 * result, calls apply_transform and compares through expect_same. Null input is tested apart, by
 * looping over kAll, because it must come back null whatever the strategy and parameter. The tests
 * share no changing state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "models/entities/orchestration_entities.hpp"
#include "platform/json.hpp"
#include "services/entities/field_migration_service.hpp"

namespace {

namespace bj = boost::json;
using zarvo_backend::models::orchestration::TransformStrategy;
using zarvo_backend::services::field_migration_service::apply_transform;

// Written out by hand: a strategy added to the enum is not covered by the null test until it is
// listed here too.
constexpr TransformStrategy kAll[] = {
    TransformStrategy::AsIs,
    TransformStrategy::ToString,
    TransformStrategy::ToNumber,
    TransformStrategy::Clear,
    TransformStrategy::NumberToDurationHours,
    TransformStrategy::NumberToDurationMinutes,
    TransformStrategy::Multiply,
    TransformStrategy::Divide,
    TransformStrategy::Template,
};

// One table row. Since values are JSON text, a string needs its own quotes inside the C++ literal,
// and a row can say whether a number is an integer (6) or a double (6.0). The pointers own
// nothing; the rows point them at string literals, which outlive the table.
struct Case {
  TransformStrategy strategy;
  const char* input;                 // JSON text
  // No parameter and the text "null" are different calls: the first passes an empty optional, the
  // second a JSON null. Multiply has a row for each and expects 3.0 from both.
  std::optional<const char*> param;  // JSON text, or no parameter
  const char* expected;              // JSON text
};

// Checks the value and its kind: 6 and 6.0 are different results.
void expect_same(const bj::value& got, const bj::value& want, const std::string& label) {
  // Boost.JSON lets a signed and an unsigned integer of the same value compare equal, so the value
  // check alone would miss a change between those two kinds.
  EXPECT_EQ(got.kind(), want.kind()) << label << " got " << bj::serialize(got);
  EXPECT_EQ(got, want) << label << " got " << bj::serialize(got);
}

// Names the failing row by strategy tag, input and parameter, as in "(3, 2)" after the tag.
// Building on a std::string first is what lets the following + signs join plain char pointers.
std::string label_of(const Case& c) {
  return std::string(platform::json::enum_tag(c.strategy)) + "(" + c.input + ", " +
         c.param.value_or("<none>") + ")";
}

// Checks are EXPECT, so a mismatch in one row does not keep the later rows from running; the label
// tells them apart.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::optional<bj::value> param;
    if (c.param) param = platform::json::parse_value(*c.param);
    const auto got = apply_transform(platform::json::parse_value(c.input), c.strategy, param);
    expect_same(got, platform::json::parse_value(c.expected), label_of(c));
  }
}

TEST(ApplyTransform, NullStaysNullForEveryStrategy) {
  for (const auto strategy : kAll) {
    // Each of these would mean something to some strategy: 2 is a factor, the string is a template
    // with a slot, 0 is a zero divisor. Null input must win over all of them, and also over the
    // missing parameter tried after the loop.
    for (const char* param : {"null", "2", "\"x{value}\"", "0"}) {
      const auto got = apply_transform(nullptr, strategy, platform::json::parse_value(param));
      EXPECT_TRUE(got.is_null()) << platform::json::enum_tag(strategy) << " " << param;
    }
    EXPECT_TRUE(apply_transform(nullptr, strategy, std::nullopt).is_null());
  }
}

// AsIs keeps blanks in strings and the kind of numbers. Its object row lists the keys in another
// order on the expected side, which passes because Boost.JSON compares objects without regard to
// key order. Clear gives null for empty and non-empty values alike and ignores a parameter.
TEST(ApplyTransform, AsIsAndClear) {
  run({
      {TransformStrategy::AsIs, "true", std::nullopt, "true"},
      {TransformStrategy::AsIs, "7", std::nullopt, "7"},
      {TransformStrategy::AsIs, "7.5", std::nullopt, "7.5"},
      {TransformStrategy::AsIs, "\" x \"", std::nullopt, "\" x \""},
      {TransformStrategy::AsIs, R"({"b":[1,2],"a":null})", std::nullopt, R"({"a":null,"b":[1,2]})"},
      {TransformStrategy::Clear, "false", std::nullopt, "null"},
      {TransformStrategy::Clear, "0", std::nullopt, "null"},
      {TransformStrategy::Clear, "\"\"", std::nullopt, "null"},
      {TransformStrategy::Clear, "[1]", std::nullopt, "null"},
      {TransformStrategy::Clear, "{}", "3", "null"},
  });
}

// Strings come back without added quotes; other values become compact JSON text. The kind of a
// number shows: 7 gives "7", 3.0 gives "3.0". 18446744073709551615 is the largest unsigned 64-bit
// integer and would lose digits if it passed through a double. Object keys are sorted at every
// depth, so z, a{y, b} is written as a{b, y}, z.
TEST(ApplyTransform, ToString) {
  run({
      {TransformStrategy::ToString, "7", std::nullopt, "\"7\""},
      {TransformStrategy::ToString, "-12", std::nullopt, "\"-12\""},
      {TransformStrategy::ToString, "18446744073709551615", std::nullopt, "\"18446744073709551615\""},
      {TransformStrategy::ToString, "3.0", std::nullopt, "\"3.0\""},
      {TransformStrategy::ToString, "0.25", std::nullopt, "\"0.25\""},
      {TransformStrategy::ToString, "1e20", std::nullopt, "\"1e20\""},
      {TransformStrategy::ToString, "1.5e-7", std::nullopt, "\"1.5e-7\""},
      {TransformStrategy::ToString, "0.1", std::nullopt, "\"0.1\""},
      {TransformStrategy::ToString, "true", std::nullopt, "\"true\""},
      {TransformStrategy::ToString, "false", std::nullopt, "\"false\""},
      {TransformStrategy::ToString, "\"as is\"", std::nullopt, "\"as is\""},
      {TransformStrategy::ToString, R"(["a", "b"])", std::nullopt, R"("[\"a\",\"b\"]")"},
      {TransformStrategy::ToString, R"({"z": 1, "a": {"y": 2.0, "b": true}})", std::nullopt,
       R"("{\"a\":{\"b\":true,\"y\":2.0},\"z\":1}")"},
      {TransformStrategy::ToString, "[]", std::nullopt, "\"[]\""},
  });
}

// A readable string gives a double ("42" becomes 42.0), while numbers keep their kind (6 stays 6)
// and booleans become the integers 1 and 0. The whole string must be a finite decimal number: a
// blank at either end, a comma, a hex prefix or a doubled sign gives null, and so does 1e400,
// which is beyond the range of a double.
TEST(ApplyTransform, ToNumber) {
  run({
      {TransformStrategy::ToNumber, "\"42\"", std::nullopt, "42.0"},
      {TransformStrategy::ToNumber, "\"-1.5e3\"", std::nullopt, "-1500.0"},
      {TransformStrategy::ToNumber, "\"+2\"", std::nullopt, "2.0"},
      {TransformStrategy::ToNumber, "\".5\"", std::nullopt, "0.5"},
      {TransformStrategy::ToNumber, "\"5.\"", std::nullopt, "5.0"},
      {TransformStrategy::ToNumber, "\" 42\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"42 \"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"1,5\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"1,000\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"abc\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"0x10\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"++1\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"inf\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"NaN\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "\"1e400\"", std::nullopt, "null"},
      {TransformStrategy::ToNumber, "true", std::nullopt, "1"},
      {TransformStrategy::ToNumber, "false", std::nullopt, "0"},
      {TransformStrategy::ToNumber, "6", std::nullopt, "6"},
      {TransformStrategy::ToNumber, "6.5", std::nullopt, "6.5"},
      {TransformStrategy::ToNumber, "[1]", std::nullopt, "null"},
      {TransformStrategy::ToNumber, R"({"a":1})", std::nullopt, "null"},
  });
}

// 1.5 hours is 5400 seconds, written 01:30:00. The hours part has at least two digits and grows as
// needed, as in 100:00:00. Negative numbers and unreadable strings give zero, but booleans, arrays
// and objects give null. The largest count is 5124095576030431 times 3600 plus 15 seconds, hence
// the ending 00:15.
TEST(ApplyTransform, DurationFromHours) {
  run({
      {TransformStrategy::NumberToDurationHours, "1.5", std::nullopt, "\"01:30:00\""},
      {TransformStrategy::NumberToDurationHours, "0.25", std::nullopt, "\"00:15:00\""},
      {TransformStrategy::NumberToDurationHours, "100", std::nullopt, "\"100:00:00\""},
      {TransformStrategy::NumberToDurationHours, "0", std::nullopt, "\"00:00:00\""},
      {TransformStrategy::NumberToDurationHours, "-2", std::nullopt, "\"00:00:00\""},
      {TransformStrategy::NumberToDurationHours, "\"2.5\"", std::nullopt, "\"02:30:00\""},
      {TransformStrategy::NumberToDurationHours, "\"abc\"", std::nullopt, "\"00:00:00\""},
      {TransformStrategy::NumberToDurationHours, "\"NaN\"", std::nullopt, "\"00:00:00\""},
      // Beyond the range of the count: the largest count, 18446744073709551615 seconds.
      {TransformStrategy::NumberToDurationHours, "1e300", std::nullopt, "\"5124095576030431:00:15\""},
      {TransformStrategy::NumberToDurationHours, "\"inf\"", std::nullopt, "\"5124095576030431:00:15\""},
      {TransformStrategy::NumberToDurationHours, "true", std::nullopt, "null"},
      {TransformStrategy::NumberToDurationHours, "[1]", std::nullopt, "null"},
      {TransformStrategy::NumberToDurationHours, "{}", std::nullopt, "null"},
  });
}

// Seconds are rounded, not cut: 0.499 minutes is 29.94 seconds and gives 30, while 0.00833 is
// 0.4998 seconds and gives 0. The inputs 0.125 and 0.375 are exact in binary, so they land on true
// halves. Only 22.5 tells the rounding rules apart: half-to-even would give 22, whereas 7.5 gives
// 8 either way.
TEST(ApplyTransform, DurationFromMinutes) {
  run({
      {TransformStrategy::NumberToDurationMinutes, "90.5", std::nullopt, "\"01:30:30\""},
      {TransformStrategy::NumberToDurationMinutes, "0.5", std::nullopt, "\"00:00:30\""},
      {TransformStrategy::NumberToDurationMinutes, "0.499", std::nullopt, "\"00:00:30\""},
      {TransformStrategy::NumberToDurationMinutes, "0.00833", std::nullopt, "\"00:00:00\""},
      // 7.5 s and 22.5 s: halves round away from zero.
      {TransformStrategy::NumberToDurationMinutes, "0.125", std::nullopt, "\"00:00:08\""},
      {TransformStrategy::NumberToDurationMinutes, "0.375", std::nullopt, "\"00:00:23\""},
      {TransformStrategy::NumberToDurationMinutes, "-0.001", std::nullopt, "\"00:00:00\""},
      {TransformStrategy::NumberToDurationMinutes, "61", std::nullopt, "\"01:01:00\""},
      {TransformStrategy::NumberToDurationMinutes, "\"1,5\"", std::nullopt, "\"00:00:00\""},
      {TransformStrategy::NumberToDurationMinutes, "false", std::nullopt, "null"},
  });
}

// A parameter that is missing or not a number counts as 1, so 3 with the string "2" stays 3.0. The
// product is a double even for two integers. An unreadable input string counts as 0 here, unlike
// in ToNumber, where it gives null. A product that is not finite, such as 1e300 times 1e300,
// becomes null.
TEST(ApplyTransform, Multiply) {
  run({
      {TransformStrategy::Multiply, "3", std::nullopt, "3.0"},
      {TransformStrategy::Multiply, "3", "null", "3.0"},
      {TransformStrategy::Multiply, "3", "2.5", "7.5"},
      {TransformStrategy::Multiply, "3", "2", "6.0"},
      {TransformStrategy::Multiply, "3", "\"2\"", "3.0"},
      {TransformStrategy::Multiply, "3", "[2]", "3.0"},
      {TransformStrategy::Multiply, "3", "0", "0.0"},
      {TransformStrategy::Multiply, "\"4\"", "2", "8.0"},
      {TransformStrategy::Multiply, "\"four\"", "2", "0.0"},
      {TransformStrategy::Multiply, "1e300", "1e300", "null"},
      {TransformStrategy::Multiply, "\"inf\"", "2", "null"},
      {TransformStrategy::Multiply, "true", "2", "null"},
      {TransformStrategy::Multiply, "[3]", "2", "null"},
  });
}

// A zero divisor gives null even when the input is an unreadable string, which otherwise counts as
// 0 ("x" by 3 is 0.0). As in Multiply, a parameter that is not a number counts as 1. 1e300 by
// 1e-300 overflows a double and gives null.
TEST(ApplyTransform, Divide) {
  run({
      {TransformStrategy::Divide, "10", "0", "null"},
      {TransformStrategy::Divide, "10", "0.0", "null"},
      {TransformStrategy::Divide, "\"abc\"", "0", "null"},
      {TransformStrategy::Divide, "10", "4", "2.5"},
      {TransformStrategy::Divide, "10", std::nullopt, "10.0"},
      {TransformStrategy::Divide, "10", "\"4\"", "10.0"},
      {TransformStrategy::Divide, "\"9\"", "3", "3.0"},
      {TransformStrategy::Divide, "\"x\"", "3", "0.0"},
      {TransformStrategy::Divide, "1e300", "1e-300", "null"},
      {TransformStrategy::Divide, "false", "2", "null"},
      {TransformStrategy::Divide, R"({"a":1})", "2", "null"},
  });
}

// Every {value} is replaced by the text ToString would give, so 2.0 stays "2.0" and object keys
// are sorted. Without a string parameter the result is that text alone. Inserted text is not
// searched again: the input "{value}" put into two slots yields "{value}{value}" and stops there.
// Near misses such as {val} stay as written.
TEST(ApplyTransform, Template) {
  run({
      {TransformStrategy::Template, "12", "\"ID-{value}-{value}\"", "\"ID-12-12\""},
      {TransformStrategy::Template, "12", std::nullopt, "\"12\""},
      {TransformStrategy::Template, "12", "5", "\"12\""},
      {TransformStrategy::Template, "1.5", "\"<{value}>\"", "\"<1.5>\""},
      {TransformStrategy::Template, "2.0", "\"{value}h\"", "\"2.0h\""},
      {TransformStrategy::Template, "true", "\"is {value}\"", "\"is true\""},
      {TransformStrategy::Template, "\"abc\"", "\"[{value}]\"", "\"[abc]\""},
      {TransformStrategy::Template, "\"abc\"", "\"no slot\"", "\"no slot\""},
      {TransformStrategy::Template, "\"abc\"", "\"{val}{value\"", "\"{val}{value\""},
      {TransformStrategy::Template, "\"{value}\"", "\"{value}{value}\"", "\"{value}{value}\""},
      {TransformStrategy::Template, R"({"b":1,"a":[true]})", "\"v={value}\"",
       R"("v={\"a\":[true],\"b\":1}")"},
  });
}

}  // namespace
