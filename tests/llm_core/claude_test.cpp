// The Anthropic client: request bodies, the retry wait, the event parser, the completion
// chunks, in-stream errors and log snippets.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "llm_core/claude.hpp"
#include "support/claude_wire.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace wire = zarvo_test::claude_wire;
using namespace zarvo_llm_core::claude;
using zarvo_llm_core::provider::LlmError;
using zarvo_llm_core::types::CompletionRequest;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::LlmChunk;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;
using zarvo_llm_core::types::StopReason;
using zarvo_llm_core::types::StreamEvent;
using zarvo_llm_core::types::ToolDefinition;

// The payloads of the "data: " lines of an event-stream text.
std::vector<std::string> payloads_of(const std::vector<std::string>& pieces) {
  // Joins the pieces before cutting lines, so a line spread over two pieces is still read as one.
  // Payloads come out in input order, one for each matching line.
  std::string all;
  for (const auto& p : pieces) all += p;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // On a last line without a newline, end is npos and end - start is far larger than the rest of
    // the text. substr clamps the length, so the line still comes out whole.
    std::string line = all.substr(start, end - start);
    // The blank after the colon is required: "data:{...}" yields no payload, while "data: " alone
    // yields an empty one. A carriage return before the newline stays in the payload, where the
    // JSON parser takes it as whitespace.
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    // Without the npos case, end + 1 would wrap round to 0 and the loop would start again at the
    // first line.
    start = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

// Runs the payloads in order through one set of parser states that is new for this call. Counts
// from a message start therefore reach the later usage event, and tool input collects over several
// deltas, but nothing leaks from one test case into the next.
std::vector<StreamEvent> events_of(const std::vector<std::string>& pieces) {
  UsageState usage;
  ToolUseAccumulator tool;
  ThinkingState thinking;
  std::vector<StreamEvent> out;
  for (const auto& payload : payloads_of(pieces))
    for (auto& e : extract_stream_events(payload, usage, tool, thinking)) out.push_back(std::move(e));
  return out;
}

Message assistant(std::vector<ContentBlock> blocks) {
  return Message{Role::Assistant, std::move(blocks)};
}

// The description is derived from the name, so the body test can work out what to expect for a
// tool from its name alone: "a" gives "does a".
ToolDefinition tool(std::string name) {
  return ToolDefinition{name, "does " + name, bj::object{{"type", "object"}, {"properties", bj::object()}}};
}

// Indexes of the messages whose last block carries the cache mark; fails on a mark elsewhere.
std::vector<std::size_t> marked_messages(const bj::value& body) {
  // Gives ascending indexes. A message with two marks would appear twice and also fail the check
  // on the last block, so a wrong mark can't pass unnoticed.
  std::vector<std::size_t> out;
  const auto& messages = body.at("messages").as_array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& content = messages[i].at("content").as_array();
    for (std::size_t j = 0; j < content.size(); ++j) {
      if (!content[j].as_object().contains("cache_control")) continue;
      EXPECT_EQ(j + 1, content.size()) << "a mark on a block that is not the last, message " << i;
      EXPECT_EQ(content[j].at("cache_control"), (bj::object{{"type", "ephemeral"}}));
      out.push_back(i);
    }
  }
  return out;
}

