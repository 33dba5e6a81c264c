// The pure scoring of entity rows in the global search, as a table: titles from the title field
// or the first non-blank member, the three title tiers, tier 4 on the other matching fields, and
// a row that matched outside its field values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "services/search/search_service.hpp"

namespace {

namespace bj = boost::json;
namespace search = zarvo_backend::services::search_service;
using zarvo_backend::models::orchestration::GlobalSearchResult;
using zarvo_backend::models::search::MatchedFieldRole;

TEST(EntityScoring, RenderTitle) {
  struct Case {
    std::string data;
    std::optional<std::string> title_field;
    std::string title;
  };
  const std::vector<Case> cases = {
      {R"({"b":"  ","a":7})", std::nullopt, "7"},
      {R"({"b":"  ","a":7})", "b", "7"},
      {R"({"name":" Fox ","a":"x"})", "name", " Fox "},
      {R"({"a":[1],"b":{"c":"d"},"c":null,"d":" "})", std::nullopt, "(untitled)"},
      {R"("just text")", std::nullopt, "(untitled)"},
      {R"([1,2])", "name", "(untitled)"},
      {R"({"z":true,"name":"\t"})", "name", "true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::render_title(platform::json::parse_value(c.data), c.title_field), c.title) << c.data;
  }
}

TEST(EntityScoring, ScoreEntityRow) {
  struct Case {
    std::string data;
    std::vector<std::string> matching_fields;
    std::string query;  // lower case, as callers pass it
    int tier;
    MatchedFieldRole role;
    std::optional<std::string> matched_field;
    std::optional<std::string> snippet;
    std::vector<std::string> also;
  };
  const std::string fox = R"({"name":"Red Fox","notes":"a red fox"})";
  const std::vector<Case> cases = {
      {fox, {"name", "notes"}, "red fox", 1, MatchedFieldRole::Display, "name", std::nullopt, {"notes"}},
      {fox, {"name", "notes"}, "red", 2, MatchedFieldRole::Display, "name", std::nullopt, {"notes"}},
      {fox, {"name"}, "fox", 3, MatchedFieldRole::Display, "name", std::nullopt, {}},
      {R"({"name":12345})", {"name"}, "234", 3, MatchedFieldRole::Display, "name", std::nullopt, {}},
      // An array title never gives a title tier: the other fields score it.
      {R"({"name":["fox"],"notes":"the fox"})",
       {"name", "notes"},
       "fox",
       4,
       MatchedFieldRole::Body,
       "notes",
       "the fox",
       {}},
      {R"({"name":"Bear","city":"Foxton","notes":"fox"})",
       {"city", "notes"},
       "fox",
       4,
       MatchedFieldRole::Body,
       "city",
       "Foxton",
       {"notes"}},
      // A candidate whose value is an object has no snippet.
      {R"({"name":"Bear","meta":{"k":"fox"}})",
       {"meta"},
       "fox",
       4,
       MatchedFieldRole::Body,
       "meta",
       std::nullopt,
       {}},
      {R"({"name":"Bear"})", {}, "fox", 4, MatchedFieldRole::None, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data + " / " + c.query);
    GlobalSearchResult row;
    row.data = platform::json::parse_value(c.data);
    row.matching_fields = c.matching_fields;
    const auto score = search::score_entity_row(row, c.query, std::string("name"));
    EXPECT_EQ(score.tier, c.tier);
    EXPECT_EQ(score.role, c.role);
    EXPECT_EQ(score.matched_field, c.matched_field);
    EXPECT_EQ(score.snippet, c.snippet);
    EXPECT_EQ(score.also_matches_in, c.also);
  }
}

}  // namespace
