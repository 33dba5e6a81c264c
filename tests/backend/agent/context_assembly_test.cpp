// The next-turn assembly: verdicts and their order of rules, pair forcing, the summary in
// force and its message, previews and token estimates.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/context/context_assembly.hpp"
#include "agent/loop/token_stats.hpp"
#include "backend/agent/tool_messages.hpp"
#include "platform/json.hpp"

namespace {

namespace ca = zarvo_backend::agent::context_assembly;
namespace llm = zarvo_llm_core::types;
using ca::InclusionReason;
using ca::NextTurnContextInput;
using zarvo_backend::agent::types::FinalSummaryMode;
using zarvo_test::tool_call;
using zarvo_test::tool_result;
using Marks = std::vector<std::optional<std::uint32_t>>;
using Ids = std::vector<std::optional<platform::Uuid>>;

llm::Message text(std::string t, llm::Role role = llm::Role::User) {
  return {role, {llm::ContentBlock::Text{std::move(t)}}};
}

// A conversation of `history` plain messages, the turn's user message and `produced`
// messages of iteration 1, with stored ids on the history.
struct Conversation {
  // The three vectors run in parallel, one entry per message, so additions go through push() to
  // keep their lengths equal.
  std::vector<llm::Message> messages;
  Marks marks;
  Ids ids;
  std::map<platform::Uuid, bool> overrides;

