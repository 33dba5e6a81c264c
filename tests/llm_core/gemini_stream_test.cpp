// The Gemini client against a local server speaking the API's event stream: what it sends,
// what it streams back, errors, silence and drops.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "llm_core/gemini.hpp"
#include "support/fake_llm_server.hpp"
#include "support/gemini_wire.hpp"
#include "support/llm_items.hpp"

namespace {

namespace bj = boost::json;
namespace gwire = zarvo_test::gemini_wire;
using namespace std::chrono_literals;
using zarvo_llm_core::gemini::GeminiProvider;
using zarvo_llm_core::provider::LlmError;
using zarvo_llm_core::provider::LlmResult;
using zarvo_llm_core::types::CompletionRequest;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::LlmChunk;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;
using zarvo_llm_core::types::StopReason;
using zarvo_llm_core::types::StreamEvent;
using zarvo_llm_core::types::ToolDefinition;
using zarvo_test::drain;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// The ids of the calls, in order; each replaced by "ID" so that the rest can be compared.
std::vector<std::string> take_call_ids(std::vector<LlmResult<StreamEvent>>& items) {
  // Changes the items in place, so a test has to call this before comparing them with expected
  // values that say "ID". Errors in the list are passed over and stay as they are.
  std::vector<std::string> ids;
  for (auto& item : items) {
    auto* event = std::get_if<StreamEvent>(&item);
    if (!event) continue;
    if (auto* start = std::get_if<StreamEvent::ToolUseStart>(&event->value)) {
      ids.push_back(start->id);
      start->id = "ID";
    } else if (auto* complete = std::get_if<StreamEvent::ToolUseComplete>(&event->value)) {
      // A completion has to carry the id of the latest start. The check for an empty list comes
      // first because back() on an empty vector is undefined, and a failed EXPECT does not stop
      // the function.
      EXPECT_FALSE(ids.empty());
      if (!ids.empty()) {
        EXPECT_EQ(complete->id, ids.back());
      }
      complete->id = "ID";
    }
  }
  return ids;
}

struct GeminiStreamFixture {
  // Must stay before the provider: members are built in this order, and the provider's initializer
  // asks the server for its URL. In reverse, the provider is destroyed while the server still
  // exists.
  FakeLlmServer server;
  GeminiProvider provider{"AIza-test", server.url(), 5s};
};

// Leaves the model unset, so requests made from it go to the provider's default model.
CompletionRequest gemini_simple_request() {
  CompletionRequest request;
  request.system = "Be brief.";
  request.messages = {Message::user("Look it up")};
  request.tools = {ToolDefinition{"lookup", "Looks up", bj::object{{"type", "object"}}}};
  request.max_tokens = 2048;
  return request;
}

// What the lookup example yields once take_call_ids has replaced the ids. Usage, Stop and Done
// close a complete stream in this order.
const std::vector<LlmResult<StreamEvent>> kLookupItems = {
    StreamEvent::TextDelta{"Hi"},
    StreamEvent::ToolUseStart{"ID", "lookup"},
    StreamEvent::ToolUseComplete{"ID", "lookup", bj::object{{"q", "x"}}},
    StreamEvent::Usage{12, 5, 0, 0},
    StreamEvent::Stop{StopReason::ToolUse},
    StreamEvent::Done{},
};

TEST(GeminiStream, LookupExampleAndTheRequestAsSent) {
  GeminiStreamFixture f;
  f.server.push(Reply::sse(gwire::lookup_example()));
  auto request = gemini_simple_request();
  // Built before the request is moved into the call below, after which its contents can't be
  // relied on.
  auto expected_body = zarvo_llm_core::gemini::build_conversation_body(request);
  auto items = drain(f.provider.stream_conversation(std::move(request)));
  auto ids = take_call_ids(items);
  EXPECT_EQ(items, kLookupItems);
  ASSERT_EQ(ids.size(), 1u);
  // Just the prefix is checked, since the rest of the id differs from call to call.
  EXPECT_TRUE(ids[0].starts_with("call_")) << ids[0];

  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The exact target also shows that the key is not in the query; it travels in its own header,
  // and no authorization header is sent.
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(seen[0].header("x-goog-api-key"), "AIza-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  // Both sides are compared as parsed JSON, so member order and spacing in the sent text play no
  // part.
  EXPECT_EQ(bj::parse(seen[0].body), expected_body);
}

TEST(GeminiStream, TheRequestsModelGoesIntoThePathAndFilesAreSent) {
  GeminiStreamFixture f;
  f.server.push(Reply::sse(
      {gwire::candidate({gwire::text_part("A video about cats.")}, "STOP", gwire::Usage{900, 6})}));
  CompletionRequest request;
  request.model = "gemini-2.5-pro";
  request.messages = {Message{Role::User,
                              {ContentBlock::FileUri{"https://www.youtube.com/watch?v=abc", "video/mp4"},
                               ContentBlock::Text{"Summarise"}}}};
  request.max_tokens = 100;
  auto items = drain(f.provider.stream_conversation(std::move(request)));
  // The same "STOP" from the service means EndTurn here, where the answer holds no call, and
  // ToolUse in the answers that do.
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{
                       StreamEvent::TextDelta{"A video about cats."}, StreamEvent::Usage{900, 6, 0, 0},
                       StreamEvent::Stop{StopReason::EndTurn}, StreamEvent::Done{}}));
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse");
  // The file is the first part, as in the message, so the order of the blocks is kept and the text
  // follows it.
  EXPECT_EQ(
      bj::parse(seen[0].body).at("contents").at(0).at("parts").at(0),
      bj::parse(R"({"fileData":{"fileUri":"https://www.youtube.com/watch?v=abc","mimeType":"video/mp4"}})"));
}

TEST(GeminiStream, CallIdsDifferAcrossResponses) {
  GeminiStreamFixture f;
  // Both replies are identical and queued up front, one for each request. Any difference between
  // the ids must therefore come from the client.
  for (int i = 0; i < 2; ++i)
    f.server.push(Reply::sse({gwire::candidate({gwire::call_part("lookup", std::nullopt)}, "STOP")}));
  auto first = drain(f.provider.stream_conversation(gemini_simple_request()));
  auto second = drain(f.provider.stream_conversation(gemini_simple_request()));
  // The ids are taken out of both lists first; otherwise the comparison of the two lists below
  // would fail on them.
  auto first_ids = take_call_ids(first);
  auto second_ids = take_call_ids(second);
  ASSERT_EQ(first_ids.size(), 1u);
  ASSERT_EQ(second_ids.size(), 1u);
  EXPECT_NE(first_ids[0], second_ids[0]);
  EXPECT_EQ(first, second);
  // The call has no arguments and completes with an empty object. The answer has no usage either,
  // yet a Usage item with zeros is still sent before Stop.
  EXPECT_EQ(first,
            (std::vector<LlmResult<StreamEvent>>{
                StreamEvent::ToolUseStart{"ID", "lookup"},
                StreamEvent::ToolUseComplete{"ID", "lookup", bj::object()}, StreamEvent::Usage{0, 0, 0, 0},
                StreamEvent::Stop{StopReason::ToolUse}, StreamEvent::Done{}}));
}

TEST(GeminiStream, ErrorStatusesComeAtOnceWithTheirBody) {
  GeminiStreamFixture f;
  auto limited = gwire::error_reply(429, "RESOURCE_EXHAUSTED", "Quota exceeded");
  // Kept for the comparison, because the error has to carry the response body unchanged, not a
  // message picked out of it.
  std::string limited_body = limited.body[0].bytes;
  f.server.push(limited);
  auto items = drain(f.provider.stream_conversation(gemini_simple_request()));
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{LlmError::RateLimited{"gemini", limited_body}}));
  // One request in total shows that a 429 is handed to the caller without a retry.
  EXPECT_EQ(f.server.requests().size(), 1u);

