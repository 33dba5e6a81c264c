// The cloud gateway provider against a scripted gateway on 127.0.0.1: the NDJSON answer
// lines, error lines and answers, the request bodies, the active-provider request and
// what reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "llm/remote.hpp"
#include "llm_core/streaming.hpp"
#include "support/fake_llm_server.hpp"
#include "support/test_util.hpp"

namespace {

namespace remote = zarvo_backend::llm::remote;
namespace types = zarvo_llm_core::types;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_llm_core::provider::LlmError;
using zarvo_llm_core::provider::LlmResult;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;
using Event = types::StreamEvent;
using Chunk = types::LlmChunk;

// Checks how the gateway client turns a scripted HTTP answer into stream items, and what it sends
// and logs on the way. A test queues a reply on the fake server, makes the call, drains the stream
// and then reads the server's request record, so the reply has to be queued before the call.
// Failures of a stream arrive as its last item, whether they come from an error line, an
// unreadable line, an HTTP status or the connection; only set_active_provider throws. The token is
// distinctive text so that a search of the log can find it.
constexpr const char* kToken = "gw-secret-token-7f3a";
// Fixed instead of random, because request bodies and paths are compared with literals that
// contain it.
const platform::Uuid kUser = *platform::Uuid::parse("0b6c9a5e-1f2d-4c3b-9a8e-7d6c5b4a3f21");

// An NDJSON answer whose pieces the client receives as separate blocks.
Reply ndjson(std::vector<std::string> pieces) {
  // Builds the reply piece by piece. The pieces need not end where lines end, which lets tests
  // split a line or even a character between blocks.
  Reply r;
  r.headers.emplace_back("content-type", "application/x-ndjson");
  // Chunked framing sends each piece as a chunk of its own, with no total length announced up
  // front.
  r.framing = Reply::Framing::Chunked;
  for (auto& p : pieces) r.body.push_back({std::move(p), std::chrono::milliseconds(0)});
  return r;
}

// Reads until next() returns nothing and keeps errors as ordinary items, so a test sees both what
// came before an error and that nothing followed it. The stream is taken by value and ends with
// this call.
template <class T>
std::vector<LlmResult<T>> drain(zarvo_llm_core::provider::LlmStream<T> stream) {
  std::vector<LlmResult<T>> out;
  while (auto item = stream.next()) out.push_back(std::move(*item));
  return out;
}

// The first test compares the whole serialized body, so a change to the text or to the limit of 64
// has to be made there too.
types::CompletionRequest hello_request() {
  types::CompletionRequest request;
  request.messages.push_back(types::Message::user("hello"));
  request.max_tokens = 64;
  return request;
}

class GatewayProvider : public ::testing::Test {
 protected:
  // Makes a new client at each call, so nothing a test observes depends on a client kept from an
  // earlier call.
  std::shared_ptr<const remote::GatewayClient> gateway() const {
    return remote::GatewayClient::make(server_.url(), kToken);
  }
  std::vector<LlmResult<Event>> converse(Reply reply) {
    server_.push(std::move(reply));
    return drain(gateway()->for_user(kUser)->stream_conversation(hello_request()));
  }
  // Same path as converse(), but through the completion call, whose items are chunks instead of
  // events. Without a schema the caller passes std::nullopt.
  std::vector<LlmResult<Chunk>> complete(Reply reply, const std::optional<boost::json::value>& schema) {
    server_.push(std::move(reply));
    return drain(gateway()->for_user(kUser)->stream_completion("say hi", schema));
  }
  // Requests are counted from 0 within one test, as each test has its own server. at() throws if
  // the call never arrived.
  boost::json::value sent_body(std::size_t i = 0) const {
    return boost::json::parse(server_.requests().at(i).body);
  }

