// The OpenAI-compatible client's wire form without a network: backends and their settings,
// the conversation body, chunk processing, finalisation, in-stream errors, and the event
// stream read in pieces split at every offset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "llm_core/openai.hpp"
#include "llm_core/streaming.hpp"
#include "support/openai_scripts.hpp"
#include "support/test_util.hpp"

namespace {

using namespace std::chrono_literals;
using zarvo_llm_core::openai::build_chat_body;
using zarvo_llm_core::openai::finalize_stream;
using zarvo_llm_core::openai::OpenAIBackend;
using zarvo_llm_core::openai::OpenAIProvider;
using zarvo_llm_core::openai::OpenAIStreamState;
using zarvo_llm_core::openai::process_chunk;
using zarvo_llm_core::openai::stream_error;
using zarvo_llm_core::provider::LlmError;
using zarvo_llm_core::types::CompletionRequest;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::ImageSource;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;
using zarvo_llm_core::types::StopReason;
using zarvo_llm_core::types::StreamEvent;
using zarvo_llm_core::types::ToolDefinition;
namespace sse = zarvo_test::openai_sse;
namespace streaming = zarvo_llm_core::streaming;

using Events = std::vector<StreamEvent>;
using E = StreamEvent;

using boost::json::parse;

// What the streaming task makes of these body pieces: their data payloads up to "[DONE]"
// through one parser and process_chunk, then finalize_stream.
Events read_pieces(const std::vector<std::string_view>& pieces) {
  // The line splitter, the parser and the stream state outlive a single piece. A line or a tool
  // call may begin in one piece and end in a later one, so making any of them anew inside the loop
  // would lose the unfinished part.
  streaming::DataLines lines;
  streaming::PayloadParser parser;
  OpenAIStreamState state;
  Events out;
  for (auto piece : pieces) {
    lines.feed(piece);
    // One piece can complete several lines or none at all, so the splitter is drained before the
    // next piece is fed. With 1-byte pieces most feeds yield nothing here.
    while (auto payload = lines.next_payload()) {
      // The terminator is checked before parsing because it is not valid JSON: the parser would
      // return null for it and reading would go on past the end.
      if (*payload == "[DONE]") {
        for (auto& e : finalize_stream(std::move(state))) out.push_back(std::move(e));
        // Leaving here drops whatever follows the terminator, both in this piece and in later
        // ones. The transcript test relies on it for its text "after the end".
        return out;
      }
      // A null result means the payload was not acceptable JSON. It is skipped and the stream goes
      // on, so one bad line costs no other events.
      if (const auto* chunk = parser.parse(*payload))
        for (auto& e : process_chunk(state, *chunk)) out.push_back(std::move(e));
    }
  }
  // Reached when the pieces run out without a terminator. The state's cut_off flag is not set
  // here, so the closing events still contain a Stop. The state is moved from on either path, and
  // each path finalises it just once.
  for (auto& e : finalize_stream(std::move(state))) out.push_back(std::move(e));
  return out;
}

// Checks each row twice: first the backend's own settings, then a provider built from it, which
// must carry the same address and model. A new backend needs a row here to be covered.
TEST(OpenAIBackend, EveryServiceWithItsKeyHostModelAndTimeouts) {
  struct Case {
    OpenAIBackend backend;
    std::string key, base_url, model;
    // The wait differs by backend kind: 600s for the two that run on localhost, 120s for the rest.
    // Custom gets 120s although its row also points to a machine on a private network, so the kind
    // decides and not the address.
    std::chrono::milliseconds prefill;
  };
  const std::vector<Case> cases = {
      {OpenAIBackend::OpenAI{}, "openai", "https://api.openai.com/v1", "gpt-4o", 120s},
      {OpenAIBackend::Groq{}, "groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", 120s},
      {OpenAIBackend::DeepSeek{}, "deepseek", "https://api.deepseek.com/v1", "deepseek-chat", 120s},
      {OpenAIBackend::OpenRouter{}, "openrouter", "https://openrouter.ai/api/v1", "openrouter/auto", 120s},
      {OpenAIBackend::Mistral{}, "mistral", "https://api.mistral.ai/v1", "mistral-large-latest", 120s},
      {OpenAIBackend::Together{}, "together", "https://api.together.xyz/v1",
       "meta-llama/Llama-3.3-70B-Instruct-Turbo", 120s},
      {OpenAIBackend::Fireworks{}, "fireworks", "https://api.fireworks.ai/inference/v1",
       "accounts/fireworks/models/llama-v3p3-70b-instruct", 120s},
      {OpenAIBackend::Ollama{}, "ollama", "http://localhost:11434/v1", "llama3.1", 600s},
      {OpenAIBackend::LmStudio{}, "lmstudio", "http://localhost:1234/v1", "local-model", 600s},
      {OpenAIBackend::Custom{"http://10.0.0.7:8080/v1", "qwen"}, "custom", "http://10.0.0.7:8080/v1", "qwen",
       120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.backend.provider_key(), c.key);
    EXPECT_EQ(c.backend.base_url(), c.base_url);
    EXPECT_EQ(c.backend.default_model(), c.model);
    // The key is made from the row's name, for example "sk-groq", so a provider that mixed up or
    // altered keys would not match.
    auto provider = OpenAIProvider::from_backend(c.backend, "sk-" + c.key);
    EXPECT_EQ(provider.api_key(), "sk-" + c.key);
    EXPECT_EQ(provider.base_url(), c.base_url);
    EXPECT_EQ(provider.model(), c.model);
    EXPECT_EQ(provider.backend(), c.backend);
    EXPECT_EQ(provider.prefill_timeout(), c.prefill);
    // The idle limit between chunks is 600s in every row, including those whose prefill limit is
    // 120s.
    EXPECT_EQ(provider.chunk_idle_timeout(), 600s);
    // The HTTP client's read timeout follows the idle limit, not the prefill one. If it were 120s,
    // the client would give up on a silent body long before the 600s idle limit was reached.
    EXPECT_EQ(provider.client().options().read_timeout, 600s);
  }
}

TEST(OpenAIProvider, BaseUrlConstructorsKeepACustomBackend) {
  // An empty key is accepted and kept as it is, which suits a server that asks for none.
  auto plain = OpenAIProvider::with_base_url("", "http://127.0.0.1:9/v1", "m1");
  EXPECT_EQ(plain.api_key(), "");
  EXPECT_EQ(plain.base_url(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(plain.model(), "m1");
  // The address and model are held by the provider and also inside its Custom backend, so the two
  // must agree after construction.
  EXPECT_EQ(plain.backend(), OpenAIBackend(OpenAIBackend::Custom{"http://127.0.0.1:9/v1", "m1"}));
  EXPECT_EQ(plain.prefill_timeout(), 120s);
  EXPECT_EQ(plain.chunk_idle_timeout(), 600s);

  // The order inside the braces matters: prefill first, then chunk idle. Swapping them would still
  // compile, but would give 900s for the first wait and 1.5s between chunks.
  auto timed = OpenAIProvider::with_base_url_and_timeouts("k", "http://h/v1", "m2", {1500ms, 900s});
  EXPECT_EQ(timed.backend(), OpenAIBackend(OpenAIBackend::Custom{"http://h/v1", "m2"}));
  EXPECT_EQ(timed.prefill_timeout(), 1500ms);
  EXPECT_EQ(timed.chunk_idle_timeout(), 900s);
  // The client's read timeout takes the given idle limit here too, not the default of 600s.
  EXPECT_EQ(timed.client().options().read_timeout, 900s);
}

// Covers how blocks are joined, reordered or left out when a conversation is turned into the
// request body.
TEST(BuildChatBody, MapsEveryKindOfMessage) {
  CompletionRequest request;
  request.system = "Be brief.";
  request.max_tokens = 512;
  request.reasoning_effort = "xhigh";  // only DeepSeek sends it
  // Messages and sent objects do not match one to one. These six messages give seven objects, and
  // the system text adds one in front. In the first message the empty text adds no line, so the
  // result is "first\nsecond" without a blank line between, and the thinking block of a user is
  // left out.
  request.messages = {
      Message{Role::User,
              {ContentBlock::Text{"first"}, ContentBlock::Text{""}, ContentBlock::Thinking{"hidden", "sig"},
               ContentBlock::Text{"second"}}},
      // Text, reasoning and two calls; the result, image and file are not sent.
      Message{Role::Assistant,
              {ContentBlock::Thinking{"plan a", std::nullopt}, ContentBlock::Text{"Looking."},
               ContentBlock::Thinking{""}, ContentBlock::Thinking{"plan b", "s"},
               ContentBlock::ToolUse{"call_a", "read", parse(R"({"path":"/a","n":2})")},
               ContentBlock::ToolResult{"x", "not sent"},
               ContentBlock::Image{ImageSource{"base64", "image/png", "AA"}},
               ContentBlock::ToolUse{"call_b", "list", boost::json::object()}}},
      // Only tool calls: empty content.
      Message{Role::Assistant, {ContentBlock::ToolUse{"call_c", "read", parse(R"([1,"two"])")}}},
      // Text and two tool results: one user object, then two tool objects.
      Message{Role::User,
              {ContentBlock::ToolResult{"call_a", "contents of a", true, parse(R"({"kind":"allow"})")},
               ContentBlock::Text{"and also"}, ContentBlock::ToolResult{"call_b", "[]"}}},
      // Neither text nor results: no object at all.
      Message{Role::User,
              {ContentBlock::Image{ImageSource{"base64", "image/png", "AA"}}, ContentBlock::Text{""},
               ContentBlock::ToolUse{"u", "n", boost::json::object()}}},
      // An empty assistant message is still one object.
      Message{Role::Assistant, {}},
  };
  // The second tool has an empty description. It is still sent, as an empty string, and its schema
  // is passed on without adding a "properties" member.
  request.tools = {
      ToolDefinition{
          "read", "Reads a file.",
          parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
      ToolDefinition{"list", "", parse(R"({"type":"object"})")},
  };
  auto body = build_chat_body("gpt-x", request);
  // Points that are easy to break: the reasoning is sent under two names with the same text, empty
  // thinking adds no line, and signatures do not appear. Call arguments are a string holding JSON,
  // with members in their given order ("path" before "n"). User text goes before the tool results
  // even though a result came first in the message, and the result's error flag and extra object
  // are not sent.
  auto expected = parse(R"({
    "max_tokens": 512,
    "messages": [
      {"content": "Be brief.", "role": "system"},
      {"content": "first\nsecond", "role": "user"},
      {"content": "Looking.", "reasoning": "plan a\nplan b", "reasoning_content": "plan a\nplan b",
       "role": "assistant",
       "tool_calls": [
         {"function": {"arguments": "{\"path\":\"/a\",\"n\":2}", "name": "read"}, "id": "call_a", "type": "function"},
         {"function": {"arguments": "{}", "name": "list"}, "id": "call_b", "type": "function"}]},
      {"content": "", "role": "assistant",
       "tool_calls": [{"function": {"arguments": "[1,\"two\"]", "name": "read"}, "id": "call_c", "type": "function"}]},
      {"content": "and also", "role": "user"},
      {"content": "contents of a", "role": "tool", "tool_call_id": "call_a"},
      {"content": "[]", "role": "tool", "tool_call_id": "call_b"},
      {"content": "", "role": "assistant"}
    ],
    "model": "gpt-x",
    "stream": true,
    "stream_options": {"include_usage": true},
    "tools": [
      {"function": {"description": "Reads a file.", "name": "read",
                    "parameters": {"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},
       "type": "function"},
      {"function": {"description": "", "name": "list", "parameters": {"type": "object"}}, "type": "function"}
    ]
  })");
  // Boost.JSON compares objects without regard to member order, so this proves the content alone.
  // The comparison of the serialised text that follows is what fixes the order.
  EXPECT_EQ(body, expected) << boost::json::serialize(body);
  // Members ordered by name; the tools' schemas as given.
  EXPECT_EQ(boost::json::serialize(body), boost::json::serialize(expected));
}

// Separates a system text that is empty from one that is absent, and lists that are empty from
// members that are left out.
TEST(BuildChatBody, AnEmptySystemIsSentAndNoToolsMeansNoToolsMember) {
  CompletionRequest request;
  request.system = "";
  request.messages = {Message::user("hi")};
  request.max_tokens = 1;
  EXPECT_EQ(build_chat_body("m", request),
            parse(R"({"max_tokens":1,"messages":[{"content":"","role":"system"},
    {"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"));
  // Resetting the optional, unlike setting it to "", removes the system object. With the messages
  // cleared as well, "messages" stays in the body as an empty array, while "tools" is missing in
  // both bodies.
  request.system.reset();
  request.messages.clear();
  EXPECT_EQ(
      build_chat_body("m", request),
      parse(
          R"({"max_tokens":1,"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})"));
}

// Each case: chunks fed in order to one state, the events of each, then the closing events.
TEST(ProcessChunk, DeltasFinishReasonsAndUsage) {
  // A row is one whole stream. Events are compared chunk by chunk, so a delta that arrives one
  // chunk late fails even if the full sequence would be the same.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // One list for each chunk, in the same order. An empty list is a real expectation: the chunk
    // changes the state or is ignored, but emits nothing.
    std::vector<Events> events;
    // Finish reasons and usage show up here and not among the chunk events, because they are held
    // in the state until the stream is finalised.
    Events closing;
  };
  // Usage is emitted even when no chunk brought any, with zero counts, so the closing events have
  // the same shape with or without it.
  const auto usage0 = E(E::Usage{0, 0, 0, 0});
  // Some values traced: 4294967301 is 2^32 + 5, so its low 32 bits are 5, and -3 becomes 0.
  // Indexes 10 and 2 close as 2, then 10, so they are ordered as numbers, not by arrival. Once a
  // call has started, a later id is ignored and a later name changes only the completed call,
  // without a second start. A completed call gives a ToolUse stop without any finish reason, while
  // a call dropped for want of a name leaves EndTurn.
  const std::vector<Case> cases = {
      {"text and an empty content",
       {R"({"choices":[{"delta":{"content":"Hi"}}]})", R"({"choices":[{"delta":{"content":""}}]})"},
       {{E::TextDelta{"Hi"}}, {}},
       {usage0, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"reasoning wins over reasoning_content; a null reasoning does not fall back",
       {R"({"choices":[{"delta":{"reasoning":"r1","reasoning_content":"rc1"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"rc2"}}]})",
        R"({"choices":[{"delta":{"reasoning":null,"reasoning_content":"rc3"}}]})",
        R"({"choices":[{"delta":{"reasoning":"","content":"t"}}]})"},
       {{E::ThinkingDelta{"r1", std::nullopt}},
        {E::ThinkingDelta{"rc2", std::nullopt}},
        {},
        {E::TextDelta{"t"}}},
       {usage0, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"only the first choice counts",
       {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
       {{E::TextDelta{"a"}}},
       {usage0, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"finish reasons",
       {R"({"choices":[{"delta":{},"finish_reason":"length"}]})", R"({"choices":[{"finish_reason":null}]})"},
       {{}, {}},
       {usage0, E::Stop{StopReason::MaxTokens}, E::Done{}}},
      {"an unknown finish reason is an error",
       {R"({"choices":[{"finish_reason":"content_filter"}]})"},
       {{}},
       {usage0, E::Stop{StopReason::Error}, E::Done{}}},
      {"function_call is a tool use",
       {R"({"choices":[{"finish_reason":"function_call"}]})"},
       {{}},
       {usage0, E::Stop{StopReason::ToolUse}, E::Done{}}},
      {"stop",
       {R"({"choices":[{"finish_reason":"stop"}]})"},
       {{}},
       {usage0, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"usage: a null leaves the counts, bad numbers give 0, big ones their low 32 bits",
       {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})", R"({"usage":null})",
        R"({"choices":[],"usage":{"prompt_tokens":4294967301,"completion_tokens":-3}})"},
       {{}, {}, {}},
       {E::Usage{5, 0, 0, 0}, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"usage kept from the usage-only chunk",
       {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5}})", R"({"usage":null})"},
       {{}, {}},
       {E::Usage{12, 5, 0, 0}, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"first delta with id, name and a fragment: the fragment comes before the start",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_9","type":"function",
            "function":{"name":"f","arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_other","function":{"arguments":":1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})"},
       {{E::ToolUseInputDelta{"{\"a\""}, E::ToolUseStart{"call_9", "f"}}, {E::ToolUseInputDelta{":1}"}}, {}},
       {E::ToolUseComplete{"call_9", "f", parse(R"({"a":1})")}, usage0, E::Stop{StopReason::ToolUse},
        E::Done{}}},
      {"deltas without index all go to index 0; no id gives call_synth_0",
       {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"[1,"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"g","arguments":"2]"}}]}}]})"},
       {{E::ToolUseInputDelta{"[1,"}}, {E::ToolUseInputDelta{"2]"}, E::ToolUseStart{"call_synth_0", "g"}}},
       {E::ToolUseComplete{"call_synth_0", "g", parse("[1,2]")}, usage0, E::Stop{StopReason::ToolUse},
        E::Done{}}},
      {"two calls in one delta, closed in index order; a later name replaces the first",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":10,"function":{"name":"b"}},
            {"index":2,"id":"c2","function":{"name":"a","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":10,"function":{"name":"b2","arguments":7}}]}}]})"},
       {{E::ToolUseStart{"call_synth_10", "b"}, E::ToolUseStart{"c2", "a"}}, {}},
       {E::ToolUseComplete{"c2", "a", boost::json::object()},
        E::ToolUseComplete{"call_synth_10", "b2", boost::json::object()}, usage0,
        E::Stop{StopReason::ToolUse}, E::Done{}}},
      {"a negative or fractional index counts as 0",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"x","function":{"name":"n"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.5,"function":{"arguments":"{}"}}]}}]})"},
       {{E::ToolUseStart{"x", "n"}}, {E::ToolUseInputDelta{"{}"}}},
       {E::ToolUseComplete{"x", "n", boost::json::object()}, usage0, E::Stop{StopReason::ToolUse},
        E::Done{}}},
      {"a call with arguments and no name is dropped silently",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"q","function":{"arguments":"{}"}}]}}]})"},
       {{E::ToolUseInputDelta{"{}"}}},
       {usage0, E::Stop{StopReason::EndTurn}, E::Done{}}},
      {"not an object, no choices, a delta that is not an object",
       {R"([1,2])", R"({"id":"x"})", R"({"choices":[{"delta":"text"}]})", R"({"choices":{}})"},
       {{}, {}, {}, {}},
       {usage0, E::Stop{StopReason::EndTurn}, E::Done{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row. Usage, calls or a finish reason left from the row before would
    // otherwise appear in this row's closing events.
    OpenAIStreamState state;
    // Must be fatal: the loop runs over the chunks but also indexes the events, so a shorter list
    // would be read past its end.
    ASSERT_EQ(c.chunks.size(), c.events.size());
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      EXPECT_EQ(process_chunk(state, parse(c.chunks[i])), c.events[i]) << i;
    // Runs after the last chunk because it consumes the state.
    EXPECT_EQ(finalize_stream(std::move(state)), c.closing);
  }
}

// A call cut short must not be run with made-up input. It is left out of the closing events and a
// warning is logged, while the other calls still complete.
TEST(FinalizeStream, UnparsableArgumentsDropTheCallWithAWarning) {
  // Created before the stream is finalised, since the warning is logged during that step.
  zarvo_test::LogLines logs;
  OpenAIStreamState state;
  // A truncated object (a max_tokens cut), then a good call; no finish reason.
  process_chunk(state, parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_t","function":
      {"name":"write_file","arguments":"{\"path\":\"/a\",\"text\":\"hel"}}]}}]})"));
  // This call has no id. It becomes call_synth_1 from its index, not from its place among the
  // surviving calls, so dropping call 0 does not rename it.
  process_chunk(state, parse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":
      {"name":"ls","arguments":"{}"}}]}}]})"));
  // One good call remains, so the stop is still ToolUse.
  Events closing = finalize_stream(std::move(state));
  EXPECT_EQ(closing, (Events{E::ToolUseComplete{"call_synth_1", "ls", boost::json::object()},
                             E::Usage{0, 0, 0, 0}, E::Stop{StopReason::ToolUse}, E::Done{}}));
  auto warnings = logs.matching("Dropping tool_call with unparseable arguments");
  // Fatal because the checks below read warnings[0]. Exactly one also shows that the good call is
  // not reported.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              ::testing::HasSubstr("(truncated or malformed JSON). Not coercing to empty object."));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("tool=\"write_file\""));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("tool_call_id=\"call_t\""));
  // The length counts the arguments after JSON unescaping: {"path":"/a", is 13 characters and
  // "text":"hel is 11, which makes 24.
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("buffer_len=24"));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("error="));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("zarvo_llm_core::openai"));
}

