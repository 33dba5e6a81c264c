// The wire form of every agent event and the conversation state's bookkeeping.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <set>

#include "agent/types.hpp"

namespace {

using namespace zarvo_backend::agent::types;
using platform::Uuid;

// Fixed ids, so the expected JSON can spell them out. parse() returns an optional that is
// dereferenced unchecked, so the text must be a valid UUID. The two differ, which reveals members
// written in each other's place.
const Uuid kA = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kB = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Compares whole strings, so a renamed, moved or missing member fails even when the values are
// right. Some variants come more than once to show their optional members both set and unset.
TEST(AgentEventJson, EveryVariantWritesItsTagFirstAndItsMembersInOrder) {
  struct Case {
    AgentEvent event;
    const char* json;
  };
  // Unset values are written in two ways: a tool result without a hint has no "recovery" member,
  // while an unset stop reason or cache index is written as null. An index of 0 must stay 0 and
  // not turn into null. The tool input keeps "b" before "a", as it was given. 5000000000 does not
  // fit in 32 bits and 4294967295 is the largest unsigned 32-bit value, so a narrowed or signed
  // count would show.
  const Case cases[] = {
      {AgentEvent::TextDelta{"Hel\"lo", 1}, R"({"type":"text_delta","text":"Hel\"lo","iteration":1})"},
      {AgentEvent::ThinkingDelta{"hm", 2}, R"({"type":"thinking_delta","text":"hm","iteration":2})"},
      {AgentEvent::ToolCall{"c1", "grep", boost::json::parse(R"({"b":1,"a":[true]})"), 3, 5},
       R"({"type":"tool_call","id":"c1","name":"grep","input":{"b":1,"a":[true]},"iteration":3,"estimated_input_tokens":5})"},
      {AgentEvent::ToolResult{"c1", "ok", false, 3, 1, std::nullopt},
       R"({"type":"tool_result","tool_use_id":"c1","content":"ok","is_error":false,"iteration":3,"estimated_output_tokens":1})"},
      {AgentEvent::ToolResult{"c2", "no", true, 1, 1, RecoveryHint::add_write_scope("/w/a")},
       R"({"type":"tool_result","tool_use_id":"c2","content":"no","is_error":true,"iteration":1,"estimated_output_tokens":1,"recovery":{"kind":"add_write_scope","path":"/w/a"}})"},
      {AgentEvent::ToolResult{"c3", "no", true, 1, 1, RecoveryHint::add_read_scope("/r")},
       R"({"type":"tool_result","tool_use_id":"c3","content":"no","is_error":true,"iteration":1,"estimated_output_tokens":1,"recovery":{"kind":"add_read_scope","path":"/r"}})"},
      {AgentEvent::TurnComplete{2, 10, 20, 30, 40},
       R"({"type":"turn_complete","iteration":2,"input_tokens":10,"output_tokens":20,"cache_creation_input_tokens":30,"cache_read_input_tokens":40})"},
      {AgentEvent::Done{1, 2, 3, 4, "end_turn"},
       R"({"type":"done","total_input_tokens":1,"total_output_tokens":2,"total_cache_creation_tokens":3,"total_cache_read_tokens":4,"last_stop_reason":"end_turn"})"},
      {AgentEvent::Done{0, 0, 0, 0, std::nullopt},
       R"({"type":"done","total_input_tokens":0,"total_output_tokens":0,"total_cache_creation_tokens":0,"total_cache_read_tokens":0,"last_stop_reason":null})"},
      {AgentEvent::Error{"boom"}, R"({"type":"error","message":"boom"})"},
      {AgentEvent::Compaction{5000000000ull, 3, 77},
       R"({"type":"compaction","messages_before":5000000000,"messages_after":3,"estimated_tokens_saved":77})"},
      {AgentEvent::ContextSnapshot{kA, kB, 1, 100, 10, 20, 70, 4, 0, std::nullopt, std::nullopt},
       R"({"type":"context_snapshot","snapshot_id":"11111111-2222-4333-8444-555555555555","turn_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","iteration":1,"est_total_tokens":100,"est_system_tokens":10,"est_tools_tokens":20,"est_messages_tokens":70,"message_count":4,"collapsed_blocks":0,"cache_checkpoint_index":null,"within_turn_cache_index":null})"},
      {AgentEvent::ContextSnapshot{kA, kB, 2, 1, 1, 1, 1, 3, 1, 0, 2},
       R"({"type":"context_snapshot","snapshot_id":"11111111-2222-4333-8444-555555555555","turn_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","iteration":2,"est_total_tokens":1,"est_system_tokens":1,"est_tools_tokens":1,"est_messages_tokens":1,"message_count":3,"collapsed_blocks":1,"cache_checkpoint_index":0,"within_turn_cache_index":2})"},
      {AgentEvent::NextTurnContextChanged{"auto_compaction"},
       R"({"type":"next_turn_context_changed","reason":"auto_compaction"})"},
      {AgentEvent::ContextSnapshotComplete{kA, 1, 5, 6, 7, 8, "tool_use"},
       R"({"type":"context_snapshot_complete","snapshot_id":"11111111-2222-4333-8444-555555555555","iteration":1,"actual_input_tokens":5,"actual_output_tokens":6,"actual_cache_creation_tokens":7,"actual_cache_read_tokens":8,"stop_reason":"tool_use"})"},
      {AgentEvent::DelegationStarted{"t1", kA, kB, "look"},
       R"({"type":"delegation_started","tool_use_id":"t1","worker_session_id":"11111111-2222-4333-8444-555555555555","worker_process_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","task_description":"look"})"},
      {AgentEvent::DelegationEnded{"t1", kA, "completed"},
       R"({"type":"delegation_ended","tool_use_id":"t1","worker_session_id":"11111111-2222-4333-8444-555555555555","status":"completed"})"},
      {AgentEvent::ToolProgress{"t1", "50%"},
       R"({"type":"tool_progress","tool_use_id":"t1","message":"50%"})"},
      {AgentEvent::InterjectionQueued{kA, "wait"},
       R"({"type":"interjection_queued","message_id":"11111111-2222-4333-8444-555555555555","text":"wait"})"},
      {AgentEvent::InterjectionDelivered{kA, 4},
       R"({"type":"interjection_delivered","message_id":"11111111-2222-4333-8444-555555555555","iteration":4})"},
      {AgentEvent::SideTaskCompleted{kB, "sum"},
       R"({"type":"side_task_completed","child_session_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","summary":"sum"})"},
      {AgentEvent::ChecklistChanged{}, R"({"type":"checklist_changed"})"},
      {AgentEvent::SubagentModelUsage{"t9", "delegate_task", "gpt-4o", 4294967295u, 1},
       R"({"type":"subagent_model_usage","tool_use_id":"t9","tool_name":"delegate_task","model":"gpt-4o","input_tokens":4294967295,"output_tokens":1})"},
  };
  // A set, so the variants with several cases count once: 23 cases give 19 tags. The number is
  // kept by hand, and a new variant without a case would leave it at 19, so add the case and raise
  // it together.
  std::set<std::string_view> tags;
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.json);
    tags.insert(c.event.type());
  }
  EXPECT_EQ(tags.size(), 19u) << "every variant is covered";
}