TEST(ClaudeBody, CacheMarksOnCheckpointMessagesSystemAndLastOrdinaryTool) {
  // Roles alternate, and the user messages at 0, 2 and 4 have two blocks. A mark wrongly put on
  // the first block would show there, which one-block messages couldn't reveal.
  std::vector<Message> six;
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0)
      six.push_back(
          Message{Role::User, {ContentBlock::Text{"a" + std::to_string(i)}, ContentBlock::Text{"b"}}});
    else
      six.push_back(assistant({ContentBlock::Text{"r" + std::to_string(i)}}));
  }
  auto with_empty = six;
  // Message 3 stays in the list but has no block that could carry a mark.
  with_empty[3].content.clear();
  struct Case {
    std::string name;
    std::vector<Message> messages;
    // The two indexes are independent of each other: either may be unset, out of range or equal to
    // the other.
    std::optional<std::uint64_t> checkpoint;
    std::optional<std::uint64_t> within_turn;
    std::vector<std::string> tools;
    std::vector<std::size_t> marked;
    std::optional<std::string> marked_tool;  // the name of the one tool with a mark
  };
  // Six messages make 5 the last valid index, so a checkpoint of 6 is dropped while 5 still marks
  // its message. Index 4 given twice leaves one mark. Checkpoint 3 on the emptied message marks
  // nothing and does not move to a neighbour. Among the tools, the mark goes to the last one that
  // is not the web search: "b" for a, b, web_search.
  const std::vector<Case> cases = {
      {"indexes 2 and 5 of six", six, 2, 5, {"a", "b"}, {2, 5}, "b"},
      {"checkpoint out of range", six, 6, 5, {"a"}, {5}, "a"},
      {"within-turn far out of range", six, 1, 1000, {}, {1}, std::nullopt},
      {"both on one message", six, 4, 4, {}, {4}, std::nullopt},
      {"a message without blocks", with_empty, 3, 0, {}, {0}, std::nullopt},
      {"none", six, std::nullopt, std::nullopt, {}, {}, std::nullopt},
      {"web search last", six, std::nullopt, 2, {"a", "b", "web_search"}, {2}, "b"},
      {"web search only", six, std::nullopt, std::nullopt, {"web_search"}, {}, std::nullopt},
      {"web search first", six, std::nullopt, std::nullopt, {"web_search", "a"}, {}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionRequest request;
    request.system = "You help.";
    request.messages = c.messages;
    for (const auto& name : c.tools) request.tools.push_back(tool(name));
    request.max_tokens = 4096;
    request.cache_checkpoint_index = c.checkpoint;
    request.within_turn_cache_index = c.within_turn;
    auto body = build_conversation_body("claude-x", request);
    EXPECT_EQ(marked_messages(body), c.marked);
    // The system block has its mark in each case, including those where neither index is set, so
    // it does not depend on the message marks.
    EXPECT_EQ(body.at("system"), (bj::array{bj::object{{"cache_control", bj::object{{"type", "ephemeral"}}},
                                                       {"text", "You help."},
                                                       {"type", "text"}}}));
    EXPECT_EQ(body.at("model"), "claude-x");
    EXPECT_EQ(body.at("max_tokens"), 4096);
    EXPECT_EQ(body.at("stream"), true);
    // The search is recognised by the tool's name; its position in the list makes no difference.
    EXPECT_EQ(uses_web_search(request),
              std::find(c.tools.begin(), c.tools.end(), "web_search") != c.tools.end());
    // Without tools the member is left out rather than sent as an empty array. The cases that stop
    // here expect no marked tool, so skipping the rest loses no check.
    if (c.tools.empty()) {
      EXPECT_FALSE(body.as_object().contains("tools"));
      continue;
    }
    const auto& tools = body.at("tools").as_array();
    // An assertion, because the loop below uses the same index for both lists and relies on the
    // tools keeping their order.
    ASSERT_EQ(tools.size(), c.tools.size());
    std::optional<std::string> marked_tool;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const auto& t = tools[i].as_object();
      // The search tool goes out in a fixed form, without the request's description and schema.
      // Comparing the whole object also proves that it has no cache mark.
      if (c.tools[i] == "web_search") {
        EXPECT_EQ(tools[i],
                  (bj::object{{"max_uses", 5}, {"name", "web_search"}, {"type", "web_search_20250305"}}));
        continue;
      }
      EXPECT_EQ(t.at("name").as_string(), c.tools[i]);
      EXPECT_EQ(t.at("description").as_string(), "does " + c.tools[i]);
      // Boost.JSON compares objects without regard to member order, so the schema matches although
      // the helper wrote "type" first.
      EXPECT_EQ(t.at("input_schema"), (bj::object{{"properties", bj::object()}, {"type", "object"}}));
      if (t.contains("cache_control")) {
        EXPECT_FALSE(marked_tool) << "two marked tools";
        marked_tool = c.tools[i];
      }
    }
    EXPECT_EQ(marked_tool, c.marked_tool);
  }
}

