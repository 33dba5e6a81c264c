// The names under which the tools of MCP servers reach the model, their schemas and the
// read-only reading of their annotations.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/tools/mcp_native.hpp"

namespace {

namespace json = boost::json;
namespace mcp_native = zarvo_backend::agent::tools::mcp_native;

TEST(McpNativeNames, SlugifyLowerCasesFullyAndKeepsOnlyAsciiLettersAndDigits) {
  struct Case {
    const char* name;
    const char* slug;
  };
  const Case cases[] = {
      {"My Server (version 2)", "my_server_version_2"},
      {"GitHub MCP!", "github_mcp"},
      {"GitHub", "github"},
      {"My Server (prod)", "my_server_prod"},
      {"my-server", "my_server"},
      {"__a__b__", "a_b"},
      {"Ärger", "rger"},         // ä is no ASCII letter once lower-cased
      {"Straße 9", "stra_e_9"},  // ß stays one character, then one "_"
      {"!!! ... ???", "mcp"},    // punctuation only
      {"", "mcp"},
      {"日本語", "mcp"},
      {"\u212A\u212Aelvin", "kkelvin"},  // the Kelvin sign lower-cases to an ASCII k
      {"\u0130stanbul", "i_stanbul"},    // İ lower-cases to i and a combining dot
      {"ABC\xC3", "abc"},                // a cut multi-byte sequence is no letter
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_native::slugify(c.name), c.slug) << c.name;
}

TEST(McpNativeNames, NamespacedNamesMapToolCharactersAndCutOnlyBeyondSixtyFourBytes) {
  EXPECT_EQ(mcp_native::namespaced_tool_name("github", "create_issue"), "github__create_issue");
  EXPECT_EQ(mcp_native::namespaced_tool_name("github", "Search.Repos"), "github__Search_Repos");
  EXPECT_EQ(mcp_native::namespaced_tool_name("s", "a b-c\xC3\xA9"), "s__a_b-c__");

  // 70 bytes: cut to 64, then the separators now at the end go.
  std::string tool = std::string(56, 'x') + "_-_" + std::string(6, 'y');
  ASSERT_EQ(("srv__" + tool).size(), 70u);
  EXPECT_EQ(mcp_native::namespaced_tool_name("srv", tool), "srv__" + std::string(56, 'x'));
  // Exactly 64 bytes ending in "_" stays as it is.
  std::string exact = std::string(58, 'z') + "_";
  ASSERT_EQ(("srv__" + exact).size(), 64u);
  EXPECT_EQ(mcp_native::namespaced_tool_name("srv", exact), "srv__" + exact);
  // 65 bytes: cut by one.
  EXPECT_EQ(mcp_native::namespaced_tool_name("srv", std::string(60, 'a')), "srv__" + std::string(59, 'a'));
}

TEST(McpNativeNames, SchemasBecomeObjectsWithTypeAndProperties) {
  auto sanitize = [](const char* text) {
    return json::serialize(mcp_native::sanitize_input_schema(json::parse(text)));
  };
  EXPECT_EQ(sanitize("null"), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(sanitize("[1]"), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(sanitize(R"({"type":"array"})"), R"({"properties":{},"type":"array"})");
  EXPECT_EQ(sanitize(R"({"required":["q"],"properties":{"q":{"type":"string"}},"type":5})"),
            R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":5})");
}

TEST(McpNativeNames, OnlyTheBooleanTrueHintIsReadOnly) {
  auto read_only = [](const char* text) {
    return mcp_native::tool_is_read_only(text ? std::optional<json::value>(json::parse(text)) : std::nullopt);
  };
  EXPECT_TRUE(read_only(R"({"readOnlyHint":true})"));
  EXPECT_FALSE(read_only(nullptr));
  EXPECT_FALSE(read_only(R"({"readOnlyHint":"true"})"));
  EXPECT_FALSE(read_only(R"({"readOnlyHint":1})"));
  EXPECT_FALSE(read_only(R"({"readOnlyHint":false})"));
  EXPECT_FALSE(read_only(R"({})"));
  EXPECT_FALSE(read_only(R"([true])"));
}

}  // namespace