// Both states get the same arguments, so the differing session ids can come just from the
// constructor. The other checks pin the values that a conversation starts with when nothing was
// chosen.
TEST(ConversationStateTest, NewStateHasDefaultsAndARandomSession) {
  ConversationState a(kA, "sys", {}, "m");
  ConversationState b(kA, "sys", {}, "m");
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_TRUE(a.messages.empty());
  EXPECT_EQ(a.total_input_tokens, 0u);
  EXPECT_FALSE(a.last_stop_reason);
  EXPECT_EQ(a.next_turn.default_n, 5u);
  EXPECT_TRUE(a.next_turn.include_summary);
  EXPECT_FALSE(a.next_turn.include_pre_cut);
  EXPECT_EQ(a.next_turn.final_summary_mode, FinalSummaryMode::Merged);
  // Unset, which is not the same as an empty list of tools.
  EXPECT_FALSE(a.enabled_tools);
}

TEST(ConversationStateTest, TurnStartKeepsInjectionsAndRepairsShortLists) {
  // The state keeps three parallel lists, in which position i of the ids and of the iterations
  // belongs to message i. The pushes below cover an iteration, an iteration of 0 with an id, and
  // no iteration.
  ConversationState s(kA, "", {}, "");
  s.push_message(Message::user("a"), 3);
  s.push_message_with_id(Message::user("b"), 0, kB);
  s.push_message(Message::user("c"), std::nullopt);
  // Each push adds to the ids and iterations too, even when it has no value for them, so the
  // lengths stay equal.
  ASSERT_EQ(s.message_iterations.size(), 3u);
  ASSERT_EQ(s.message_ids.size(), 3u);
  s.mark_turn_start();
  // The 3 of an earlier turn is cleared, while the 0 stays, since that value marks an injected
  // message. So 3, 0, unset becomes unset, 0, unset.
  EXPECT_EQ(s.message_iterations,
            (std::vector<std::optional<std::uint32_t>>{std::nullopt, 0u, std::nullopt}));
  // With the lengths in step, the ids are left as they were.
  EXPECT_EQ(s.message_ids[1], kB);

  // Puts both lists out of step with the three messages, one too short with 2 entries and one too
  // long with 4.
  s.message_ids.pop_back();
  s.message_iterations.push_back(7);
  s.mark_turn_start();
  // After a mismatch there is no telling which entry belongs to which message, so both lists are
  // rebuilt with three unset entries. The id kB and the 0 that survived the first call are given
  // up.
  EXPECT_EQ(s.message_ids, std::vector<std::optional<Uuid>>(3, std::nullopt));
  EXPECT_EQ(s.message_iterations, std::vector<std::optional<std::uint32_t>>(3, std::nullopt));
}

TEST(ConversationStateTest, OutcomesGiveTheirStopReasonsAndModesReadTheirNames) {
  // Several outcomes borrow a stop reason with another name: a stuck turn reports MaxTokens, a
  // repeated call with the same input reports Error, and the spend cap reports Timeout. Code that
  // sees just the stop reason cannot tell these causes from the literal ones.
  EXPECT_EQ(stop_reason_of(TurnOutcome::Completed), StopReason::EndTurn);
  EXPECT_EQ(stop_reason_of(TurnOutcome::Unfinished), StopReason::ToolUse);
  EXPECT_EQ(stop_reason_of(TurnOutcome::StuckTurn), StopReason::MaxTokens);
  EXPECT_EQ(stop_reason_of(TurnOutcome::SameToolSameInput), StopReason::Error);
  EXPECT_EQ(stop_reason_of(TurnOutcome::SpendCap), StopReason::Timeout);
  EXPECT_EQ(final_summary_mode_from_text("manual"), FinalSummaryMode::Manual);
  EXPECT_EQ(final_summary_mode_from_text("pre"), FinalSummaryMode::Pre);
  // Names are matched with their exact case. "Manual" is therefore as unknown as "other", and an
  // unknown name falls back to Merged without an error.
  EXPECT_EQ(final_summary_mode_from_text("Manual"), FinalSummaryMode::Merged);
  EXPECT_EQ(final_summary_mode_from_text("other"), FinalSummaryMode::Merged);
}

}  // namespace