TEST(ClaudeBody, MessagesGoOutInTheirStoredFormWithoutRecovery) {
  CompletionRequest request;
  // The result for toolu_2 answers no tool call in this list, yet it is expected in the body
  // unchanged: building the body does not pair calls with results or remove strays. The value with
  // "allow" stays behind, and an unset error flag or signature gives no member, not a null.
  request.messages = {
      Message::user("Read a.txt"),
      assistant({ContentBlock::Thinking{"I should read it.", "sig"},
                 ContentBlock::Thinking{"no signature", std::nullopt},
                 ContentBlock::ToolUse{"toolu_1", "read_file", bj::object{{"path", "a.txt"}}}}),
      Message{
          Role::User,
          {ContentBlock::ToolResult{"toolu_1", "denied", true, bj::value(bj::object{{"allow", "read_file"}})},
           ContentBlock::ToolResult{"toolu_2", "ok", std::nullopt, std::nullopt}}},
  };
  request.max_tokens = 100;
  auto body = build_conversation_body("m", request);
  // Neither a system text nor tools were set, and both members are absent. No cache index is set
  // either, so the expected messages carry no marks.
  EXPECT_FALSE(body.as_object().contains("system"));
  EXPECT_FALSE(body.as_object().contains("tools"));
  const bj::value expected = bj::parse(R"([
    {"content":[{"text":"Read a.txt","type":"text"}],"role":"user"},
    {"content":[{"signature":"sig","text":"I should read it.","type":"thinking"},
                {"text":"no signature","type":"thinking"},
                {"id":"toolu_1","input":{"path":"a.txt"},"name":"read_file","type":"tool_use"}],"role":"assistant"},
    {"content":[{"content":"denied","is_error":true,"tool_use_id":"toolu_1","type":"tool_result"},
                {"content":"ok","tool_use_id":"toolu_2","type":"tool_result"}],"role":"user"}])");
  // This equality ignores member order, so it can't show how the text is laid out. The check of
  // the serialized start below covers that.
  EXPECT_EQ(body.at("messages"), expected);
  // Members in ascending order of their names, nested ones included.
  EXPECT_EQ(bj::serialize(body).substr(0, 30), R"({"max_tokens":100,"messages":[)");
}

TEST(ClaudeBody, EmptySystemStillGivesTheSystemArray) {
  CompletionRequest request;
  // Setting the system is what counts, not its length: this request gets the array with its cache
  // mark, while the test above leaves the system unset and gets no member.
  request.system = "";
  request.messages = {Message::user("hi")};
  auto body = build_conversation_body("m", request);
  EXPECT_EQ(body.at("system"),
            (bj::array{bj::object{
                {"cache_control", bj::object{{"type", "ephemeral"}}}, {"text", ""}, {"type", "text"}}}));
}

TEST(ClaudeBody, CompletionWithAndWithoutSchema) {
  // The members are deliberately out of name order here, with "type" first, so that the prompt
  // text below can show the sorting. The empty "tags" array covers the printing of an empty
  // container.
  bj::value schema =
      bj::parse(R"({"type":"object","properties":{"name":{"type":"string"},"tags":[]},"required":["name"]})");
  auto with = build_completion_body("claude-sonnet-4-20250514", "Extract it", schema);
  // The token limit depends on the schema: 8192 with one, 16384 without.
  EXPECT_EQ(with.at("max_tokens"), 8192);
  EXPECT_EQ(with.at("stream"), true);
  EXPECT_EQ(with.at("model"), "claude-sonnet-4-20250514");
  // A completion sends its prompt as a plain string, and its system text too, where a conversation
  // sends arrays of blocks with cache marks.
  EXPECT_EQ(with.at("messages"), (bj::array{bj::object{{"content", "Extract it"}, {"role", "user"}}}));
  // The schema is printed into the prompt with two blanks for each level and sorted names, so
  // "properties" comes before "required" and "type". The empty array stays on its line as "[]".
  // The match is exact, so any change to the wording or the layout fails here.
  EXPECT_EQ(with.at("system").as_string(),
            "You are a structured data extraction assistant. You MUST respond with valid JSON only \u2014 no "
            "markdown, no code fences, no commentary.\n"
            "Your response must conform exactly to this JSON schema:\n"
            "{\n"
            "  \"properties\": {\n"
            "    \"name\": {\n"
            "      \"type\": \"string\"\n"
            "    },\n"
            "    \"tags\": []\n"
            "  },\n"
            "  \"required\": [\n"
            "    \"name\"\n"
            "  ],\n"
            "  \"type\": \"object\"\n"
            "}");
  auto without = build_completion_body("claude-sonnet-4-20250514", "Say hi", std::nullopt);
  EXPECT_EQ(without.at("max_tokens"), 16384);
  EXPECT_FALSE(without.as_object().contains("system"));
  EXPECT_FALSE(without.as_object().contains("tools"));
}

