// The OpenAI-compatible client against a scripted service on 127.0.0.1: what it sends, the
// items of its streams, timeouts, failures, and a consumer that drops or stalls its stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "llm_core/openai.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/refusing_port.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http_client::Error;
using zarvo_llm_core::openai::OpenAIBackend;
using zarvo_llm_core::openai::OpenAIProvider;
using zarvo_llm_core::provider::LlmError;
using zarvo_llm_core::provider::LlmResult;
using zarvo_llm_core::provider::LlmStream;
using zarvo_llm_core::types::CompletionRequest;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::LlmChunk;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;
using zarvo_llm_core::types::StopReason;
using zarvo_llm_core::types::StreamEvent;
using zarvo_llm_core::types::ToolDefinition;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;
namespace sse = zarvo_test::openai_sse;

using E = StreamEvent;
using Events = std::vector<StreamEvent>;
using Chunks = std::vector<LlmChunk>;

// A stream's items: the results, and the error when one ended it.
template <class T>
struct Drained {
  // Items received before an error stay here, so a test can check both what was delivered and how
  // the stream ended.
  std::vector<T> items;
  std::optional<LlmError> error;
};

// Takes the stream by value, so it is destroyed when the function returns and no test keeps a
// finished stream open by accident. An empty result from next() marks the end.
template <class T>
Drained<T> drain_openai(LlmStream<T> stream) {
  Drained<T> out;
  while (auto item = stream.next()) {
    // An error has to be the last item. The check runs before the item is stored, so it fails for
    // anything that follows an error, a second error included.
    EXPECT_FALSE(out.error.has_value()) << "an item after the error";
    if (auto* error = std::get_if<LlmError>(&*item))
      out.error = std::move(*error);
    else
      out.items.push_back(std::move(std::get<T>(*item)));
  }
  return out;
}

using boost::json::parse;

// The smallest request used here. It names no model, so the one the provider was built with is
// sent.
CompletionRequest hello_request() {
  CompletionRequest request;
  request.messages = {Message::user("hello")};
  request.max_tokens = 100;
  return request;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Threads of this process that run a stream task of this client.
int stream_threads() {
  // Counts by thread name, which Linux exposes in /proc/self/task/<tid>/comm. The name fits the
  // kernel's limit of 15 characters, so it is compared in full. A thread that ends between the
  // listing and the read leaves the name empty and is not counted.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "llm-openai") ++n;
  }
  return n;
}

