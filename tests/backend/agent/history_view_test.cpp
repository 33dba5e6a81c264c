// The collapsed view of old tool traffic: which messages are old, which blocks are
// replaced and by what, and the saving it reports.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/context/history_view.hpp"
#include "backend/agent/tool_messages.hpp"
#include "support/test_util.hpp"

namespace {

namespace hv = zarvo_backend::agent::history_view;
namespace llm = zarvo_llm_core::types;
namespace json = boost::json;
using Marks = std::vector<std::optional<std::uint32_t>>;
using Policies = std::map<std::string, std::uint8_t>;
using zarvo_test::result_of;
using zarvo_test::tool_call;
using zarvo_test::tool_result;

// Checks how `build_collapsed_messages` shortens old, bulky tool traffic and counts what that
// saves. Each test passes a message list with a parallel list of marks: no value means history
// from before the turn, a number is the iteration, and 0 is pinned. A large result is replaced as
// a whole by a short text, while a large input object loses just its long members. `generic`
// spells out the usual replacement text, so results are compared as whole strings.
std::string generic(const std::string& tool, std::size_t n) {
  return "[Result of `" + tool + "` call collapsed to save context. Original size: " + std::to_string(n) +
         " chars. Call the tool again if you need this data.]";
}

TEST(CollapsedView, WhichResultsAreReplacedTable) {
  // Above the minimum of 512 that the calls pass. The replacement for a 600 byte `grep` result is
  // 119 bytes long, so the saving is 481.
  const std::string big(600, 'x');
  struct Case {
    const char* name;
    std::optional<std::uint32_t> mark;  // of both messages
    // A marked message is old when mark + keep < current: 3 + 1 < 5 is old, 4 + 1 < 5 is not. With
    // current 3 and keep 5, a plain unsigned subtraction would wrap round, which is why that case
    // is in the table.
    std::uint32_t current, keep;
    std::string content;
    std::optional<bool> is_error;
    std::string tool;
    // Policy by tool name: 1 keeps the results, 0 lets them collapse, and a tool without an entry
    // collapses as well.
    Policies policies;
    bool collapsed;
  };
  const std::vector<Case> cases = {
      {"history is old", std::nullopt, 1, 1, big, std::nullopt, "grep", {}, true},
      {"iteration 3 of 5 with keep 1 is old", 3u, 5, 1, big, std::nullopt, "grep", {}, true},
      {"iteration 4 of 5 with keep 1 is kept", 4u, 5, 1, big, std::nullopt, "grep", {}, false},
      {"keep at least the iteration: nothing of the turn is old",
       1u,
       3,
       5,
       big,
       std::nullopt,
       "grep",
       {},
       false},
      {"pinned is never old", 0u, 9, 1, big, std::nullopt, "grep", {}, false},
      {"exactly the minimum collapses",
       std::nullopt,
       1,
       1,
       std::string(512, 'y'),
       std::nullopt,
       "grep",
       {},
       true},
      {"one byte short stays", std::nullopt, 1, 1, std::string(511, 'y'), std::nullopt, "grep", {}, false},
      {"an error result stays", std::nullopt, 1, 1, big, true, "grep", {}, false},
      {"keep policy stays", std::nullopt, 1, 1, big, std::nullopt, "grep", {{"grep", 1}}, false},
      {"collapse policy 0 collapses", std::nullopt, 1, 1, big, std::nullopt, "grep", {{"grep", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<llm::Message> messages{tool_call("c1", c.tool, json::object{{"q", "x"}}),
                                       tool_result("c1", c.content, c.is_error)};
    Marks marks{c.mark, c.mark};
    auto out = hv::build_collapsed_messages(messages, marks, c.current, c.keep, 512, c.policies);
    ASSERT_EQ(out.messages.size(), 2u);
    // The call's own input is tiny, so it stays even when its result is replaced.
    EXPECT_EQ(out.messages[0], messages[0]);
    if (c.collapsed) {
      EXPECT_EQ(result_of(out.messages[1]).content, generic(c.tool, c.content.size()));
      EXPECT_EQ(result_of(out.messages[1]).is_error, std::nullopt);
      EXPECT_EQ(out.collapsed_blocks, 1u);
      // The saving is the original length less the length of the text put in its place, not the
      // whole original.
      EXPECT_EQ(out.collapsed_chars, c.content.size() - generic(c.tool, c.content.size()).size());
    } else {
      EXPECT_EQ(out.messages[1], messages[1]);
      EXPECT_EQ(out.collapsed_blocks, 0u);
      EXPECT_EQ(out.collapsed_chars, 0u);
    }
  }
}

TEST(CollapsedView, StoredBodyReadsAndUnknownCalls) {
  const std::string big(700, 'b');
  // Three ways to find the wording: `r1` has a ref_id to name, `r2` reads a stored body without
  // one, and `lost` has no call from which to learn the tool.
  std::vector<llm::Message> messages{tool_call("r1", "read_tool_result", json::object{{"ref_id", "abc-123"}}),
                                     tool_result("r1", big),
                                     tool_call("r2", "read_tool_result", json::object{{"head_bytes", 10}}),
                                     tool_result("r2", big), tool_result("lost", big)};
  // Default-made marks have no value, so every message here counts as history.
  Marks marks(messages.size());
  // The policy is looked up by tool name, so it protects `r1` and `r2` but cannot match `lost`.
  auto kept = hv::build_collapsed_messages(messages, marks, 1, 1, 512, {{"read_tool_result", 1}});
  EXPECT_EQ(kept.collapsed_blocks, 1u) << "only the result of an unknown call";
  EXPECT_EQ(kept.messages[1], messages[1]);

  auto out = hv::build_collapsed_messages(messages, marks, 1, 1, 512, {});
  EXPECT_EQ(
      result_of(out.messages[1]).content,
      "[Body for ref_id=abc-123 collapsed to save context (was 700 chars). It has NOT expired — Tool Result "
      "Handles stay valid for the whole conversation. To re-read it, call `read_tool_result` with this "
      "ref_id again; do not re-run the original tool.]");
  EXPECT_EQ(result_of(out.messages[3]).content, generic("read_tool_result", 700));
  EXPECT_EQ(result_of(out.messages[4]).content, generic("unknown_tool", 700));
  EXPECT_EQ(out.collapsed_blocks, 3u);
}

TEST(CollapsedView, LargeInputsLoseOnlyTheirLongMembers) {
  const std::string member_512(510, 'm');  // 512 bytes as a JSON string
  // 511 letters and two quotes make 513 bytes, the first length that is elided. A member of
  // exactly 512 stays, unlike a result, which collapses at exactly 512.
  const std::string member_513(511, 'm');
  // The whole object is over 1024 bytes, yet it stays because neither member is over the limit by
  // itself.
  json::object small_members{{"a", member_512}, {"b", member_512}};
  json::object one_long{{"path", "src/x.rs"}, {"content", member_513}, {"Z", 1}};
  // The inputs of `c3` and `c4` are large but are an array and a string; they have no named
  // members to elide and stay as they are.
  std::vector<llm::Message> messages{tool_call("c1", "write_file", small_members),
                                     tool_call("c2", "write_file", one_long),
                                     tool_call("c3", "write_file", json::array{member_513, member_513}),
                                     tool_call("c4", "write_file", json::value(std::string(900, 's')))};
  Marks marks(messages.size());
  auto out = hv::build_collapsed_messages(messages, marks, 1, 1, 512, {});
  EXPECT_EQ(out.messages[0], messages[0]);
  EXPECT_EQ(out.messages[2], messages[2]);
  EXPECT_EQ(out.messages[3], messages[3]);
  const auto& use = *out.messages[1].content[0].get_if<llm::ContentBlock::ToolUse>();
  // The size is that of the serialised input, so quotes, names and braces count, both here and in
  // the saving below.
  const std::string original = json::serialize(json::value(one_long));
  // Comparing serialised text also fixes the member order: sorted by bytes, with "Z" before "_"
  // and "_" before the small letters, although the input was built in another order.
  EXPECT_EQ(
      json::serialize(use.input),
      R"({"Z":1,"_collapsed":true,"_elided_fields":["content"],"note":"Large field(s) of this past tool call were elided to save context (see `_elided_fields`); the remaining fields are real and show what was called. Do NOT pass this object (with its `_collapsed` marker) back into a tool — re-issue the tool with fresh arguments, re-reading the source for any elided field.","original_chars":)" +
          std::to_string(original.size()) + R"(,"path":"src/x.rs"})");
  EXPECT_EQ(use.id, "c2");
  EXPECT_EQ(out.collapsed_blocks, 1u);
  EXPECT_EQ(out.collapsed_chars, original.size() - json::serialize(use.input).size());
}

TEST(CollapsedView, ListsOfDifferentLengthsGiveTheMessagesUnchanged) {
  zarvo_test::LogLines logs;
  std::vector<llm::Message> messages{tool_result("c", std::string(900, 'x'))};
  // No mark for one message. The 900 byte result would collapse if it were marked as history, so
  // an unchanged list shows the fallback at work.
  Marks marks;
  auto out = hv::build_collapsed_messages(messages, marks, 1, 1, 512, {});
  EXPECT_EQ(out.messages, messages);
  EXPECT_EQ(out.collapsed_blocks, 0u);
  EXPECT_EQ(logs.count("history collapse: parallel vecs out of sync, falling back to verbatim history"), 1);
}

}  // namespace
