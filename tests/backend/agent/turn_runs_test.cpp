// The step recorder, and the one turn loop as workflow runs and sub-agents drive it,
// against the real database and a scripted model service.
#include <future>

#include "agent/loop/recorder.hpp"
#include "agent/loop/workflow_turn.hpp"
#include "agent/tool_sets.hpp"
#include "offered_tools.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/test_util.hpp"
#include "turn_harness.hpp"

namespace {

using namespace zarvo_turn_test;
namespace pg = platform::pg;
namespace recorder = zarvo_backend::agent::recorder;
namespace workflow = zarvo_backend::agent::workflow_turn;
using platform::Uuid;
using zarvo_backend::agent::types::ConversationState;

// One agent_steps row as steps() reads it back. The optionals keep SQL NULL apart from an empty
// string or zero, which the tests rely on. steps() fills the struct by position, so the field
// order here has to match its SELECT; two swapped string fields would still compile.
struct StepRow {
  std::string type;
  std::optional<std::string> tool_name, tool_use_id, content, stop_reason, output;
  std::optional<std::int32_t> duration, input_tokens, output_tokens;
};

class TurnRuns : public TurnSuite {
 protected:
  void SetUp() override {
    // The base set-up runs first because the insert uses pool() and user_. ON CONFLICT lets the
    // insert pass when the user row is already there.
    TurnSuite::SetUp();
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
  }
  // Rows come back sorted by step_order, so an index into the result is the position in which the
  // step was recorded. The tests depend on that when they check rows[3] and the like. The JSON
  // column is cast to text here and parsed again by the tests that look into it.
  std::vector<StepRow> steps(const Uuid& session) {
    std::vector<StepRow> out;
    for (auto row :
         pool().exec("SELECT step_type, tool_name, tool_use_id, content, stop_reason, tool_output::text, "
                     "duration_ms, "
                     "input_tokens, output_tokens FROM agent_steps WHERE session_id = $1 ORDER BY step_order",
                     {pg::uuid(session)}))
      out.push_back({row.get<std::string>(0), row.get<std::optional<std::string>>(1),
                     row.get<std::optional<std::string>>(2), row.get<std::optional<std::string>>(3),
                     row.get<std::optional<std::string>>(4), row.get<std::optional<std::string>>(5),
                     row.get<std::optional<std::int32_t>>(6), row.get<std::optional<std::int32_t>>(7),
                     row.get<std::optional<std::int32_t>>(8)});
    return out;
  }
  // The query must take the uuid as its sole parameter and return one row with a bigint in its
  // first column, as count(*) does.
  std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
  // A tool-call reply with `n` calls of `tool`, each with its own input.
  static zarvo_test::Reply calls(const std::string& tool, int n, int first = 0) {
    // Ids run from call_<first> to call_<first + n - 1>: calls("load_doc", 1, 5) gives one call
    // with id call_5 and input {"i":5}. Passing a different `first` keeps ids distinct across
    // replies of the same turn.
    std::vector<std::array<std::string, 3>> list;
    for (int i = first; i < first + n; ++i)
      list.push_back({"call_" + std::to_string(i), tool, "{\"i\":" + std::to_string(i) + "}"});
    return tool_reply(list);
  }
};

// ---- Step recorder ---------------------------------------------------------------------

TEST_F(TurnRuns, EachStepKindIsStoredWithItsColumns) {
  auto session = new_session(false);
  recorder::ToolTimer timer;
  // The one timer is shared by all events of the session, because a result gets its duration from
  // what an earlier call left in it.
  auto record = [&](AgentEvent e) { recorder::record_event_step(pool(), e, timer, session); };
  // No call has started the timer yet, so this result has nothing to be measured from. The row is
  // still stored, with a null duration.
  record(AgentEvent::ToolResult{"orphan", "early", false});
  record(AgentEvent::ToolCall{"c1", "grep", json::parse(R"({"q":"x"})")});
  record(AgentEvent::ToolCall{"c2", "read_file", json::object()});
  // The pause follows both calls, so at least 20 ms lie between the latest timer start and the
  // first result, whichever call that result belongs to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  record(AgentEvent::ToolResult{"c1", "bad \"input\"", true});
  record(AgentEvent::ToolResult{"c2", "ok", false});
  record(AgentEvent::Compaction{40, 12, 5000});
  record(AgentEvent::Error{"Max iterations (12) reached"});
  record(AgentEvent::SubagentModelUsage{"c9", "delegate_task", "m-1", 30, 4});
  // Two closing events that differ in their stop reason: the absent one must reach the column as
  // NULL, the other as its text.
  record(AgentEvent::Done{100, 20, 0, 0, std::nullopt});
  record(AgentEvent::Done{101, 21, 0, 0, std::string("end_turn")});

  auto rows = steps(session);
  // Ten events give ten rows. This has to be an ASSERT, since the checks below index up to rows[9]
  // and would read past the end of a shorter list.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].type, "tool_result");
  EXPECT_EQ(rows[0].tool_use_id, "orphan");
  EXPECT_FALSE(rows[0].duration);
  EXPECT_EQ(rows[1].type, "tool_call");
  EXPECT_EQ(rows[1].tool_name, "grep");
  EXPECT_EQ(rows[1].tool_use_id, "c1");
  EXPECT_FALSE(rows[1].output);
  // The first result is timed from the second call; the second has no timer left.
  ASSERT_TRUE(rows[3].duration);
  EXPECT_GE(*rows[3].duration, 20);
  // Parsed values are compared, so key order and spacing in the stored text do not matter. The
  // quotes inside the content show that it is escaped properly on its way into the JSON.
  EXPECT_EQ(json::parse(*rows[3].output), json::parse(R"({"content":"bad \"input\"","is_error":true})"));
  EXPECT_EQ(rows[3].tool_use_id, "c1");
  EXPECT_FALSE(rows[4].duration);
  EXPECT_EQ(rows[5].type, "compaction");
  EXPECT_EQ(rows[5].content, "Compacted 40→12 messages (~5000 tokens saved)");
  // The figures 40, 12 and 5000 are kept twice, in the readable sentence above and as separate
  // JSON fields here.
  EXPECT_EQ(json::parse(*rows[5].output),
            json::parse(R"({"messages_before":40,"messages_after":12,"estimated_tokens_saved":5000})"));
  EXPECT_EQ(rows[6].type, "error");
  EXPECT_EQ(rows[6].content, "Max iterations (12) reached");
  EXPECT_EQ(rows[7].type, "subagent_model_usage");
  EXPECT_EQ(rows[7].tool_name, "delegate_task");
  // The model and the id of the delegating call are looked up in the JSON output, while the tool
  // name and the token numbers have columns of their own.
  EXPECT_EQ(json::parse(*rows[7].output), json::parse(R"({"model":"m-1","tool_use_id":"c9"})"));
  EXPECT_EQ(rows[7].input_tokens, 30);
  EXPECT_EQ(rows[8].type, "assistant_message");
  EXPECT_EQ(rows[8].input_tokens, 100);
  EXPECT_EQ(rows[8].output_tokens, 20);
  EXPECT_FALSE(rows[8].stop_reason);
  EXPECT_EQ(rows[9].stop_reason, "end_turn");
}

TEST_F(TurnRuns, UnrecordedKindsTouchNothingAndFailuresAreLoggedNotThrown) {
  // With the pool closed, an attempted insert must fail and leave a log line. The log therefore
  // shows which kinds of event try to write at all.
  auto closed = pg::Pool::connect(url());
  closed->close();
  recorder::ToolTimer timer;
  zarvo_test::LogLines logs("debug");
  const Uuid session = Uuid::v4();
  // These four kinds are not steps. No failure in the log means that the recorder returned before
  // it turned to the closed pool.
  for (AgentEvent e :
       {AgentEvent(AgentEvent::TextDelta{"hi", 1}), AgentEvent(AgentEvent::TurnComplete{1}),
        AgentEvent(AgentEvent::ChecklistChanged{}), AgentEvent(AgentEvent::ToolProgress{"c", "m"})})
    recorder::record_event_step(*closed, e, timer, session);
  EXPECT_EQ(logs.count("STEP_RECORD_FAIL"), 0);
  // Both calls have to return normally, since an exception would fail the test. A turn thus goes
  // on when its steps cannot be stored, and the log line names the step type and the session.
  recorder::record_event_step(*closed, AgentEvent::ToolCall{"c", "grep", json::object()}, timer, session);
  recorder::record_event_step(*closed, AgentEvent::Done{}, timer, session);
  EXPECT_EQ(logs.count("STEP_RECORD_FAIL tool_call session=" + session.str() + " err="), 1);
  EXPECT_EQ(logs.count("STEP_RECORD_FAIL assistant_message session=" + session.str() + " err="), 1);
}

TEST_F(TurnRuns, NewMessagesAreSavedOnceAndFailedOnesAreRetried) {
  auto session = new_session(false);
  ConversationState state(user_, "s", {}, "m");
  // Index 0 already carries an id, which marks it as stored. The two messages pushed after it have
  // none yet.
  state.push_message_with_id(zarvo_llm_core::types::Message::user("stored"), std::nullopt, Uuid::v4());
  state.push_message(zarvo_llm_core::types::Message::user("new"), 1);
  zarvo_llm_core::types::Message answer;
  answer.role = zarvo_llm_core::types::Role::Assistant;
  answer.content.push_back(zarvo_llm_core::types::ContentBlock::Text{"plain"});
  state.push_message(answer, 1);
  // Start index 7 lies beyond the three messages, so the range is empty and nothing is written.
  recorder::persist_new_session_messages(pool(), state, session, 7);
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", session), 0);
  // From index 0 the stored message is skipped and the two others are saved. Their new ids go into
  // state.message_ids, and this is what keeps a second call from saving them again.
  recorder::persist_new_session_messages(pool(), state, session, 0);
  ASSERT_TRUE(state.message_ids[1] && state.message_ids[2]);
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", session), 2);
  // Messages without tool calls leave the tool_calls column NULL rather than holding an empty
  // list.
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_messages WHERE session_id = $1 AND tool_calls IS NULL", session), 2);
  recorder::persist_new_session_messages(pool(), state, session, 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", session), 2);

  // A message whose save fails keeps no id; a later call saves it.
  state.push_message(zarvo_llm_core::types::Message::user("later"), 2);
  zarvo_test::LogLines logs("debug");
  // The random uuid belongs to no session row, so the save fails. The failure is logged, and index
  // 3 stays without an id and so remains open for the retry below.
  recorder::persist_new_session_messages(pool(), state, Uuid::v4(), 3);
  EXPECT_EQ(logs.count("save_message failed for session="), 1);
  EXPECT_FALSE(state.message_ids[3]);
  recorder::persist_new_session_messages(pool(), state, session, 3);
  EXPECT_TRUE(state.message_ids[3]);
}

TEST_F(TurnRuns, AFailedSaveStoresNoneOfTheRunAndAStoppedRunKeepsOnlyAnsweredCalls) {
  namespace llm = zarvo_llm_core::types;
  ConversationState state(user_, "s", {}, "m");
  // A call and its result are two messages tied by the same id: the assistant asks in a ToolUse
  // block and a user-role message answers in a ToolResult block.
  auto call = [](const std::string& id) {
    return llm::Message{llm::Role::Assistant, {llm::ContentBlock::ToolUse{id, "grep", json::object()}}};
  };
  auto result = [](const std::string& id) {
    return llm::Message{llm::Role::User,
                        {llm::ContentBlock::ToolResult{id, "r", std::nullopt, std::nullopt}}};
  };
  state.push_message(llm::Message::user("question"), std::nullopt);  // 0
  state.push_message(call("a"), 1);                                  // 1
  state.push_message(result("a"), 1);                                // 2
  state.push_message(call("b"), 2);                                  // 3: its result never came
  // The returned end is exclusive. From 0 it is 3: the question, call a and its result are kept,
  // and call b at index 3 is left out. From 3 the open call comes first, so the end equals the
  // start and the range is empty. From 4, the size of the list, it stays 4.
  EXPECT_EQ(recorder::answered_prefix_end(state, 0), 3u);
  EXPECT_EQ(recorder::answered_prefix_end(state, 3), 3u);
  EXPECT_EQ(recorder::answered_prefix_end(state, 4), 4u);

  // A run refused half-way stores none of its messages, so the transcript holds neither a result
  // without its call nor a call without its result: a check of this database refuses the call
  // (and its result), then the result alone.
  for (const std::string refused : {"%\"a\"%", "%tool_result%"}) {
    SCOPED_TRACE(refused);
    auto run_session = new_session(false);
    ConversationState run(user_, "s", {}, "m");
    run.push_message(llm::Message::user("question"), std::nullopt);
    run.push_message(call("a"), 1);
    run.push_message(result("a"), 1);
    // NOT VALID skips the check of rows that are already in the table, so messages left by other
    // tests cannot block the constraint; new inserts are still checked. The pattern is pasted into
    // the text because ALTER TABLE takes no bound parameters.
    pool().exec("ALTER TABLE agent_messages ADD CONSTRAINT refuse_part CHECK (content::text NOT LIKE '" +
                refused + "') NOT VALID");
    // The range is half-open, so 0 and 3 cover all three messages. The return value is empty on
    // success and holds the error text on failure.
    auto failure = recorder::persist_new_session_messages(pool(), run, run_session, 0, 3);
    // The constraint goes before the first ASSERT. A failed ASSERT leaves the test at once, and
    // the constraint would then refuse messages in later tests.
    pool().exec("ALTER TABLE agent_messages DROP CONSTRAINT refuse_part");
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("refuse_part"), std::string::npos) << *failure;
    // The question alone would pass both patterns, so the missing ids and the row count of 0 show
    // that the run is saved as a unit. Ids left behind here would make the retry skip messages
    // that are not in the database.
    for (const auto& id : run.message_ids) EXPECT_FALSE(id);
    EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", run_session), 0);
    // Retried, the whole run follows in order.
    EXPECT_FALSE(recorder::persist_new_session_messages(pool(), run, run_session, 0, 3));
    // Sequence numbers start at 0, so the result, third of three, has to sit at seq 2 with the
    // user role.
    EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1 AND seq = 2 AND role = 'user'",
                    run_session),
              1);
  }
}

