// Whole agent turns against a scripted OpenAI-compatible service: event sequences, endings,
// gates, stored results, snapshots, a slow or absent reader and a stop in mid-stream.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/blob_store.hpp"
#include "agent/loop/error_log.hpp"
#include "support/test_util.hpp"
#include "turn_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zarvo_turn_test;
namespace pg = platform::pg;
using zarvo_backend::agent::loop_limits::LoopConfig;
using zarvo_backend::agent::types::StopReason;
using zarvo_backend::agent::types::TurnOutcome;
using zarvo_llm_core::types::Role;
using Strings = std::vector<std::string>;

// The nudge test compares whole text blocks with these two strings, so a change to the wording in
// the loop has to be repeated here.
const std::string kChecklistNudge =
    "You're editing multiple files with no plan declared — call `add_checklist_item` to make the scope and "
    "order of "
    "this work visible before you continue.";
const std::string kVerifyNudge =
    "You staged file edits this turn but never called `verify_edits`. Run `verify_edits` now to compile / "
    "type-check "
    "the changes before you finish — fix anything it reports. If it passes, confirm briefly and end the "
    "turn.";

class TurnLoop : public TurnSuite {};

TEST_F(TurnLoop, ToolCallThenAnswerGivesTheExactSequenceMarksAndCacheIndexes) {
  registry_.register_tool(answering("grep", "found it"));
  ctx_.session_id = new_session(true);
  // The two replies carry different token counts so that sums can be told from single values: 11 +
  // 20 gives 31 input and 7 + 3 gives 10 output in the final event.
  server_.push(tool_reply({{"call_1", "grep", R"({"pattern":"x"})"}}, 11, 7));
  server_.push(text_reply("Done.", 20, 3));

  auto events = run("find x");
  // Each iteration opens with a context_snapshot and closes it before its tools run or the turn
  // completes. They appear because the session was created with capture on; the tests without it
  // list no such events.
  EXPECT_EQ(types_of(events), (Strings{"context_snapshot", "context_snapshot_complete", "tool_call",
                                       "tool_result", "turn_complete", "context_snapshot", "text_delta",
                                       "context_snapshot_complete", "turn_complete", "done"}));
  ASSERT_EQ(events.size(), 10u);
  auto first = *events[0].get_if<AgentEvent::ContextSnapshot>();
  auto second = *events[5].get_if<AgentEvent::ContextSnapshot>();
  EXPECT_EQ(first.iteration, 1u);
  EXPECT_EQ(first.cache_checkpoint_index, 0);
  EXPECT_EQ(first.within_turn_cache_index, std::nullopt);
  EXPECT_EQ(second.turn_id, first.turn_id);
  // The three messages are the user text, the assistant's call and the tool result.
  EXPECT_EQ(second.message_count, 3u);
  EXPECT_EQ(second.cache_checkpoint_index, 0) << "the turn's user text";
  EXPECT_EQ(second.within_turn_cache_index, 2) << "the results message of iteration 1";
  // The estimates here and in the next event fit four characters to a token, rounded up: the 15
  // characters of {"pattern":"x"} give 4, and the 8 of "found it" give 2.
  EXPECT_EQ(
      events[2].to_json(),
      R"({"type":"tool_call","id":"call_1","name":"grep","input":{"pattern":"x"},"iteration":1,"estimated_input_tokens":4})");
  EXPECT_EQ(
      events[3].to_json(),
      R"({"type":"tool_result","tool_use_id":"call_1","content":"found it","is_error":false,"iteration":1,"estimated_output_tokens":2})");
  EXPECT_EQ(
      events[4].to_json(),
      R"({"type":"turn_complete","iteration":1,"input_tokens":11,"output_tokens":7,"cache_creation_input_tokens":0,"cache_read_input_tokens":0})");
  EXPECT_EQ(
      events[9].to_json(),
      R"({"type":"done","total_input_tokens":31,"total_output_tokens":10,"total_cache_creation_tokens":0,"total_cache_read_tokens":0,"last_stop_reason":"end_turn"})");

  // The user text belongs to no iteration. The call and its result share iteration 1, and the
  // final answer is iteration 2.
  EXPECT_EQ(state_.message_iterations, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 1u, 1u, 2u}));
  EXPECT_EQ(state_.messages[1].role, Role::Assistant);
  // Tool results go into the history as a message with the user role.
  EXPECT_EQ(state_.messages[2].role, Role::User);
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
  EXPECT_EQ(state_.last_stop_reason, StopReason::EndTurn);
  EXPECT_EQ(state_.total_input_tokens, 31u);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = json::parse(requests[1].body);
  EXPECT_EQ(occurrences(requests[1].body, "found it"), 1) << "the tool result goes back to the model";
  EXPECT_EQ(body.at("tools").as_array().size(), 1u);

  // Two captured iterations with the same tools keep the full list once; the completions
  // land after the turn, on their own.
  auto rows = [&] {
    return pool().exec(
        "SELECT iteration, tools_full IS NULL AS no_tools, completed_at IS NOT NULL AS done, stop_reason "
        "FROM agent_iteration_snapshots WHERE session_id = $1 ORDER BY iteration",
        {pg::uuid(*ctx_.session_id)});
  };
  // Polls for up to 200 times 10 ms, about two seconds, and leaves as soon as both rows are
  // complete. On a timeout the checks below report what is missing.
  for (int i = 0; i < 200; ++i) {
    auto r = rows();
    if (r.size() == 2 && r[0].get<bool>("done") && r[1].get<bool>("done")) break;
    std::this_thread::sleep_for(10ms);
  }
  auto r = rows();
  ASSERT_EQ(r.size(), 2);
  EXPECT_FALSE(r[0].get<bool>("no_tools"));
  // A null tools_full in the second row means its tools are those of the first, so the list is
  // stored once.
  EXPECT_TRUE(r[1].get<bool>("no_tools"));
  EXPECT_TRUE(r[0].get<bool>("done"));
  EXPECT_TRUE(r[1].get<bool>("done"));
  // The stored reasons use the loop's own terms: the service's "tool_calls" becomes tool_use and
  // its "stop" becomes end_turn.
  EXPECT_EQ(r[0].get<std::string>("stop_reason"), "tool_use");
  EXPECT_EQ(r[1].get<std::string>("stop_reason"), "end_turn");
}