TEST(ClaudeRetry, RetryAfterValuesAndTheFallbackWaits) {
  using std::chrono::seconds;
  // No header value means that the response had none, which is a different case from an empty
  // header. Attempts count from 1.
  struct Case {
    std::optional<std::string> header;
    unsigned attempt;
    seconds wait;
  };
  // The fallback doubles with the attempt: 5, 10, then 20 seconds. A readable header replaces it,
  // is capped at 60 (120 becomes 60) and may be 0. One leading plus is accepted; a date, a
  // fraction, a minus, a second plus or a trailing blank is not. A number too large for 64 bits
  // counts as unreadable, so attempt 2 waits 10 seconds rather than the cap of 60.
  const std::vector<Case> cases = {
      {std::nullopt, 1, seconds(5)},
      {std::nullopt, 2, seconds(10)},
      {std::nullopt, 3, seconds(20)},
      {"7", 1, seconds(7)},
      {"+7", 2, seconds(7)},
      {"0", 3, seconds(0)},
      {"60", 1, seconds(60)},
      {"120", 1, seconds(60)},
      {"99999999999999999999999", 2, seconds(10)},  // beyond 64 bits
      {"Wed, 21 Oct 2026 07:28:00 GMT", 1, seconds(5)},
      {"1.5", 2, seconds(10)},
      {"-3", 3, seconds(20)},
      {"++3", 1, seconds(5)},
      {"+", 1, seconds(5)},
      {"", 2, seconds(10)},
      {"3 ", 1, seconds(5)},
      {"\xc3\xa9", 1, seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(retry_wait(header, c.attempt), c.wait);
  }
  // The largest 64-bit value is still read, and one more is refused instead of wrapping to 0. The
  // cap of 60 belongs to retry_wait, so the parser returns the number as it stands.
  EXPECT_EQ(parse_retry_after("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_retry_after("18446744073709551616"), std::nullopt);
}

TEST(ClaudeEvents, ToolUseExample) {
  auto events = events_of(wire::tool_use_example());
  // The empty input delta is passed on, unlike an empty text delta, which gives no event. The
  // complete event follows the deltas and holds their joined text as parsed JSON. Usage comes
  // before Stop, and its 10 input and 4 cache-read tokens stand beside the 7 output tokens in one
  // event.
  const std::vector<StreamEvent> expected = {
      StreamEvent::ToolUseStart{"toolu_01", "read_file"},
      StreamEvent::ToolUseInputDelta{""},
      StreamEvent::ToolUseInputDelta{R"({"path":"a.txt"})"},
      StreamEvent::ToolUseComplete{"toolu_01", "read_file", bj::object{{"path", "a.txt"}}},
      StreamEvent::Usage{10, 7, 0, 4},
      StreamEvent::Stop{StopReason::ToolUse},
  };
  EXPECT_EQ(events, expected);
}

TEST(ClaudeEvents, ThinkingTextsThenTheSignatureAtTheBlockStop) {
  auto events = events_of(wire::thinking_example());
  // The signature arrives as a delta of its own with empty text, after the thinking texts and
  // before the answer. A consumer has to join it to the texts that came earlier.
  const std::vector<StreamEvent> expected = {
      StreamEvent::ThinkingDelta{"Let me ", std::nullopt},
      StreamEvent::ThinkingDelta{"think.", std::nullopt},
      StreamEvent::ThinkingDelta{"", "sig-abc"},
      StreamEvent::TextDelta{"Done."},
      StreamEvent::Usage{3, 5, 0, 0},
      StreamEvent::Stop{StopReason::EndTurn},
  };
  EXPECT_EQ(events, expected);
}

TEST(ClaudeEvents, SearchBlocksGiveInputDeltasOnly) {
  auto events = events_of(wire::web_search_example());
  // The search input shows up as deltas with no start or complete event around them. Code that
  // reads these events must therefore accept an input delta while no tool call is open.
  const std::vector<StreamEvent> expected = {
      StreamEvent::ToolUseInputDelta{R"({"query":)"},
      StreamEvent::ToolUseInputDelta{R"("weather"})"},
      StreamEvent::TextDelta{"Sunny."},
      StreamEvent::Usage{20, 9, 0, 0},
      StreamEvent::Stop{StopReason::EndTurn},
  };
  EXPECT_EQ(events, expected);
}

TEST(ClaudeEvents, CasesOfBlocksStopsAndPayloads) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<StreamEvent> events;
  };
  // A case with just a message delta has seen no message start, so its input count is 0. An error
  // event gives nothing here because stream_error handles it separately. An id that is not a
  // string, such as 5, reads as empty. The cache-read count 4294967297 is 2^32 + 1 and comes out
  // as 1, its low 32 bits, whereas -1 and 2.5 read as 0.
  const std::vector<Case> cases = {
      {"a tool block without input completes with {}",
       {wire::tool_use_start(0, "t1", "list"), wire::block_stop(0)},
       {StreamEvent::ToolUseStart{"t1", "list"}, StreamEvent::ToolUseComplete{"t1", "list", bj::object()}}},
      {"input of any JSON type",
       {wire::tool_use_start(0, "t1", "n"), wire::input_json_delta(0, "[1,"), wire::input_json_delta(0, "2]"),
        wire::block_stop(0)},
       {StreamEvent::ToolUseStart{"t1", "n"}, StreamEvent::ToolUseInputDelta{"[1,"},
        StreamEvent::ToolUseInputDelta{"2]"}, StreamEvent::ToolUseComplete{"t1", "n", bj::array{1, 2}}}},
      {"an unknown stop reason",
       {wire::message_delta("pause_turn", 2)},
       {StreamEvent::Usage{0, 2, 0, 0}, StreamEvent::Stop{StopReason::Error}}},
      {"max tokens",
       {wire::message_delta("max_tokens", 2)},
       {StreamEvent::Usage{0, 2, 0, 0}, StreamEvent::Stop{StopReason::MaxTokens}}},
      {"ping, closing event, error event and non-JSON give nothing",
       {wire::ping(), wire::message_stop(), wire::error("overloaded_error", "Overloaded"),
        "data: {not json\n\n", "data: \n\n"},
       {}},
      {"a data line without the blank is ignored; a CR line end is read",
       {"data:{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n",
        "data: "
        "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"y\"}}\r\n\r\n"},
       {StreamEvent::TextDelta{"y"}}},
      {"empty texts give nothing", {wire::text_delta(0, ""), wire::thinking_delta(0, "")}, {}},
      {"a thinking block without signature sends none",
       {wire::thinking_start(0), wire::thinking_delta(0, "a"), wire::block_stop(0)},
       {StreamEvent::ThinkingDelta{"a", std::nullopt}}},
      {"the thinking block start's own text",
       {wire::event(
           "content_block_start",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"pre"}})")},
       {StreamEvent::ThinkingDelta{"pre", std::nullopt}}},
      {"a tool block without id and name",
       {wire::event("content_block_start",
                    R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":5}})"),
        wire::block_stop(0)},
       {StreamEvent::ToolUseStart{"", ""}, StreamEvent::ToolUseComplete{"", "", bj::object()}}},
      {"usage counts that are not non-negative integers read as 0",
       {wire::event(
            "message_start",
            R"({"type":"message_start","message":{"usage":{"input_tokens":-1,"cache_creation_input_tokens":2.5,"cache_read_input_tokens":4294967297}}})"),
        wire::message_delta("end_turn", 1)},
       {StreamEvent::Usage{0, 1, 0, 1}, StreamEvent::Stop{StopReason::EndTurn}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events_of(c.pieces), c.events);
  }
}

TEST(ClaudeEvents, ADeeplyNestedToolInputStillCompletes) {
  // Boost.JSON stops at 32 levels by default, so these 40 pass just because the parser is given a
  // higher limit. With the default, the call would be dropped like truncated input.
  std::string text = std::string(40, '[') + "1" + std::string(40, ']');
  bj::value input = 1;
  // Wraps the number once per turn, giving the same 40 levels as the text but built without the
  // parser under test.
  for (int i = 0; i < 40; ++i) input = bj::array{input};
  auto events =
      events_of({wire::tool_use_start(0, "t", "n"), wire::input_json_delta(0, text), wire::block_stop(0)});
  EXPECT_EQ(events, (std::vector<StreamEvent>{StreamEvent::ToolUseStart{"t", "n"},
                                              StreamEvent::ToolUseInputDelta{text},
                                              StreamEvent::ToolUseComplete{"t", "n", input}}));
}

TEST(ClaudeEvents, TruncatedToolInputCompletesNothingAndWarnsWithTheSnippet) {
  // Has to exist before the events run, since the warning is logged while the block stop is
  // handled.
  zarvo_test::LogLines logs("warn");
  std::string long_value(300, 'v');
  // Nine characters of JSON opening and 300 of value make 309 bytes, the number that the buffer
  // length and the snippet below are checked against.
  std::string fragment = R"({"path":")" + long_value;  // cut off: no closing quote or brace
  auto events =
      events_of({wire::tool_use_start(0, "toolu_9", "write_file"), wire::input_json_delta(0, fragment),
                 wire::block_stop(0), wire::message_delta("max_tokens", 8)});
  // The input delta went out before the block stop showed that the JSON was incomplete, so a
  // consumer sees a start and a delta but no completion. The stream goes on, and the stop reason
  // tells that the token limit was hit.
  const std::vector<StreamEvent> expected = {
      StreamEvent::ToolUseStart{"toolu_9", "write_file"},
      StreamEvent::ToolUseInputDelta{fragment},
      StreamEvent::Usage{0, 8, 0, 0},
      StreamEvent::Stop{StopReason::MaxTokens},
  };
  EXPECT_EQ(events, expected);
  auto lines = logs.matching("Dropping tool_use with unparseable arguments");
  // Exactly one warning, asserted because the next line reads the first entry.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("Not coercing to empty object."), std::string::npos) << line;
  EXPECT_NE(line.find("tool=\"write_file\""), std::string::npos) << line;
  EXPECT_NE(line.find("tool_use_id=\"toolu_9\""), std::string::npos) << line;
  EXPECT_NE(line.find("buffer_len=309"), std::string::npos) << line;
  EXPECT_NE(line.find("error="), std::string::npos) << line;
  std::string snippet = truncate_for_log(fragment);
  // The first 200 characters are kept, and 309 - 200 = 109 bytes are reported as left out.
  EXPECT_EQ(snippet, fragment.substr(0, 200) + "\u2026[+109 bytes]");
  // The snippet itself contains double quotes, so the line is searched for its quoted form, not
  // for the raw text.
  EXPECT_NE(line.find(platform::log::quoted(snippet)), std::string::npos) << line;
}