  // Conversation(12, 3) puts history at 0–11, the ask at 12 and produced messages at 13–15, 16 in
  // all. The ask is pushed even for (0, 0), so a new conversation is never empty.
  Conversation(std::size_t history, std::size_t produced) {
    for (std::size_t i = 0; i < history; ++i)
      push(text("h" + std::to_string(i)), std::nullopt, platform::Uuid::v4());
    // The ask carries neither a mark nor an id; it belongs to the current turn because it stands
    // just before the first message of iteration 1.
    push(text("the ask"), std::nullopt, std::nullopt);
    for (std::size_t i = 0; i < produced; ++i)
      push(text("p" + std::to_string(i), llm::Role::Assistant), 1u, std::nullopt);
  }
  void push(llm::Message m, std::optional<std::uint32_t> mark, std::optional<platform::Uuid> id) {
    messages.push_back(std::move(m));
    marks.push_back(mark);
    ids.push_back(id);
  }
  NextTurnContextInput input(std::size_t default_n = 5) const {
    NextTurnContextInput in;
    in.system_prompt = "sys";
    in.messages = messages;
    in.message_iterations = marks;
    in.message_ids = ids;
    in.default_n = default_n;
    // The input keeps a pointer to this map, so the conversation must outlive it, and overrides
    // added later are still seen.
    in.overrides = &overrides;
    return in;
  }
};

std::vector<InclusionReason> reasons(const ca::NextTurnContext& c) {
  std::vector<InclusionReason> out;
  for (const auto& i : c.inclusions) out.push_back(i.reason);
  return out;
}

// The cases show which rule wins when several apply: the current turn and a pinned message both
// beat a user's exclusion, and a user's override beats the window. With 12 history messages and a
// window of 5, the window starts at 12 - 5 = 7.
TEST(NextTurnAssembly, WindowPinnedOverridesAndAnchorFollowTheirOrderOfRules) {
  struct Case {
    const char* name;
    std::function<void(Conversation&, NextTurnContextInput&)> setup;
    std::vector<std::pair<std::size_t, InclusionReason>> expected;  // index → reason
    // This is the complete list of messages left out, whereas the expected reasons above are
    // samples.
    std::vector<std::size_t> excluded;
  };
  const std::vector<Case> cases = {
      {"12 history, window 5: 0–6 outside, 7–11 in, 12 on current",
       [](Conversation&, NextTurnContextInput&) {},
       {{0, InclusionReason::OutsideWindow},
        {6, InclusionReason::OutsideWindow},
        {7, InclusionReason::DefaultWindow},
        {11, InclusionReason::DefaultWindow},
        {12, InclusionReason::CurrentTurn},
        {15, InclusionReason::CurrentTurn}},
       {0, 1, 2, 3, 4, 5, 6}},
      {"window larger than the history",
       [](Conversation&, NextTurnContextInput& in) { in.default_n = 50; },
       {{0, InclusionReason::DefaultWindow}},
       {}},
      {"pinned far outside the window wins over an exclusion",
       [](Conversation& c, NextTurnContextInput&) {
         // A mark of 0 on a history message is what pins it. The exclusion set next must then have
         // no effect, so index 1 is missing from the excluded list.
         c.marks[1] = 0u;
         c.overrides[*c.ids[1]] = false;
       },
       {{1, InclusionReason::PinnedSentinel}, {0, InclusionReason::OutsideWindow}},
       {0, 2, 3, 4, 5, 6}},
      {"overrides include and exclude; the current turn cannot be excluded",
       [](Conversation& c, NextTurnContextInput&) {
         c.overrides[*c.ids[2]] = true;
         // Excluding 9 leaves a gap in the window: 6 stays outside instead of moving in, and
         // including 2 doesn't push 7 out.
         c.overrides[*c.ids[9]] = false;
         // Produced messages have no id from the constructor, so this one is given an id for the
         // exclusion to refer to.
         c.ids[13] = platform::Uuid::v4();
         c.overrides[*c.ids[13]] = false;
       },
       {{2, InclusionReason::UserOverrideInclude},
        {9, InclusionReason::UserOverrideExclude},
        {13, InclusionReason::CurrentTurn}},
       {0, 1, 3, 4, 5, 6, 9}},
      {"anchor at 10 covers 0–10",
       [](Conversation& c, NextTurnContextInput& in) { in.pre_summary_anchor_message_id = c.ids[10]; },
       {{0, InclusionReason::CoveredBySummary},
        {10, InclusionReason::CoveredBySummary},
        {11, InclusionReason::DefaultWindow}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"anchor with pre-cut messages: window rules again",
       [](Conversation& c, NextTurnContextInput& in) {
         in.pre_summary_anchor_message_id = c.ids[10];
         // The anchor is still set, but messages up to it are judged by the window again, so 7–10
         // return and 0–6 stay out.
         in.include_pre_cut = true;
       },
       {{6, InclusionReason::OutsideWindow}, {10, InclusionReason::DefaultWindow}},
       {0, 1, 2, 3, 4, 5, 6}},
      {"an anchor that matches nothing covers nothing",
       [](Conversation&, NextTurnContextInput& in) {
         in.pre_summary_anchor_message_id = platform::Uuid::v4();
       },
       {{7, InclusionReason::DefaultWindow}},
       {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv(12, 3);
    auto in = conv.input();
    // Setup runs after input() and the pinned case edits conv.marks here, so the case holds only
    // if the input sees the conversation's own vectors and not earlier copies.
    c.setup(conv, in);
    in.overrides = &conv.overrides;
    auto out = ca::assemble_next_turn_context(in);
    // Left-out messages get a verdict too, so the inclusions match the input index by index.
    ASSERT_EQ(out.inclusions.size(), 16u);
    for (const auto& [index, reason] : c.expected) EXPECT_EQ(out.inclusions[index].reason, reason) << index;
    std::vector<std::size_t> excluded;
    for (const auto& i : out.inclusions)
      if (!i.included) excluded.push_back(i.index);
    EXPECT_EQ(excluded, c.excluded);
    // No summary text is set in these cases, so no extra message leads the list and the count is
    // simply what wasn't excluded.
    EXPECT_EQ(out.messages.size(), 16u - excluded.size());
  }
}

// The flag records whether a message lies at or before the anchor, apart from whether it is sent:
// 7–10 are included by the window here and still count as covered.
TEST(NextTurnAssembly, CoveredFlagStaysTrueWhateverTheVerdict) {
  Conversation conv(12, 1);
  auto in = conv.input();
  in.pre_summary_anchor_message_id = conv.ids[10];
  in.include_pre_cut = true;
  auto out = ca::assemble_next_turn_context(in);
  for (std::size_t i = 0; i < out.inclusions.size(); ++i)
    EXPECT_EQ(out.inclusions[i].covered_by_summary, i <= 10) << i;
}

TEST(NextTurnAssembly, WithoutIterationMarksTheLastMessageIsTheTurnAndAnEmptyConversationGivesNothing) {
  Conversation conv(3, 0);
  // With no marks, the last message, index 3, is taken as the current turn. A window of 1 over the
  // three before it then reaches only index 2.
  auto out = ca::assemble_next_turn_context(conv.input(1));
  EXPECT_EQ(reasons(out),
            (std::vector<InclusionReason>{InclusionReason::OutsideWindow, InclusionReason::OutsideWindow,
                                          InclusionReason::DefaultWindow, InclusionReason::CurrentTurn}));

  NextTurnContextInput empty;
  auto none = ca::assemble_next_turn_context(empty);
  EXPECT_TRUE(none.messages.empty());
  EXPECT_TRUE(none.inclusions.empty());
  std::string pre = "earlier";
  empty.pre_summary = pre;
  auto summary_only = ca::assemble_next_turn_context(empty);
  // A summary is sent even when there are no messages to follow it, and its own iteration mark is
  // unset.
  ASSERT_EQ(summary_only.messages.size(), 1u);
  EXPECT_EQ(summary_only.message_iterations, Marks{std::nullopt});
}

// A tool result and its call have to travel together, since chat APIs commonly reject a result
// whose call is absent. The forcing therefore overrides both the window and a user's exclusion.
TEST(NextTurnAssembly, PairForcingBringsInTheMissingHalfEvenAgainstAnExclusion) {
  Conversation conv(0, 0);
  // The constructor has already pushed an ask, so the vectors are emptied to give the indices
  // listed below.
  conv.messages.clear(), conv.marks.clear(), conv.ids.clear();
  // 0 call a (outside), 1 result a (window), 2 call b (excluded by the user), 3 result b,
  // 4 filler, 5 the ask.
  conv.push(tool_call("a"), std::nullopt, platform::Uuid::v4());
  conv.push(tool_result("a"), std::nullopt, platform::Uuid::v4());
  conv.push(tool_call("b"), std::nullopt, platform::Uuid::v4());
  conv.push(tool_result("b"), std::nullopt, platform::Uuid::v4());
  conv.push(text("filler"), std::nullopt, platform::Uuid::v4());
  conv.push(text("ask"), std::nullopt, std::nullopt);
  // The mark on this message makes it and the ask at 5 the current turn, leaving 0–4 as history.
  conv.push(text("answer", llm::Role::Assistant), 1u, std::nullopt);
  conv.overrides[*conv.ids[2]] = false;
  // A window of 4 over history 0–4 covers 1–4. Call a at 0 is outside but its result at 1 is in,
  // and call b at 2 is excluded but its result at 3 is in, so both calls are forced.
  auto out = ca::assemble_next_turn_context(conv.input(4));
  EXPECT_EQ(reasons(out),
            (std::vector<InclusionReason>{InclusionReason::PairForced, InclusionReason::DefaultWindow,
                                          InclusionReason::PairForced, InclusionReason::DefaultWindow,
                                          InclusionReason::DefaultWindow, InclusionReason::CurrentTurn,
                                          InclusionReason::CurrentTurn}));
  EXPECT_EQ(out.messages.size(), 7u);
}

// Texts are trimmed, and a blank one counts as missing. Merged adds headings only when both texts
// are present, while a lone one is used bare. Manual without a hand-written text gives nothing and
// doesn't fall back to the other two.
TEST(NextTurnAssembly, SummaryInForceTable) {
  struct Case {
    std::optional<std::string> pre, user, manual;
    FinalSummaryMode mode;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  auto \n", "notes", std::nullopt, FinalSummaryMode::Merged,
       "## Auto-generated recap\n\nauto\n\n## User-provided notes\n\nnotes"},
      {std::nullopt, "notes", std::nullopt, FinalSummaryMode::Merged, "notes"},
      {" \n\t", std::nullopt, std::nullopt, FinalSummaryMode::Merged, std::nullopt},
      {"auto", "notes", std::nullopt, FinalSummaryMode::Pre, "auto"},
      {"auto", "notes", std::nullopt, FinalSummaryMode::User, "notes"},
      {"auto", "notes", " hand ", FinalSummaryMode::Manual, "hand"},
      {"auto", "notes", std::nullopt, FinalSummaryMode::Manual, std::nullopt},
  };
  for (const auto& c : cases) {
    // Turns an optional string into an optional view, keeping an unset value unset. The views
    // point into the case's own strings, which live as long as the table.
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    EXPECT_EQ(ca::resolve_final_summary(view(c.pre), view(c.user), c.mode, view(c.manual)), c.expected);
  }
}

TEST(NextTurnAssembly, SummaryMessageLeadsOnlyWhenWantedAndCountsItsTokens) {
  Conversation conv(2, 1);
  // The length is chosen for an exact estimate: 35 / 3.5 is 10, the figure expected below for this
  // text.
  std::string pre(35, 'x');
  auto in = conv.input();
  in.pre_summary = pre;
  auto out = ca::assemble_next_turn_context(in);
  // Two history messages, the ask and one produced message make four, and the summary in front
  // makes five.
  ASSERT_EQ(out.messages.size(), 5u);
  EXPECT_EQ(out.messages[0], llm::Message::user(std::string(ca::kSummaryLead) + pre));
  EXPECT_EQ(out.message_iterations.front(), std::nullopt);
  EXPECT_EQ(out.summary_tokens, 10u);
  EXPECT_TRUE(out.leads_with_summary);
  EXPECT_EQ(out.final_summary, pre);

  // Switching the summary off removes its message and its tokens, but the resolved text is still
  // reported in final_summary.
  in.include_summary = false;
  auto without = ca::assemble_next_turn_context(in);
  EXPECT_EQ(without.messages.size(), 4u);
  EXPECT_EQ(without.summary_tokens, 0u);
  EXPECT_EQ(without.final_summary, pre);

  std::string blank = "   ";
  // The same input is reused, so the summary has to be switched on again; otherwise the zero would
  // come from the switch and not from the blank text.
  in.include_summary = true;
  in.pre_summary = blank;
  EXPECT_EQ(ca::assemble_next_turn_context(in).summary_tokens, 0u);
}

TEST(NextTurnAssembly, EstimatesAreBytesOverThreeAndAHalfRoundedHalfAway) {
  Conversation conv(0, 0);
  auto in = conv.input();
  std::string system(7, 's');  // 2 tokens exactly
  in.system_prompt = system;
  // 5 / 3.5 is about 1.43; in integers, (4 * 5 + 7) / 14 = 27 / 14 = 1.
  in.tool_definitions_chars = 5;  // 1.43 → 1
  auto out = ca::assemble_next_turn_context(in);
  // A message is measured by its serialized JSON, so role, member names and escapes count as well
  // as the words. The ask from the constructor is the one message here.
  const auto message_bytes = platform::json::to_string(conv.messages[0]).size();
  EXPECT_EQ(out.system_prompt_tokens, 2u);
  EXPECT_EQ(out.tools_tokens, 1u);
  EXPECT_EQ(out.messages_tokens, (4 * message_bytes + 7) / 14);
  // The parts are rounded before they are added, so the total can differ slightly from an estimate
  // over the summed bytes.
  EXPECT_EQ(out.estimated_tokens, out.system_prompt_tokens + out.tools_tokens + out.messages_tokens);
}

// message_json_size() has to agree to the byte with the serializer, because token estimates rest
// on that length. A change to how messages are serialized must be matched there.
TEST(NextTurnAssembly, MessageSizeIsTheLengthOfItsJsonText) {
  const std::string awkward = std::string("q\"b\\s/\b\f\n\r\t") + '\x01' + '\x1f' + "\x7f é 😀";
  const std::vector<llm::Message> cases = {
      llm::Message::user(""),
      llm::Message::user(awkward),
      {llm::Role::Assistant, {}},
      {llm::Role::Assistant,
       {llm::ContentBlock::Thinking{awkward, std::nullopt}, llm::ContentBlock::Thinking{"t", awkward},
        llm::ContentBlock::Text{"x"},
        llm::ContentBlock::ToolUse{
            awkward, "n", boost::json::parse(R"({"b":[1,2.5,-3e-7,null,true],"a":{"z":"\u0001"}})")}}},
      {llm::Role::User,
       {llm::ContentBlock::ToolResult{"c", awkward, std::nullopt, std::nullopt},
        llm::ContentBlock::ToolResult{"c", "", false, std::nullopt},
        llm::ContentBlock::ToolResult{"c", "e", true,
                                      boost::json::parse(R"({"kind":"add_read_scope","path":"/x"})")},
        llm::ContentBlock::Image{{"base64", "image/png", awkward}},
        llm::ContentBlock::FileUri{awkward, "text/plain"}}},
  };
  for (const auto& m : cases)
    EXPECT_EQ(zarvo_backend::agent::token_stats::message_json_size(m), platform::json::to_string(m).size())
        << platform::json::to_string(m);
}

TEST(NextTurnAssembly, PreviewsTable) {
  const std::string s160(160, 'a');
  // 160 two-byte characters take 320 bytes, so this string passes uncut only if the limit counts
  // characters and a cut never splits one.
  const std::string u160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "é";
    return s;
  }();
  struct Case {
    llm::Message message;
    std::string expected;
  };
  // Exactly 160 characters stay whole; at 161 the first 160 are kept and an ellipsis is added. The
  // other cases show that spoken text is preferred to thinking, blank text is passed over for the
  // next block, and an image alone gives an empty preview.
  const std::vector<Case> cases = {
      {text(s160), s160},
      {text(s160 + "b"), s160 + "…"},
      {text(u160), u160},
      {text(u160 + "é"), u160 + "…"},
      {{llm::Role::Assistant,
        {llm::ContentBlock::Thinking{"hm", std::nullopt}, llm::ContentBlock::Text{"said"}}},
       "said"},
      {{llm::Role::User, {llm::ContentBlock::Text{"  \n"}, llm::ContentBlock::Text{"second"}}}, "second"},
      {{llm::Role::User, {llm::ContentBlock::Image{{"base64", "image/png", "AAAA"}}}}, ""},
      {{llm::Role::Assistant, {llm::ContentBlock::ToolUse{"c", "grep", boost::json::parse(R"({"q":"x"})")}}},
       R"([tool_use grep: {"q":"x"}])"},
      {tool_result("c", "body"), "[tool_result] body"},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::preview_text(c.message, ca::kPreviewChars), c.expected);
}

// The comparison is on text, so the order of members matters as well as their values. A missing id
// is written as null rather than left out, and iteration 0 stays 0, distinct from an unset one.
TEST(NextTurnAssembly, InclusionJsonHasItsMembersInOrder) {
  ca::MessageInclusion i{3,    std::nullopt, 0u, true, InclusionReason::PinnedSentinel, llm::Role::User,
                         "hi", false};
  EXPECT_EQ(
      platform::json::to_string(i),
      R"({"index":3,"message_id":null,"iteration":0,"included":true,"reason":"pinned_sentinel","role":"user","preview":"hi","covered_by_summary":false})");
}

}  // namespace