// One way for a turn to end: the limits and replies that bring it about, then the events, error
// text, outcome and stop reason that must follow.
struct Ending {
  const char* name;
  std::function<void(LoopConfig&, zarvo_test::FakeLlmServer&)> script;
  Strings types;
  std::string last_error;  // the text of the last "error" event, or "" for none
  TurnOutcome outcome;
  StopReason stop_reason;
};

// Every row runs the same steps with its own server, client, conversation and limits. Only the
// tools are shared, so the search counter keeps rising from row to row.
TEST_F(TurnLoop, EndingsTable) {
  // Every search returns a new ref_id, and five_searches sends a new query each time, so the stuck
  // row has neither equal inputs nor equal results.
  int search = 0;
  registry_.register_tool(answering("grep", "plain"));
  registry_.register_tool(
      std::make_unique<StandInTool>("web_search", [&search](const json::value&, const ToolContext&) {
        return ToolResult::success(R"({"ref_id":"h)" + std::to_string(++search) + R"("})");
      }));
  // This result is a JSON object with pending_approval as its own status, which is what pauses the
  // turn in the approval row.
  registry_.register_tool(
      answering("send_email", R"({"message":"queued","status":"pending_approval","tool":"x"})"));
  // Five replies are exactly what the stuck row uses up: four searches complete their iteration
  // and the fifth ends the turn.
  auto five_searches = [](zarvo_test::FakeLlmServer& s) {
    for (int i = 0; i < 5; ++i)
      s.push(tool_reply({{"s" + std::to_string(i), "web_search", "{\"q\":" + std::to_string(i) + "}"}}));
  };
  const std::string stuck_text =
      "Agent stopped early: the same research pattern repeated 1 times without persisting findings. Try "
      "restating "
      "the task, attaching context, or providing a manual list to work with.";
  const Ending endings[] = {
      {"iteration cap",
       [](LoopConfig& c, auto& s) {
         // The one allowed iteration runs in full, including its tool and turn_complete. The error
         // comes only when a second iteration would be needed.
         c.max_iterations = 1;
         s.push(tool_reply({{"c1", "grep", "{}"}}));
       },
       {"tool_call", "tool_result", "turn_complete", "error", "done"},
       "Max iterations (1) reached",
       TurnOutcome::Unfinished,
       StopReason::ToolUse},
      {"stuck cap",
       [&](LoopConfig& c, auto& s) {
         // With a cap of 1 the first detected repetition ends the turn. The error takes the place
         // of the fifth turn_complete, after that search has already run.
         c.stuck_cap = 1;
         five_searches(s);
       },
       {"tool_call", "tool_result", "turn_complete", "tool_call", "tool_result", "turn_complete", "tool_call",
        "tool_result", "turn_complete", "tool_call", "tool_result", "turn_complete", "tool_call",
        "tool_result", "error", "done"},
       stuck_text,
       TurnOutcome::StuckTurn,
       StopReason::MaxTokens},
      {"same input cap, members in another order",
       [](LoopConfig& c, auto& s) {
         // The two inputs differ only in member order and still count as the same, so the second
         // call reaches the cap of 2. It is run and its result is sent before the error.
         c.max_same_tool_same_input = 2;
         s.push(tool_reply({{"c1", "grep", R"({"a":1,"b":2})"}}));
         s.push(tool_reply({{"c2", "grep", R"({"b":2,"a":1})"}}));
       },
       {"tool_call", "tool_result", "turn_complete", "tool_call", "tool_result", "error", "done"},
       "Agent stopped early: `grep` was called 2 times with the same input without making progress. Try "
       "rephrasing "
       "the request, providing more context, or using a different approach.",
       TurnOutcome::SameToolSameInput,
       StopReason::Error},
      {"input cap",
       [](LoopConfig& c, auto& s) {
         // 11 input tokens exceed the limit of 10. The text has already been streamed, so its
         // delta comes before the error.
         c.max_input_tokens = 10;
         s.push(text_reply("hi", 11, 3));
       },
       {"text_delta", "error", "done"},
       "Spend cap reached: 11 input tokens exceeds the limit of 10 input tokens.",
       TurnOutcome::SpendCap,
       StopReason::Timeout},
      {"input cap not exceeded at equality",
       [](LoopConfig& c, auto& s) {
         // A cap trips only when it is exceeded: 11 tokens against a limit of 11 complete
         // normally.
         c.max_input_tokens = 11;
         s.push(text_reply("hi", 11, 3));
       },
       {"text_delta", "turn_complete", "done"},
       "",
       TurnOutcome::Completed,
       StopReason::EndTurn},
      {"total cap",
       [](LoopConfig& c, auto& s) {
         // Input and output are added for this limit: 11 + 3 = 14, one above 13.
         c.max_total_tokens = 13;
         s.push(text_reply("hi", 11, 3));
       },
       {"text_delta", "error", "done"},
       "Spend cap reached: 14 total tokens (input + output) exceeds the limit of 13 total tokens.",
       TurnOutcome::SpendCap,
       StopReason::Timeout},
      {"cost cap",
       [&](LoopConfig& c, auto& s) {
         // The expected cost fits $2.50 per million input and $10 per million output tokens: 1000
         // input cost $0.0025 and 500 output $0.0050, together $0.0075. The limit of one millionth
         // of a dollar prints as $0.0000 because only four decimals are shown.
         c.max_cost_micro_usd = 1;
         s.push(text_reply("hi", 1000, 500));
       },
       {"text_delta", "error", "done"},
       "Spend cap reached: estimated cost $0.0075 exceeds the limit of $0.0000.",
       TurnOutcome::SpendCap,
       StopReason::Timeout},
      {"approval",
       [](LoopConfig&, auto& s) {
         // Waiting for approval is not an error, and no turn_complete is sent. One reply is enough
         // because the model is not asked again.
         s.push(tool_reply({{"c1", "send_email", "{}"}}));
       },
       {"tool_call", "tool_result", "done"},
       "",
       TurnOutcome::Unfinished,
       StopReason::ToolUse},
      {"stream error",
       [](LoopConfig&, auto& s) { s.push(sse::error_reply(500)); },
       {"error", "turn_complete", "done"},
       "API error from openai: status 500 - " + sse::error_body(500),
       TurnOutcome::Completed,
       StopReason::EndTurn},
      {"zero-output max_tokens",
       [](LoopConfig&, auto& s) {
         // The stream stops for length with 50 input tokens and no output. As with the stream
         // error above, the turn reports an error event and still ends as Completed.
         s.push(zarvo_test::Reply::sse({sse::finish("length"), sse::usage(50, 0), std::string(sse::kDone)}));
       },
       {"error", "turn_complete", "done"},
       "LLM iteration 1 hit `max_tokens` with zero output — the prompt (50 input tokens) consumed the entire "
       "context "
       "window, leaving no room for a response. Reduce input size or raise `num_ctx` on the model.",
       TurnOutcome::Completed,
       StopReason::EndTurn},
      {"no iterations",
       [](LoopConfig& c, auto&) { c.max_iterations = 0; },
       {"done"},
       "",
       TurnOutcome::Unfinished,
       StopReason::ToolUse},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    // A fresh server for each row keeps unused replies away from the next one and makes the
    // request count start at zero.
    zarvo_test::FakeLlmServer server;
    provider_ = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", server.url("/v1"), "test-model"));
    // The model name matters to the cost row, which needs a price to work from.
    state_ = zarvo_backend::agent::types::ConversationState(user_, "s", {}, "gpt-4o");
    LoopConfig config;
    // The same-input limit is raised before the script runs, so it stays out of the way of the
    // other rows while the row that tests it can still lower it to 2.
    config.max_same_tool_same_input = 50;
    e.script(config, server);
    auto events = run("go", config);
    EXPECT_EQ(types_of(events), e.types);
    // Stays empty when no error event arrives, which is how a row states that it expects none.
    std::string last_error;
    for (const auto& ev : events)
      if (auto* err = ev.get_if<AgentEvent::Error>()) last_error = err->message;
    EXPECT_EQ(last_error, e.last_error);
    EXPECT_EQ(state_.turn_outcome, e.outcome);
    EXPECT_EQ(state_.last_stop_reason, e.stop_reason);
    if (e.outcome == TurnOutcome::SpendCap) {
      EXPECT_EQ(state_.messages.size(), 1u) << "the output of the call that tripped a cap stays out";
    }
    // With zero iterations the loop never reaches the model: no request is made, and the last stop
    // reason in the final event is null.
    if (std::string(e.name) == "no iterations") {
      EXPECT_EQ(
          events.back().to_json(),
          R"({"type":"done","total_input_tokens":0,"total_output_tokens":0,"total_cache_creation_tokens":0,"total_cache_read_tokens":0,"last_stop_reason":null})");
      EXPECT_EQ(server.requests().size(), 0u);
      EXPECT_EQ(state_.messages.size(), 1u) << "the user text is still appended";
    }
  }
}