// Polls every 10 ms until the count is exactly the one asked for. The count covers the whole
// process, so streams left over from another test are included, which is why the drop tests first
// wait for 0.
bool wait_for_stream_threads(int count, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (stream_threads() != count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The second field of statm is the resident set in pages, hence the multiplication by the page
// size. The first field is read just to get past it.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The first argument fragment is reported before ToolUseStart, so a consumer must accept a delta
// ahead of its start. The three fragments join to {"city":"Oslo","days":3}, which ToolUseComplete
// then carries as parsed JSON.
const Events kToolCallEvents = {
    E::TextDelta{"Checking."},
    E::ToolUseInputDelta{"{\"city\":"},
    E::ToolUseStart{"call_1", "get_weather"},
    E::ToolUseInputDelta{"\"Oslo\","},
    E::ToolUseInputDelta{"\"days\":3}"},
    E::ToolUseComplete{"call_1", "get_weather", boost::json::value{{"city", "Oslo"}, {"days", 3}}},
    E::Usage{11, 7, 0, 0},
    E::Stop{StopReason::ToolUse},
    E::Done{},
};

// Runs one full exchange: the scripted answer must come out as the expected events, and the
// request the server recorded must match in headers, path and body.
TEST(OpenAIConversation, AScriptedToolCallAndTheRequestItSent) {
  zarvo_test::LogLines logs;
  FakeLlmServer server;
  server.push(Reply::sse(sse::tool_call_transcript()));
  auto provider = OpenAIProvider::with_base_url("sk-test", server.url("/v1"), "test-model");
  CompletionRequest request;
  request.system = "You are terse.";
  request.max_tokens = 256;
  // Differs from the provider's "test-model" so that the log line and the body show the request's
  // model taking precedence.
  request.model = "chosen-model";
  // The last message mixes text with two results. The wire format has no such message, so it is
  // split into a user message followed by one "tool" message per result, in the order of the
  // blocks.
  request.messages = {
      Message::user("Weather in Oslo and Bergen?"),
      Message{Role::Assistant,
              {ContentBlock::ToolUse{"call_a", "get_weather", parse(R"({"city":"Oslo"})")},
               ContentBlock::ToolUse{"call_b", "get_weather", parse(R"({"city":"Bergen"})")}}},
      Message{Role::User,
              {ContentBlock::Text{"Here:"}, ContentBlock::ToolResult{"call_a", "rain", false},
               ContentBlock::ToolResult{"call_b", "sun"}}},
  };
  request.tools = {ToolDefinition{"get_weather", "Forecast for a city.",
                                  parse(R"({"type":"object","properties":{"city":{"type":"string"}}})")}};

  auto got = drain_openai(provider.stream_conversation(request));
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(got.items, kToolCallEvents);

  // The logged URL is the base URL with "/chat/completions" added, and the line must appear
  // exactly once for one call.
  EXPECT_EQ(logs.count("openai: POST " + server.url("/v1/chat/completions") + " model=chosen-model"), 1);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Call arguments travel as a string holding JSON, not as a nested object, and an assistant
  // message without text still has an empty content. Both sides are parsed, so key order does not
  // matter, but any additional member fails the comparison.
  EXPECT_EQ(parse(seen[0].body), parse(R"({
    "max_tokens": 256,
    "messages": [
      {"content": "You are terse.", "role": "system"},
      {"content": "Weather in Oslo and Bergen?", "role": "user"},
      {"content": "", "role": "assistant", "tool_calls": [
        {"function": {"arguments": "{\"city\":\"Oslo\"}", "name": "get_weather"}, "id": "call_a", "type": "function"},
        {"function": {"arguments": "{\"city\":\"Bergen\"}", "name": "get_weather"}, "id": "call_b", "type": "function"}]},
      {"content": "Here:", "role": "user"},
      {"content": "rain", "role": "tool", "tool_call_id": "call_a"},
      {"content": "sun", "role": "tool", "tool_call_id": "call_b"}
    ],
    "model": "chosen-model",
    "stream": true,
    "stream_options": {"include_usage": true},
    "tools": [{"function": {"description": "Forecast for a city.", "name": "get_weather",
                            "parameters": {"type":"object","properties":{"city":{"type":"string"}}}},
               "type": "function"}]
  })"));
}

// Eight threads share one const provider. If per-stream state lived in the provider, fragments,
// usage or stop events of one call would turn up in another's items.
TEST(OpenAIConversation, ConcurrentCallsThroughOneProviderKeepTheirOwnItems) {
  constexpr int kCalls = 8;
  FakeLlmServer server;
  // The replies are identical because there is no telling which caller's connection takes which
  // one. The 20 ms pauses stretch the streams so that they overlap.
  for (int i = 0; i < kCalls; ++i)
    server.push(Reply::sse({sse::text("part "), sse::text("two"), sse::usage(5, 2), std::string(sse::kDone)})
                    .pause_each(20ms));
  const auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them. The results are read after the joins.
  std::vector<Drained<StreamEvent>> results(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] {
      auto request = hello_request();
      request.messages = {Message::user("caller " + std::to_string(i))};
      results[i] = drain_openai(provider.stream_conversation(request));
    });
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.items, (Events{E::TextDelta{"part "}, E::TextDelta{"two"}, E::Usage{5, 2, 0, 0},
                               E::Stop{StopReason::EndTurn}, E::Done{}}));
  }
  std::vector<std::string> asked;
  for (const auto& seen : server.requests())
    asked.emplace_back(parse(seen.body).at("messages").at(0).at("content").as_string());
  // Requests arrive in any order, so they are sorted before the comparison. Sorting as text gives
  // the numeric order just as long as the numbers have one digit; with more than ten calls "caller
  // 10" would come before "caller 2" and the expected list would need sorting too.
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back("caller " + std::to_string(i));
  EXPECT_EQ(asked, expected);
}

