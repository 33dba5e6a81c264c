// The comparable text through which imports match proposed values with stored ones.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "services/ingest/structured/extraction_stage_three.hpp"

namespace {

using zarvo_backend::services::extraction_stage_three::value_as_comparable;

// An expected nullopt means there is nothing to compare. Absent values, JSON null and strings of
// nothing but white space all end there.
struct ComparableCase {
  const char* json;  // nullptr: the value is absent
  std::optional<std::string> expected;
};

TEST(ValueAsComparable, GivesTheComparableTextOfEachKindOfValue) {
  // Trimming takes Unicode spaces such as U+00A0 and U+3000 from both ends and leaves inner spaces
  // alone. Objects are written with sorted keys at every depth, while arrays keep their order.
  const ComparableCase cases[] = {
      {nullptr, std::nullopt},
      {"null", std::nullopt},
      {R"("")", std::nullopt},
      {R"("   ")", std::nullopt},
      {"\"\\u00a0\\u2003\\n\"", std::nullopt},
      {R"("  x ")", "x"},
      {"\"\\u3000A@x\\u2029\"", "A@x"},
      {R"("a  b")", "a  b"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"1.5", "1.5"},
      {"-7", "-7"},
      {"true", "true"},
      {"false", "false"},
      {"[1]", "[1]"},
      {R"([ "a" , "b" ])", R"(["a","b"])"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({ "b": [2, {"d":1,"c":0}], "a": null })", R"({"a":null,"b":[2,{"c":0,"d":1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(absent)");
    if (c.json == nullptr) {
      // The pointer and the optional overload must agree, here on an absent value and below on
      // each parsed one.
      EXPECT_EQ(value_as_comparable(static_cast<const boost::json::value*>(nullptr)), c.expected);
      EXPECT_EQ(value_as_comparable(std::optional<boost::json::value>{}), c.expected);
      // An absent value has no text, so the loop must move on before the parse.
      continue;
    }
    const boost::json::value v = boost::json::parse(c.json);
    EXPECT_EQ(value_as_comparable(&v), c.expected);
    EXPECT_EQ(value_as_comparable(std::optional<boost::json::value>(v)), c.expected);
  }
}

TEST(ValueAsComparable, ANumberMatchesTheStringOfItsDigitsButNotItsFractionForm) {
  // The plain comparable text knows no field kind, so 1999.0 keeps its fraction form and differs
  // from 1999. Matching by numeric value takes field_comparable with a number kind.
  const boost::json::value n = 1999, s = "1999", f = 1999.0;
  EXPECT_EQ(value_as_comparable(&n), value_as_comparable(&s));
  EXPECT_NE(value_as_comparable(&n), value_as_comparable(&f));
}

}  // namespace
