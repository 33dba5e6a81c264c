// Messages, content blocks, requests, stream events and chunks: their JSON forms both ways.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "llm_core/types.hpp"
#include "platform/json.hpp"

namespace {

namespace json = platform::json;
using namespace zarvo_llm_core::types;

// Throws on malformed text, so a typing mistake in an expected value fails the test. Objects
// compare equal whatever the order of their members, which lets expected values be written in any
// order.
boost::json::value value_of(std::string_view text) {
  return boost::json::parse(text);
}

// The message of a failed read: "location: message".
std::string read_error(const std::function<void()>& read) {
  // Only ReadError is turned into text; any other exception passes through and fails the calling
  // test.
  try {
    read();
  } catch (const json::ReadError& e) {
    return e.what();
  }
  // A read that wrongly succeeds returns this text, which then differs from the expected message
  // and fails the comparison.
  return "no error";
}

// Each block is compared with its exact text and its value tree, then read back from both, so the
// two writers and the two readers must agree.
TEST(ContentBlockJson, EveryVariantWithAndWithoutItsOptionalMembersIsWrittenAndReadBack) {
  struct Case {
    ContentBlock block;
    std::string text;
  };
  // A block's own members are written in a fixed order with the type first, while free JSON inside
  // input and recovery comes out sorted by key: {"path","depth"} becomes {"depth","path"}. An
  // unset optional is left out, but is_error set to false is written, and a null input is written
  // as null because that member is required.
  const std::vector<Case> cases = {
      {ContentBlock::Text{"Hi \"there\""}, R"({"type":"text","text":"Hi \"there\""})"},
      {ContentBlock::Text{""}, R"({"type":"text","text":""})"},
      {ContentBlock::Thinking{"hm", std::nullopt}, R"({"type":"thinking","text":"hm"})"},
      {ContentBlock::Thinking{"hm", "sig=="}, R"({"type":"thinking","text":"hm","signature":"sig=="})"},
      {ContentBlock::ToolUse{"call_1", "read_file", value_of(R"({"path":"a","depth":2})")},
       R"({"type":"tool_use","id":"call_1","name":"read_file","input":{"depth":2,"path":"a"}})"},
      {ContentBlock::ToolUse{"call_2", "noop", nullptr},
       R"({"type":"tool_use","id":"call_2","name":"noop","input":null})"},
      {ContentBlock::ToolResult{"call_1", "done", std::nullopt, std::nullopt},
       R"({"type":"tool_result","tool_use_id":"call_1","content":"done"})"},
      {ContentBlock::ToolResult{"call_1", "no", false, std::nullopt},
       R"({"type":"tool_result","tool_use_id":"call_1","content":"no","is_error":false})"},
      {ContentBlock::ToolResult{"call_1", "denied", true, value_of(R"({"kind":"allow","command":"ls"})")},
       R"({"type":"tool_result","tool_use_id":"call_1","content":"denied","is_error":true,)"
       R"("recovery":{"command":"ls","kind":"allow"}})"},
      {ContentBlock::ToolResult{"call_1", "x", std::nullopt, value_of("[1,2]")},
       R"({"type":"tool_result","tool_use_id":"call_1","content":"x","recovery":[1,2]})"},
      {ContentBlock::Image{{"base64", "image/png", "iVBOR"}},
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}})"},
      {ContentBlock::FileUri{"https://example.test/v.mp4", "video/mp4"},
       R"({"type":"file_uri","uri":"https://example.test/v.mp4","mime_type":"video/mp4"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares strings, so member order and escaping count here; the value comparison below
    // ignores member order.
    EXPECT_EQ(json::to_string(c.block), c.text);
    auto v = json::write(c.block);
    EXPECT_EQ(v, value_of(c.text));
    // Reads from the value tree, the next check from the text, so a difference between the two
    // paths shows up.
    EXPECT_EQ(json::read<ContentBlock>(v), c.block);
    EXPECT_EQ(json::parse<ContentBlock>(c.text), c.block);
    ContentBlock copy = c.block;
    EXPECT_EQ(copy, c.block);
  }
}

