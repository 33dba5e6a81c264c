// The Gemini client: request bodies, the payload parser, the closing events and completion chunks.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "llm_core/gemini.hpp"
#include "support/gemini_wire.hpp"

namespace {

namespace bj = boost::json;
namespace gwire = zarvo_test::gemini_wire;
using namespace zarvo_llm_core::gemini;
using zarvo_llm_core::types::CompletionRequest;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::ImageSource;
using zarvo_llm_core::types::LlmChunk;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;
using zarvo_llm_core::types::StopReason;
using zarvo_llm_core::types::StreamEvent;
using zarvo_llm_core::types::ToolDefinition;

// The payload of a "data: " piece.
bj::object payload_of(const std::string& piece) {
  // The prefix "data: " is 6 characters long, and a shorter piece makes substr throw. Line ends
  // left at the back of the piece do no harm, since the JSON parser accepts trailing whitespace. A
  // payload that is not an object makes as_object throw, which fails the test.
  std::string text = piece.substr(6);
  return bj::parse(text).as_object();
}

// Plays a whole response: the payloads go through process_payload in order on one shared state,
// then finish_stream adds the closing events from what that state has gathered. Calling
// finish_stream last matters, because usage and the stop reason depend on the payloads before it.
// With no pieces the result is just the closing events.
std::vector<StreamEvent> events_of(const std::vector<std::string>& pieces, GeminiStreamState& state) {
  std::vector<StreamEvent> out;
  for (const auto& piece : pieces)
    for (auto& e : process_payload(state, payload_of(piece))) out.push_back(std::move(e));
  for (auto& e : finish_stream(state)) out.push_back(std::move(e));
  return out;
}

// Every ToolUseStart is followed by the ToolUseComplete of the same call; returns the ids in
// order and replaces them by "ID" so that the rest can be compared.
std::vector<std::string> take_call_ids(std::vector<StreamEvent>& events) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto* start = std::get_if<StreamEvent::ToolUseStart>(&events[i].value);
    // Events of other kinds stay as they are, so the caller can still compare the full sequence
    // afterwards.
    if (!start) continue;
    EXPECT_LT(i + 1, events.size());
    auto* complete = std::get_if<StreamEvent::ToolUseComplete>(&events[i + 1].value);
    EXPECT_NE(complete, nullptr);
    if (!complete) continue;
    // The ids are compared before both are overwritten; after the overwrite a mismatch could no
    // longer be seen.
    EXPECT_EQ(complete->id, start->id);
    ids.push_back(start->id);
    start->id = "ID";
    complete->id = "ID";
  }
  return ids;
}