TEST(ClaudeEvents, StateCarriesOverPayloadsAndANewBlockStartsClean) {
  UsageState usage;
  ToolUseAccumulator tool;
  ThinkingState thinking;
  // Keeps the three states over the calls, as a stream does, so they can be inspected between two
  // events. It reads the first payload of the piece, and at(0) throws if there is none.
  auto run = [&](const std::string& piece) {
    return extract_stream_events(payloads_of({piece}).at(0), usage, tool, thinking);
  };
  run(wire::tool_use_start(0, "a", "x"));
  run(wire::input_json_delta(0, "{\"k\":"));
  EXPECT_TRUE(tool.active);
  EXPECT_EQ(tool.input_json, "{\"k\":");
  // A new tool block replaces what the unfinished one held.
  run(wire::tool_use_start(1, "b", "y"));
  EXPECT_EQ(tool.input_json, "");
  // The result is an empty object for "b", which shows that the unfinished input of "a" did not
  // leak into it.
  auto done = run(wire::block_stop(1));
  EXPECT_EQ(done, (std::vector<StreamEvent>{StreamEvent::ToolUseComplete{"b", "y", bj::object()}}));
  // Completion clears the whole accumulator. That is why the stop for index 2 below finds no open
  // call and can't complete "b" a second time.
  EXPECT_FALSE(tool.active);
  EXPECT_TRUE(tool.id.empty() && tool.name.empty() && tool.input_json.empty());
  // A stop with nothing active gives nothing.
  EXPECT_TRUE(run(wire::block_stop(2)).empty());
}