  FakeLlmServer server_;
};

Event text(std::string t) {
  return Event(Event::TextDelta{std::move(t)});
}

TEST_F(GatewayProvider, ThreeLinesGiveTheTextDeltaAndDoneWithTheBlankLineSkipped) {
  // Three blocks give two items: the middle one holds just a line end and must yield neither an
  // item nor a parse error.
  auto items =
      converse(ndjson({"{\"type\":\"text_delta\",\"text\":\"Hi\"}\n", "\n", "{\"type\":\"done\"}\n"}));
  ASSERT_EQ(items.size(), 2u);
  // Comparing whole results checks the kind as well as the content, so an error in this place
  // could not pass for an event.
  EXPECT_EQ(items[0], LlmResult<Event>(text("Hi")));
  EXPECT_EQ(items[1], LlmResult<Event>(Event(Event::Done{})));

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/stream-conversation");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Members ordered by name at every level, as a JSON value keeps them.
  EXPECT_EQ(
      seen[0].body,
      R"({"request":{"max_tokens":64,"messages":[{"content":[{"text":"hello","type":"text"}],"role":"user"}],)"
      R"("model":null,"system":null,"tools":[]},"user_id":"0b6c9a5e-1f2d-4c3b-9a8e-7d6c5b4a3f21"})");
}

TEST_F(GatewayProvider, CarriageReturnLineEndsReadLikePlainOnes) {
  // The first block carries two complete lines, and the second begins with an empty line made of
  // "\r\n" alone. A kept "\r" would make that line look non-blank.
  auto items = converse(
      ndjson({"{\"type\":\"text_delta\",\"text\":\"a\"}\r\n{\"type\":\"text_delta\",\"text\":\"b\"}\r\n",
              "\r\n{\"type\":\"done\"}\r\n"}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], LlmResult<Event>(text("a")));
  EXPECT_EQ(items[1], LlmResult<Event>(text("b")));
  EXPECT_EQ(items[2], LlmResult<Event>(Event(Event::Done{})));
}

TEST_F(GatewayProvider, LastLineWithoutLineEndIsDelivered) {
  // The stop line is split over two blocks and has no line end, so it can be read only once the
  // body is over. No done event is added for an answer that lacks one.
  auto items = converse(ndjson(
      {"{\"type\":\"text_delta\",\"text\":\"x\"}\n", "{\"type\":\"stop\",", "\"reason\":\"end_turn\"}"}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], LlmResult<Event>(text("x")));
  EXPECT_EQ(items[1], LlmResult<Event>(Event(Event::Stop{types::StopReason::EndTurn})));
}

TEST_F(GatewayProvider, MultiByteCharacterSplitBetweenBlocksArrivesWhole) {
  // The first block ends after c3, the first byte of the two-byte é, and the second after e2 82,
  // two of the three bytes of €. Bytes must be joined up to the line end before they are read as
  // text.
  auto reply = ndjson(
      {"{\"type\":\"text_delta\",\"text\":\"caf\xc3", "\xa9 \xe2\x82", "\xac\"}\n{\"type\":\"done\"}\n"});
  // The pause keeps the blocks apart on the wire; sent back to back, they could be received as one
  // and the split would go untested.
  reply.pause_each(std::chrono::milliseconds(30));
  auto items = converse(std::move(reply));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], LlmResult<Event>(text("caf\xc3\xa9 \xe2\x82\xac")));
}

TEST_F(GatewayProvider, RateLimitLineEndsTheStreamAndNothingAfterItIsRead) {
  // The HTTP status is a success here; the 429 stands inside the line and becomes RateLimited with
  // the provider named there. The text and done lines after it must not appear.
  auto items = converse(
      ndjson({"{\"type\":\"text_delta\",\"text\":\"partial\"}\n",
              "{\"type\":\"error\",\"message\":\"slow down\",\"status\":429,\"provider\":\"claude\"}\n",
              "{\"type\":\"text_delta\",\"text\":\"after\"}\n{\"type\":\"done\"}\n"}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], LlmResult<Event>(text("partial")));
  EXPECT_EQ(items[1], LlmResult<Event>(LlmError(LlmError::RateLimited{"claude", "slow down"})));
}

struct ErrorLineCase {
  const char* line;
  LlmError expected;
};

