// The mock provider, the provider's client settings, the stream of a call and the error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "llm/llm_error.hpp"
#include "llm_core/http.hpp"
#include "llm_core/mock.hpp"
#include "llm_core/provider.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo_llm_core::mock::MockLlmProvider;
using zarvo_llm_core::provider::LlmError;
using zarvo_llm_core::provider::LlmResult;
using zarvo_llm_core::types::CompletionRequest;
using zarvo_llm_core::types::LlmChunk;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::StreamEvent;

// Takes the stream by value, so it is destroyed when this returns. Error items are kept in the
// result like any other item; the loop stops only when next() gives an empty optional.
template <class T>
std::vector<LlmResult<T>> drain_provider(zarvo_llm_core::provider::LlmStream<T> stream) {
  std::vector<LlmResult<T>> out;
  while (auto item = stream.next()) out.push_back(std::move(*item));
  return out;
}

TEST(MockProvider, CompletionPiecesOfFiftyBytesThenUsage) {
  using Text = LlmChunk::Text;
  using Usage = LlmChunk::Usage;
  // 120 bytes come out as pieces of 50, 50 and 20. The usage item counts the response bytes
  // divided by four and rounded down: 120 / 4 = 30.
  const std::string a120(120, 'a');
  // The two-byte character fills bytes 50 and 51, so a cut at 50 would split it. The first piece
  // backs up to 49 bytes and the character goes whole into the next one; 51 / 4 rounds down to 12.
  const std::string cut = std::string(49, 'b') + "\xc3\xa9";  // 49 bytes and a two-byte character
  // The three-byte character fills bytes 49 to 51, so the first piece ends at 48 and the remaining
  // 4 bytes travel together. The total is 52 bytes, giving 13.
  const std::string euro =
      std::string(48, 'c') + "\xe2\x82\xac" + "d";  // a three-byte character over byte 50
  struct Case {
    std::string response;
    std::vector<LlmChunk> items;
  };
  // An empty response yields no text item at all, only the usage. Exactly 50 bytes stay one piece
  // with no empty piece after it. The input count is 100 in each case, whatever the response.
  const std::vector<Case> cases = {
      {"{}", {Text{"{}"}, Usage{100, 0}}},
      {"", {Usage{100, 0}}},
      {a120,
       {Text{std::string(50, 'a')}, Text{std::string(50, 'a')}, Text{std::string(20, 'a')}, Usage{100, 30}}},
      {cut, {Text{std::string(49, 'b')}, Text{"\xc3\xa9"}, Usage{100, 12}}},
      {euro,
       {Text{std::string(48, 'c')},
        Text{"\xe2\x82\xac"
             "d"},
        Usage{100, 13}}},
      {std::string(50, 'e'), {Text{std::string(50, 'e')}, Usage{100, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    auto mock = MockLlmProvider::with_response(c.response);
    boost::json::value schema = {{"type", "object"}};
    auto items = drain_provider(mock.stream_completion("ignored prompt", schema));
    std::vector<LlmChunk> got;
    for (auto& item : items) {
      // Index 0 is the chunk alternative. The ASSERT leaves the test here, since std::get on an
      // error item would throw instead of giving a readable failure.
      ASSERT_EQ(item.index(), 0u) << "an error item";
      got.push_back(std::get<LlmChunk>(item));
    }
    EXPECT_EQ(got, c.items);
  }
}

// The response text given to the mock plays no part here: a filled request and a default one both
// get one error item and nothing after it.
TEST(MockProvider, ConversationIsTheSingle503Error) {
  auto mock = MockLlmProvider::with_response("{}");
  CompletionRequest request;
  request.system = "sys";
  request.messages = {Message::user("hello")};
  request.max_tokens = 10;
  // Each req is a copy of a list element, so moving it into the call leaves the list untouched.
  for (auto req : {request, CompletionRequest{}}) {
    auto items = drain_provider(mock.stream_conversation(std::move(req)));
    ASSERT_EQ(items.size(), 1u);
    const auto* error = std::get_if<LlmError>(&items[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error,
              LlmError(LlmError::ApiError{"mock", 503,
                                          "No LLM provider is configured for this user. Add an API key in "
                                          "Settings \u2192 LLM, or set ANTHROPIC_API_KEY / GEMINI_API_KEY in "
                                          "the desktop environment."}));
  }
  // Copies share the response text.
  auto copy = mock;
  // Compares addresses, not contents: equal text in two separate strings would not show that the
  // copy shares it.
  EXPECT_EQ(&copy.response(), &mock.response());
}

// No request is sent; the test only reads the options the client was built with.
TEST(BuildClient, ReadTimeoutIsTheLargerStreamTimeout) {
  using zarvo_llm_core::http::StreamTimeouts;
  struct Case {
    StreamTimeouts timeouts;
    std::chrono::milliseconds read;
  };
  // The larger value wins in either position: {120s, 600s} gives 600s and {900s, 30s} gives 900s.
  // The connect, keepalive and idle settings stay the same for all three pairs.
  for (const auto& c : std::vector<Case>{{{120s, 600s}, 600s}, {{600s, 600s}, 600s}, {{900s, 30s}, 900s}}) {
    auto client = zarvo_llm_core::http::build_client(c.timeouts);
    const auto& o = client.options();
    EXPECT_EQ(o.read_timeout, c.read);
    EXPECT_EQ(o.connect_timeout, 10s);
    EXPECT_EQ(o.tcp_keepalive, 30s);
    EXPECT_EQ(o.idle_connection_timeout, 60s);
  }
}

TEST(LlmStream, DroppingTheStreamStopsItsProducerWithoutWaiting) {
  // Both flags are written by the producer and read by the test thread, hence atomic. They live
  // outside the inner block because the producer still writes to them after the stream is gone.
  std::atomic<bool> producer_saw_close{false};
  std::atomic<bool> producer_done{false};
  auto start = std::chrono::steady_clock::now();
  {
    auto stream = zarvo_llm_core::provider::spawn_stream<StreamEvent>(2, [&](auto& tx, std::stop_token stop) {
      for (int i = 0;; ++i) {
        // The loop has no end of its own; a send that returns false, once the reader has gone, is
        // the only way out.
        if (!tx.send(StreamEvent::TextDelta{std::to_string(i)}, stop)) {
          producer_saw_close = true;
          break;
        }
      }
      // A producer that ignores the close keeps running; the drop must not wait for it.
      std::this_thread::sleep_for(300ms);
      producer_done = true;
    });
    auto first = stream.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<StreamEvent>(*first), StreamEvent(StreamEvent::TextDelta{"0"}));
  }
  // The limit lies below the producer's 300ms sleep. A drop that waited for the producer would
  // take at least 300ms and would also find producer_done already set.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(producer_done);
  // Polls up to 100 times 10ms, about a second, and stops early once the producer is done. It also
  // keeps the captured flags alive until the producer's last write.
  for (int i = 0; i < 100 && !producer_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(producer_saw_close);
  EXPECT_TRUE(producer_done);
}

TEST(LlmStream, AnErrorItemEndsTheStreamAndTheStreamMovesBetweenThreads) {
  auto stream = zarvo_llm_core::provider::spawn_stream<LlmChunk>(64, [](auto& tx, std::stop_token stop) {
    tx.send(LlmChunk::Text{"a"}, stop);
    tx.send(LlmError(LlmError::Timeout{}), stop);
  });
  std::vector<LlmResult<LlmChunk>> items;
  // The stream is moved into the lambda, which must be mutable so that s can be moved on into
  // drain_provider.
  std::thread reader([&, s = std::move(stream)]() mutable { items = drain_provider(std::move(s)); });
  // The join must come before items is read, as the reader thread assigns it.
  reader.join();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<LlmChunk>(items[0]), LlmChunk(LlmChunk::Text{"a"}));
  EXPECT_EQ(std::get<LlmError>(items[1]), LlmError(LlmError::Timeout{}));
}

// The shape every network client has: a task streams an HTTP body into the channel.
TEST(LlmStream, DroppingAStreamFedByATransferClosesTheConnectionAtOnce) {
  zarvo_test::FakeLlmServer server;
  // 200 events with 50ms pauses need about 10 seconds, so the body is far from finished when the
  // stream is dropped.
  server.push(zarvo_test::Reply::sse(std::vector<std::string>(200, "data: {}\n\n")).pause_each(50ms));
  auto client = zarvo_llm_core::http::build_client({120s, 600s});
  auto stream = zarvo_llm_core::provider::spawn_stream<StreamEvent>(
      64, [client, url = server.url("/v1/chat/completions")](auto& tx, std::stop_token stop) {
        try {
          client.stream({"POST", url, {}, "{}"},
                        {.on_data =
                             [&](std::string_view block) {
                               // Passes the result of send back to the transfer, so a closed
                               // channel is reported to it as well as the stop token.
                               return tx.send(StreamEvent::TextDelta{std::string(block)}, stop);
                             }},
                        stop);
        } catch (const platform::http_client::Error& e) {
          // A failed transfer becomes an error item for the reader instead of an exception leaving
          // the task.
          tx.send(LlmError::http(e), stop);
        }
      });
  auto first = stream.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<StreamEvent>(*first), StreamEvent(StreamEvent::TextDelta{"data: {}\n\n"}));
  auto start = std::chrono::steady_clock::now();
  { auto dropped = std::move(stream); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(server.wait_for_early_closes(1, 2s));
  // Stricter than the 2s allowed for the wait above: a close seen after 1.5s would pass that check
  // and fail this one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Each error variant: its text form, and the answer of a request that fails with it.
TEST(LlmErrorAnswer, EveryVariantAnswers500WithItsMessage) {
  using platform::http_client::Error;
  // text is the error's own text form; message is what the application error and the HTTP answer
  // carry. They differ for Timeout and RateLimited.
  struct Case {
    LlmError error;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {LlmError::http(
           Error(Error::Kind::Connect, "Failed to connect to 127.0.0.1 port 9: Connection refused")),
       "HTTP error: Failed to connect to 127.0.0.1 port 9: Connection refused",
       "HTTP error: Failed to connect to 127.0.0.1 port 9: Connection refused"},
      {LlmError::ApiError{"claude", 529, "{\"error\":\"overloaded\"}"},
       "API error from claude: status 529 - {\"error\":\"overloaded\"}",
       "API error from claude: status 529 - {\"error\":\"overloaded\"}"},
      {LlmError::ParseError{"expected value at line 1 column 1"},
       "Parse error: expected value at line 1 column 1", "Parse error: expected value at line 1 column 1"},
      {LlmError::Timeout{}, "Timeout", "LLM request timed out"},
      {LlmError::RateLimited{"openai", "slow down"}, "Rate limited by openai (upstream 429): slow down",
       "Rate limited by upstream provider openai, please try again later: slow down"},
  };
  platform::http::Router router;
  // The handler captures this by reference and throws the error it points at. The loop below
  // therefore advances this same variable and waits for each answer before moving on.
  std::size_t index = 0;
  router.get("/fail", [&](platform::http::Request&) -> platform::http::Response {
    throw zarvo_backend::llm::to_app_error(cases[index].error);
  });
  router.on_exception(zarvo_backend::error::map_exception);
  platform::http::Server server;
  // Port 0 lets the system pick a free port, which local_port() then reports for the request URL.
  server.bind("127.0.0.1", 0);
  server.serve(router);
  for (index = 0; index < cases.size(); ++index) {
    const auto& c = cases[index];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    auto app = zarvo_backend::llm::to_app_error(c.error);
    EXPECT_EQ(app.kind(), zarvo_backend::error::AppError::Kind::Llm);
    EXPECT_EQ(app.display(), "LLM error: " + c.message);
    auto answer =
        zarvo_test::http_request("GET", "http://127.0.0.1:" + std::to_string(server.local_port()) + "/fail");
    EXPECT_EQ(answer.status, 500);
    auto body = boost::json::parse(answer.body);
    EXPECT_EQ(body.at("error").at("code"), "LLM_ERROR");
    EXPECT_EQ(body.at("error").at("message").as_string(), c.message);
  }
  // The error's own text contains "(upstream 429)", as the RateLimited case above shows; the text
  // of the converted error must not.
  EXPECT_EQ(std::string(zarvo_backend::llm::to_app_error(LlmError::RateLimited{"p", "m"}).text())
                .find("(upstream 429)"),
            std::string::npos);
}

}  // namespace
