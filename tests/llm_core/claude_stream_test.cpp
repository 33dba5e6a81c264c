// The Anthropic client against a local server speaking the Messages API's event stream:
// what it sends, what it streams back, its retries on 429, errors, silence and drops.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "llm_core/claude.hpp"
#include "support/claude_wire.hpp"
#include "support/fake_llm_server.hpp"
#include "support/llm_items.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace wire = zarvo_test::claude_wire;
using namespace std::chrono_literals;
using zarvo_llm_core::claude::ClaudeProvider;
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

// The waits the retry loop asked for; it never really sleeps.
struct RecordedSleeps {
  std::mutex mutex;  // guards waits
  std::vector<std::chrono::seconds> waits;

  zarvo_llm_core::claude::SleepFunction function() {
    return [this](std::chrono::seconds wait, std::stop_token stop) {
      std::lock_guard lock(mutex);
      waits.push_back(wait);
      return !stop.stop_requested();
    };
  }
  std::vector<std::chrono::seconds> taken() {
    std::lock_guard lock(mutex);
    return waits;
  }
};

struct Fixture {
  FakeLlmServer server;
  RecordedSleeps sleeps;
  ClaudeProvider provider{"sk-ant-test", server.url(), 5s, sleeps.function()};
};

CompletionRequest simple_request() {
  CompletionRequest request;
  request.system = "Be brief.";
  request.messages = {Message::user("Read a.txt")};
  request.tools = {ToolDefinition{"read_file", "Reads a file", bj::object{{"type", "object"}}}};
  request.max_tokens = 1024;
  return request;
}

std::vector<LlmResult<StreamEvent>> as_results(std::vector<StreamEvent> events) {
  return {std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())};
}

const std::vector<StreamEvent> kToolUseEvents = {
    StreamEvent::ToolUseStart{"toolu_01", "read_file"},
    StreamEvent::ToolUseInputDelta{""},
    StreamEvent::ToolUseInputDelta{R"({"path":"a.txt"})"},
    StreamEvent::ToolUseComplete{"toolu_01", "read_file", bj::object{{"path", "a.txt"}}},
    StreamEvent::Usage{10, 7, 0, 4},
    StreamEvent::Stop{StopReason::ToolUse},
    StreamEvent::Done{},
};

TEST(ClaudeStream, ToolUseExampleAndTheRequestAsSent) {
  Fixture f;
  auto pieces = wire::tool_use_example();
  pieces.insert(pieces.begin() + 1, wire::ping());
  f.server.push(Reply::sse(pieces));
  auto request = simple_request();
  request.messages.push_back(Message{Role::Assistant, {ContentBlock::Text{"ok"}}});
  request.messages.push_back(Message{
      Role::User, {ContentBlock::ToolResult{"t0", "refused", true, bj::value(bj::object{{"allow", 1}})}}});
  request.cache_checkpoint_index = 2;
  auto expected_body = zarvo_llm_core::claude::build_conversation_body("claude-sonnet-4-20250514", request);

  auto items = drain(f.provider.stream_conversation(std::move(request)));
  EXPECT_EQ(items, as_results(kToolUseEvents));

  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("anthropic-beta"), std::nullopt);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  auto body = bj::parse(seen[0].body);
  EXPECT_EQ(body, expected_body);
  EXPECT_EQ(seen[0].body.find("recovery"), std::string::npos);
  EXPECT_EQ(body.at("messages").at(2).at("content").at(0).at("is_error"), true);
  EXPECT_EQ(body.at("messages").at(2).at("content").at(0).at("cache_control"),
            (bj::object{{"type", "ephemeral"}}));
  EXPECT_EQ(f.sleeps.taken().size(), 0u);
}

TEST(ClaudeStream, TheModelOfTheRequestAndTheBetaHeaderWithWebSearch) {
  Fixture f;
  f.server.push(Reply::sse(wire::web_search_example()));
  auto request = simple_request();
  request.model = "claude-opus-4";
  request.tools.push_back(ToolDefinition{"web_search", "ignored", bj::object()});
  auto items = drain(f.provider.stream_conversation(std::move(request)));
  EXPECT_EQ(items, as_results({StreamEvent::ToolUseInputDelta{R"({"query":)"},
                               StreamEvent::ToolUseInputDelta{R"("weather"})"},
                               StreamEvent::TextDelta{"Sunny."}, StreamEvent::Usage{20, 9, 0, 0},
                               StreamEvent::Stop{StopReason::EndTurn}, StreamEvent::Done{}}));
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("anthropic-beta"), "web-search-2025-03-05");
  auto body = bj::parse(seen[0].body);
  EXPECT_EQ(body.at("model"), "claude-opus-4");
  EXPECT_EQ(body.at("tools").at(1),
            (bj::object{{"max_uses", 5}, {"name", "web_search"}, {"type", "web_search_20250305"}}));
}

