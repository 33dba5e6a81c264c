// The help pages and their tools: the index of the section table, the pages themselves, search
// by title, section and body with its snippets, and loading a page by its exact path.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/docs/docs_tools.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
namespace docs = zarvo_backend::agent::tools::docs;
using zarvo_backend::agent::tool::ToolContext;

// The registry is a function-local static, so it is built on the first call and shared by the
// tests after that. The status is put in front of the content, which lets one string comparison
// check both.
std::string run(std::string_view tool, const std::string& args) {
  static const auto registry = zarvo_backend::agent::registry::build_default_registry();
  auto result = registry.execute(tool, platform::json::parse_value(args), ToolContext{});
  return (result.is_error() ? "error: " : "ok: ") + result.content;
}

// Building the arguments with the JSON library escapes quotes and newlines in the query. The four
// characters cut off before parsing are the "ok: " that run puts in front.
bj::object search(const std::string& query) {
  auto text = run("search_docs", bj::serialize(bj::object{{"query", query}}));
  EXPECT_EQ(text.rfind("ok: ", 0), 0u) << text;
  return platform::json::parse_value(text.substr(4)).as_object();
}

// Keeps the order of the matches, which is what the ranking checks compare.
std::vector<std::string> hits(const bj::object& answer, std::string_view member) {
  std::vector<std::string> out;
  for (const auto& m : answer.at("matches").as_array()) out.emplace_back(m.at(member).as_string());
  return out;
}

TEST(HelpPages, EveryPageOfTheTableIsIndexedAndOpensWithAHeading) {
  const auto& index = docs::doc_index();
  // Adding or removing a page changes this count, so the number here has to move with the table.
  // The assertion is fatal, so the loop does not run on a table of another size.
  ASSERT_EQ(index.size(), 54u);
  for (const auto& entry : index) {
    EXPECT_EQ(entry.body.rfind("# ", 0), 0u) << entry.doc_path;
    EXPECT_EQ(entry.body_lower.find("qelmar"), std::string::npos) << entry.doc_path;
    // Links between pages name doc paths that exist.
    for (auto at = entry.body.find("](/docs/"); at != std::string::npos;
         at = entry.body.find("](/docs/", at + 1)) {
      // The search text "](/docs/" is 8 bytes long, so the path starts at at + 8. For
      // "](/docs/agent/overview)" with at 0, the bracket is at 22 and the length is 22 - 0 - 8 =
      // 14, which is "agent/overview".
      const auto end = entry.body.find(')', at);
      const auto path = entry.body.substr(at + 8, end - at - 8);
      // The comparison is exact, so a link with an anchor or a file extension after the path would
      // fail here.
      EXPECT_TRUE(std::any_of(index.begin(), index.end(),
                              [&](const docs::DocEntry& e) { return e.doc_path == path; }))
          << entry.doc_path << " links " << path;
    }
    if (entry.section_title == "Catalog") EXPECT_EQ(entry.doc_path.rfind("blueprints/", 0), 0u);
  }
  EXPECT_EQ(docs::sections_summary().rfind("Getting Started, Data, ", 0), 0u);
  // ", Integrations" is 14 bytes, so this pins the last section of the list.
  EXPECT_EQ(docs::sections_summary().substr(docs::sections_summary().size() - 14), ", Integrations");
}

