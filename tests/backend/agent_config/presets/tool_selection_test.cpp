// Preset expansion against the catalogue and the tool selection of a new conversation, on
// the real database.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/tool_sets.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/conversations/session_tool_resolution_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace presets = zarvo_backend::services::tool_preset_service;
namespace selection = zarvo_backend::services::session_tool_resolution_service;
namespace registry = zarvo_backend::agent::registry;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::tool_preset::ToolPreset;
using Names = std::vector<std::string>;

// Builds a preset in memory only, for the expansion test that needs no database.
ToolPreset preset(Names categories, Names include, Names exclude) {
  ToolPreset p;
  p.included_categories = std::move(categories);
  p.also_include = std::move(include);
  p.also_exclude = std::move(exclude);
  return p;
}

// Pairs of tool and category. "grep" stands before "aggregate" on purpose of the order check: the
// expected lists below are alphabetical, so the catalogue's order must not leak into the result.
const std::vector<presets::CatalogPair> kPairs = {{"grep", "query"},
                                                  {"aggregate", "query"},
                                                  {"read_file", "filesystem"},
                                                  {"write_file", "filesystem"},
                                                  {"fetch_url", "web"}};

TEST(PresetExpansion, CategoriesSelectIncludesAddAndExcludesRemoveLast) {
  struct Case {
    ToolPreset p;
    Names expected;
  };
  // In the fourth case filesystem gives read_file and write_file, the includes add fetch_url and
  // grep, and the excludes then take away grep and write_file, which leaves fetch_url and
  // read_file. An exclude thus beats an include. Names absent from the catalogue are dropped,
  // duplicates collapse, and "Query" selects nothing because categories are matched with case.
  const Case cases[] = {
      {preset({}, {"grep", "unknown_tool"}, {}), {"grep"}},
      {preset({"query"}, {}, {}), {"aggregate", "grep"}},
      {preset({"query", "query", "Query"}, {}, {}), {"aggregate", "grep"}},
      {preset({"filesystem"}, {"fetch_url", "grep"}, {"grep", "write_file"}), {"fetch_url", "read_file"}},
      {preset({"web", "filesystem", "query"}, {"write_file", "write_file"}, {}),
       {"aggregate", "fetch_url", "grep", "read_file", "write_file"}},
      {preset({"no_such_category"}, {}, {"grep"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(presets::resolve_preset_tools(c.p, kPairs), c.expected);
}

class ToolSelection : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    return pool()
        .exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id")
        .one()
        .get<Uuid>(0);
  }
  // The row leaves also_exclude to the column's default, since exclusion is covered by the
  // expansion test above.
  static Uuid new_preset(const Uuid& user, const std::string& name, const Names& categories,
                         const Names& include) {
    return pool()
        .exec(
            "INSERT INTO tool_presets (user_id, name, included_categories, also_include) VALUES ($1, $2, $3, "
            "$4) "
            "RETURNING preset_id",
            {pg::uuid(user), pg::text(name), pg::text_array(categories), pg::text_array(include)})
        .one()
        .get<Uuid>(0);
  }
  // An upsert, so a test can call it again for the same user. Both columns are replaced each time:
  // passing no preset also removes one set earlier.
  static void set_defaults(const Uuid& user, const std::optional<Uuid>& preset, const Names& tools) {
    pool().exec(
        "INSERT INTO user_agent_defaults (user_id, default_enabled_tools, default_preset_id) VALUES ($1, $2, "
        "$3) "
        "ON CONFLICT (user_id) DO UPDATE SET default_enabled_tools = EXCLUDED.default_enabled_tools, "
        "default_preset_id = EXCLUDED.default_preset_id",
        {pg::uuid(user), pg::text_array(tools), pg::uuid(preset)});
  }
  // This is the real catalogue, so the names expected below change when a tool is added to or
  // moved between the categories they use.
  const std::vector<std::pair<std::string, std::string>> catalog_ =
      registry::catalog_pairs(registry::tool_catalog(false));
};

TEST_F(ToolSelection, AnExplicitListWinsAndAnEmptyOneStaysEmpty) {
  auto user = new_user();
  // Both a default preset and a default list are stored, so the explicit list has something to
  // override.
  set_defaults(user, new_preset(user, "p", {"query"}, {}), {"grep"});
  // Names{} is a list that was given and is empty, which differs from std::nullopt, meaning that
  // no list was given.
  auto empty = selection::resolve_session_tool_selection(pool(), user, Names{}, std::nullopt, catalog_);
  ASSERT_TRUE(empty.enabled_tools);
  EXPECT_TRUE(empty.enabled_tools->empty());
  EXPECT_FALSE(empty.preset_id);
  // Only the always-kept tools, those of them that are built.
  const auto always_built =
      std::count_if(registry::kAlwaysKeptTools.begin(), registry::kAlwaysKeptTools.end(),
                    [](std::string_view n) { return registry::is_built_tool(n); });
  // The size must match the kept tools exactly, which proves that an empty selection is not read
  // as "no filter".
  EXPECT_EQ(registry::build_filtered_registry(empty.enabled_tools, false).size(),
            static_cast<std::size_t>(always_built));
  auto listed =
      selection::resolve_session_tool_selection(pool(), user, Names{"read_file"}, std::nullopt, catalog_);
  EXPECT_EQ(listed.enabled_tools, Names{"read_file"});
}

TEST_F(ToolSelection, APresetExpandsAgainstTheCatalogueAndNamesItself) {
  auto user = new_user();
  // The category brings load_doc and search_docs, and the include adds grep. The result is sorted
  // across both sources.
  auto requested = new_preset(user, "docs", {"docs"}, {"grep", "rag_search"});
  auto chosen = selection::resolve_session_tool_selection(pool(), user, std::nullopt, requested, catalog_);
  EXPECT_EQ(chosen.enabled_tools, (Names{"grep", "load_doc", "search_docs"}));  // rag_search is local-only
  EXPECT_EQ(chosen.preset_id, requested);
  // Without a request the user's default preset is used.
  auto fallback = new_preset(user, "web", {"web"}, {});
  // The default list is empty, so the expected names can come only from the preset.
  set_defaults(user, fallback, {});
  auto by_default =
      selection::resolve_session_tool_selection(pool(), user, std::nullopt, std::nullopt, catalog_);
  EXPECT_EQ(by_default.preset_id, fallback);
  EXPECT_EQ(by_default.enabled_tools, (Names{"fetch_url", "http_request", "web_search", "web_search_gemini",
                                             "youtube_transcript_fetcher"}));
}

TEST_F(ToolSelection, AMissingPresetFallsBackToTheDefaultListAndNoDefaultsMeanAllTools) {
  auto user = new_user();
  // This user has no defaults row yet. The missing value stands for all tools, as opposed to an
  // empty list.
  auto none = selection::resolve_session_tool_selection(pool(), user, std::nullopt, std::nullopt, catalog_);
  EXPECT_FALSE(none.enabled_tools);
  EXPECT_FALSE(none.preset_id);
  // Creating and then deleting the preset gives an id that is well formed but has no row, like one
  // a client still remembers.
  auto deleted = new_preset(user, "gone", {"query"}, {});
  pool().exec("DELETE FROM tool_presets WHERE preset_id = $1", {pg::uuid(deleted)});
  set_defaults(user, std::nullopt, {"grep", "read_file"});
  auto fallen = selection::resolve_session_tool_selection(pool(), user, std::nullopt, deleted, catalog_);
  EXPECT_EQ(fallen.enabled_tools, (Names{"grep", "read_file"}));
  // The tools came from the default list, so the requested id must not be reported as their
  // source.
  EXPECT_FALSE(fallen.preset_id);
  // Another user's preset is no preset of this user.
  auto other = new_user();
  auto foreign = new_preset(other, "theirs", {"web"}, {});
  EXPECT_FALSE(presets::resolve_preset_to_tool_names(pool(), user, foreign, {{"fetch_url", "web"}}));
  // The same call with the owner succeeds, so ownership alone explains the missing result above.
  EXPECT_EQ(presets::resolve_preset_to_tool_names(pool(), other, foreign, {{"fetch_url", "web"}}),
            Names{"fetch_url"});
  // A direct read reports the foreign preset as an error, while the expansion above just returns
  // no value, which is what lets the selection fall back.
  try {
    presets::get_preset(pool(), user, foreign);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
  }
  // An empty stored default list means all tools.
  set_defaults(user, std::nullopt, {});
  // An empty list means opposite things by source: in a request it switches the optional tools
  // off, in the stored defaults it sets no restriction.
  EXPECT_FALSE(
      selection::resolve_session_tool_selection(pool(), user, std::nullopt, deleted, catalog_).enabled_tools);
}

}  // namespace