TEST(OpenAIConversation, DeepSeekAddsThinkingAndEffortOthersSendNeither) {
  struct Case {
    OpenAIBackend backend;
    std::optional<std::string> effort;
    std::optional<std::string> sent_effort;
    bool extra_body;
  };
  // DeepSeek maps the effort: "xhigh" becomes "max", while "low" and "high" both become "high".
  // Its thinking member is sent even without an effort. Groq and a custom backend drop the effort.
  const std::vector<Case> cases = {
      {OpenAIBackend::DeepSeek{}, "xhigh", "max", true},
      {OpenAIBackend::DeepSeek{}, "low", "high", true},
      {OpenAIBackend::DeepSeek{}, "high", "high", true},
      {OpenAIBackend::DeepSeek{}, std::nullopt, std::nullopt, true},
      {OpenAIBackend::Groq{}, "xhigh", std::nullopt, false},
      {OpenAIBackend::Custom{"x", "y"}, "low", std::nullopt, false},
  };
  FakeLlmServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.backend.provider_key()) + " " + c.effort.value_or("none"));
    server.push(Reply::sse({sse::text("ok"), std::string(sse::kDone)}));
    OpenAIProvider provider("k", server.url("/v1"), c.backend.default_model(), c.backend, {120s, 600s});
    auto request = hello_request();
    request.reasoning_effort = c.effort;
    auto got = drain_openai(provider.stream_conversation(request));
    EXPECT_EQ(got.error, std::nullopt);
    auto seen = server.requests();
    // The server keeps the requests of the earlier rounds, so round i must bring the total to i +
    // 1 and its own request is at index i.
    ASSERT_EQ(seen.size(), i + 1);
    auto body = parse(seen[i].body).as_object();
    EXPECT_EQ(body.at("model"), boost::json::value(c.backend.default_model()));
    if (c.extra_body)
      EXPECT_EQ(body.at("extra_body"), parse(R"({"thinking":{"type":"enabled"}})"));
    else
      EXPECT_FALSE(body.contains("extra_body"));
    if (c.sent_effort)
      EXPECT_EQ(body.at("reasoning_effort"), boost::json::value(*c.sent_effort));
    else
      EXPECT_FALSE(body.contains("reasoning_effort"));
    // The five base members are model, messages, max_tokens, stream and stream_options. The first
    // case adds extra_body and reasoning_effort, which makes 7; any other count means an
    // unexpected member was sent.
    EXPECT_EQ(body.size(), 5u + (c.extra_body ? 1 : 0) + (c.sent_effort ? 1 : 0));
  }
}

// The same bytes in other pieces, each piece a block of its own on the way.
TEST(OpenAIConversation, ATranscriptInAnyPiecesGivesTheSameItems) {
  const std::string whole = joined(sse::tool_call_transcript());
  std::string crlf;
  // Rewrites each LF as CR LF, since event streams may use either line end and the items must be
  // the same.
  for (char ch : whole) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::string text = sse::text("na\xc3\xafve \xe2\x82\xac") + std::string(sse::kDone);
  // The search starts at 10 to get past the start of the transcript, and the 3 puts the cut
  // between "dat" and "a: ".
  const std::size_t in_data = whole.find("data: ", 10) + 3;
  // The euro sign is the three bytes E2 82 AC. Cutting after the first leaves incomplete UTF-8 at
  // the end of one piece, which must be held back and joined, not decoded on its own.
  const std::size_t in_char = text.find("\xe2\x82\xac") + 1;
  // Cuts after the CR. A parser that took the lone CR as a line end and the following LF as
  // another would see an empty line and end the event too early.
  const std::size_t in_crlf = crlf.find("\r\n", 100) + 1;
  ASSERT_EQ(crlf[in_crlf - 1], '\r');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    Events expected;
  };
  std::vector<std::string> bytes;
  for (char ch : whole) bytes.emplace_back(1, ch);
  // The text has no finish reason, but "[DONE]" follows it, and that is enough for EndTurn.
  const Events text_events = {E::TextDelta{"na\xc3\xafve \xe2\x82\xac"}, E::Usage{0, 0, 0, 0},
                              E::Stop{StopReason::EndTurn}, E::Done{}};
  const std::vector<Case> cases = {
      {"1-byte pieces", bytes, kToolCallEvents},
      {"inside data: ", {whole.substr(0, in_data), whole.substr(in_data)}, kToolCallEvents},
      {"inside a character", {text.substr(0, in_char), text.substr(in_char)}, text_events},
      {"between CR and LF", {crlf.substr(0, in_crlf), crlf.substr(in_crlf)}, kToolCallEvents},
  };
  FakeLlmServer server;
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Reply::sse(c.pieces);
    // The pause makes the two halves arrive in separate reads. The byte-by-byte case goes without,
    // because 40 ms for each byte of the transcript would take far too long.
    if (c.pieces.size() == 2) reply.pause_each(40ms);
    server.push(reply);
    auto got = drain_openai(provider.stream_conversation(hello_request()));
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.items, c.expected);
  }
}