// A stream marked as cut off still delivers its finished calls and its usage. The missing Stop is
// what tells it from a stream that ended normally.
TEST(FinalizeStream, ACutOffStreamClosesWithoutAStopAndIdsTakeTheStatesPrefix) {
  OpenAIStreamState state;
  // Set before the first chunk, because the id is already given out in the start event. The
  // completed call must carry the same id, here the prefix followed by index 2.
  state.synthetic_id_prefix = "call_synth_ab12cd34_";
  EXPECT_EQ(process_chunk(state, parse(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":
      {"name":"ls","arguments":"{}"}}]}}]})")),
            (Events{E::ToolUseInputDelta{"{}"}, E::ToolUseStart{"call_synth_ab12cd34_2", "ls"}}));
  // The flag matters at finalisation only, so it can be set after the chunks have been processed.
  state.cut_off = true;
  EXPECT_EQ(finalize_stream(std::move(state)),
            (Events{E::ToolUseComplete{"call_synth_ab12cd34_2", "ls", boost::json::object()},
                    E::Usage{0, 0, 0, 0}, E::Done{}}));
}

TEST(FinalizeStream, DeeplyNestedArgumentsParse) {
  OpenAIStreamState state;
  // The value is 101 levels deep, one object around 100 arrays. Boost.JSON refuses more than 32
  // levels by default, so the arguments need a parser with a higher limit.
  const std::string input = R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // The nested text is serialised as a JSON string, which escapes its quotes. The chunk itself
  // therefore stays shallow, and the depth is met only when the collected arguments are parsed at
  // the end.
  process_chunk(state,
                parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"d","function":{"name":"nest",
      "arguments":)" + boost::json::serialize(boost::json::string(input)) +
                      "}}]}}]}"));
  Events closing = finalize_stream(std::move(state));
  // Had the arguments been refused, the call would be dropped and three events would remain:
  // usage, stop and done.
  ASSERT_EQ(closing.size(), 4u);
  const auto* call = closing[0].get_if<E::ToolUseComplete>();
  ASSERT_NE(call, nullptr);
  // The input has no spaces, so compact serialisation must give back exactly the same text.
  EXPECT_EQ(boost::json::serialize(call->input), input);
}