TEST_F(TurnLoop, TwoEditedFilesNudgeOnceAndVerifyEditsNudgesBeforeTheEnd) {
  registry_.register_tool(answering("write_file", "staged"));
  registry_.register_tool(answering("edit_file", "staged"));
  registry_.register_tool(answering("verify_edits", "ok"));
  // One reply edits two different paths, which is enough for the checklist nudge to appear in the
  // very next request.
  server_.push(
      tool_reply({{"c1", "write_file", R"({"path":"a.md"})"}, {"c2", "edit_file", R"({"path":"b.md"})"}}));
  server_.push(tool_reply({{"c3", "write_file", R"({"path":"c.md"})"}}));
  // The model tries to finish here without having called verify_edits, so the loop adds its nudge
  // and asks once more. The next plain answer does end the turn, although verify_edits was still
  // not called.
  server_.push(text_reply("All done."));
  server_.push(text_reply("Verified."));
  auto events = run("edit");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(occurrences(requests[0].body, "no plan declared"), 0);
  EXPECT_EQ(occurrences(requests[1].body, "no plan declared"), 1);
  // Each request repeats the whole history, so the first nudge is still in it. A count that stays
  // at 1 means no second one was added.
  EXPECT_EQ(occurrences(requests[2].body, "no plan declared"), 1) << "a third file does not nudge again";
  EXPECT_EQ(occurrences(requests[2].body, "never called `verify_edits`"), 0);
  EXPECT_EQ(occurrences(requests[3].body, "never called `verify_edits`"), 1);
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
  // Both nudges are kept in the conversation as text blocks. Each comparison adds 0 or 1, so the
  // total of 2 also rules out a repeat of either.
  int nudges = 0;
  for (const auto& m : state_.messages)
    for (const auto& b : m.content)
      if (auto* t = b.get_if<zarvo_llm_core::types::ContentBlock::Text>())
        nudges += (t->text == kChecklistNudge) + (t->text == kVerifyNudge);
  EXPECT_EQ(nudges, 2);
  EXPECT_EQ(types_of(events).back(), "done");
}