// Checks how messages become "contents". Assistant turns get the role "model", and a tool result
// carries the name of the function instead of the call id, so the builder has to look that name up
// among earlier assistant calls.
TEST(GeminiBody, RequestMappingCases) {
  auto tool_use = [](std::string id, std::string name, bj::value input) {
    return ContentBlock(ContentBlock::ToolUse{std::move(id), std::move(name), std::move(input)});
  };
  // The last two fields are set to true and "hint" on purpose. The expected JSON has neither, so
  // the exact comparison fails if one of them leaks into the functionResponse.
  auto result = [](std::string id, std::string content) {
    return ContentBlock(ContentBlock::ToolResult{std::move(id), std::move(content), true, bj::value("hint")});
  };
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string contents;  // the expected "contents" as JSON text
  };
  // A result whose text parses as JSON is sent as that value, and other text is wrapped: "42"
  // becomes 42 and " {\"a\":1} " becomes an object, while "done", the empty string and the broken
  // "{\"a\":" become {"content": ...}. When two assistant calls share an id, the later one names
  // the result, so "same" resolves to "second". An id found in no assistant call gives "unknown".
  const std::vector<Case> cases = {
      {"two calls and their results",
       {Message::user("Find both"),
        Message{Role::Assistant,
                {ContentBlock::Text{"Looking."}, tool_use("call_1", "lookup", bj::object{{"q", "a"}}),
                 tool_use("call_2", "fetch", bj::object{{"url", "u"}})}},
        Message{Role::User, {result("call_1", R"({"ok":true})"), result("call_2", "done")}}},
       R"([{"role":"user","parts":[{"text":"Find both"}]},
           {"role":"model","parts":[{"text":"Looking."},{"functionCall":{"name":"lookup","args":{"q":"a"}}},
                                    {"functionCall":{"name":"fetch","args":{"url":"u"}}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"lookup","response":{"ok":true}}},
                                   {"functionResponse":{"name":"fetch","response":{"content":"done"}}}]}])"},
      {"results of every JSON kind",
       {Message{Role::Assistant, {tool_use("c", "f", nullptr)}},
        Message{Role::User,
                {result("c", "42"), result("c", "[1,2]"), result("c", "\"s\""), result("c", "null"),
                 result("c", "false"), result("c", " {\"a\":1} "), result("c", ""), result("c", "{\"a\":")}}},
       R"([{"role":"model","parts":[{"functionCall":{"name":"f","args":null}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"f","response":42}},
                                   {"functionResponse":{"name":"f","response":[1,2]}},
                                   {"functionResponse":{"name":"f","response":"s"}},
                                   {"functionResponse":{"name":"f","response":null}},
                                   {"functionResponse":{"name":"f","response":false}},
                                   {"functionResponse":{"name":"f","response":{"a":1}}},
                                   {"functionResponse":{"name":"f","response":{"content":""}}},
                                   {"functionResponse":{"name":"f","response":{"content":"{\"a\":"}}}]}])"},
      {"an unknown id is named unknown; a user's own tool use does not name results",
       {Message{Role::User, {tool_use("u1", "mine", bj::object())}},
        Message{Role::User, {result("u1", "x"), result("nowhere", "y")}}},
       R"([{"role":"user","parts":[{"functionCall":{"name":"mine","args":{}}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"unknown","response":{"content":"x"}}},
                                   {"functionResponse":{"name":"unknown","response":{"content":"y"}}}]}])"},
      {"a later call with the same id names the result",
       {Message{Role::Assistant, {tool_use("same", "first", bj::object())}},
        Message{Role::Assistant, {tool_use("same", "second", bj::object())}},
        Message{Role::User, {result("same", "r")}}},
       R"([{"role":"model","parts":[{"functionCall":{"name":"first","args":{}}}]},
           {"role":"model","parts":[{"functionCall":{"name":"second","args":{}}}]},
           {"role":"user","parts":[{"functionResponse":{"name":"second","response":{"content":"r"}}}]}])"},
      {"image, empty text and thinking are skipped; a message without parts is left out",
       {Message{Role::User, {ContentBlock::Image{ImageSource{"base64", "image/png", "AAAA"}}}},
        Message{Role::User, {ContentBlock::Text{""}}},
        Message{Role::Assistant, {ContentBlock::Thinking{"hmm", "sig"}, ContentBlock::Text{"Answer"}}},
        Message{Role::Assistant, {}}},
       R"([{"role":"model","parts":[{"text":"Answer"}]}])"},
      {"a file by URI",
       {Message{Role::User,
                {ContentBlock::FileUri{"https://www.youtube.com/watch?v=abc", "video/mp4"},
                 ContentBlock::Text{"Summarise"}}}},
       R"([{"role":"user","parts":[{"fileData":{"fileUri":"https://www.youtube.com/watch?v=abc","mimeType":"video/mp4"}},
                                   {"text":"Summarise"}]}])"},
      {"no messages", {}, "[]"},
  };
  for (const auto& c : cases) {
    // The cases share one test body, so the trace is what tells a failing comparison which row it
    // belongs to.
    SCOPED_TRACE(c.name);
    CompletionRequest request;
    request.messages = c.messages;
    request.max_tokens = 1000;
    // The effort and the checkpoint index are given values so that the member count below means
    // something: a builder that forwarded either would produce a third member.
    request.reasoning_effort = "high";
    request.cache_checkpoint_index = 0;
    auto body = build_conversation_body(request);
    // Boost.JSON compares objects without regard to member order but arrays in order, so the
    // sequence of messages and parts is checked while the order of keys is not.
    EXPECT_EQ(body.at("contents"), bj::parse(c.contents));
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(body.at("generationConfig"), (bj::object{{"maxOutputTokens", 1000}}));
    // Nothing else: no system, no tools, no reasoning or cache members.
    EXPECT_EQ(body.as_object().size(), 2u);
  }
}