// Tells a service's error report inside the stream from an ordinary chunk, and fixes which status
// the error carries.
TEST(StreamError, AnErrorObjectInPlaceOfAChunk) {
  struct Case {
    std::string payload;
    // Empty means that the payload is not an error and can be handled as a chunk.
    std::optional<LlmError> error;
  };
  // The codes 400, 429 and 503 are kept. 200, 600 and a textual code all become 500, since none of
  // them is a usable error status. Without a message, the error object itself is serialised as the
  // text. The "error" member must be an object in an object: a string, a null or an enclosing
  // array gives no error.
  const std::vector<Case> cases = {
      {R"({"error":{"message":"upstream overloaded","code":503}})",
       LlmError::ApiError{"openai", 503, "upstream overloaded"}},
      {R"({"error":{"message":"bad","code":"invalid_request","type":"x"}})",
       LlmError::ApiError{"openai", 500, "bad"}},
      {R"({"error":{"message":"m","code":200}})", LlmError::ApiError{"openai", 500, "m"}},
      {R"({"error":{"message":"m","code":600}})", LlmError::ApiError{"openai", 500, "m"}},
      {R"({"error":{"message":"m","code":429}})", LlmError::ApiError{"openai", 429, "m"}},
      {R"({"error":{"code":400}})", LlmError::ApiError{"openai", 400, R"({"code":400})"}},
      {R"({"error":"just text"})", std::nullopt},
      {R"({"error":null,"choices":[]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":"x"}}]})", std::nullopt},
      {R"([{"error":{}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(stream_error(parse(c.payload)), c.error);
  }
}