TEST(ClaudeStream, ThinkingGivesTwoTextsThenTheSignature) {
  Fixture f;
  f.server.push(Reply::sse(wire::thinking_example()));
  auto items = drain(f.provider.stream_conversation(simple_request()));
  EXPECT_EQ(items, as_results({StreamEvent::ThinkingDelta{"Let me ", std::nullopt},
                               StreamEvent::ThinkingDelta{"think.", std::nullopt},
                               StreamEvent::ThinkingDelta{"", "sig-abc"}, StreamEvent::TextDelta{"Done."},
                               StreamEvent::Usage{3, 5, 0, 0}, StreamEvent::Stop{StopReason::EndTurn},
                               StreamEvent::Done{}}));
}

TEST(ClaudeStream, AnErrorEventEndsTheStreamWithApiErrorAndNoDone) {
  struct Case {
    std::string type;
    std::string message;
    std::uint16_t status;
  };
  for (const auto& c : std::vector<Case>{{"overloaded_error", "Overloaded", 529},
                                         {"api_error", "Internal server error", 500}}) {
    SCOPED_TRACE(c.type);
    Fixture f;
    // After the error the service would close the stream; what follows must not be read.
    f.server.push(
        Reply::sse({wire::message_start(5), wire::text_start(0), wire::text_delta(0, "Partial"),
                    wire::error(c.type, c.message), wire::text_delta(0, " more"), wire::block_stop(0),
                    wire::message_delta("end_turn", 2), wire::message_stop()}));
    auto items = drain(f.provider.stream_conversation(simple_request()));
    EXPECT_EQ(items,
              (std::vector<LlmResult<StreamEvent>>{StreamEvent::TextDelta{"Partial"},
                                                   LlmError::ApiError{"claude", c.status, c.message}}));
  }
}

TEST(ClaudeStream, ThreeRateLimitsWaitFiveTenTwentyThenStream) {
  Fixture f;
  zarvo_test::LogLines logs("warn");
  for (int i = 0; i < 3; ++i) f.server.push(wire::rate_limited(std::nullopt));
  f.server.push(Reply::sse(wire::tool_use_example()));
  auto items = drain(f.provider.stream_conversation(simple_request()));
  EXPECT_EQ(items, as_results(kToolUseEvents));
  EXPECT_EQ(f.sleeps.taken(), (std::vector<std::chrono::seconds>{5s, 10s, 20s}));
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(r.body, seen[0].body);
  auto warnings = logs.matching("Claude 429 rate limit; sleeping and retrying");
  ASSERT_EQ(warnings.size(), 3u);
  const char* expected[] = {"attempt=1 max_retries=3 retry_after_secs=5",
                            "attempt=2 max_retries=3 retry_after_secs=10",
                            "attempt=3 max_retries=3 retry_after_secs=20"};
  for (int i = 0; i < 3; ++i) EXPECT_NE(warnings[i].find(expected[i]), std::string::npos) << warnings[i];
}

TEST(ClaudeStream, AFourthRateLimitIsFinalWithItsBody) {
  Fixture f;
  for (int i = 1; i <= 4; ++i)
    f.server.push(wire::rate_limited(std::nullopt, "{\"attempt\":" + std::to_string(i) + "}"));
  f.server.push(Reply::sse(wire::tool_use_example()));  // never asked for
  auto items = drain(f.provider.stream_conversation(simple_request()));
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{LlmError::RateLimited{"claude", "{\"attempt\":4}"}}));
  EXPECT_EQ(f.server.requests().size(), 4u);
  EXPECT_EQ(f.sleeps.taken(), (std::vector<std::chrono::seconds>{5s, 10s, 20s}));
}