TEST_F(GatewayProvider, ErrorLinesReadAsTheirErrorOrAsAnUnknownGatewayError) {
  // The one result for every error line whose message or status is missing or unusable; nothing
  // from such a line is carried over.
  const LlmError unknown = LlmError::ApiError{"gateway", 502, "Unknown gateway error"};
  // A missing or null provider reads as "gateway", and neither member order nor extra members
  // matter. The status must be a whole number that fits 16 unsigned bits: -1, 65536, 500.5 and the
  // string "500" are refused.
  const std::vector<ErrorLineCase> cases = {
      {R"({"type":"error","message":"boom","status":500})", LlmError::ApiError{"gateway", 500, "boom"}},
      {R"({"type":"error","message":"boom","status":500,"provider":null})",
       LlmError::ApiError{"gateway", 500, "boom"}},
      {R"({"status":503,"provider":"gemini","message":"down","type":"error","extra":[1]})",
       LlmError::ApiError{"gemini", 503, "down"}},
      {R"({"type":"error","message":"limit","status":429})", LlmError::RateLimited{"gateway", "limit"}},
      {R"({"type":"error","message":"lost"})", unknown},
      {R"({"type":"error","status":500})", unknown},
      {R"({"type":"error","message":"m","status":-1})", unknown},
      {R"({"type":"error","message":"m","status":65536})", unknown},
      {R"({"type":"error","message":"m","status":500.5})", unknown},
      {R"({"type":"error","message":"m","status":"500"})", unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The done line behind each case makes the count of one meaningful: an unknown error ends the
    // stream just as a readable one does.
    auto items = converse(ndjson({std::string(c.line) + "\n{\"type\":\"done\"}\n"}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], LlmResult<Event>(c.expected));
  }
}

TEST_F(GatewayProvider, LineThatIsNotJsonOrNotAnItemGivesOneParseErrorAndEndsTheStream) {
  // Three ways to fail: text that is not JSON, an object with an unknown type, and valid JSON that
  // is not an object.
  for (std::string bad : {"not json at all", "{\"type\":\"no_such_event\"}", "[1,2]"}) {
    SCOPED_TRACE(bad);
    // The good line before the bad one shows that items already read are still delivered.
    auto items = converse(ndjson({"{\"type\":\"text_delta\",\"text\":\"ok\"}\n" + bad + "\n",
                                  "{\"type\":\"text_delta\",\"text\":\"later\"}\n{\"type\":\"done\"}\n"}));
    ASSERT_EQ(items.size(), 2u);
    const auto* error = std::get_if<LlmError>(&items[1]);
    ASSERT_NE(error, nullptr);
    const auto* parse = error->get_if<LlmError::ParseError>();
    ASSERT_NE(parse, nullptr);
    EXPECT_THAT(parse->text, StartsWith("Failed to parse gateway event: "));
    // Some cause must follow the prefix, but its wording is left open because it comes from the
    // parser.
    EXPECT_GT(parse->text.size(), std::string("Failed to parse gateway event: ").size());
  }
}

TEST_F(GatewayProvider, HttpErrorAnswersGiveApiErrorFromTheGatewayWithTheBodyText) {
  // The capture has to exist before the call, or the warning would be missed.
  zarvo_test::LogLines logs;
  auto items = converse(Reply::json(429, R"({"error":"quota"})"));
  ASSERT_EQ(items.size(), 1u);
  // A 429 as the HTTP status stays an ApiError with the raw body as its message. Only a 429 inside
  // an error line becomes RateLimited.
  EXPECT_EQ(items[0], LlmResult<Event>(LlmError(LlmError::ApiError{"gateway", 429, R"({"error":"quota"})"})));
  auto warned = logs.matching("gateway_non_2xx");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("status=429"));

  // An empty error body still gives one item, with empty text, not an empty stream.
  items = converse(Reply::text(503, ""));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], LlmResult<Event>(LlmError(LlmError::ApiError{"gateway", 503, ""})));
}

