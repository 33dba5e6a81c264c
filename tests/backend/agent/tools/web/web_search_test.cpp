// The agent tool web_search against a fake Exa search API and a fake Exa MCP endpoint on
// 127.0.0.1: the route chosen, the requests sent, the fallback, the envelope and text readers
// and the summary.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tools/web/web_search.hpp"
#include "support/fake_llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace web = zarvo_backend::agent::tools::web;
namespace ws = zarvo_backend::agent::tools::web_search;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Two separate servers stand for the two routes, so a test can tell by their request lists which
// one was taken and which was left alone.
class WebSearchTest : public ::testing::Test {
 protected:
  // The tool adds its own endings to these bases: /answer or /search to the first, /mcp to the
  // second. It is built anew for each search, after the test has set EXA_API_KEY.
  ws::WebSearchTool tool() {
    web::WebToolSettings s;
    s.exa_api_base_url = api_.url("/api");
    s.exa_mcp_base_url = mcp_.url("/exa");
    return ws::WebSearchTool(s);
  }
  std::string search(bj::object args) {
    try {
      return tool().call(std::move(args), ToolContext{}).content;
    } catch (const ToolError& e) {
      return e.display();
    }
  }
  // The smallest JSON-RPC envelope the tool accepts in practice: the text blocks sit in the first
  // content item of the result.
  static std::string mcp_text_reply(const std::string& text) {
    bj::value envelope = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"result", {{"content", bj::array{{{"type", "text"}, {"text", text}}}}}}};
    return bj::serialize(envelope);
  }
  FakeLlmServer api_;
  FakeLlmServer mcp_;
};

TEST_F(WebSearchTest, WithAKeyAPlainQuestionAsksTheAnswerEndpoint) {
  zarvo_test::ScopedEnv key("EXA_API_KEY", "key-1");
  // The first citation's text of 600 letters must be cut to a snippet of 500. The second has no
  // url and is dropped, and the third has a number as its title, which becomes an empty string.
  // That leaves a count of 2.
  api_.push(Reply::json(200, R"({"answer":"It is 42.","citations":[
      {"title":"Guide","url":"https://docs.example/guide","text":")" +
                                 std::string(600, 't') + R"("},
      {"title":"no url"},
      {"url":"https://b.example/","title":7}]})"));
  const std::string out = search({{"query", "  meaning of life "}, {"num_results", 5}});
  auto o = bj::parse(out).as_object();
  EXPECT_EQ(o.at("answer"), "It is 42.");
  EXPECT_EQ(o.at("count"), 2);
  EXPECT_EQ(o.at("query"), "meaning of life");
  EXPECT_EQ(o.at("results").as_array()[0].as_object().at("snippet").as_string().size(), 500u);
  EXPECT_EQ(o.at("results").as_array()[1],
            (bj::object{{"snippet", ""}, {"title", ""}, {"url", "https://b.example/"}}));
  auto seen = api_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/answer");
  EXPECT_EQ(seen[0].header("x-api-key"), "key-1");
  EXPECT_EQ(seen[0].header("user-agent"), "Zarvo/1.0");
  // The result count is not sent to this endpoint, and asking for 5 does not turn a plain question
  // into a filtered search.
  EXPECT_EQ(bj::parse(seen[0].body), (bj::value{{"query", "meaning of life"}, {"text", true}}));
  EXPECT_TRUE(mcp_.requests().empty());
}

TEST_F(WebSearchTest, FiltersAskTheSearchEndpointAndBuildSourceBlocks) {
  zarvo_test::ScopedEnv key("EXA_API_KEY", "k");
  // Highlights win over the text, which is used only when there are none. The entry without a url
  // is dropped but keeps its place in the numbering, so the untitled third entry is called "Source
  // 3".
  api_.push(Reply::json(200, R"({"results":[
      {"title":"First","url":"https://a.example/1","highlights":["h1","h2"],"text":"ignored"},
      {"title":"No url"},
      {"title":"","url":"https://c.example/3","text":"body three"}]})"));
  // 25 results are reduced to 20. The domains are trimmed, and a leading minus moves one to the
  // excluded list. The bare minus, the empty string and the number are left out without an error.
  const std::string out = search({{"query", "q"},
                                  {"num_results", 25},
                                  {"recency_filter", "week"},
                                  {"domain_filter", bj::array{" a.example ", "-b.example", "-", "", 3}}});
  auto o = bj::parse(out).as_object();
  EXPECT_EQ(
      o.at("answer").as_string(),
      "h1 h2\nSource: First (https://a.example/1)\n\nbody three\nSource: Source 3 (https://c.example/3)");
  EXPECT_EQ(o.at("count"), 2);
  auto body = bj::parse(api_.requests().at(0).body).as_object();
  EXPECT_EQ(api_.requests()[0].target, "/api/search");
  EXPECT_EQ(body.at("numResults"), 20);
  EXPECT_EQ(body.at("type"), "auto");
  EXPECT_EQ(body.at("includeDomains"), bj::array{"a.example"});
  EXPECT_EQ(body.at("excludeDomains"), bj::array{"b.example"});
  EXPECT_EQ(body.at("contents"), (bj::value{{"text", {{"maxCharacters", 3000}}}, {"highlights", true}}));
  // The date depends on the clock, so only its UTC offset is checked.
  const std::string start(body.at("startPublishedDate").as_string());
  EXPECT_TRUE(start.ends_with("+00:00")) << start;
  // "hour" is no window: no date, yet the search endpoint.
  api_.push(Reply::json(200, R"({"results":[]})"));
  search({{"query", "q"}, {"recency_filter", "hour"}});
  EXPECT_EQ(api_.requests().at(1).target, "/api/search");
  EXPECT_FALSE(bj::parse(api_.requests()[1].body).as_object().contains("startPublishedDate"));
}