TEST(ClaudeStream, RetryAfterHeaderDecidesTheWait) {
  struct Case {
    std::string header;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {{"120", 60s}, {"0", 0s}, {"3", 3s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 5s},
                                   {"1.5", 5s},  {"-1", 5s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Fixture f;
    f.server.push(wire::rate_limited(c.header));
    f.server.push(Reply::sse(wire::thinking_example()));
    auto items = drain(f.provider.stream_conversation(simple_request()));
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back(), LlmResult<StreamEvent>(StreamEvent::Done{}));
    EXPECT_EQ(f.sleeps.taken(), std::vector<std::chrono::seconds>{c.wait});
    EXPECT_EQ(f.server.requests().size(), 2u);
  }
}

TEST(ClaudeStream, OtherStatusesAndARefusedConnection) {
  Fixture f;
  f.server.push(
      Reply::json(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  auto items = drain(f.provider.stream_conversation(simple_request()));
  EXPECT_EQ(
      items,
      (std::vector<LlmResult<StreamEvent>>{LlmError::ApiError{
          "claude", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}}));
  EXPECT_EQ(f.sleeps.taken().size(), 0u);

  std::string dead_url;
  {
    FakeLlmServer gone;
    dead_url = gone.url();
  }
  ClaudeProvider unreachable("k", dead_url, 5s, f.sleeps.function());
  auto failed = drain(unreachable.stream_conversation(simple_request()));
  ASSERT_EQ(failed.size(), 1u);
  const auto* error = std::get_if<LlmError>(&failed[0]);
  ASSERT_NE(error, nullptr);
  const auto* http = error->get_if<LlmError::HttpError>();
  ASSERT_NE(http, nullptr) << error->text();
  EXPECT_EQ(http->kind, platform::http_client::Error::Kind::Connect);
  EXPECT_EQ(error->text().find("sk-ant"), std::string::npos);
}

TEST(ClaudeStream, AFileUriBlockIsRefusedWithoutARequest) {
  Fixture f;
  auto request = simple_request();
  request.messages.push_back(Message{Role::User, {ContentBlock::FileUri{"https://x/v.mp4", "video/mp4"}}});
  auto items = drain(f.provider.stream_conversation(std::move(request)));
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{LlmError::ApiError{
                       "claude", 400, "FileUri content blocks are only supported by the Gemini provider"}}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.server.connections(), 0);
}

TEST(ClaudeStream, DefaultModelAndClientSettings) {
  ClaudeProvider provider("key");
  EXPECT_EQ(provider.model(), "claude-sonnet-4-20250514");
  EXPECT_EQ(provider.api_key(), "key");
  EXPECT_EQ(provider.client().options().read_timeout, 600s);
  EXPECT_EQ(provider.client().options().connect_timeout, 10s);
}

TEST(ClaudeStream, CompletionChunksAndItsRequest) {
  Fixture f;
  f.server.push(Reply::sse(wire::thinking_example()));
  bj::value schema = bj::parse(R"({"type":"object"})");
  auto items = drain(f.provider.stream_completion("Extract", schema));
  EXPECT_EQ(items, (std::vector<LlmResult<LlmChunk>>{LlmChunk::Text{"Done."}, LlmChunk::Usage{3, 5}}));
  auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("anthropic-beta"), std::nullopt);
  EXPECT_EQ(bj::parse(seen[0].body),
            zarvo_llm_core::claude::build_completion_body("claude-sonnet-4-20250514", "Extract", schema));
}

TEST(ClaudeStream, ACompletionsRateLimitIsFinalAndAnErrorEventEndsIt) {
  Fixture f;
  f.server.push(wire::rate_limited("1", "slow down"));
  auto limited = drain(f.provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(limited, (std::vector<LlmResult<LlmChunk>>{LlmError::RateLimited{"claude", "slow down"}}));
  EXPECT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(f.sleeps.taken().size(), 0u);

  f.server.push(
      Reply::sse({wire::message_start(2), wire::text_delta(0, "a"),
                  wire::error("overloaded_error", "Overloaded"), wire::message_delta("end_turn", 1)}));
  auto cut = drain(f.provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(cut, (std::vector<LlmResult<LlmChunk>>{LlmChunk::Text{"a"},
                                                   LlmError::ApiError{"claude", 529, "Overloaded"}}));
}

// The same transcript cut into body blocks anywhere gives the same items.
TEST(ClaudeStream, ATranscriptSplitAtEveryOffsetGivesTheSameItems) {
  auto pieces = wire::thinking_example();
  pieces.insert(pieces.end() - 3, wire::text_delta(1, "caf\xc3\xa9 \xe2\x82\xac"));
  pieces.insert(pieces.end() - 2, wire::tool_use_start(2, "t", "n"));
  pieces.insert(pieces.end() - 2, wire::input_json_delta(2, "{\"k\":\"\xc3\xa9\"}"));
  pieces.insert(pieces.end() - 2, wire::block_stop(2));
  std::string transcript;
  for (const auto& p : pieces) transcript += p;
  // CR line ends are read as well.
  std::string crlf;
  for (char ch : transcript) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

  Fixture f;
  f.server.push(Reply::sse({transcript}));
  auto whole = drain(f.provider.stream_conversation(simple_request()));
  ASSERT_EQ(whole.size(), 11u);
  EXPECT_EQ(whole[3], LlmResult<StreamEvent>(StreamEvent::TextDelta{"Done."}));
  EXPECT_EQ(whole[4], LlmResult<StreamEvent>(StreamEvent::TextDelta{"caf\xc3\xa9 \xe2\x82\xac"}));
  // Each byte a block of its own: every offset is a cut, inside characters too.
  for (const std::string* text : {&transcript, &crlf}) {
    std::vector<std::string> bytes;
    for (char ch : *text) bytes.emplace_back(1, ch);
    f.server.push(Reply::sse(bytes).pause_each(text == &transcript ? 2ms : 0ms));
    auto items = drain(f.provider.stream_conversation(simple_request()));
    EXPECT_EQ(items, whole) << (text == &crlf ? "CRLF" : "LF");
  }
  // And two blocks, cut at a stride of offsets.
  for (std::size_t cut = 1; cut < transcript.size(); cut += 37) {
    f.server.push(Reply::sse({transcript.substr(0, cut), transcript.substr(cut)}));
    auto items = drain(f.provider.stream_conversation(simple_request()));
    ASSERT_EQ(items, whole) << "cut at " << cut;
  }
}

TEST(ClaudeStream, DroppingTheStreamClosesTheConnection) {
  Fixture f;
  std::vector<std::string> pieces = {wire::message_start(1), wire::text_start(0)};
  for (int i = 0; i < 100; ++i) pieces.push_back(wire::text_delta(0, "t" + std::to_string(i)));
  f.server.push(Reply::sse(pieces).pause_each(30ms));
  auto stream = f.provider.stream_conversation(simple_request());
  auto first = stream.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, LlmResult<StreamEvent>(StreamEvent::TextDelta{"t0"}));
  auto start = std::chrono::steady_clock::now();
  { auto dropped = std::move(stream); }
  EXPECT_TRUE(f.server.wait_for_early_closes(1, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ClaudeStream, DroppingTheStreamEndsTheRetrySleep) {
  FakeLlmServer server;
  server.push(wire::rate_limited("60"));
  std::atomic<int> sleeps_ended{0};
  std::atomic<bool> woke_by_stop{false};
  ClaudeProvider provider("k", server.url(), 5s, [&](std::chrono::seconds wait, std::stop_token stop) {
    bool slept = zarvo_llm_core::claude::sleep_unless_stopped(wait, stop);
    woke_by_stop = !slept;
    ++sleeps_ended;
    return slept;
  });
  auto stream = provider.stream_conversation(simple_request());
  ASSERT_TRUE(server.wait_for_requests(1, 2s));
  std::this_thread::sleep_for(100ms);  // the task is in its sleep now
  auto start = std::chrono::steady_clock::now();
  { auto dropped = std::move(stream); }
  for (int i = 0; i < 200 && sleeps_ended == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sleeps_ended, 1);
  EXPECT_TRUE(woke_by_stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), 1u) << "a dropped stream sent another attempt";
}

TEST(ClaudeStream, SilenceLongerThanTheIdleTimeoutGivesTimeout) {
  FakeLlmServer server;
  RecordedSleeps sleeps;
  ClaudeProvider provider("k", server.url(), 300ms, sleeps.function());
  Reply reply = Reply::sse(
      {wire::message_start(1) + wire::text_start(0) + wire::text_delta(0, "Hel"), wire::text_delta(0, "lo")});
  reply.body[1].pause = 2s;
  server.push(reply);
  auto start = std::chrono::steady_clock::now();
  auto items = drain(provider.stream_conversation(simple_request()));
  EXPECT_EQ(items, (std::vector<LlmResult<StreamEvent>>{StreamEvent::TextDelta{"Hel"}, LlmError::Timeout{}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  server.push(Reply::sse({wire::message_start(1)}).pause_each(2s));
  auto silent = drain(provider.stream_completion("p", std::nullopt));
  EXPECT_EQ(silent, (std::vector<LlmResult<LlmChunk>>{LlmError::Timeout{}}));
}

TEST(ClaudeStream, ACutBodyIsAnHttpErrorWithoutDone) {
  Fixture f;
  f.server.push(Reply::sse({wire::message_start(1), wire::text_start(0), wire::text_delta(0, "half")}).cut());
  auto items = drain(f.provider.stream_conversation(simple_request()));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], LlmResult<StreamEvent>(StreamEvent::TextDelta{"half"}));
  const auto* error = std::get_if<LlmError>(&items[1]);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->get_if<LlmError::HttpError>(), nullptr) << error->text();
}

}  // namespace