TEST_F(TurnRuns, AChatShapedTurnsStepsPairByToolUseId) {
  auto session = new_session(false);
  state_.session_id = session;
  // Both calls come in one reply, so their results can be told apart by tool_use_id alone.
  server_.push(tool_reply({{"call_a", "grep", R"({"q":1})"}, {"call_b", "read_file", R"({"path":"x"})"}}));
  server_.push(text_reply("done"));
  auto [tx, rx] = platform::channel<AgentEvent>(256);
  // The forwarder drains the channel while the turn runs, as a full channel would hold the turn
  // up. The receiver is moved into the lambda, which is why the lambda is mutable.
  std::thread forwarder([this, session, rx = std::move(rx)]() mutable {
    recorder::ToolTimer timer;
    while (auto e = rx.receive()) recorder::record_event_step(pool(), *e, timer, session);
  });
  registry_ = zarvo_backend::agent::registry::build_filtered_registry(std::nullopt, false);
  // The sender is moved into the turn and no copy stays here. Once the turn lets go of it,
  // receive() comes back empty, the forwarder's loop ends and the join below can return.
  zarvo_backend::agent::agentic_loop::run_turn("go", provider_, registry_, state_, {}, ctx_, std::move(tx),
                                               nullptr, {});
  // The join comes before the rows are read, because the forwarder may still be writing the last
  // steps when the turn returns.
  forwarder.join();
  auto rows = steps(session);
  std::map<std::string, int> calls, results;
  for (const auto& r : rows) {
    if (r.type == "tool_call") ++calls[*r.tool_use_id];
    if (r.type == "tool_result") ++results[*r.tool_use_id];
  }
  EXPECT_EQ(calls, (std::map<std::string, int>{{"call_a", 1}, {"call_b", 1}}));
  EXPECT_EQ(results, calls);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().type, "assistant_message");
  EXPECT_EQ(rows.back().stop_reason, "end_turn");
}