TEST(GeminiBody, ADeeplyNestedResultIsSentAsJson) {
  // Forty levels go beyond the depth of 32 that Boost.JSON allows by default. A builder that
  // parsed results with default options would fail here and send the text wrapped in {"content":
  // ...} instead.
  std::string text = std::string(40, '[') + "1" + std::string(40, ']');
  bj::value parsed = 1;
  // The expected value is built by wrapping 1 in an array forty times, because the plain bj::parse
  // used elsewhere in these tests would reject the nested text.
  for (int i = 0; i < 40; ++i) parsed = bj::array{parsed};
  CompletionRequest request;
  request.messages = {Message{Role::User, {ContentBlock::ToolResult{"c", text, std::nullopt, std::nullopt}}}};
  auto body = build_conversation_body(request);
  EXPECT_EQ(body.at("contents").at(0).at("parts").at(0).at("functionResponse").at("response"), parsed);
}

// Covers the optional members. They appear when the request sets them, and both tools share a
// single functionDeclarations list inside one "tools" entry.
TEST(GeminiBody, SystemToolsAndMemberOrder) {
  CompletionRequest request;
  // A system prompt that is set but empty is still sent, as a part with empty text; the mapping
  // cases above leave it unset and expect no systemInstruction at all.
  request.system = "";
  request.messages = {Message::user("hi")};
  request.tools = {ToolDefinition{"lookup", "Looks up", bj::parse(R"({"type":"object","required":["q"]})")},
                   ToolDefinition{"fetch", "Fetches", bj::object()}};
  request.max_tokens = 64;
  auto body = build_conversation_body(request);
  EXPECT_EQ(body.at("systemInstruction"), bj::parse(R"({"parts":[{"text":""}]})"));
  EXPECT_EQ(body.at("tools"), bj::parse(R"([{"functionDeclarations":[
      {"name":"lookup","description":"Looks up","parametersJsonSchema":{"type":"object","required":["q"]}},
      {"name":"fetch","description":"Fetches","parametersJsonSchema":{}}]}])"));
  // Equality of JSON values ignores key order, so the order is checked on serialized text. Keys
  // come out alphabetically, even inside the caller's schema: it was given as type, required and
  // is written as required, type.
  EXPECT_EQ(
      bj::serialize(body.at("tools").at(0).at("functionDeclarations").at(0)),
      R"({"description":"Looks up","name":"lookup","parametersJsonSchema":{"required":["q"],"type":"object"}})");
  // The text {"contents":[ is 13 characters long, so this checks that "contents" is the first
  // member of the body.
  EXPECT_EQ(bj::serialize(body).substr(0, 13), R"({"contents":[)");
}

// The schema decides two things in a completion body: with one, the response is requested as JSON
// under that schema and the output limit is 8192; without one, both response members are absent
// and the limit is 16384. The prompt's content entry has no role.
TEST(GeminiBody, CompletionWithAndWithoutSchema) {
  bj::value schema = bj::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  EXPECT_EQ(build_completion_body("Extract", schema), bj::parse(R"({
      "contents":[{"parts":[{"text":"Extract"}]}],
      "generationConfig":{"maxOutputTokens":8192,"responseMimeType":"application/json",
                          "responseSchema":{"type":"object","properties":{"n":{"type":"integer"}}}}})"));
  EXPECT_EQ(build_completion_body("Say hi", std::nullopt), bj::parse(R"({
      "contents":[{"parts":[{"text":"Say hi"}]}],"generationConfig":{"maxOutputTokens":16384}})"));
}