TEST_F(GatewayProvider, CompletionBodyHoldsTheSchemaOnlyWhenGiven) {
  // Two lines of the completion kind; the usage line's 3 and 1 are the input and output tokens, in
  // that order.
  auto items = complete(ndjson({"{\"type\":\"text\",\"content\":\"hi\"}\n",
                                "{\"type\":\"usage\",\"input_tokens\":3,\"output_tokens\":1}\n"}),
                        std::nullopt);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], LlmResult<Chunk>(Chunk(Chunk::Text{"hi"})));
  EXPECT_EQ(items[1], LlmResult<Chunk>(Chunk(Chunk::Usage{3, 1})));
  EXPECT_EQ(server_.requests().at(0).target, "/v1/stream-completion");
  EXPECT_EQ(server_.requests().at(0).body,
            R"({"prompt":"say hi","user_id":"0b6c9a5e-1f2d-4c3b-9a8e-7d6c5b4a3f21"})");

  auto schema =
      boost::json::parse(R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})");
  // The returned items do not matter here, only the body that was sent.
  complete(ndjson({"{\"type\":\"text\",\"content\":\"{}\"}\n"}), schema);
  // Index 1, because the call without a schema was this server's request 0.
  auto body = sent_body(1);
  ASSERT_TRUE(body.as_object().contains("json_schema"));
  // JSON objects compare equal whatever the order of their members, so "b" standing before "a" in
  // the schema does no harm.
  EXPECT_EQ(body.at("json_schema"), schema);
  EXPECT_THAT(server_.requests().at(1).body, StartsWith("{\"json_schema\":"));
}

TEST_F(GatewayProvider, BodyThatBreaksOffAfterItemsGivesAnHttpErrorLast) {
  zarvo_test::LogLines logs;
  // cut() breaks the connection off inside the second line. The half line must not be tried as
  // JSON: the result is an HTTP error, not a parse error.
  auto items = converse(ndjson({"{\"type\":\"text_delta\",\"text\":\"a\"}\n", "{\"type\":\"te"}).cut());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], LlmResult<Event>(text("a")));
  const auto* error = std::get_if<LlmError>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->get_if<LlmError::HttpError>(), nullptr) << error->text();
  EXPECT_EQ(logs.matching("gateway_stream_chunk_error").size(), 1u);
  // The end line is logged for a complete body only, so the log tells a broken answer from a
  // finished one.
  EXPECT_TRUE(logs.matching("gateway_stream_end").empty());
}

TEST_F(GatewayProvider, UnreachableGatewayGivesAnHttpErrorAndLogsTheFailedPost) {
  zarvo_test::LogLines logs;
  std::string url;
  {
    // A server is started just to obtain an address and is gone at the end of the block, so the
    // call below finds nobody listening there.
    FakeLlmServer gone;
    url = gone.url();
  }
  auto items =
      drain(remote::GatewayClient::make(url, kToken)->for_user(kUser)->stream_conversation(hello_request()));
  ASSERT_EQ(items.size(), 1u);
  const auto* error = std::get_if<LlmError>(&items[0]);
  ASSERT_NE(error, nullptr);
  ASSERT_NE(error->get_if<LlmError::HttpError>(), nullptr);
  // The kind tells a connection that was never made from one that broke off later.
  EXPECT_EQ(error->get_if<LlmError::HttpError>()->kind, platform::http_client::Error::Kind::Connect);
  EXPECT_EQ(logs.matching("gateway_post_failed").size(), 1u);
}

TEST_F(GatewayProvider, LogsTellTheCallButNeverCarryTheToken) {
  zarvo_test::LogLines logs;
  converse(ndjson({"{\"type\":\"done\"}\n"}));
  // A failing call next to a good one: both log their start and response, but just the good one
  // reaches the end of a stream.
  converse(Reply::json(500, "no"));
  auto start = logs.matching("gateway_post_start");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_THAT(start[0], HasSubstr(server_.url("/v1/stream-conversation")));
  EXPECT_THAT(start[0], HasSubstr("body_len="));
  EXPECT_EQ(logs.matching("gateway_post_response").size(), 2u);
  auto end = logs.matching("gateway_stream_end");
  ASSERT_EQ(end.size(), 1u);
  // {"type":"done"} is 15 characters and its line end makes 16, so the total counts the body and
  // not the chunk framing.
  EXPECT_THAT(end[0], HasSubstr("total_bytes=16"));
  EXPECT_TRUE(logs.matching(kToken).empty());
  // Catches a logged authorization header even if the token in it were masked.
  EXPECT_TRUE(logs.matching("Bearer").empty());
}