// ---- Workflow runs -----------------------------------------------------------------------

TEST_F(TurnRuns, WorkflowLimitsAndCapsComeFromTheCloudWorkflowProfileAndTheConfiguration) {
  // One usable cap and two unusable ones: the number 900 is kept, while the negative -5 and the
  // string "7" both become 0 instead of failing the call.
  auto config = workflow::workflow_loop_config(
      pool(), user_,
      json::parse(R"({"max_input_tokens":-5,"max_total_tokens":900,"max_cost_micro_usd":"7"})"));
  EXPECT_EQ(config.max_input_tokens, 0u);
  EXPECT_EQ(config.max_total_tokens, 900u);
  EXPECT_EQ(config.max_cost_micro_usd, 0u);
  EXPECT_EQ(config.max_iterations, 12u);
  EXPECT_EQ(config.stuck_cap, 8u);
  // Both rows miss the cloud workflow profile by one key: the first has the wrong model kind, the
  // second the wrong conversation class. The limit of 12 must therefore survive.
  pool().exec(
      "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, max_iterations) VALUES "
      "($1, 'local', 'workflow', 3), ($1, 'cloud', 'manual', 4)",
      {pg::uuid(user_)});
  EXPECT_EQ(workflow::workflow_loop_config(pool(), user_, json::value()).max_iterations, 12u);
  // The flag selects the local or the cloud profile. True finds the local workflow row and its 3;
  // false finds no cloud workflow row and stays at 12.
  EXPECT_EQ(workflow::subagent_loop_config(pool(), user_, true).max_iterations, 3u);
  EXPECT_EQ(workflow::subagent_loop_config(pool(), user_, false).max_iterations, 12u);
  pool().exec("DELETE FROM user_loop_limits WHERE user_id = $1", {pg::uuid(user_)});
}