TEST_F(WebSearchTest, AFailingApiFallsBackToMcpAndBothFailingNameBoth) {
  zarvo_test::ScopedEnv key("EXA_API_KEY", "bad");
  api_.push(Reply::json(401, R"({"error":"invalid key"})"));
  // The run of blanks in the text must be folded to one in the answer.
  mcp_.push(Reply::json(200, mcp_text_reply("Title: T\nURL: https://t.example/\nText: hello   world")));
  // The capture has to exist before the search, since the fallback is reported only in the log and
  // not in the result.
  zarvo_test::LogCapture logs;
  auto o = bj::parse(search({{"query", "q"}})).as_object();
  EXPECT_EQ(logs.count(
                "Exa API failed (Internal error: Exa /answer 401 Unauthorized: {\"error\":\"invalid key\"}), "
                "falling back to MCP"),
            1u);
  EXPECT_EQ(o.at("answer"), "hello world\nSource: T (https://t.example/)");
  EXPECT_EQ(mcp_.requests().at(0).target, "/exa/mcp");
  EXPECT_EQ(mcp_.requests()[0].header("accept"), "application/json, text/event-stream");
  // Without a num_results argument the tool asks for 5.
  EXPECT_EQ(bj::parse(mcp_.requests()[0].body), (bj::value{{"jsonrpc", "2.0"},
                                                           {"id", 1},
                                                           {"method", "tools/call"},
                                                           {"params",
                                                            {{"name", "web_search_exa"},
                                                             {"arguments",
                                                              {{"query", "q"},
                                                               {"numResults", 5},
                                                               {"livecrawl", "fallback"},
                                                               {"type", "auto"},
                                                               {"contextMaxCharacters", 3000}}}}}}));

  // The domain filter changes the route to /search, as the message shows. When both routes fail,
  // both causes are named, the API first.
  api_.push(Reply::json(401, R"({"error":"invalid key"})"));
  mcp_.push(Reply::text(503, "down"));
  EXPECT_EQ(
      search({{"query", "q"}, {"domain_filter", bj::array{"x.example"}}}),
      "Internal error: Exa API failed: Internal error: Exa /search 401 Unauthorized: {\"error\":\"invalid "
      "key\"}; MCP fallback also failed: Internal error: Exa MCP 503 Service Unavailable: down");
  // The MCP arguments have no fields for domains, so the filter is written into the query itself.
  EXPECT_EQ(bj::parse(mcp_.requests().at(1).body).at_pointer("/params/arguments/query"), "q site:x.example");
}

TEST_F(WebSearchTest, WithoutAKeyTheMcpRouteAnswersAloneAndItsFailuresStandUnchanged) {
  // A key made of blanks counts as no key, so the API must not be asked at all.
  zarvo_test::ScopedEnv key("EXA_API_KEY", "   ");
  // An event stream whose third data line is the envelope.
  mcp_.push(Reply::sse({"event: message\n", "data: {\"jsonrpc\":\"2.0\"}\n", "data: not json\n",
                        "data: " + mcp_text_reply("Title: A\nURL: https://a.example/\nText: one") + "\n\n"}));
  // The first data line is valid JSON but holds neither a result nor an error, and the second is
  // not JSON. The reader has to pass over both to find the envelope.
  auto o = bj::parse(search({{"query", "q"}})).as_object();
  EXPECT_EQ(o.at("count"), 1);
  // An error wins over a result in the same envelope. This one carries no message, so a fixed text
  // stands in.
  mcp_.push(Reply::json(200, R"({"jsonrpc":"2.0","error":{"code":-1},"result":{}})"));
  EXPECT_EQ(search({{"query", "q"}}), "Internal error: Exa MCP error: unknown error");
  mcp_.push(Reply::text(200, "nothing here"));
  EXPECT_EQ(search({{"query", "q"}}), "Internal error: Exa MCP returned no parseable envelope");
  // Text made only of blanks is treated as empty, not as an answer.
  mcp_.push(Reply::json(200, R"({"result":{"content":[{"type":"text","text":"  "}]}})"));
  EXPECT_EQ(search({{"query", "q"}}), "Internal error: Exa MCP returned empty content");
  // An answer past the read limit is a body failure, not a whole body in memory.
  mcp_.push(Reply::sse(std::vector<std::string>(17, std::string(1024 * 1024, ' '))));
  // The body has 17 MiB and the limit is 16 * 1024 * 1024 = 16777216 bytes.
  EXPECT_EQ(search({{"query", "q"}}),
            "Internal error: Exa MCP body: the answer is larger than 16777216 bytes");
  // Checked after all the failures above: none of them may lead back to the API.
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_EQ(search({{"query", 3}}), "Invalid input: missing 'query'");
  EXPECT_EQ(search({{"query", " \t"}}), "Invalid input: 'query' must not be empty");
}