TEST(HelpPages, SearchRanksTitlesThenSectionsThenBodies) {
  auto overview = search("overview");
  EXPECT_EQ(overview.at("match_count"), 10);
  EXPECT_EQ(
      hits(overview, "doc_path"),
      (std::vector<std::string>{"data/overview", "entities/overview", "library/overview", "planning/overview",
                                "orchestration/overview", "agent/overview", "views/overview",
                                "calendar/overview", "blueprints/overview", "bookmarks/overview"}));
  EXPECT_EQ(hits(overview, "match_kind"), std::vector<std::string>(10, "label"));

  auto sync = search("sync");
  auto kinds = hits(sync, "match_kind");
  auto paths = hits(sync, "doc_path");
  // At least four hits are needed: three for the iterator ranges below, and a fourth so that the
  // check on the remaining kinds does not pass on an empty range.
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"sync/overview", "sync/setup", "sync/conflicts"}));
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            std::vector<std::string>(3, "section"));
  EXPECT_TRUE(std::all_of(kinds.begin() + 3, kinds.end(), [](const std::string& k) { return k == "body"; }));

  auto mcp = search("  MCP ");
  // The answer echoes the query without its surrounding blanks.
  EXPECT_EQ(mcp.at("query"), "MCP");
  EXPECT_EQ(hits(mcp, "label").front(), "MCP Server");
  EXPECT_EQ(search("no such words anywhere").at("match_count"), 0);
  // The raw string leaves \n to the JSON parser, so the query is blanks around a newline. Once
  // trimmed it is empty and counts as missing.
  EXPECT_EQ(run("search_docs", R"({"query":"  \n "})"),
            "error: Invalid input: missing or empty 'query' (expected non-empty string)");
  EXPECT_EQ(run("search_docs", R"({"query":3})"),
            "error: Invalid input: missing or empty 'query' (expected non-empty string)");
}

TEST(HelpPages, SnippetsAreWindowsAroundTheFirstMatch) {
  docs::DocEntry entry;
  std::string body(3000, 'x');
  // Newlines fall at 60, 121 and so on up to 487 and 548, so neither word written below is split
  // by one.
  for (std::size_t i = 60; i < body.size(); i += 61) body[i] = '\n';
  body.replace(40, 6, "needle");
  body.replace(500, 6, "marker");
  entry.body = body;
  // The text holds no capitals, so the same bytes serve as the lower-case copy.
  entry.body_lower = body;
  auto early = docs::snippet_of(entry, "needle");
  EXPECT_EQ(early.rfind("x", 0), 0u) << early;  // no leading ellipsis
  // The blank and the three UTF-8 bytes of the ellipsis make 4 bytes.
  EXPECT_EQ(early.substr(early.size() - 4), " …");
  EXPECT_EQ(early.find('\n'), std::string::npos);
  auto middle = docs::snippet_of(entry, "marker");
  EXPECT_EQ(middle.rfind("… ", 0), 0u) << middle;
  EXPECT_EQ(middle.substr(middle.size() - 4), " …");
  EXPECT_NE(middle.find("marker"), std::string::npos);
  // Without a match, the first 200 bytes; a window never splits a character.
  entry.body = "# T\n\n" + std::string(194, 'a') + "é tail";
  entry.body_lower = entry.body;
  auto head = docs::snippet_of(entry, "zzz");
  // The heading and its newlines take 5 bytes and the letters 194, so "é" occupies bytes 199 and
  // 200 and a cut at 200 would split it. The window grows by one byte to keep it whole, and the
  // two newlines come out as one blank.
  EXPECT_EQ(head, "# T " + std::string(194, 'a') + "é …");
}

TEST(HelpPages, LoadTakesTheExactPath) {
  const std::string header = "ok: Doc: Agent / Overview\nPath: agent/overview\n\n# Overview";
  EXPECT_EQ(run("load_doc", R"({"doc_path":"agent/overview"})").rfind(header, 0), 0u);
  EXPECT_EQ(run("load_doc", R"({"doc_path":" agent/overview "})").rfind(header, 0), 0u);
  // Apart from surrounding blanks nothing is normalised: an extension, other letter case or a
  // leading slash each make the path unknown.
  for (const char* path : {"agent/overview.md", "AGENT/OVERVIEW", "/agent/overview"})
    EXPECT_EQ(run("load_doc", bj::serialize(bj::object{{"doc_path", path}})),
              std::string("error: Not found: Doc '") + path +
                  "' not found. Call `search_docs` to discover valid paths.");
  EXPECT_EQ(run("load_doc", "{}"),
            "error: Invalid input: missing or empty 'doc_path' (expected string like 'agent/overview')");
}

}  // namespace