TEST_F(TurnRuns, AWorkflowTurnStopsAtTwelveIterationsAndOffersNoLocalOrMcpTools) {
  auto session = new_session(false);
  // A limit of 3 for local models acts as a trap: a turn wrongly taken for a local one would stop
  // after 3 model calls instead of 12.
  pool().exec(
      "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, max_iterations) VALUES "
      "($1, 'local', 'workflow', 3)",
      {pg::uuid(user_)});
  auto mcp = pool()
                 .exec("INSERT INTO mcp_servers (user_id, name) VALUES ($1, 'docs') RETURNING mcp_server_id",
                       {pg::uuid(user_)})
                 .one()
                 .get<Uuid>(0);
  // The server is given a real tool and is made active in the state below, so its absence from the
  // offered list is due to the workflow turn and not to missing data.
  pool().exec(
      "INSERT INTO mcp_server_tools (mcp_server_id, user_id, tools) VALUES ($1, $2, '[{\"name\":\"q\"}]')",
      {pg::uuid(mcp), pg::uuid(user_)});
  ConversationState state(user_, "s", {}, "local-model");
  state.session_id = session;
  // verify_edits and execute_command are enabled on purpose, yet they are missing from the
  // expected list below: enabling a tool is not enough to have it offered in a workflow turn.
  state.enabled_tools = std::vector<std::string>{"load_doc", "write_file", "verify_edits", "execute_command"};
  state.active_mcp_servers = {mcp};
  server_.push(calls("write_file", 1));
  // Fourteen replies are queued in all, two more than the cap lets through, so the turn stops
  // because of the cap and not because the script runs out.
  for (int i = 1; i < 14; ++i) server_.push(calls("load_doc", 1, i));
  auto ctx = workflow::workflow_tool_context(shared_pool(), user_, session, false, {});
  ctx.is_local = true;  // a workflow turn is never local, whatever it is handed
  auto [after, last_error] =
      workflow::run_workflow_turn(std::move(state), ctx, "run it",
                                  workflow::workflow_loop_config(pool(), user_, json::object()), provider_);
  ASSERT_EQ(server_.requests().size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    auto offered = offered_tools(server_, i);
    // Both lists are in alphabetical order for the comparison, so the order in which the tools are
    // offered does not matter.
    std::sort(offered.begin(), offered.end());
    // Of the allowed and always-kept tools, only the built ones are offered.
    std::vector<std::string> expected = {
        "add_checklist_item", "complete_checklist_item", "load_doc",  "mark_in_progress",
        "read_tool_result",   "skip_checklist_item",     "write_file"};
    std::erase_if(expected,
                  [](const std::string& n) { return !zarvo_backend::agent::registry::is_built_tool(n); });
    EXPECT_EQ(offered, expected);
    // The whole request body is searched, so the name may not turn up in the prompt text either.
    EXPECT_EQ(server_.requests()[i].body.find("verify_edits"), std::string::npos) << i;
  }
  auto rows = steps(session);
  ASSERT_FALSE(rows.empty());
  // The calls of all twelve replies are recorded, including the one that uses up the last
  // iteration.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const StepRow& r) { return r.type == "tool_call"; }),
            12);
  auto error = std::find_if(rows.begin(), rows.end(), [](const StepRow& r) { return r.type == "error"; });
  ASSERT_NE(error, rows.end());
  EXPECT_EQ(error->content, "Max iterations (12) reached");
  // The error reaches the caller as well as the step rows, with the same text. The closing
  // assistant_message row still comes after it.
  EXPECT_EQ(last_error, "Max iterations (12) reached");
  EXPECT_EQ(rows.back().type, "assistant_message");
  EXPECT_EQ(after.session_id, session);
  pool().exec("DELETE FROM user_loop_limits WHERE user_id = $1", {pg::uuid(user_)});
}