TEST(WebSearchReaders, DomainFiltersRecencyAndTheEnrichedQuery) {
  // Blanks are trimmed outside the minus and also after it, so "- c.example " gives c.example.
  auto [include, exclude] = ws::split_domain_filter({" a.example ", "-b.example", "-", "", "- c.example "});
  EXPECT_EQ(include, std::vector<std::string>{"a.example"});
  EXPECT_EQ(exclude, (std::vector<std::string>{"b.example", "c.example"}));
  // The names of the windows are matched with their case, so "Week" yields no date.
  EXPECT_EQ(ws::recency_to_start_date("Week"), std::nullopt);
  // The query comes first, then the domains in their given order, with excluded ones as -site:,
  // and the time window last.
  EXPECT_EQ(ws::enrich_query_for_mcp("q", {5, "week", {" a.example", "-b.example", "-"}}),
            "q site:a.example -site:b.example past week");
  // A window that is not known adds nothing to the query.
  EXPECT_EQ(ws::enrich_query_for_mcp("q", {5, "hour", {}}), "q");
}

TEST(WebSearchReaders, EnvelopesComeFromEventLinesOrPlainJson) {
  // The first line with a usable envelope wins and later ones are not read. Blanks before "data:"
  // and the CR at the line's end do no harm.
  EXPECT_EQ(ws::parse_mcp_envelope("  data:  {\"result\":1}\r\ndata: {\"error\":2}\n"),
            bj::value({{"result", 1}}));
  EXPECT_EQ(ws::parse_mcp_envelope("{\"error\":{\"message\":\"m\"}}"),
            bj::value({{"error", {{"message", "m"}}}}));
  // No data line holds an object with a result or an error, and the text as a whole is not JSON
  // either, so there is no envelope.
  EXPECT_EQ(ws::parse_mcp_envelope("data: [1]\n{\"x\":1}"), std::nullopt);
  EXPECT_EQ(ws::parse_mcp_envelope(""), std::nullopt);
}

TEST(WebSearchReaders, TextBlocksFollowTheirLineRules) {
  // A Title line opens a block, so the URL and text before the first one are lost. The Highlights
  // label and the ruled line are dropped, while the line after the label joins the text. A block
  // without a URL is left out, and the later of two URLs counts.
  const std::string text =
      "URL: https://lost.example/\nintro\nTitle:  One \nURL: https://one.example/\nText: first\n"
      "Highlights:\nafter highlights\n  --- rule\n\nTitle: No url\nText: dropped\n"
      "Title: Two\r\nURL: https://x/\r\nURL: https://two.example/\r\nText:   \r\n";
  auto entries = ws::parse_mcp_text_blocks(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (ws::McpEntry{"One", "https://one.example/", "first\nafter highlights"}));
  EXPECT_EQ(entries[1], (ws::McpEntry{"Two", "https://two.example/", ""}));
}

TEST(WebSearchReaders, TheSummaryCountsQuotesAndListsTitlesAndDomains) {
  // The count is taken from its field, 7, not from the four entries. Titles come from the first
  // three: the empty one is skipped, the one of 70 letters is cut to 60, and "Fourth" is never
  // reached. Domains are sorted and listed once; "not a url" has none.
  const std::string content = R"({"count":7,"query":"say \"hi\"\n","results":[
      {"title":"First","url":"https://b.example/1"},{"title":"","url":"https://a.example/2"},
      {"title":")" + std::string(70, 'x') +
                              R"(","url":"https://b.example/3"},
      {"title":"Fourth","url":"not a url"}]})";
  EXPECT_EQ(ws::search_summary("web_search", content),
            "7 results for \"say \\\"hi\\\"\\n\"; top: [First | " + std::string(60, 'x') +
                "]; domains: [a.example, b.example] (" + std::to_string(content.size()) + " bytes total)");
  // Missing members are filled in and cause no failure; only text that is not JSON gets the other
  // message.
  EXPECT_EQ(ws::search_summary("web_search", "{}"),
            "0 results for \"(?)\"; top: []; domains: [] (2 bytes total)");
  EXPECT_EQ(ws::search_summary("web_search", "nope"),
            "(web_search result — 4 bytes; couldn't parse for summary)");
  EXPECT_EQ(ws::quoted_literal(std::string("a\0b\x01\\", 5)), "\"a\\0b\\u{1}\\\\\"");
  ws::WebSearchTool tool{web::WebToolSettings{}};
  EXPECT_EQ(tool.summarize("x"), "(web_search result — 1 bytes; couldn't parse for summary)");
  EXPECT_EQ(tool.result_size_threshold(), 0u);
}

}  // namespace