  auto bad = gwire::error_reply(400, "INVALID_ARGUMENT", "Invalid JSON payload");
  std::string bad_body = bad.body[0].bytes;
  f.server.push(bad);
  // The completion call reports a refused request in the same way, as the single item of its
  // stream.
  auto refused = drain(f.provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(refused, (std::vector<LlmResult<LlmChunk>>{LlmError::ApiError{"gemini", 400, bad_body}}));
  EXPECT_NE(bad_body.find("Invalid JSON payload"), std::string::npos);
}

// An error reported inside a successful answer ends the stream with it: no Usage, Stop or Done.
TEST(GeminiStream, AnErrorPayloadEndsTheStreamWithApiError) {
  GeminiStreamFixture f;
  // Makes the same three pieces for both kinds of stream. The third would give more text, usage
  // and a stop, so it reveals a client that reads on after the error.
  auto pieces = [] {
    return std::vector<std::string>{
        gwire::candidate({gwire::text_part("Partial")}),
        gwire::data_line(gwire::error_body(503, "UNAVAILABLE", "The model is overloaded.")),
        gwire::candidate({gwire::text_part(" more")}, "STOP", gwire::Usage{1, 2})};
  };
  f.server.push(Reply::sse(pieces()));
  auto items = drain(f.provider.stream_conversation(gemini_simple_request()));
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{
                       StreamEvent::TextDelta{"Partial"},
                       LlmError::ApiError{"gemini", 503, "The model is overloaded."}}));
  f.server.push(Reply::sse(pieces()));
  auto chunks = drain(f.provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(chunks,
            (std::vector<LlmResult<LlmChunk>>{
                LlmChunk::Text{"Partial"}, LlmError::ApiError{"gemini", 503, "The model is overloaded."}}));
  // A code outside 400 to 599, and an error without message.
  f.server.push(Reply::sse({gwire::data_line(R"({"error":{"code":200,"status":"OK?"}})")}));
  // Status 200 can't stand for an error, so 500 takes its place. With no message to show, the text
  // is the error object as JSON.
  auto odd = drain(f.provider.stream_conversation(gemini_simple_request()));
  EXPECT_EQ(odd, (std::vector<LlmResult<StreamEvent>>{
                     LlmError::ApiError{"gemini", 500, R"({"code":200,"status":"OK?"})"}}));
}