// Shows which lines yield a payload and what is trimmed from them. Other fields, comments and
// blank lines are passed over without a result.
TEST(DataLines, OnlyExactDataLinesCarryAPayload) {
  streaming::DataLines lines;
  // For the line with two blanks, trimming removes the final blank and the carriage return, then
  // the six characters of "data: " are taken off, which leaves " two blanks". The terminator comes
  // out as an ordinary payload, so the caller has to recognise it. The last line has no line feed
  // and must be held back.
  lines.feed(
      ": keep-alive\n"
      "event: message\n"
      "id: 7\n"
      "\n"
      "data:{\"no\":\"blank\"}\n"
      "data:  two blanks \r\n"
      "   data: indented\t\r\n"
      "DATA: upper\n"
      "data: [DONE]\r\n"
      "data: tail without end");
  std::vector<std::string> got;
  while (auto p = lines.next_payload()) got.emplace_back(*p);
  // The line is trimmed, the payload after "data: " is not.
  EXPECT_EQ(got, (std::vector<std::string>{" two blanks", "indented", "[DONE]"}));
  // The line feed alone completes the held line, and its text from the earlier feed is still
  // there.
  lines.feed("\n");
  auto last = lines.next_payload();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, "tail without end");
}

// The same parser is used after successes and after failures, so no failed parse may leave it
// unusable or affect the next result.
TEST(PayloadParser, OneParserForManyPayloads) {
  streaming::PayloadParser parser;
  // This result is checked before the parser is called again, as read_pieces also does with its
  // chunks.
  const auto* a = parser.parse(R"({"a":[1,2,{"b":"x"}]})");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, parse(R"({"a":[1,2,{"b":"x"}]})"));
  EXPECT_EQ(parser.parse(R"({"a":)"), nullptr);
  EXPECT_EQ(parser.parse("[DONE]"), nullptr);
  // Two documents in one payload are refused as a whole; the first is not returned alone.
  EXPECT_EQ(parser.parse(R"({"a":1} {"b":2})"), nullptr);
  // A payload larger than the arena's own buffer.
  std::string big = R"({"content":")" + std::string(100000, 'z') + R"("})";
  const auto* b = parser.parse(big);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->at("content").as_string().size(), 100000u);
  // Deep nesting, as tool inputs and service payloads may have.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // A depth of 100 must pass, which is above the library's default limit of 32.
  EXPECT_NE(parser.parse(deep), nullptr);
  // A limit still exists: 200 levels are refused with null, so nesting cannot grow without bound.
  EXPECT_EQ(parser.parse(std::string(200, '[') + std::string(200, ']')), nullptr);
  // Follows directly on a refused payload, and also shows that a bare scalar is accepted as a
  // document.
  const auto* c = parser.parse("true");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, boost::json::value(true));
}