TEST_F(TurnLoop, AnActiveChecklistItemSuppressesTheNudge) {
  registry_.register_tool(answering("write_file", "staged"));
  // The checklist belongs to a session, so the context needs one before an item can be found.
  ctx_.session_id = new_session(false);
  // Only session, position and text are given, so the item's state comes from the column defaults.
  pool().exec("INSERT INTO agent_session_checklist_items (session_id, position, text) VALUES ($1, 0, 'plan')",
              {pg::uuid(*ctx_.session_id)});
  // The same pattern of two edited paths that earns the nudge in the test before; the checklist
  // row makes the difference.
  server_.push(
      tool_reply({{"c1", "write_file", R"({"path":"a.md"})"}, {"c2", "write_file", R"({"path":"b.md"})"}}));
  server_.push(text_reply("Done."));
  run("edit");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u) << "no verify_edits tool: no verify nudge";
  EXPECT_EQ(occurrences(requests[1].body, "no plan declared"), 0);
}

TEST_F(TurnLoop, LargeResultBecomesAHandleAndAQuotedWordInAFileDoesNotEndTheTurn) {
  // Large enough to be stored outside the conversation; size_bytes in the handle must equal this
  // length.
  const std::string big(4097, 'z');
  registry_.register_tool(answering("grep", big));
  // The words pending_approval stand in plain text here, and in the next tool they sit in a JSON
  // member other than status. Neither may be mistaken for a call that waits for approval.
  registry_.register_tool(answering("read_file", "notes: the status was \"pending_approval\" yesterday"));
  registry_.register_tool(answering("echo_status", R"({"status":"done","note":"pending_approval"})"));
  ctx_.session_id = new_session(false);
  server_.push(tool_reply({{"c1", "grep", "{}"}, {"c2", "read_file", "{}"}, {"c3", "echo_status", "{}"}}));
  server_.push(text_reply("ok"));
  auto events = run("look");
  ASSERT_EQ(server_.requests().size(), 2u) << "the turn went on";
  // Points into `events`, which is not changed afterwards. The tool_use_id picks the grep result
  // out of the three.
  const AgentEvent::ToolResult* stored = nullptr;
  for (const auto& e : events)
    if (auto* r = e.get_if<AgentEvent::ToolResult>(); r && r->tool_use_id == "c1") stored = r;
  ASSERT_TRUE(stored);
  // The event carries a small JSON handle in place of the body. Its ref_id together with the
  // session id is what fetch needs to get the full text back.
  auto handle = json::parse(stored->content);
  EXPECT_EQ(handle.at("kind"), "grep");
  EXPECT_EQ(handle.at("size_bytes"), 4097);
  EXPECT_EQ(handle.at("status"), "success");
  auto ref = platform::Uuid::parse(std::string(handle.at("ref_id").as_string()));
  ASSERT_TRUE(ref);
  auto blob = zarvo_backend::agent::blob_store::fetch(pool(), *ctx_.session_id, *ref);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->body, big);
  EXPECT_EQ(blob->tool_name, "grep");
  // The model's next request must not contain the 4097 characters either, only the handle.
  EXPECT_EQ(occurrences(server_.requests()[1].body, big), 0) << "the body stays out of the history";
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
}