TEST(GeminiStream, DefaultModelAndClientSettings) {
  // Built from the key alone, so the values read below are the provider's defaults. No request is
  // sent.
  GeminiProvider provider("key");
  EXPECT_EQ(provider.model(), "gemini-2.5-flash");
  EXPECT_EQ(provider.api_key(), "key");
  EXPECT_EQ(provider.client().options().read_timeout, 600s);
  EXPECT_EQ(provider.client().options().connect_timeout, 10s);
}

TEST(GeminiStream, CompletionChunksAndItsRequest) {
  GeminiStreamFixture f;
  // The middle answer has a call as its first part and text as its second, and it gives no chunk:
  // a completion takes its text from the first part.
  f.server.push(
      Reply::sse({gwire::candidate({gwire::text_part("{\"n\":")}),
                  gwire::candidate({gwire::call_part("x", std::nullopt), gwire::text_part("second part")}),
                  gwire::candidate({gwire::text_part("1}")}, "STOP", gwire::Usage{7, 3})}));
  bj::value schema = bj::parse(R"({"type":"object"})");
  auto items = drain(f.provider.stream_completion("Extract n", schema));
  // The two texts join to {"n":1}. A completion ends with its Usage and has no Stop or Done item.
  EXPECT_EQ(items, (std::vector<LlmResult<LlmChunk>>{LlmChunk::Text{"{\"n\":"}, LlmChunk::Text{"1}"},
                                                     LlmChunk::Usage{7, 3}}));
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(bj::parse(seen[0].body), zarvo_llm_core::gemini::build_completion_body("Extract n", schema));
}