TEST(OpenAICompletion, TextAndUsageWithTheSchemaForcedAsJson) {
  FakeLlmServer server;
  // The keep-alive and the reasoning produce no chunks, and the text placed after "[DONE]" must
  // not appear, which shows that reading stops there.
  server.push(Reply::sse({sse::text("{\"a\":"), std::string(sse::kKeepAlive), sse::text("1}"),
                          sse::reasoning("reasoning", "not text"), sse::finish("stop"), sse::usage(12, 3),
                          std::string(sse::kDone), sse::text("after the end")}));
  server.push(Reply::sse({sse::text("plain"), sse::event(R"({"choices":[],"usage":null})"),
                          sse::event(R"({"choices":[{"delta":{"content":""}}]})")}));
  auto provider = OpenAIProvider::with_base_url("sk-c", server.url("/api/v1"), "json-model");
  boost::json::value schema = parse(R"({"type":"object","properties":{"a":{"type":"integer"}}})");
  auto first = drain_openai(provider.stream_completion("Give a.", schema));
  EXPECT_EQ(first.error, std::nullopt);
  // A completion stream has no stop or done items: it delivers text and usage and then ends.
  EXPECT_EQ(first.items, (Chunks{LlmChunk::Text{"{\"a\":"}, LlmChunk::Text{"1}"}, LlmChunk::Usage{12, 3}}));
  // Without [DONE] the stream simply ends; a null usage counts 0 and 0.
  auto second = drain_openai(provider.stream_completion("Say plain.", std::nullopt));
  EXPECT_EQ(second.error, std::nullopt);
  EXPECT_EQ(second.items, (Chunks{LlmChunk::Text{"plain"}, LlmChunk::Usage{0, 0}}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-c");
  // The schema is wrapped in a response_format of type json_schema with strict set. Unlike the
  // conversation body, a completion sends no max_tokens.
  EXPECT_EQ(parse(seen[0].body), parse(R"({
    "messages": [{"content": "Give a.", "role": "user"}],
    "model": "json-model",
    "response_format": {"json_schema": {"name": "response", "schema":
                          {"type":"object","properties":{"a":{"type":"integer"}}}, "strict": true},
                        "type": "json_schema"},
    "stream": true,
    "stream_options": {"include_usage": true}
  })"));
  // Without a schema the response_format member is missing altogether, not sent as null.
  EXPECT_EQ(parse(seen[1].body), parse(R"({"messages": [{"content": "Say plain.", "role": "user"}],
    "model": "json-model", "stream": true, "stream_options": {"include_usage": true}})"));
}

// The replies are answered in the order they were pushed, so the calls below must keep that order.
// The missing Stop is how a consumer recognises a cut answer, as Done still arrives and no error
// is set.
TEST(OpenAIConversation, ABodyEndingWithoutDoneOrFinishReasonIsCutOffAndSaysNoStop) {
  FakeLlmServer server;
  server.push(Reply::sse({sse::text("cut short"), sse::usage(3, 2)}));
  server.push(Reply::sse({}));
  server.push(Reply::sse({sse::text("whole"), sse::finish("stop")}));
  // Here the body has no declared end other than the closing of the connection, so a cut cannot be
  // told from a normal end at the HTTP level. The missing finish reason and "[DONE]" are the
  // remaining sign.
  server.push(Reply::sse({sse::text("Half a sen")}).framed(Reply::Framing::Close));
  auto provider = OpenAIProvider::with_base_url("", server.url("/v1"), "m");
  EXPECT_EQ(drain_openai(provider.stream_conversation(hello_request())).items,
            (Events{E::TextDelta{"cut short"}, E::Usage{3, 2, 0, 0}, E::Done{}}));
  auto empty = drain_openai(provider.stream_conversation(hello_request()));
  EXPECT_EQ(empty.error, std::nullopt);
  EXPECT_EQ(empty.items, (Events{E::Usage{0, 0, 0, 0}, E::Done{}}));
  // A finish reason without "[DONE]" is a whole answer.
  EXPECT_EQ(drain_openai(provider.stream_conversation(hello_request())).items,
            (Events{E::TextDelta{"whole"}, E::Usage{0, 0, 0, 0}, E::Stop{StopReason::EndTurn}, E::Done{}}));
  auto closed = drain_openai(provider.stream_conversation(hello_request()));
  EXPECT_EQ(closed.error, std::nullopt);
  EXPECT_EQ(closed.items, (Events{E::TextDelta{"Half a sen"}, E::Usage{0, 0, 0, 0}, E::Done{}}));
  // The key is sent even when empty.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Compares just the scheme, because the space before an empty key may be stripped as trailing
  // whitespace of the header value.
  EXPECT_THAT(seen[0].header("authorization").value_or(""), ::testing::StartsWith("Bearer"));
}

// The same reply is played twice through one provider. An id made from the call's index alone
// would be "_0" in both answers, and a tool result could then be matched to the wrong call.
TEST(OpenAIConversation, CallsWithoutIdsGetIdsNoOtherAnswerShares) {
  FakeLlmServer server;
  const std::vector<std::string> pieces = {sse::tool_calls({{0, std::nullopt, "noop", "{}"}}),
                                           sse::finish("tool_calls"), std::string(sse::kDone)};
  server.push(Reply::sse(pieces));
  server.push(Reply::sse(pieces));
  auto provider = OpenAIProvider::with_base_url("", server.url("/v1"), "m");
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i)
    for (const auto& item : drain_openai(provider.stream_conversation(hello_request())).items)
      if (const auto* done = item.get_if<E::ToolUseComplete>()) ids.push_back(done->id);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& id : ids) {
    EXPECT_THAT(id, ::testing::StartsWith("call_synth_"));
    // The id ends with the index of the call within its answer, 0 here; the part in the middle is
    // what sets the answers apart.
    EXPECT_THAT(id, ::testing::EndsWith("_0"));
  }
}