TEST_F(TurnLoop, ThreeHundredEventsReachASlowReaderInOrderAndNoReaderStillCompletes) {
  std::vector<std::string> pieces;
  // 300 text events are more than the 256 the channel is made with, so the turn cannot simply
  // leave them all there for a reader to pick up later.
  for (int i = 0; i < 300; ++i) pieces.push_back(sse::text(std::to_string(i) + ","));
  pieces.push_back(sse::finish("stop"));
  pieces.push_back(sse::usage(5, 300));
  pieces.emplace_back(sse::kDone);
  server_.push(zarvo_test::Reply::sse(pieces));
  server_.push(zarvo_test::Reply::sse(pieces));

  auto [tx, rx] = platform::channel<AgentEvent>(256);
  std::vector<std::string> texts;
  std::thread reader([&texts, rx = std::move(rx)]() mutable {
    while (auto e = rx.receive()) {
      if (auto* t = e->get_if<AgentEvent::TextDelta>()) texts.push_back(t->text);
      // The pause makes the reader slower than the turn, so the channel can fill up. Every number
      // must still arrive, and in order.
      std::this_thread::sleep_for(200us);
    }
  });
  zarvo_backend::agent::agentic_loop::run_turn("count", provider_, registry_, state_, {}, ctx_, std::move(tx),
                                               nullptr, {});
  reader.join();
  ASSERT_EQ(texts.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(texts[i], std::to_string(i) + ",");

  auto [tx2, rx2] = platform::channel<AgentEvent>(256);
  // The receiver is closed before the turn starts, so no event can be delivered. The turn must
  // still run to its end and update the conversation.
  rx2.close();
  zarvo_backend::agent::agentic_loop::run_turn("again", provider_, registry_, state_, {}, ctx_,
                                               std::move(tx2), nullptr, {});
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
  // Both turns work on the same state_: 300 + 300 output tokens, and a user and an assistant
  // message from each.
  EXPECT_EQ(state_.total_output_tokens, 600u);
  ASSERT_EQ(state_.messages.size(), 4u);
  EXPECT_EQ(state_.messages[3].role, Role::Assistant);
}

TEST_F(TurnLoop, AStopInMidStreamLeavesNoDoneAndUnchangedTotals) {
  // The pause of 300 ms between pieces leaves time to ask for the stop after the first text and
  // before the second.
  server_.push(zarvo_test::Reply::sse({sse::text("first"), sse::text("never"), sse::finish("stop"),
                                       sse::usage(9, 9), std::string(sse::kDone)})
                   .pause_each(300ms));
  // Starting from 100 and not zero lets the last checks tell totals left alone from totals reset.
  state_.total_input_tokens = 100;
  auto [tx, rx] = platform::channel<AgentEvent>(256);
  std::stop_source stop;
  // The turn needs a thread of its own because this one reads the events and asks for the stop. tx
  // is moved into the lambda, and `mutable` allows it to be moved on into the turn.
  auto turn = std::async(std::launch::async, [&, tx = std::move(tx)]() mutable {
    zarvo_backend::agent::agentic_loop::run_turn("hi", provider_, registry_, state_, {}, ctx_, std::move(tx),
                                                 nullptr, stop.get_token());
  });
  std::vector<std::string> seen;
  // The loop goes on reading after the stop until the channel closes, so a late event, such as a
  // done, would end up in `seen`.
  while (auto e = rx.receive()) {
    seen.emplace_back(e->type());
    if (e->get_if<AgentEvent::TextDelta>()) {
      const auto asked = std::chrono::steady_clock::now();
      stop.request_stop();
      ASSERT_EQ(turn.wait_for(2s), std::future_status::ready);
      // The bound is below the 300 ms pause: a turn that noticed the stop only when the next piece
      // arrived would be too late.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 250ms) << "the turn returns at once";
    }
  }
  // get() also passes on an exception thrown inside the turn.
  turn.get();
  EXPECT_EQ(seen, (Strings{"text_delta"}));
  EXPECT_EQ(state_.total_input_tokens, 100u);
  // Usage and finish reason come at the end of the stream, so a turn stopped before that has
  // neither to record.
  EXPECT_FALSE(state_.last_stop_reason);
  EXPECT_EQ(state_.messages.size(), 1u) << "only the user text";
}

// A protocol session that accepts any answer and records it.
class AcceptingProtocol : public zarvo_backend::agent::tool::ProtocolCursor {
 public:
  // The reminder is the same for every session, whichever prompt the walk stands on.
  std::optional<std::string> cursor_reminder(const platform::Uuid&, const platform::Uuid&) const override {
    return "Current prompt: your name?";
  }
  std::optional<platform::Uuid> current_prompt(const platform::Uuid&, const platform::Uuid&) const override {
    return on_prompt;
  }
  // Accepts an answer only for the prompt the walk stands on. For another id it returns nothing
  // and records nothing, so `answers` holds exactly what was accepted.
  std::optional<std::string> submit_answer(const platform::Uuid&, const platform::Uuid&,
                                           const platform::Uuid& prompt_id,
                                           const json::value& answer) const override {
    if (prompt_id != on_prompt) return std::nullopt;
    answers.push_back(json::serialize(answer));
    return "Recorded. Next prompt: your city?";
  }
  // The prompt the walk stands on. A test copies it into the context to say that the user saw it,
  // or uses another id to say that the walk has moved on.
  platform::Uuid on_prompt = platform::Uuid::v4();
  // Mutable because submit_answer is const in the interface and still has to record.
  mutable std::vector<std::string> answers;
};

TEST_F(TurnLoop, NoAnswerIsSubmittedForAPromptTheUserDidNotSeeOrThatMovedOn) {
  auto protocol = std::make_shared<AcceptingProtocol>();
  ctx_.protocols = protocol;
  ctx_.session_id = new_session(false);
  // No prompt on show when the message was sent (the message started the walk).
  server_.push(text_reply("How do you feel today?"));
  // One reply is enough and there is no tool_call event: the loop takes the model's text as the
  // end of the turn and submits nothing by itself.
  EXPECT_EQ(types_of(run("Please run the Mood check protocol with me")),
            (Strings{"text_delta", "turn_complete", "done"}));
  // A prompt on show, but the walk stands on another one by now.
  ctx_.protocol_prompt_on_show = platform::Uuid::v4();
  server_.push(text_reply("And where do you live?"));
  EXPECT_EQ(types_of(run("Ada")), (Strings{"text_delta", "turn_complete", "done"}));
  EXPECT_TRUE(protocol->answers.empty());
}

TEST_F(TurnLoop, TextOnlyAnswerInAProtocolSessionIsSubmittedOnceForTheModel) {
  auto protocol = std::make_shared<AcceptingProtocol>();
  ctx_.protocols = protocol;
  // Now the prompt the user saw is the one the walk stands on, which is the condition for
  // submitting on the model's behalf.
  ctx_.protocol_prompt_on_show = protocol->on_prompt;
  ctx_.session_id = new_session(false);
  // The model replies with text and does not call the submit tool. The loop then makes that call
  // itself and asks the model again, so a second reply is needed.
  server_.push(text_reply("Nice to meet you."));
  server_.push(text_reply("And where do you live?"));
  // The blanks around the text are trimmed before it is submitted: "  Ada  " is recorded as "Ada".
  auto events = run("  Ada  ");
  // The first text is not followed by turn_complete: the added call, its result and the second
  // answer all come before the single turn_complete.
  EXPECT_EQ(types_of(events),
            (Strings{"text_delta", "tool_call", "tool_result", "text_delta", "turn_complete", "done"}));
  // The recorded value is serialised JSON, so the quotes belong to it. One entry means that the
  // second text answer did not cause another submission.
  EXPECT_EQ(protocol->answers, (Strings{R"("Ada")"}));
  auto* call = events[1].get_if<AgentEvent::ToolCall>();
  ASSERT_TRUE(call);
  // The prefix marks a call made by the loop, since no such id came from the model.
  EXPECT_TRUE(call->id.starts_with("proto_rescue_"));
  EXPECT_EQ(call->name, "submit_protocol_answer");
  EXPECT_EQ(json::serialize(call->input), R"({"answer":"Ada"})");
  EXPECT_EQ(events[2].get_if<AgentEvent::ToolResult>()->content, "Recorded. Next prompt: your city?");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(occurrences(requests[0].body, "--- Protocol cursor (rebuilt each turn"), 1);
  // The result of the added call goes back to the model, which can then ask for the next prompt.
  EXPECT_EQ(occurrences(requests[1].body, "Recorded. Next prompt: your city?"), 1);
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
}

TEST_F(TurnLoop, RepeatedFailuresOfOneToolEarnTheErrorLoopHintAndGoToTheErrorLog) {
  registry_.register_tool(
      std::make_unique<StandInTool>("edit_file", [](const json::value&, const ToolContext&) -> ToolResult {
        // The exception does not end the turn: it becomes a failed result, a log entry and one
        // more in the count of consecutive errors.
        throw zarvo_backend::agent::tool::ToolError::invalid_input("old_string not found");
      }));
  auto log = std::make_shared<zarvo_backend::agent::error_log::ConversationErrorLog>();
  ctx_.error_log = log;
  LoopConfig config;
  // With a limit of 2 the hint is due after the second failure, so it first shows in the third
  // request. The two calls use different paths, which makes the count one per tool and not per
  // input.
  config.max_consecutive_tool_errors = 2;
  server_.push(tool_reply({{"c1", "edit_file", R"({"path":"a"})"}}));
  server_.push(tool_reply({{"c2", "edit_file", R"({"path":"b"})"}}));
  // No tool of this name is registered, so the third failure comes from the lookup and not from a
  // tool.
  server_.push(tool_reply({{"c3", "nope", "{}"}}));
  server_.push(text_reply("giving up"));
  auto events = run("fix", config);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string hint = "The tool `edit_file` has errored 2 times in a row.";
  EXPECT_EQ(occurrences(requests[1].body, hint), 0);
  EXPECT_EQ(occurrences(requests[2].body, hint), 1);
  // Each failure is shown once, in the error block of the next request.
  EXPECT_TRUE(log->drain().empty());
  // The body is searched as raw JSON, where a line break is written as a backslash and an n; hence
  // the doubled backslashes.
  EXPECT_EQ(
      occurrences(requests[1].body,
                  "**1. tool_error: edit_file** [iteration 1]\\n   Tool execution failed\\n   ```\\nInvalid "
                  "input: old_string not found\\n```"),
      1);
  // The numbering starts again at 1 in each request. The entry from iteration 1 is gone because
  // the block is rebuilt from new failures and not kept in the history.
  EXPECT_EQ(occurrences(requests[2].body, "**1. tool_error: edit_file** [iteration 2]"), 1);
  EXPECT_EQ(occurrences(requests[2].body, "[iteration 1]"), 0);
  EXPECT_EQ(occurrences(requests[3].body,
                        "**1. tool_error: nope** [iteration 3]\\n   Tool execution "
                        "failed\\n   ```\\nUnknown tool: 'nope'"),
            1);
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
}

TEST_F(TurnLoop, ThinkingTextAndCallsKeepTheirStreamOrderAndACallClosedByStopIsRun) {
  bool ran = false;
  registry_.register_tool(
      std::make_unique<StandInTool>("grep", [&ran](const json::value&, const ToolContext&) {
        ran = true;
        return ToolResult::success("x");
      }));
  // The stream finishes with "stop" although it carries a complete call. The three kinds of
  // content come in a set order, so that a regrouping by kind would show.
  server_.push(zarvo_test::Reply::sse({sse::reasoning("reasoning_content", "think 1"), sse::text("say 1"),
                                       sse::tool_calls({{0, "c1", "grep", "{}"}}), sse::finish("stop"),
                                       sse::usage(5, 5), std::string(sse::kDone)}));
  server_.push(text_reply("done"));
  auto events = run("go");
  EXPECT_TRUE(ran) << "a completed call is run whatever the finish reason";
  EXPECT_EQ(types_of(events), (Strings{"thinking_delta", "text_delta", "tool_call", "tool_result",
                                       "turn_complete", "text_delta", "turn_complete", "done"}));
  // The user text, the assistant message with all three blocks, the tool result and the final
  // answer.
  ASSERT_EQ(state_.messages.size(), 4u);
  const auto& blocks = state_.messages[1].content;
  ASSERT_EQ(blocks.size(), 3u);
  // The stored blocks follow the order of the stream, the same order in which the events were
  // sent.
  EXPECT_EQ(blocks[0].tag(), "thinking");
  EXPECT_EQ(blocks[1].tag(), "text");
  EXPECT_EQ(blocks[2].tag(), "tool_use");
  EXPECT_EQ(state_.turn_outcome, TurnOutcome::Completed);
}

}  // namespace