// The same transcript cut into body blocks anywhere gives the same items.
TEST(GeminiStream, ATranscriptSplitAtEveryOffsetGivesTheSameItems) {
  auto pieces = gwire::lookup_example();
  // Both inserts go to position 1, so the later one, the line that isn't JSON, ends up before this
  // text. The two- and three-byte characters let a cut fall inside a character, and the other
  // line's CRLF lets one fall inside a line end.
  pieces.insert(pieces.begin() + 1, gwire::candidate({gwire::text_part("caf\xc3\xa9 \xe2\x82\xac")}));
  pieces.insert(pieces.begin() + 1, "data: not json\r\n\r\n");
  std::string transcript;
  for (const auto& p : pieces) transcript += p;

  GeminiStreamFixture f;
  // The uncut transcript runs first and is checked against a written list. Without that, the split
  // runs might agree on a wrong result.
  f.server.push(Reply::sse({transcript}));
  auto whole = drain(f.provider.stream_conversation(gemini_simple_request()));
  take_call_ids(whole);
  auto expected = kLookupItems;
  // The added text follows "Hi", and the line that is not JSON leaves no item.
  expected.insert(expected.begin() + 1, StreamEvent::TextDelta{"caf\xc3\xa9 \xe2\x82\xac"});
  EXPECT_EQ(whole, expected);

  std::vector<std::string> bytes;
  for (char ch : transcript) bytes.emplace_back(1, ch);
  // One byte per block puts a cut at each offset at once. The pause keeps neighbouring bytes from
  // simply arriving together.
  f.server.push(Reply::sse(bytes).pause_each(2ms));
  auto items = drain(f.provider.stream_conversation(gemini_simple_request()));
  take_call_ids(items);
  EXPECT_EQ(items, whole);
  // Two blocks per run, cut at 1, 30, 59 and so on. Starting at 1 and ending before the size keeps
  // both halves non-empty, and the step limits the number of requests.
  for (std::size_t cut = 1; cut < transcript.size(); cut += 29) {
    f.server.push(Reply::sse({transcript.substr(0, cut), transcript.substr(cut)}));
    auto split = drain(f.provider.stream_conversation(gemini_simple_request()));
    take_call_ids(split);
    ASSERT_EQ(split, whole) << "cut at " << cut;
  }
}

TEST(GeminiStream, DroppingTheStreamClosesTheConnection) {
  GeminiStreamFixture f;
  std::vector<std::string> pieces;
  // 100 pieces at 30 ms take about 3 seconds, so the server is still sending when the stream is
  // dropped after the first item.
  for (int i = 0; i < 100; ++i)
    pieces.push_back(gwire::candidate({gwire::text_part("t" + std::to_string(i))}));
  f.server.push(Reply::sse(pieces).pause_each(30ms));
  auto stream = f.provider.stream_conversation(gemini_simple_request());
  auto first = stream.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, LlmResult<StreamEvent>(StreamEvent::TextDelta{"t0"}));
  // The move into the inner block makes the stream's destructor run at its closing brace. A close
  // within 1 second then comes from the drop, as the transcript would need about 3.
  auto start = std::chrono::steady_clock::now();
  { auto dropped = std::move(stream); }
  EXPECT_TRUE(f.server.wait_for_early_closes(1, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(GeminiStream, SilenceGivesTimeoutAndACutBodyHttpErrorWithoutClosingItems) {
  FakeLlmServer server;
  // The 300 ms limit lies well below the pauses of 2 seconds used here, so the timeout comes first
  // by a wide margin.
  GeminiProvider provider("k", server.url(), 300ms);
  Reply slow = Reply::sse(
      {gwire::candidate({gwire::text_part("Hel")}), gwire::candidate({gwire::text_part("lo")}, "STOP")});
  // Delays just the second block, so the client has already passed on "Hel" when the silence
  // begins.
  slow.body[1].pause = 2s;
  server.push(slow);
  auto start = std::chrono::steady_clock::now();
  auto items = drain(provider.stream_conversation(gemini_simple_request()));
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{StreamEvent::TextDelta{"Hel"}, LlmError::Timeout{}}));
  // Less than the 2-second pause, which proves that the client gave up by itself and did not wait
  // for the late block.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Here the pause also precedes the first block, so the timeout is the sole item.
  server.push(Reply::sse({gwire::candidate({gwire::text_part("a")})}).pause_each(2s));
  auto silent = drain(provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(silent, (std::vector<LlmResult<LlmChunk>>{LlmError::Timeout{}}));

  server.push(Reply::sse({gwire::candidate({gwire::text_part("half")})}).cut());
  auto cut = drain(provider.stream_conversation(gemini_simple_request()));
  // The text received before the break is still delivered, then the error ends the list. An
  // assertion, because both entries are read below.
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], LlmResult<StreamEvent>(StreamEvent::TextDelta{"half"}));
  // Just the kind of error is checked; its text is printed if the check fails.
  const auto* error = std::get_if<LlmError>(&cut[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->get_if<LlmError::HttpError>(), nullptr) << error->text();
}

}  // namespace
