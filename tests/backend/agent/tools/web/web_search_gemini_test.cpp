// The agent tool web_search_gemini against the fake Gemini server on 127.0.0.1, with the
// user's key stored encrypted in the real database: the request, the answer and sources, the
// usage event, and the refusals before any request.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/tools/web/web_search_gemini.hpp"
#include "platform/channel.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_key_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace web = zarvo_backend::agent::tools::web;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::tools::web_search_gemini::WebSearchGeminiTool;
using zarvo_backend::agent::types::AgentEvent;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Each test gets a fresh user, context and fake server. The key is not stored by SetUp, so a test
// can begin without one.
class WebSearchGeminiTest : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    ctx_.db = shared_pool();
    ctx_.user_id = user_;
  }
  void store_key() {
    // The commit is needed before a search: the tool reads the key through the pool, and another
    // connection would not see an uncommitted row.
    auto tx = pool().begin();
    zarvo_backend::services::llm_key_service::save_key(tx, user_, "gemini", "gm-key-0123456789", std::nullopt,
                                                       std::nullopt);
    tx.commit();
  }
  // The base address points at the fake server. No allow list is set although it is a loopback
  // address, so an address from the settings is not held to that rule.
  WebSearchGeminiTool tool() {
    web::WebToolSettings s;
    s.gemini_base_url = server_.url();
    return WebSearchGeminiTool(s);
  }
  std::string search(bj::object args) {
    try {
      return tool().call(std::move(args), ctx_).content;
    } catch (const ToolError& e) {
      return e.display();
    }
  }
  // As a member it is set before SetUp and the test body run and lasts as long as the fixture, so
  // the key is saved and read under the same value.
  zarvo_test::ScopedEnv encryption_{"ENCRYPTION_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="};
  FakeLlmServer server_;
  Uuid user_;
  ToolContext ctx_;
};

TEST_F(WebSearchGeminiTest, AnswersWithSourcesAndReportsItsTokens) {
  store_key();
  // The reply mixes good and odd entries. The part without text is skipped, giving "Paris " + "it
  // is."; the source without a uri is dropped; the second candidate is ignored.
  server_.push(
      Reply::json(200, R"({"candidates":[{"content":{"parts":[{"text":"Paris "},{"x":1},{"text":"it is."}]},
      "groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://a.example/p","title":"A"}},
      {"web":{"title":"no uri"}},{"web":{"uri":"https://a.example/p"}}]}},{"content":{"parts":[{"text":"ignored"}]}}],
      "usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":5}})"));
  auto [tx, rx] = platform::channel<AgentEvent>(8);
  // The sender moves into the context while the test keeps the receiver.
  ctx_.events = std::make_shared<zarvo_backend::agent::types::EventSender>(std::move(tx));
  ctx_.tool_use_id = "toolu_1";
  // The blanks round both values must be gone from the request, the path and the result.
  const std::string out = search({{"query", " capital of France "}, {"model", " gemini-2.5-pro "}});
  auto o = bj::parse(out).as_object();
  EXPECT_EQ(o.at("answer"), "Paris it is.");
  EXPECT_EQ(o.at("count"), 2);
  EXPECT_EQ(o.at("query"), "capital of France");
  // The same address appears twice because sources are not merged, and a missing title becomes an
  // empty string.
  EXPECT_EQ(o.at("results"), (bj::array{{{"snippet", ""}, {"title", "A"}, {"url", "https://a.example/p"}},
                                        {{"snippet", ""}, {"title", ""}, {"url", "https://a.example/p"}}}));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-pro:generateContent");
  // The key travels in a header; the target above shows that it is not part of the URL.
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "gm-key-0123456789");
  EXPECT_EQ(bj::parse(seen[0].body),
            (bj::value{{"contents", bj::array{{{"parts", bj::array{{{"text", "capital of France"}}}}}}},
                       {"tools", bj::array{{{"google_search", bj::object{}}}}}}));
  // This does not wait, so the event must already be in the channel when the search returns.
  auto event = rx.try_receive();
  ASSERT_TRUE(event);
  auto* usage = event->get_if<AgentEvent::SubagentModelUsage>();
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->tool_use_id, "toolu_1");
  EXPECT_EQ(usage->tool_name, "web_search_gemini");
  EXPECT_EQ(usage->model, "gemini-2.5-pro");
  EXPECT_EQ(usage->input_tokens, 12u);
  EXPECT_EQ(usage->output_tokens, 5u);
  // Exactly one usage event is sent for each search.
  EXPECT_FALSE(rx.try_receive());
  // The summary leaves out the empty title and names the shared domain once, although the count
  // stays 2.
  EXPECT_EQ(WebSearchGeminiTool(web::WebToolSettings{}).summarize(out),
            "2 results for \"capital of France\"; top: [A]; domains: [a.example] (" +
                std::to_string(out.size()) + " bytes total)");
}