// Covers the addition of a timeout to a time point, and then the two phases of waiting for a body.
TEST(Deadline, ATimeoutTooLargeToAddNeverFires) {
  auto now = streaming::Clock::now();
  // Adding this value to the current time would overflow the clock's range. No deadline is
  // returned instead of a wrapped one, which could lie in the past and fire at once.
  EXPECT_EQ(streaming::deadline_after(now, std::chrono::milliseconds::max()), std::nullopt);
  EXPECT_EQ(streaming::deadline_after(now, 120s), now + 120s);
  // Prefill is 2s and chunk idle 5s. They differ so that the checks below can tell which one is in
  // force.
  streaming::BodyDeadline deadline({2s, 5s});
  // No body deadline runs until the response head has arrived.
  EXPECT_EQ(deadline.at(), std::nullopt);
  deadline.head_arrived();
  ASSERT_TRUE(deadline.at().has_value());
  EXPECT_EQ(deadline.phase(), "prefill");
  EXPECT_EQ(deadline.timeout(), 2s);
  // Time has passed since the deadline was set, so the remainder can only be bounded from above.
  EXPECT_LE(*deadline.at() - streaming::Clock::now(), 2s);
  // Handling a block ends the prefill phase and starts a new wait from now with the idle limit.
  deadline.block_handled();
  EXPECT_EQ(deadline.phase(), "chunk_idle");
  EXPECT_EQ(deadline.timeout(), 5s);
  // More than 4s left proves a restart with 5s, since the old 2s deadline could not give it. The
  // spare second allows for a slow run.
  EXPECT_GT(*deadline.at() - streaming::Clock::now(), 4s);
}