// The slash in "tunedModels/my-model-7" must survive as it is. Percent-encoding the model, or
// dropping the fixed "models/" in front of a name that has its own prefix, would change the path
// and fail the second check.
TEST(GeminiBody, TheModelGoesIntoThePathUnchanged) {
  EXPECT_EQ(stream_url("https://generativelanguage.googleapis.com", "gemini-2.5-flash"),
            "https://generativelanguage.googleapis.com/v1beta/models/"
            "gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(stream_url("http://127.0.0.1:9", "tunedModels/my-model-7"),
            "http://127.0.0.1:9/v1beta/models/tunedModels/my-model-7:streamGenerateContent?alt=sse");
}

TEST(GeminiEvents, LookupExample) {
  GeminiStreamState state;
  auto events = events_of(gwire::lookup_example(), state);
  auto ids = take_call_ids(events);
  // ASSERT rather than EXPECT, because ids[0] is read next and must exist.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ids[0].starts_with("call_")) << ids[0];
  // A function call arrives whole, so start and complete follow each other with no input deltas
  // between them. The closing events come in a fixed order: Usage, Stop, Done.
  const std::vector<StreamEvent> expected = {
      StreamEvent::TextDelta{"Hi"},
      StreamEvent::ToolUseStart{"ID", "lookup"},
      StreamEvent::ToolUseComplete{"ID", "lookup", bj::object{{"q", "x"}}},
      StreamEvent::Usage{12, 5, 0, 0},
      StreamEvent::Stop{StopReason::ToolUse},
      StreamEvent::Done{},
  };
  EXPECT_EQ(events, expected);
}