TEST_F(GatewayProvider, SetActiveProviderSendsTheNameOrNullAndFailsOnErrorStatuses) {
  server_.push(Reply::text(204, ""));
  // No provider is sent as an explicit null; the member is not left out.
  gateway()->set_active_provider(kUser, std::nullopt);
  server_.push(Reply::json(200, "{}"));
  gateway()->set_active_provider(kUser, std::string("anthropic"));
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/keys/0b6c9a5e-1f2d-4c3b-9a8e-7d6c5b4a3f21/active");
  EXPECT_EQ(seen[0].body, R"({"provider":null})");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"provider":"anthropic"})");

  // Statuses from both error classes must throw, up to 599 at the upper end. Each round queues its
  // own reply, since each makes its own call.
  for (int status : {404, 400, 500, 599}) {
    SCOPED_TRACE(status);
    server_.push(Reply::json(status, "{}"));
    try {
      gateway()->set_active_provider(kUser, std::string("claude"));
      // Records a failure without throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << "no error";
    } catch (const remote::GatewayError& e) {
      EXPECT_THAT(e.what(), HasSubstr(std::to_string(status)));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr(kToken)));
    }
  }
}

TEST_F(GatewayProvider, DroppedStreamStopsTheCallWithoutWaitingForTheWholeAnswer) {
  auto reply = ndjson({"{\"type\":\"text_delta\",\"text\":\"1\"}\n",
                       "{\"type\":\"text_delta\",\"text\":\"2\"}\n", "{\"type\":\"done\"}\n"});
  // With 300 ms at each piece, most of the answer is still to come when the first event has been
  // read.
  reply.pause_each(std::chrono::milliseconds(300));
  server_.push(std::move(reply));
  {
    // The client and the per-user provider are temporaries that end with this statement, so the
    // stream itself has to keep alive what it needs.
    auto stream = gateway()->for_user(kUser)->stream_conversation(hello_request());
    auto first = stream.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, LlmResult<Event>(text("1")));
  }
  // Leaving the block destroyed the stream, and the server must notice the connection closing
  // before it has sent everything. The 5 s are just an upper limit for the wait.
  EXPECT_TRUE(server_.wait_for_early_closes(1, std::chrono::seconds(5)));
}

TEST(GatewayLines, ReadLineSkipsBlankLinesAndReadsItemsOfBothKinds) {
  // One parser serves all the calls below, so each of them also shows that the previous line left
  // nothing behind in it.
  zarvo_llm_core::streaming::PayloadParser parser;
  EXPECT_FALSE(remote::read_line<Event>("", parser).has_value());
  // A lone "\r" counts as blank; it is what remains of an empty line after splitting at "\n".
  EXPECT_FALSE(remote::read_line<Event>(" \t\r", parser).has_value());
  EXPECT_EQ(remote::read_line<Event>(" {\"type\":\"done\"} ", parser),
            LlmResult<Event>(Event(Event::Done{})));
  EXPECT_EQ(remote::read_line<Chunk>("{\"type\":\"text\",\"content\":\"c\"}", parser),
            LlmResult<Chunk>(Chunk(Chunk::Text{"c"})));
  // Tool input nested deeper than the plain parser's default limit still reads.
  std::string nested = std::string(40, '[') + std::string(40, ']');
  auto deep = remote::read_line<Event>(
      R"({"type":"tool_use_complete","id":"t","name":"n","input":)" + nested + "}", parser);
  ASSERT_TRUE(deep.has_value());
  ASSERT_TRUE(std::holds_alternative<Event>(*deep)) << std::get<LlmError>(*deep).text();
  // The error probe comes first: an error line is an error whatever the item type.
  EXPECT_EQ(remote::read_line<Chunk>(R"({"type":"error","message":"m","status":400})", parser),
            LlmResult<Chunk>(LlmError(LlmError::ApiError{"gateway", 400, "m"})));
}

}  // namespace
