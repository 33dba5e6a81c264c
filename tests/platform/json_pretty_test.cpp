// The pretty JSON writer: layout, escapes and order.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_record.hpp"

namespace json_pretty_test {

// Combines a string, an optional, a list, a map and free JSON, so that one value shows the layout
// of each.
struct Settings {
  std::string zone;
  std::optional<std::string> alias;
  std::vector<std::int64_t> sizes;
  std::map<std::string, std::string> tags;
  boost::json::value extra;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (zone, alias, sizes, tags, extra))
ZARVO_JSON_RECORD(Settings)
ZARVO_JSON_RECORD_IMPL(Settings)

TEST(JsonPretty, OneMemberPerLineInDeclarationOrderWithEmptyContainersInline) {
  // The map is filled with b first and the free JSON has y first, yet both are expected sorted,
  // while the record's own members keep their declared order. ü, € and the slash go out unescaped.
  Settings s{
      "ü/€ \"q\"\n", std::nullopt, {}, {{"b", "2"}, {"a", "1"}}, boost::json::parse(R"({"y":[],"x":{}})")};
  EXPECT_EQ(platform::json::to_string_pretty(s),
            "{\n"
            "  \"zone\": \"ü/€ \\\"q\\\"\\n\",\n"
            "  \"alias\": null,\n"
            "  \"sizes\": [],\n"
            "  \"tags\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"2\"\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"x\": {},\n"
            "    \"y\": []\n"
            "  }\n"
            "}");
}

TEST(JsonPretty, NestedArraysIndentByTwoSpacesPerLevelAndScalarsStandAlone) {
  // [[]] separates two cases: the outer array has an element and is spread over lines, the inner
  // one is empty and stays "[]".
  auto v = boost::json::parse(R"([1,[true,null],[[]],{"k":[2.5,"\u0001"]}])");
  EXPECT_EQ(platform::json::to_string_pretty(v),
            "[\n"
            "  1,\n"
            "  [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  [\n"
            "    []\n"
            "  ],\n"
            "  {\n"
            "    \"k\": [\n"
            "      2.5,\n"
            "      \"\\u0001\"\n"
            "    ]\n"
            "  }\n"
            "]");
  // A scalar at the top gets neither indentation nor a final line break.
  EXPECT_EQ(platform::json::to_string_pretty(boost::json::value("plain")), "\"plain\"");
  EXPECT_EQ(platform::json::to_string_pretty(boost::json::value(nullptr)), "null");
}

TEST(JsonPretty, ReadsBackAsTheCompactFormDoes) {
  Settings s{"z", "a", {1, -2, 3}, {{"k", "v"}}, boost::json::parse(R"({"n":[1,{"m":"x"}]})")};
  auto pretty = platform::json::parse<Settings>(platform::json::to_string_pretty(s));
  // Settings has no equality operator, so the value read back is compared through its compact
  // text.
  EXPECT_EQ(platform::json::to_string(pretty), platform::json::to_string(s));
}

}  // namespace json_pretty_test