// Checks how the state turns finish reasons, calls and usage into the closing events. Text and
// call events come out as the payloads are read; Usage, Stop and Done come from finish_stream.
TEST(GeminiEvents, FinishReasonsCallsAndUsageCases) {
  using gwire::call_part;
  using gwire::candidate;
  using gwire::text_part;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<StreamEvent> events;
  };
  // A call outweighs the finish reason STOP and also a missing one: both give ToolUse. Without
  // calls, STOP or no reason gives EndTurn, MAX_TOKENS gives MaxTokens and SAFETY gives Error.
  // Usage is replaced as a whole, not merged field by field: after {10, 1} and {11, 2}, a last
  // payload holding just a prompt count of 12 reports 12 and 0, not 12 and 2.
  const std::vector<Case> cases = {
      {"MAX_TOKENS",
       {candidate({text_part("cut")}, "MAX_TOKENS", gwire::Usage{3, 100})},
       {StreamEvent::TextDelta{"cut"}, StreamEvent::Usage{3, 100, 0, 0},
        StreamEvent::Stop{StopReason::MaxTokens}, StreamEvent::Done{}}},
      {"another finish reason",
       {candidate({text_part("x")}, "SAFETY")},
       {StreamEvent::TextDelta{"x"}, StreamEvent::Usage{0, 0, 0, 0}, StreamEvent::Stop{StopReason::Error},
        StreamEvent::Done{}}},
      {"STOP without calls",
       {candidate({text_part("a")}), candidate({text_part("b")}, "STOP")},
       {StreamEvent::TextDelta{"a"}, StreamEvent::TextDelta{"b"}, StreamEvent::Usage{0, 0, 0, 0},
        StreamEvent::Stop{StopReason::EndTurn}, StreamEvent::Done{}}},
      {"no finish reason after a call; a call without args",
       {candidate({call_part("ping", std::nullopt)})},
       {StreamEvent::ToolUseStart{"ID", "ping"}, StreamEvent::ToolUseComplete{"ID", "ping", bj::object()},
        StreamEvent::Usage{0, 0, 0, 0}, StreamEvent::Stop{StopReason::ToolUse}, StreamEvent::Done{}}},
      {"args null is kept",
       {candidate({call_part("n", bj::value(nullptr))}, "STOP")},
       {StreamEvent::ToolUseStart{"ID", "n"}, StreamEvent::ToolUseComplete{"ID", "n", nullptr},
        StreamEvent::Usage{0, 0, 0, 0}, StreamEvent::Stop{StopReason::ToolUse}, StreamEvent::Done{}}},
      {"the last usage wins",
       {candidate({text_part("a")}, std::nullopt, gwire::Usage{10, 1}),
        candidate({text_part("b")}, "STOP", gwire::Usage{11, 2}),
        gwire::data_line(R"({"usageMetadata":{"promptTokenCount":12}})")},
       {StreamEvent::TextDelta{"a"}, StreamEvent::TextDelta{"b"}, StreamEvent::Usage{12, 0, 0, 0},
        StreamEvent::Stop{StopReason::EndTurn}, StreamEvent::Done{}}},
      {"parts of other kinds, other candidates and a call without name",
       {gwire::data_line(
           R"({"candidates":[{"content":{"parts":[{"inlineData":{}},{"text":5},{"functionCall":{"name":7}}]}},
                                     {"content":{"parts":[{"text":"second candidate"}]}}]})")},
       {StreamEvent::ToolUseStart{"ID", ""}, StreamEvent::ToolUseComplete{"ID", "", bj::object()},
        StreamEvent::Usage{0, 0, 0, 0}, StreamEvent::Stop{StopReason::ToolUse}, StreamEvent::Done{}}},
      {"a body without payloads",
       {},
       {StreamEvent::Usage{0, 0, 0, 0}, StreamEvent::Stop{StopReason::EndTurn}, StreamEvent::Done{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since usage and calls seen in one response would otherwise show
    // up in the closing events of the next.
    GeminiStreamState state;
    auto events = events_of(c.pieces, state);
    take_call_ids(events);
    EXPECT_EQ(events, c.events);
  }
}

// The state starts afresh for each response, so an id counted from the state alone would repeat.
// Two calls in each of 50 responses must give 100 different ids.
TEST(GeminiEvents, CallIdsAreUniqueAcrossResponses) {
  std::set<std::string> seen;
  for (int response = 0; response < 50; ++response) {
    GeminiStreamState state;
    auto events = events_of(
        {gwire::candidate({gwire::call_part("a", std::nullopt), gwire::call_part("b", std::nullopt)})},
        state);
    for (const auto& id : take_call_ids(events)) {
      // The length is 5 characters for "call_" plus 16 lowercase hexadecimal digits, 21 together.
      // The search for a foreign character starts at 5 to leave out the prefix, whose letters are
      // not all hexadecimal.
      ASSERT_EQ(id.size(), 21u) << id;
      EXPECT_EQ(id.substr(0, 5), "call_");
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
    }
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The stateless path used for completions: one payload text in, zero or more chunks out. Input
// that is not JSON, or not an object, yields no chunks instead of an error.
TEST(GeminiChunks, FirstPartTextAndEveryUsage) {
  struct Case {
    std::string payload;
    std::vector<LlmChunk> chunks;
  };
  // Just the first part counts, so text behind a functionCall is dropped, and empty text gives no
  // chunk. A usageMetadata object gives a Usage chunk even when it is empty; a count that is
  // missing, negative or a string such as "9" is taken as 0.
  const std::vector<Case> cases = {
      {R"({"candidates":[{"content":{"parts":[{"text":"Hello"}]}}]})", {LlmChunk::Text{"Hello"}}},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{}},{"text":"second"}]}}]})", {}},
      {R"({"candidates":[{"content":{"parts":[{"text":""}]}}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":9}})",
       {LlmChunk::Usage{4, 9}}},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{}})",
       {LlmChunk::Text{"a"}, LlmChunk::Usage{0, 0}}},
      {R"({"usageMetadata":{"promptTokenCount":-4,"candidatesTokenCount":"9"}})", {LlmChunk::Usage{0, 0}}},
      {R"({"candidates":[]})", {}},
      {R"(not json)", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(extract_chunks_from_gemini_json(c.payload), c.chunks);
  }
}

}  // namespace