TEST(ClaudeErrors, ErrorEventsBecomeApiErrors) {
  struct Case {
    std::string payload;
    std::optional<LlmError> error;
  };
  // An overloaded_error becomes status 529, and the other cases become 500. Without a message, the
  // text is the serialized error object, or the whole event if that is absent too. The event's own
  // type must be "error": an "error" member alone, as in the last case, is not enough.
  const std::vector<Case> cases = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       LlmError::ApiError{"claude", 529, "Overloaded"}},
      {R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
       LlmError::ApiError{"claude", 500, "Internal server error"}},
      {R"({"type":"error","error":{"type":"overloaded_error"}})",
       LlmError::ApiError{"claude", 529, R"({"type":"overloaded_error"})"}},
      {R"({"type":"error"})", LlmError::ApiError{"claude", 500, R"({"type":"error"})"}},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":"message_stop"})", std::nullopt},
      {R"({"error":{"type":"overloaded_error"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(stream_error(bj::parse(c.payload).as_object()), c.error);
  }
}

TEST(ClaudeChunks, TextsAndUsageOfACompletion) {
  // The caller keeps the input count between payloads: the message start fills it and the later
  // message delta puts it into the Usage chunk, here 3 beside 5 output tokens.
  std::uint32_t input = 0;
  std::vector<LlmChunk> chunks;
  auto pieces = wire::thinking_example();
  // Two additions that must leave the result unchanged: an empty text and a payload that is not
  // JSON. Neither gives a chunk or ends the run.
  pieces.push_back(wire::text_delta(1, ""));
  pieces.push_back("data: not json\n\n");
  for (const auto& payload : payloads_of(pieces))
    for (auto& chunk : extract_chunks_from_claude_event(payload, input)) chunks.push_back(std::move(chunk));
  // Thinking deltas carry their text under "thinking", so only the text block is a chunk.
  EXPECT_EQ(chunks, (std::vector<LlmChunk>{LlmChunk::Text{"Done."}, LlmChunk::Usage{3, 5}}));
  EXPECT_EQ(input, 3u);
  // A delta's "text" counts whatever the delta's type.
  auto odd = extract_chunks_from_claude_event(
      R"({"type":"content_block_delta","delta":{"type":"other","text":"t"}})", input);
  EXPECT_EQ(odd, (std::vector<LlmChunk>{LlmChunk::Text{"t"}}));
}

TEST(ClaudeLog, TruncateForLogCountsCharactersAndTellsTheBytesLeftOut) {
  const std::string two = "\xc3\xa9";
  std::string two201;
  for (int i = 0; i < 201; ++i) two201 += two;
  // The character takes two bytes, so 400 bytes are exactly 200 characters and the cut falls
  // between two of them.
  std::string two200 = two201.substr(0, 400);
  struct Case {
    std::string text;
    std::string expected;
  };
  // The limit is 200 characters, while the note counts bytes. Exactly 200 stay as they are. 201
  // two-byte characters lose one and report 2 bytes. 199 letters and a three-byte sign fill the
  // limit with 202 bytes, leaving the 3 bytes of "xyz". Counting bytes would cut that sign in
  // half.
  const std::vector<Case> cases = {
      {"", ""},
      {"short", "short"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026[+1 bytes]"},
      {two201, two200 + "\u2026[+2 bytes]"},
      {std::string(199, 'a') + "\xe2\x82\xac" + "xyz",
       std::string(199, 'a') + "\xe2\x82\xac" + "\u2026[+3 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_for_log(c.text), c.expected);
}

}  // namespace