TEST_F(TurnRuns, AWorkflowTurnEndsAtItsTotalTokenCap) {
  auto session = new_session(false);
  ConversationState state(user_, "s", {}, "m");
  state.session_id = session;
  server_.push(calls("load_doc", 1));  // 11 in + 7 out
  server_.push(text_reply("unreached"));
  // The first reply alone costs 11 + 7 = 18 tokens, above the cap of 10. Usage is known only after
  // a reply, so the first request goes out and the second is held back.
  auto config = workflow::workflow_loop_config(pool(), user_, json::parse(R"({"max_total_tokens":10})"));
  workflow::run_workflow_turn(std::move(state),
                              workflow::workflow_tool_context(shared_pool(), user_, session, false, {}), "go",
                              config, provider_);
  EXPECT_EQ(server_.requests().size(), 1u);
  auto rows = steps(session);
  auto error = std::find_if(rows.begin(), rows.end(), [](const StepRow& r) { return r.type == "error"; });
  ASSERT_NE(error, rows.end());
  EXPECT_EQ(error->content,
            "Spend cap reached: 18 total tokens (input + output) exceeds the limit of 10 total tokens.");
}

TEST_F(TurnRuns, ASlowForwarderHoldsTheTurnAndStillStoresEveryEventInOrder) {
  auto session = new_session(false);
  ConversationState state(user_, "s", {}, "m");
  state.session_id = session;
  // 150 calls produce 300 events, a call and a result for each, before the model is asked again.
  server_.push(calls("load_doc", 150));
  server_.push(text_reply("done"));
  // The forwarder's first insert waits behind this lock while the turn goes on sending.
  auto lock = pool().begin();
  // EXCLUSIVE mode conflicts with the lock an INSERT takes, so the forwarder blocks on its first
  // step.
  lock.exec("LOCK TABLE agent_steps IN EXCLUSIVE MODE");
  // The turn needs its own thread, because this one holds the lock and watches. The lambda
  // captures by reference; that holds up because `run` is declared after the locals it uses, and a
  // future from std::async waits for its task when it is destroyed.
  auto run = std::async(std::launch::async, [&] {
    return workflow::run_workflow_turn(
        std::move(state), workflow::workflow_tool_context(shared_pool(), user_, session, false, {}), "go", {},
        provider_);
  });
  // 300 events do not fit the 256 slots: the turn cannot reach its second model call.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  // One request after 1.5 seconds means that the turn is waiting for room in the channel, not
  // dropping events to get ahead.
  EXPECT_EQ(server_.requests().size(), 1u);
  // The transaction changed nothing, so the rollback merely releases the lock. It must come before
  // the wait below, which could not succeed otherwise.
  lock.rollback();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(server_.requests().size(), 2u);
  auto rows = steps(session);
  // 150 pairs and the closing assistant message make 301 rows; a single dropped event would show
  // here.
  ASSERT_EQ(rows.size(), 301u);
  for (int i = 0; i < 150; ++i) {
    // A result directly follows its call, so pair i takes rows 2i and 2i + 1: call_7 is in row 14
    // and its result in row 15.
    EXPECT_EQ(rows[2 * i].type, "tool_call");
    EXPECT_EQ(rows[2 * i].tool_use_id, "call_" + std::to_string(i));
    EXPECT_EQ(rows[2 * i + 1].type, "tool_result");
    EXPECT_EQ(rows[2 * i + 1].tool_use_id, "call_" + std::to_string(i));
  }
  EXPECT_EQ(rows[300].type, "assistant_message");
}