TEST(OpenAITimeouts, NothingAfterTheHeadWithinThePrefillTimeout) {
  zarvo_test::LogLines logs;
  FakeLlmServer server;
  auto late = Reply::sse({sse::text("too late"), std::string(sse::kDone)});
  // The pause comes before the first piece, so the client gets the response head and then nothing
  // for 1.8 s, longer than the prefill timeout of 1 s.
  late.body[0].pause = 1800ms;
  server.push(late);
  server.push(late);
  auto provider = OpenAIProvider::with_base_url_and_timeouts("k", server.url("/v1"), "m", {1s, 30s});
  auto start = std::chrono::steady_clock::now();
  auto conversation = drain_openai(provider.stream_conversation(hello_request()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(conversation.error, std::nullopt);
  // A conversation reports a timeout as an ordinary ending with the stop reason Timeout, not as an
  // error. The completion further down does the opposite.
  EXPECT_EQ(conversation.items, (Events{E::Usage{0, 0, 0, 0}, E::Stop{StopReason::Timeout}, E::Done{}}));
  EXPECT_GE(took, 1s);
  // The upper bound is below the 1.8 s at which the text would arrive, so passing means the timer
  // ended the stream and not the late piece.
  EXPECT_LT(took, 1700ms);
  auto lines = logs.matching("openai: stream timed out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("(commonly Ollama/local-model cold start \u2014 first byte never "
                                   "arrived within prefill_timeout)"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("phase=\"prefill\""));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("timeout_secs=1"));

  // A completion has no stop reason to carry the timeout, so it ends with LlmError::Timeout after
  // whatever chunks it had, none in this case.
  auto completion = drain_openai(provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(completion.items, Chunks{});
  EXPECT_EQ(completion.error, LlmError(LlmError::Timeout{}));
  EXPECT_EQ(logs.count("openai: stream timed out"), 1);  // the completion logs nothing
}

TEST(OpenAITimeouts, SilenceBetweenBlocksPastTheChunkIdleTimeout) {
  zarvo_test::LogLines logs;
  FakeLlmServer server;
  auto stalled =
      Reply::sse({sse::tool_calls({{0, "call_7", "search", "{\"q\":"}}),
                  sse::tool_calls({{0, std::nullopt, std::nullopt, "\"x\"}"}}), sse::text("so far"),
                  sse::usage(40, 4), sse::text("too late"), std::string(sse::kDone)});
  // Index 4 is the "too late" text. The four pieces before it arrive at once, and the 1.5 s of
  // silence then exceeds the idle timeout of 300 ms, while the prefill timeout of 5 s no longer
  // applies.
  stalled.body[4].pause = 1500ms;
  server.push(stalled);
  server.push(stalled);
  auto provider = OpenAIProvider::with_base_url_and_timeouts("k", server.url("/v1"), "m", {5s, 300ms});
  auto conversation = drain_openai(provider.stream_conversation(hello_request()));
  EXPECT_EQ(conversation.error, std::nullopt);
  // On a timeout the stream is still finalised: the call, whose arguments join to {"q":"x"}, is
  // completed and the usage received so far is reported before the Stop.
  EXPECT_EQ(conversation.items, (Events{E::ToolUseInputDelta{"{\"q\":"}, E::ToolUseStart{"call_7", "search"},
                                        E::ToolUseInputDelta{"\"x\"}"}, E::TextDelta{"so far"},
                                        E::ToolUseComplete{"call_7", "search", parse(R"({"q":"x"})")},
                                        E::Usage{40, 4, 0, 0}, E::Stop{StopReason::Timeout}, E::Done{}}));
  auto lines = logs.matching("openai: stream timed out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("phase=\"chunk_idle\""));
  // The log gives whole seconds, so 300 ms shows as 0.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("timeout_secs=0"));

  auto completion = drain_openai(provider.stream_completion("p", std::nullopt));
  // Chunks that arrived before the silence are kept; the error follows them.
  EXPECT_EQ(completion.items, (Chunks{LlmChunk::Text{"so far"}, LlmChunk::Usage{40, 4}}));
  EXPECT_EQ(completion.error, LlmError(LlmError::Timeout{}));
}

// Time the task spends waiting for a full channel is the consumer's, not the server's silence.
TEST(OpenAITimeouts, ASlowConsumerIsNotASilentServer) {
  FakeLlmServer server;
  std::vector<std::string> pieces;
  for (int i = 0; i < 150; ++i) pieces.push_back(sse::text(std::to_string(i) + " "));
  pieces.emplace_back(sse::kDone);
  server.push(Reply::sse(pieces));
  auto provider = OpenAIProvider::with_base_url_and_timeouts("k", server.url("/v1"), "m", {5s, 200ms});
  auto stream = provider.stream_conversation(hello_request());
  // Leaves the stream unread for three times the idle timeout of 200 ms. If waiting on the
  // consumer counted as silence, the stream would end with Timeout here.
  std::this_thread::sleep_for(600ms);
  auto got = drain_openai(std::move(stream));
  EXPECT_EQ(got.error, std::nullopt);
  // The 150 texts take indexes 0 to 149, then Usage is at 150, Stop at 151 and Done at 152, which
  // makes 153 items with none lost.
  ASSERT_EQ(got.items.size(), 153u);
  EXPECT_EQ(got.items[149], E(E::TextDelta{"149 "}));
  EXPECT_EQ(got.items[151], E(E::Stop{StopReason::EndTurn}));
}

// A status error ends the stream at once: no items, not even Usage or Done, and the response body
// unchanged inside the error.
TEST(OpenAIFailures, ErrorStatusesGiveTheirErrorWithTheBody) {
  zarvo_test::LogLines logs;
  FakeLlmServer server;
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  struct Case {
    int status;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{400, "Bad Request"},
                                         {401, "Unauthorized"},
                                         {429, "Too Many Requests"},
                                         {500, "Internal Server Error"}}) {
    SCOPED_TRACE(c.status);
    const std::string body = sse::error_body(c.status);
    // Status 429 has its own error type, so callers can tell rate limiting apart without looking
    // at a number. The other statuses share ApiError, which keeps the code.
    const LlmError expected =
        c.status == 429 ? LlmError(LlmError::RateLimited{"openai", body})
                        : LlmError(LlmError::ApiError{"openai", static_cast<std::uint16_t>(c.status), body});
    server.push(sse::error_reply(c.status));
    auto conversation = drain_openai(provider.stream_conversation(hello_request()));
    EXPECT_TRUE(conversation.items.empty());
    EXPECT_EQ(conversation.error, expected);
    // Checked before the completion runs, so the single line counted here belongs to the
    // conversation.
    EXPECT_EQ(logs.count("openai: chat/completions returned " + std::to_string(c.status) + " " + c.reason +
                         ": " + body),
              1);
    server.push(sse::error_reply(c.status));
    auto completion = drain_openai(provider.stream_completion("p", std::nullopt));
    EXPECT_TRUE(completion.items.empty());
    EXPECT_EQ(completion.error, expected);
  }
  // A local server that answers with a plain-text error.
  server.push(Reply::text(503, "model is loading"));
  EXPECT_EQ(drain_openai(provider.stream_conversation(hello_request())).error,
            LlmError(LlmError::ApiError{"openai", 503, "model is loading"}));
  // "request failed" is kept for requests that got no response; a status error must not be logged
  // as one.
  EXPECT_EQ(logs.count("openai: request failed"), 0);
}

TEST(OpenAIFailures, ARefusedConnectionIsAnHttpError) {
  zarvo_test::LogLines logs;
  zarvo_test::RefusingPort refusing;
  auto provider = OpenAIProvider::with_base_url("sk-secret", refusing.url("/v1"), "m");
  auto conversation = drain_openai(provider.stream_conversation(hello_request()));
  auto completion = drain_openai(provider.stream_completion("p", std::nullopt));
  // Points at the two optionals instead of copying them, so both calls go through the same checks.
  for (const auto* error : {&conversation.error, &completion.error}) {
    ASSERT_TRUE(error->has_value());
    const auto* http = (*error)->get_if<LlmError::HttpError>();
    ASSERT_NE(http, nullptr) << (*error)->text();
    EXPECT_EQ(http->kind, Error::Kind::Connect);
    // The key was part of the request that failed, and error texts may be shown or logged, so it
    // must not appear in them.
    EXPECT_THAT(http->text, ::testing::Not(::testing::HasSubstr("sk-secret")));
  }
  EXPECT_TRUE(conversation.items.empty());
  auto lines = logs.matching("openai: request failed: ");
  // Two calls failed, yet there is just one such line, so a change that makes both kinds of call
  // log would fail here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("Failed to connect"));
}

// Unlike a timeout, a body broken off in transit is not finalised: the items stop where the data
// stopped, and the error takes the place of the closing events.
TEST(OpenAIFailures, ACutBodyIsAnHttpErrorWithoutFinalising) {
  FakeLlmServer server;
  server.push(Reply::sse({sse::text("partial"), sse::tool_calls({{0, "c", "f", "{}"}})}).cut());
  server.push(Reply::sse({sse::text("partial")}).cut());
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  auto conversation = drain_openai(provider.stream_conversation(hello_request()));
  // The arguments "{}" are already complete JSON, yet no ToolUseComplete follows, so a consumer
  // does not run a call from a broken answer.
  EXPECT_EQ(conversation.items,
            (Events{E::TextDelta{"partial"}, E::ToolUseInputDelta{"{}"}, E::ToolUseStart{"c", "f"}}));
  ASSERT_TRUE(conversation.error.has_value());
  EXPECT_NE(conversation.error->get_if<LlmError::HttpError>(), nullptr) << conversation.error->text();
  auto completion = drain_openai(provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(completion.items, Chunks{LlmChunk::Text{"partial"}});
  ASSERT_TRUE(completion.error.has_value());
  EXPECT_NE(completion.error->get_if<LlmError::HttpError>(), nullptr);
}

TEST(OpenAIFailures, AFileUriBlockIsRefusedWithoutARequest) {
  FakeLlmServer server;
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  auto request = hello_request();
  // The block sits in a later message, after a plain one, so the check has to look through the
  // whole history and not just the first message.
  request.messages.push_back(
      Message{Role::Assistant, {ContentBlock::FileUri{"https://v.test/a.mp4", "video/mp4"}}});
  auto got = drain_openai(provider.stream_conversation(request));
  EXPECT_TRUE(got.items.empty());
  // The client makes up this 400 itself, so callers handle it like a rejection by the service.
  EXPECT_EQ(got.error,
            LlmError(LlmError::ApiError{"openai", 400,
                                        "FileUri content blocks are only supported by the Gemini provider"}));
  // Gives a connection started in the background time to reach the server; without the wait a
  // count of 0 could just mean it was checked too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.requests().empty());
}

// A service that reports a failure inside a 200 stream: the stream ends with the error,
// never as a normal answer.
TEST(OpenAIFailures, AnErrorObjectInsideTheStreamEndsItWithApiError) {
  FakeLlmServer server;
  // The text after the error object shows that reading stops at the error, since neither call may
  // deliver it.
  const std::vector<std::string> pieces = {
      sse::text("partial"), sse::event(R"({"error":{"message":"Upstream model overloaded","code":503}})"),
      sse::text("never read"), std::string(sse::kDone)};
  server.push(Reply::sse(pieces));
  server.push(Reply::sse(pieces));
  server.push(
      Reply::sse({sse::event(R"({"error":{"message":"quota","type":"insufficient_quota","code":null}})")}));
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  // The numeric "code" of the error object becomes the status, 503 here, although the HTTP status
  // was 200. In the third reply the code is null, and 500 is used in its place.
  const LlmError overloaded = LlmError::ApiError{"openai", 503, "Upstream model overloaded"};
  auto conversation = drain_openai(provider.stream_conversation(hello_request()));
  EXPECT_EQ(conversation.items, Events{E::TextDelta{"partial"}});
  EXPECT_EQ(conversation.error, overloaded);
  auto completion = drain_openai(provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(completion.items, Chunks{LlmChunk::Text{"partial"}});
  EXPECT_EQ(completion.error, overloaded);
  EXPECT_EQ(drain_openai(provider.stream_conversation(hello_request())).error,
            LlmError(LlmError::ApiError{"openai", 500, "quota"}));
}

// Destroying the stream is the one way these tests cancel a request. It must reach the background
// task, which then closes the connection and ends its thread.
TEST(OpenAIStreamDrop, DroppingTheStreamClosesTheConnectionAndEndsTheTask) {
  ASSERT_TRUE(wait_for_stream_threads(0, 5s));
  FakeLlmServer server;
  // 200 pieces with 50 ms each last about 10 s, so a close seen within 2 s comes from the drop and
  // not from the natural end of the reply.
  std::vector<std::string> pieces(200, sse::text("tick "));
  server.push(Reply::sse(pieces).pause_each(50ms));
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  {
    auto stream = provider.stream_conversation(hello_request());
    auto first = stream.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<StreamEvent>(*first), E(E::TextDelta{"tick "}));
    // Shows that the counting finds the task while the stream is alive; otherwise the wait for 0
    // after the drop would pass without proving anything.
    EXPECT_EQ(stream_threads(), 1);
  }
  EXPECT_TRUE(server.wait_for_early_closes(1, 2s));
  EXPECT_TRUE(wait_for_stream_threads(0, 2s));
}

// Checks back pressure: when the consumer stops reading, the client must stop reading from the
// socket too, so that the server's writes stall instead of the answer piling up in memory.
TEST(OpenAIStreamDrop, AConsumerThatReadsNothingHoldsTheServerBack) {
  ASSERT_TRUE(wait_for_stream_threads(0, 5s));
  // A limited send buffer keeps the server's kernel from taking in much of the body, which would
  // look like progress although the client reads nothing.
  FakeLlmServer server({.send_buffer = 64 * 1024});
  const std::string piece = sse::text(std::string(1000, 'w'));
  // The division rounds down, so the added piece brings the total above 10,000,000 bytes.
  const std::size_t pieces = 10 * 1000 * 1000 / piece.size() + 1;  // just over 10 MB
  server.push(Reply::sse(std::vector<std::string>(pieces, piece)));
  auto provider = OpenAIProvider::with_base_url("k", server.url("/v1"), "m");
  auto stream = provider.stream_conversation(hello_request());
  // Wait until the server's writes stall, then watch memory while the stream sits unread.
  std::size_t before = 0, after = 0;
  // Samples every 300 ms until two readings in a row are equal and not 0, which counts as stalled.
  // The limit of 50 rounds ends the wait after about 15 s if the writes never settle.
  for (int i = 0; i < 50 && (after == 0 || after != before); ++i) {
    before = after;
    std::this_thread::sleep_for(300ms);
    after = server.body_bytes_written();
  }
  ASSERT_GT(after, 0u);
  ASSERT_EQ(after, before);
  // Less than half the body written means that the stall came from back pressure and not from the
  // server having finished.
  EXPECT_LT(after, pieces * piece.size() / 2);
  const std::size_t resident = resident_bytes();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.body_bytes_written(), after);
  // The baseline is taken after the stall, so buffers already filled do not count. Growth of 1 MiB
  // or more in the half second would mean the client is still collecting data.
  EXPECT_LT(resident_bytes(), resident + 1024 * 1024);
  // The stream still holds what was read, in order.
  auto first = stream.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<StreamEvent>(*first), E(E::TextDelta{std::string(1000, 'w')}));
  { auto dropped = std::move(stream); }
  // Dropping the unread stream must also wake a task that is blocked on a full channel; if it
  // stayed blocked, neither the connection nor the thread would go away.
  EXPECT_TRUE(server.wait_for_early_closes(1, 2s));
  EXPECT_TRUE(wait_for_stream_threads(0, 2s));
}

}  // namespace