// Covers what the reader accepts beyond the written form, and the exact message and location for
// what it refuses.
TEST(ContentBlockJson, ReaderEdgeCases) {
  struct Case {
    std::string text;
    std::optional<ContentBlock> expected;  // none: refused with `message`
    std::string message;
  };
  // Besides objects, a block may be an array: the tag, then the members in order. Lengths in the
  // messages leave out the tag, so ["tool_result","i","c"] has length 2 and is refused, while
  // adding a null for is_error makes it pass. A trailing recovery or signature may be missing.
  // Locations differ: a bad tag is [0] of the whole array, but the source after "image" is also
  // [0], counted from behind the tag. In objects, null for an optional member reads as unset, the
  // tag may come last, and a repeated member is an error.
  const std::vector<Case> cases = {
      {R"({"text":"a","type":"text"})", ContentBlock::Text{"a"}, ""},
      {R"({"type":"text","text":"a","extra":{"x":1},"cache_control":null})", ContentBlock::Text{"a"}, ""},
      {R"({"type":"thinking","text":"t","signature":null})", ContentBlock::Thinking{"t", std::nullopt}, ""},
      {R"({"type":"tool_use","id":"i","name":"n","input":null})", ContentBlock::ToolUse{"i", "n", nullptr},
       ""},
      {R"({"type":"tool_result","tool_use_id":"i","content":"c","is_error":null,"recovery":null})",
       ContentBlock::ToolResult{"i", "c", std::nullopt, std::nullopt}, ""},
      {R"(["text","a"])", ContentBlock::Text{"a"}, ""},
      {R"(["thinking","t"])", ContentBlock::Thinking{"t", std::nullopt}, ""},
      {R"(["thinking","t","s"])", ContentBlock::Thinking{"t", "s"}, ""},
      {R"(["tool_result","i","c",null])", ContentBlock::ToolResult{"i", "c", std::nullopt, std::nullopt}, ""},
      {R"(["tool_result","i","c",true,{"a":1}])",
       ContentBlock::ToolResult{"i", "c", true, value_of(R"({"a":1})")}, ""},
      {R"(["image",["url","image/jpeg","https://x"]])",
       ContentBlock::Image{{"url", "image/jpeg", "https://x"}}, ""},
      {R"({"type":"Text","text":"a"})", std::nullopt,
       "type: unknown variant `Text`, expected one of `text`, `thinking`, `tool_use`, `tool_result`, "
       "`image`, "
       "`file_uri`"},
      {R"({"text":"a"})", std::nullopt, "missing field `type`"},
      {R"({"type":"text","type":"text","text":"a"})", std::nullopt, "duplicate field `type`"},
      {R"({"type":"text","text":"a","text":"b"})", std::nullopt, "duplicate field `text`"},
      {R"({"type":5,"text":"a"})", std::nullopt,
       "type: invalid type: integer `5`, expected variant identifier"},
      {R"("text")", std::nullopt,
       "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {R"({"type":"tool_use","id":"i","name":"n"})", std::nullopt, "missing field `input`"},
      {R"({"type":"tool_result","tool_use_id":"i","content":["x"]})", std::nullopt,
       "content: invalid type: sequence, expected a string"},
      {R"({"type":"tool_result","tool_use_id":"i","content":"c","is_error":"yes"})", std::nullopt,
       "is_error: invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"image","source":"abc"})", std::nullopt,
       "source: invalid type: string \"abc\", expected struct ImageSource"},
      {R"({"type":"image","source":{"type":"base64","data":"x"}})", std::nullopt,
       "source: missing field `media_type`"},
      {R"({"type":"file_uri","uri":"u"})", std::nullopt, "missing field `mime_type`"},
      {R"(["tool_result","i","c"])", std::nullopt,
       "invalid length 2, expected struct variant ContentBlock::ToolResult with 4 elements"},
      {R"(["tool_use","i","n"])", std::nullopt,
       "invalid length 2, expected struct variant ContentBlock::ToolUse with 3 elements"},
      {R"(["text"])", std::nullopt,
       "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
      {R"(["text","a","b"])", std::nullopt, "invalid length 2, expected fewer elements in array"},
      {R"(["image",["url","image/jpeg"]])", std::nullopt,
       "[0]: invalid length 2, expected struct ImageSource with 3 elements"},
      {R"(["Image",{}])", std::nullopt,
       "[0]: unknown variant `Image`, expected one of `text`, `thinking`, `tool_use`, `tool_result`, "
       "`image`, "
       "`file_uri`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // With an expected block the message is unused; without one, the read must fail with exactly
    // that message.
    if (c.expected) {
      ContentBlock block = json::parse<ContentBlock>(c.text);
      EXPECT_EQ(block, *c.expected);
      // Read again from what was written: unknown members are gone, null input stays.
      EXPECT_EQ(json::read<ContentBlock>(json::write(block)), block);
    } else {
      EXPECT_EQ(read_error([&] { json::parse<ContentBlock>(c.text); }), c.message);
    }
  }
  // Unknown members are not written back.
  EXPECT_EQ(json::to_string(json::parse<ContentBlock>(R"({"type":"text","text":"a","extra":1})")),
            R"({"type":"text","text":"a"})");
  // One bad block fails the whole list, naming its place.
  EXPECT_EQ(read_error([] {
              // The index counts from zero, so the second block, which lacks its text, is reported
              // at [1]. The valid first block is not returned on its own.
              json::parse<std::vector<ContentBlock>>(R"([{"type":"text","text":"a"},{"type":"text"}])");
            }),
            "[1]: missing field `text`");
  EXPECT_TRUE(json::parse<std::vector<ContentBlock>>("[]").empty());
}

// Covers a message without blocks, the user helper, and a message mixing several kinds of block.
TEST(MessageJson, RoleAndContentInOrderAndTheUserHelper) {
  // Empty content is still written, as an empty array rather than a missing member.
  Message empty{Role::Assistant, {}};
  EXPECT_EQ(json::to_string(empty), R"({"role":"assistant","content":[]})");
  // An empty string still gives one text block with empty text, not an empty content list, so the
  // block count is checked before the text form.
  Message hello = Message::user("");
  ASSERT_EQ(hello.content.size(), 1u);
  EXPECT_EQ(hello.role, Role::User);
  EXPECT_EQ(json::to_string(hello), R"({"role":"user","content":[{"type":"text","text":""}]})");
  EXPECT_EQ(role_text(Role::Assistant), "assistant");
  // The blocks keep the order they were given in. Only the keys of the tool input are sorted: b
  // before a goes in, a before b comes out.
  Message mixed{Role::Assistant,
                {ContentBlock::Thinking{"plan", "s"}, ContentBlock::Text{"ok"},
                 ContentBlock::ToolUse{"c", "t", value_of(R"({"b":1,"a":[true]})")}}};
  EXPECT_EQ(
      json::to_string(mixed),
      R"({"role":"assistant","content":[{"type":"thinking","text":"plan","signature":"s"},)"
      R"({"type":"text","text":"ok"},{"type":"tool_use","id":"c","name":"t","input":{"a":[true],"b":1}}]})");
}

// The text writer and the value writer order members differently, and this test fixes both orders.
TEST(RequestJson, ToolDefinitionTextOrderAndCompletionRequestMembers) {
  // As text, the members come as name, description, input_schema; the keys inside the schema are
  // sorted, so properties precedes type.
  ToolDefinition tool{"search", "Finds rows", value_of(R"({"type":"object","properties":{}})")};
  EXPECT_EQ(
      json::to_string(tool),
      R"({"name":"search","description":"Finds rows","input_schema":{"properties":{},"type":"object"}})");
  // As a value, the same definition has its own members sorted too. Comparing whole values would
  // hide this, because object equality ignores order, so the keys are collected in iteration order
  // and compared as a list.
  auto as_value = json::write(tool).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : as_value) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "input_schema", "name"}));

  // With only messages and max_tokens set, system and model are written as null and tools as an
  // empty array, while reasoning_effort and the two cache indexes are left out altogether. An
  // additional member in the written value would fail the comparison.
  CompletionRequest bare;
  bare.messages.push_back(Message::user("hi"));
  bare.max_tokens = 1024;
  EXPECT_EQ(
      json::write(bare),
      value_of(R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
               R"("model":null,"system":null,"tools":[]})"));

  // Starts from a copy, so the message and the token limit carry over and only the remaining
  // members are filled in.
  CompletionRequest full = bare;
  full.system = "Be brief";
  full.tools.push_back(tool);
  full.model = "m-1";
  full.reasoning_effort = "high";
  // Zero is a real index here: the member must be written because it is set, even though its value
  // is 0.
  full.cache_checkpoint_index = 0;
  full.within_turn_cache_index = 3;
  auto v = json::write(full).as_object();
  // The list still holds the tool definition's keys and must be emptied before it is used again.
  keys.clear();
  for (const auto& kv : v) keys.emplace_back(kv.key());
  // Once set, the members that were absent before appear, in their sorted places among the others.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cache_checkpoint_index", "max_tokens", "messages", "model",
                                      "reasoning_effort", "system", "tools", "within_turn_cache_index"}));
  EXPECT_EQ(v.at("cache_checkpoint_index"), 0);
  EXPECT_EQ(v.at("within_turn_cache_index"), 3);
  EXPECT_EQ(v.at("system"), "Be brief");
}