TEST_F(WebSearchGeminiTest, WithoutAToolUseIdNoEventIsSentAndAnOddAnswerIsEmpty) {
  store_key();
  server_.push(Reply::json(200, R"({"candidates":[]})"));
  // The channel is connected but tool_use_id is left unset, so its absence alone must hold the
  // event back.
  auto [tx, rx] = platform::channel<AgentEvent>(8);
  ctx_.events = std::make_shared<zarvo_backend::agent::types::EventSender>(std::move(tx));
  // A blank model counts as none and selects the default. With no candidates the result is an
  // empty answer, not an error.
  auto o = bj::parse(search({{"query", "q"}, {"model", "   "}})).as_object();
  EXPECT_EQ(o.at("answer"), "");
  EXPECT_EQ(o.at("count"), 0);
  EXPECT_EQ(server_.requests().at(0).target, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_FALSE(rx.try_receive());
}

TEST_F(WebSearchGeminiTest, RefusalsComeBeforeAnyRequest) {
  // No key has been stored yet, so this call must stop at the missing key; the checks below need
  // one.
  EXPECT_EQ(search({{"query", "q"}}),
            "Invalid input: Set your Gemini API key in Settings → LLM before calling web_search_gemini.");
  store_key();
  // The model becomes part of the request path. Each of these would change its segments, start a
  // query, pick another method or break the URL.
  for (const char* model : {"x/../y", "a?b", "m:streamGenerateContent", "a b", "é"}) {
    SCOPED_TRACE(model);
    EXPECT_TRUE(search({{"query", "q"}, {"model", model}}).starts_with("Invalid input: invalid model '"));
  }
  EXPECT_EQ(search({{"query", 1}}), "Invalid input: missing 'query'");
  EXPECT_EQ(search({{"query", "   "}}), "Invalid input: 'query' must not be empty");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebSearchGeminiTest, ServiceFailuresCarryTheirStatusAndBody) {
  store_key();
  // The service's status and full body must appear in the error, so the model can tell a used-up
  // quota from a bad request.
  server_.push(zarvo_test::gemini_wire::error_reply(429, "RESOURCE_EXHAUSTED", "Quota exceeded"));
  server_.push(Reply::text(200, "not json"));
  EXPECT_EQ(search({{"query", "q"}}),
            "Internal error: Gemini web search failed: HTTP 429 Too Many Requests: " +
                zarvo_test::gemini_wire::error_body(429, "RESOURCE_EXHAUSTED", "Quota exceeded"));
  // Only the start is fixed, since the parser's own message follows.
  EXPECT_TRUE(search({{"query", "q"}}).starts_with("Internal error: Gemini response not valid JSON: "));
  server_.set_fallback(Reply::silence());
}

TEST(WebSearchGeminiContract, TheEffectNamesTheHostOfTheGeminiAddress) {
  WebSearchGeminiTool tool{web::WebToolSettings{}};
  auto effects = tool.effect_schema();
  ASSERT_EQ(effects.size(), 1u);
  // get_if yields null when the effect is of another kind, so the check below must come before the
  // host is read.
  auto* http = std::get_if<zarvo_backend::agent::effects::EffectSchema::OutboundHttp>(&effects[0].value);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->domain.text, "generativelanguage.googleapis.com");
  EXPECT_EQ(tool.result_size_threshold(), 0u);
}

}  // namespace