// A transcript with every kind of line this protocol brings, read whole and in two pieces
// split at every offset, and in 1-byte pieces: the items are the same.
TEST(StreamReading, EverySplitOffsetGivesTheSameItems) {
  // The offsets worth testing include those inside the two-, three- and four-byte characters,
  // between a carriage return and its line feed, and within "data: " or the terminator. The second
  // tool delta has no index and must join call 0, and the line that is not JSON must not disturb
  // the calls around it.
  std::string transcript =
      std::string(sse::kKeepAlive) + "event: chunk\nid: 1\n" + sse::text("Hej ") +
      sse::text("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80") + sse::reasoning("reasoning", "think") +
      sse::reasoning("reasoning_content", "more") +
      // Carriage returns before each line feed.
      "data: {\"choices\":[{\"delta\":{\"content\":\"crlf\"}}]}\r\n\r\n" +
      // Without the blank: ignored, and a terminator written so does not end the stream.
      "data:{\"choices\":[{\"delta\":{\"content\":\"IGNORED\"}}]}\n\ndata:[DONE]\n\n" +
      sse::tool_calls({{0, "call_1", "get_weather", "{\"city\":"}}) +
      sse::tool_calls({{std::nullopt, std::nullopt, std::nullopt, "\"Troms\xc3\xb8\"}"}}) +
      "data: not json\n\n" + sse::tool_calls({{1, std::nullopt, "noop", std::nullopt}}) +
      sse::finish("tool_calls") + sse::usage(21, 9) + "data: [DONE]\r\n\r\n" + sse::text("after the end");
  // The start of call_1 follows its first argument fragment because both come in one delta. The
  // second call brings neither id nor arguments, so it gets call_synth_1 and completes with an
  // empty object.
  const Events expected = {
      E::TextDelta{"Hej "},
      E::TextDelta{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80"},
      E::ThinkingDelta{"think", std::nullopt},
      E::ThinkingDelta{"more", std::nullopt},
      E::TextDelta{"crlf"},
      E::ToolUseInputDelta{"{\"city\":"},
      E::ToolUseStart{"call_1", "get_weather"},
      E::ToolUseInputDelta{"\"Troms\xc3\xb8\"}"},
      E::ToolUseStart{"call_synth_1", "noop"},
      E::ToolUseComplete{"call_1", "get_weather", parse("{\"city\":\"Troms\xc3\xb8\"}")},
      E::ToolUseComplete{"call_synth_1", "noop", boost::json::object()},
      E::Usage{21, 9, 0, 0},
      E::Stop{StopReason::ToolUse},
      E::Done{},
  };
  // The pieces below are views into the transcript, so it must stay alive and unchanged until the
  // last read.
  std::string_view all = transcript;
  EXPECT_EQ(read_pieces({all}), expected);
  // The bound is inclusive. Offset 0 gives an empty first piece and the full size an empty second
  // one, and neither may change the result.
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    // Fatal, so that the first bad offset is reported and not a long list of them.
    ASSERT_EQ(read_pieces({all.substr(0, cut), all.substr(cut)}), expected) << "split at " << cut;
  }
  std::vector<std::string_view> bytes;
  // Here no line, character or line ending longer than one byte arrives whole.
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(read_pieces(bytes), expected);
}

TEST(StreamReading, BrokenUtf8BecomesReplacementCharacters) {
  // The byte ff is never valid in UTF-8, and c3 opens a two-byte character that the closing quote
  // cuts short. Each becomes one U+FFFD, the bytes ef bf bd. The quote must survive, or the string
  // would not end and the payload would be lost. Boost.JSON rejects invalid UTF-8 by default, so
  // the bytes have to be replaced before parsing.
  std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\xc3\"}}]}\n";
  // The line has no terminator after it, so the closing events come from the end of the pieces.
  EXPECT_EQ(read_pieces({line}), (Events{E::TextDelta{"a\xef\xbf\xbd\xef\xbf\xbd"}, E::Usage{0, 0, 0, 0},
                                         E::Stop{StopReason::EndTurn}, E::Done{}}));
}

}  // namespace