// Unlike content blocks, stream events are read from objects only: an array such as ["done"] is
// refused.
TEST(StreamEventJson, ReaderEdgeCases) {
  using E = StreamEvent;
  struct Case {
    std::string text;
    std::optional<StreamEvent> expected;
    std::string message;
  };
  // Missing cache counts read as 0, but input_tokens and output_tokens are required. Counts must
  // fit 32 bits without a sign: 4294967295 is accepted, 4294967296 and -1 are refused with the
  // value in the message. A null signature reads the same as a missing one, and unknown members
  // are ignored even on done. The json of an input delta is kept as raw text, so an unfinished
  // piece such as {"a" is valid there, whereas a complete tool call needs an already parsed input.
  const std::vector<Case> cases = {
      {R"({"type":"usage","input_tokens":10,"output_tokens":5})", E::Usage{10, 5, 0, 0}, ""},
      {R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,)"
       R"("type":"usage"})",
       E::Usage{1, 2, 3, 4}, ""},
      {R"({"type":"usage","input_tokens":10})", std::nullopt, "missing field `output_tokens`"},
      {R"({"type":"usage","input_tokens":4294967296,"output_tokens":0})", std::nullopt,
       "input_tokens: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"usage","input_tokens":-1,"output_tokens":0})", std::nullopt,
       "input_tokens: invalid value: integer `-1`, expected u32"},
      {R"({"type":"usage","input_tokens":4294967295,"output_tokens":0})", E::Usage{4294967295u, 0, 0, 0}, ""},
      {R"({"type":"thinking_delta","text":"x"})", E::ThinkingDelta{"x", std::nullopt}, ""},
      {R"({"type":"thinking_delta","text":"x","signature":null})", E::ThinkingDelta{"x", std::nullopt}, ""},
      {R"({"type":"thinking_delta","text":"x","signature":"s"})", E::ThinkingDelta{"x", "s"}, ""},
      {R"({"type":"done"})", E::Done{}, ""},
      {R"({"type":"done","extra":1})", E::Done{}, ""},
      {R"({"type":"stop","reason":"end_turn"})", E::Stop{StopReason::EndTurn}, ""},
      {R"({"type":"stop","reason":"timeout"})", E::Stop{StopReason::Timeout}, ""},
      {R"({"type":"stop","reason":"paused"})", std::nullopt,
       "reason: unknown variant `paused`, expected one of `end_turn`, `tool_use`, `max_tokens`, `error`, "
       "`timeout`"},
      {R"({"type":"text_delta","text":"Hi"})", E::TextDelta{"Hi"}, ""},
      {R"({"type":"tool_use_start","id":"c1","name":"grep"})", E::ToolUseStart{"c1", "grep"}, ""},
      {R"({"type":"tool_use_input_delta","json":"{\"a\""})", E::ToolUseInputDelta{"{\"a\""}, ""},
      {R"({"type":"tool_use_complete","id":"c1","name":"grep","input":[1,"x"]})",
       E::ToolUseComplete{"c1", "grep", value_of(R"([1,"x"])")}, ""},
      {R"({"type":"tool_use_complete","id":"c1","name":"grep"})", std::nullopt, "missing field `input`"},
      {R"({"text":"Hi"})", std::nullopt, "missing field `type`"},
      {R"({"type":"chunk"})", std::nullopt,
       "type: unknown variant `chunk`, expected one of `text_delta`, `thinking_delta`, `tool_use_start`, "
       "`tool_use_input_delta`, `tool_use_complete`, `usage`, `stop`, `done`"},
      {R"(["done"])", std::nullopt, "invalid type: sequence, expected internally tagged enum StreamEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected)
      EXPECT_EQ(json::parse<StreamEvent>(c.text), *c.expected);
    else
      EXPECT_EQ(read_error([&] { json::parse<StreamEvent>(c.text); }), c.message);
  }
  // A stop reason has two text forms: the JSON one in lower case with underscores, as in
  // max_tokens, and the one from stop_reason_name, as in EndTurn. They are not interchangeable.
  EXPECT_EQ(json::to_string(StopReason::MaxTokens), R"("max_tokens")");
  EXPECT_EQ(json::parse<StopReason>(R"("tool_use")"), StopReason::ToolUse);
  EXPECT_EQ(stop_reason_name(StopReason::EndTurn), "EndTurn");
  EXPECT_EQ(stop_reason_name(StopReason::Timeout), "Timeout");
}