// ---- Sub-agent runs ----------------------------------------------------------------------

TEST_F(TurnRuns, ASubAgentTurnWritesToTheWorkerSessionAndSavesItsMessagesOnce) {
  auto parent = new_session(false);
  auto worker = new_session(false);
  ConversationState state(user_, "You are a worker.", {}, "m");
  // The message comes with an id and so counts as stored. It must not be written to the worker
  // session again.
  state.push_message_with_id(zarvo_llm_core::types::Message::user("earlier"), std::nullopt, Uuid::v4());
  server_.push(calls("load_doc", 1));
  server_.push(text_reply("report"));
  auto reg = zarvo_backend::agent::registry::build_filtered_registry(std::nullopt, false);
  ctx_.session_id = worker;
  std::vector<std::string> seen;
  // The observer gets the events of the turn besides the recorder, and the last one it sees is the
  // closing "done".
  auto after = workflow::run_subagent_turn(std::move(state), ctx_, worker, "find it", reg, {}, provider_,
                                           [&](const AgentEvent& e) { seen.emplace_back(e.type()); });
  // The parent session is not passed to the run, so it must stay without steps.
  EXPECT_EQ(count("SELECT count(*) FROM agent_steps WHERE session_id = $1", parent), 0);
  auto rows = steps(worker);
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].type, "tool_call");
  EXPECT_EQ(rows[1].type, "tool_result");
  EXPECT_EQ(rows.back().type, "assistant_message");
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "done");
  // The task, the tool call, its result and the report; the earlier message was stored before.
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", worker), 4);
  // Of the four messages, the assistant's tool call is the one that fills the tool_calls column.
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_messages WHERE session_id = $1 AND tool_calls IS NOT NULL", worker),
      1);
  // The returned state has an id for each message, so the full save from index 0 below finds
  // nothing left to write and the count stays at 4.
  for (const auto& id : after.message_ids) EXPECT_TRUE(id);
  recorder::persist_new_session_messages(pool(), after, worker, 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", worker), 4);
}

}  // namespace