// The text chunk keeps its string in content, where a text_delta event uses text, so the JSON of
// one does not read as the other.
TEST(LlmChunkJson, ReaderEdgeCases) {
  EXPECT_EQ(json::parse<LlmChunk>(R"({"type":"text","content":"Hi"})"), LlmChunk(LlmChunk::Text{"Hi"}));
  // The type sits between the counts here, so the reader cannot depend on meeting it first.
  EXPECT_EQ(json::parse<LlmChunk>(R"({"output_tokens":2,"type":"usage","input_tokens":1})"),
            LlmChunk(LlmChunk::Usage{1, 2}));
  // With just two variants the message reads "expected `text` or `usage`", without the "one of"
  // used for the longer lists.
  EXPECT_EQ(read_error([] { json::parse<LlmChunk>(R"({"type":"chunk"})"); }),
            "type: unknown variant `chunk`, expected `text` or `usage`");
  EXPECT_EQ(read_error([] { json::parse<LlmChunk>(R"({"type":"usage","input_tokens":1})"); }),
            "missing field `output_tokens`");
  // Neither kind of chunk has defaults for its members: a missing content is refused just like a
  // missing token count.
  EXPECT_EQ(read_error([] { json::parse<LlmChunk>(R"({"type":"text"})"); }), "missing field `content`");
}

}  // namespace
