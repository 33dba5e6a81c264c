// Side tasks: the selection block and title texts, and the child conversation's turn against
// a fake OpenAI-compatible server: what it stores, the report back to the parent (step and
// live event), queueing under the process gate, and stopping it queued or running.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/turns/conversation_store.hpp"
#include "agent/types.hpp"
#include "background_turn_support.hpp"
#include "routes/chat/agent_side_task.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "sse_reader.hpp"

namespace {

using namespace zarvo_background_test;
namespace store = zarvo_backend::services::agent_session_service;
namespace types = zarvo_backend::agent::types;
namespace side = zarvo_backend::routes::agent;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;

// Compares the rendered text and the JSON input character by character, since both are stored in
// the child conversation and sent to the model.
TEST(SideTaskTexts, SelectionBlockGolden) {
  const Uuid parent = *Uuid::parse("0f0f0f0f-1111-4222-8333-444444444444");
  struct Case {
    std::string selection;
    std::optional<std::string> full;
    std::optional<Uuid> parent;
    std::string text;
    std::string input;
  };
  const std::string head =
      "This side task was spawned from a text selection the user highlighted in another conversation. The "
      "highlighted excerpt:\n\n";
  // Each line of the selection gets its own "> ", including an empty one, which becomes "> " with
  // the space kept. A CRLF counts as one line end and a final newline adds no empty quoted line,
  // while the JSON input keeps the selection exactly as it came. Without a full message the fenced
  // part is left out, but its JSON member stays as null.
  const Case cases[] = {
      {"first line\nsecond line", std::nullopt, std::nullopt, head + "> first line\n> second line",
       R"({"full_message":null,"selection":"first line\nsecond line","source_session_id":null})"},
      {"first line\r\nsecond line\n", std::nullopt, parent, head + "> first line\n> second line",
       R"({"full_message":null,"selection":"first line\r\nsecond line\n","source_session_id":")" +
           parent.str() + R"("})"},
      {"one", "Whole message\nwith one", parent,
       head + "> one\n\nFor context, the full message the excerpt came from:\n\n```\nWhole message\nwith "
              "one\n```",
       R"({"full_message":"Whole message\nwith one","selection":"one","source_session_id":")" + parent.str() +
           R"("})"},
      {"a\n\nb", std::nullopt, std::nullopt, head + "> a\n> \n> b",
       R"({"full_message":null,"selection":"a\n\nb","source_session_id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    // The pair holds the input of the made-up tool call first and the text of its result second.
    auto [input, text] = side::render_focused_selection_block(c.selection, c.full, c.parent);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(bj::serialize(input), c.input);  // members in this order
  }
}

TEST(SideTaskTexts, TitleAndSummaryCuts) {
  // 48 characters is the longest instruction the title keeps whole; with 50 the last two give way
  // to an ellipsis, which is added on top of the 48.
  const std::string forty_eight(48, 'x');
  EXPECT_EQ(side::side_task_title(forty_eight), "Side task: " + forty_eight);
  EXPECT_EQ(side::side_task_title(forty_eight + "yz"), "Side task: " + forty_eight + "\u2026");
  // A title is a single line, so a line break inside the instruction turns into a space.
  EXPECT_EQ(side::side_task_title("two\nlines"), "Side task: two lines");
  // Characters, not bytes: 48 accented letters stay whole.
  std::string accented;
  // 50 letters of two bytes are cut to 48 letters, which is 96 bytes. A limit counted in bytes
  // would keep only 24 of them.
  for (int i = 0; i < 50; ++i) accented += "\u00e9";
  EXPECT_EQ(side::side_task_title(accented), "Side task: " + accented.substr(0, 96) + "\u2026");

  // A state without messages has no reply to sum up and yields an empty string rather than an
  // error.
  types::ConversationState state(Uuid::v4(), "p", {}, "m");
  EXPECT_EQ(side::side_task_summary(state), "");
  // The summary has its own limit of 280 characters, again with the ellipsis on top: 300 letters
  // become 280 and the mark.
  state.push_message(Message{Role::Assistant, {ContentBlock(ContentBlock::Text{std::string(300, 'a')})}}, 1);
  EXPECT_EQ(side::side_task_summary(state), std::string(280, 'a') + "\u2026");
  // The newest assistant message wins over the older one. Its text blocks are joined with a space
  // and the outer blanks trimmed, so "  Done." and "Both rows. " become "Done. Both rows."
  state.push_message(
      Message{Role::Assistant,
              {ContentBlock(ContentBlock::Text{"  Done."}), ContentBlock(ContentBlock::Text{"Both rows. "})}},
      2);
  EXPECT_EQ(side::side_task_summary(state), "Done. Both rows.");
  // When the last assistant message holds only a tool call the summary is empty; it does not fall
  // back to the earlier text.
  state.push_message(
      Message{Role::Assistant, {ContentBlock(ContentBlock::ToolUse{"c1", "grep", bj::object{}})}}, 3);
  EXPECT_EQ(side::side_task_summary(state), "");
}

// Adds to the background suite what a spawn needs: a parent session, the HTTP call, the child's id
// from its answer, and a count of the children created for this suite's user.
class SideTask : public BackgroundTurnSuite {
 protected:
  // Only the session row is made here. No turn runs for the parent, so every step found on it
  // later was put there by a side task.
  Uuid parent() {
    store::NewSession s;
    s.user_id = user_;
    s.model = "m";
    s.system_prompt = "You help.";
    return store::create_session(pool(), s).session_id;
  }
  zarvo_test::HttpAnswer spawn(const bj::object& body) const {
    return call("POST", "/api/agent/sessions/spawn-side-task", bj::serialize(body));
  }
  // Both the parse and the member access throw on an answer of another shape, so check the status
  // is 200 before calling this.
  static Uuid id_of(const zarvo_test::HttpAnswer& a) {
    return *Uuid::parse(std::string(bj::parse(a.body).at("session_id").as_string()));
  }
  std::int64_t children() const {
    // Limited to this user, so rows left by other tests cannot disturb the count.
    return pool()
        .exec("SELECT count(*) FROM agent_sessions WHERE entry_point = 'selection_spawn' AND user_id = $1",
              {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(SideTask, ReportBackStoresTheChildInOrderAndTellsTheParentsStream) {
  Uuid parent_id = parent();
  // The parent's turn is running: its stream has a subscriber over HTTP.
  auto parent_stream = state().streams->start(parent_id);
  // The reader's constructor returns only when the response header is in, so the subscriber is
  // connected before the side task can report anything.
  zarvo_test::SseReader subscriber(port(), "GET", "/api/agent/conversations/" + parent_id.str() + "/stream",
                                   {}, "");
  ASSERT_EQ(subscriber.status(), 200);

  // Longer than the 280 characters of a summary, so the full reply in the child and the cut one in
  // the parent can be told apart.
  const std::string reply(300, 'r');
  // Queued before the spawn, because the child's turn starts in the background and may reach the
  // model before spawn returns.
  llm_.push(answer(reply));
  // The blanks around the instruction must be gone from the stored message while its inner line
  // break stays; the title turns that break into a space.
  auto a = spawn({{"instruction", "  Summarise this\nbriefly  "},
                  {"selection_text", "  Line one\nLine two  "},
                  {"full_message", "Line one\nLine two\nLine three"},
                  {"parent_session_id", parent_id.str()},
                  {"report_back", true}});
  ASSERT_EQ(a.status, 200) << a.body;
  Uuid child = id_of(a);
  // The answer says "started" and carries no result; the outcome reaches the caller only through
  // the parent's stream and the stored steps.
  EXPECT_EQ(a.body, R"({"session_id":")" + child.str() + R"(","status":"started"})");

  // The first event on the parent's stream must be the report: the child's own deltas do not
  // appear there.
  auto event = subscriber.next(20s);
  ASSERT_TRUE(event);
  auto data = bj::parse(*zarvo_test::SseReader::data_of(*event));
  EXPECT_EQ(data.at("type").as_string(), "side_task_completed");
  EXPECT_EQ(data.at("child_session_id").as_string(), child.str());
  EXPECT_EQ(data.at("summary").as_string(), std::string(280, 'r') + "\u2026");

  auto session = store::get_session(pool(), child, user_);
  EXPECT_EQ(session.entry_point, "selection_spawn");
  // The link to the parent is kept on the child's row, so the child can be traced to its origin
  // without reading its messages.
  EXPECT_EQ(session.entry_point_id, parent_id);
  EXPECT_EQ(session.title, "Side task: Summarise this briefly");
  EXPECT_EQ(session.model, "m");
  EXPECT_FALSE(session.enabled_tools);
  EXPECT_NE(session.system_prompt.find("You are a focused **side task** spawned from a text selection"),
            std::string::npos);
  EXPECT_EQ(session.total_input_tokens, 12);

  // Polled, since the report event alone does not show that the child's messages are already
  // stored. The four are the selection's tool call, its result, the instruction and the reply.
  ASSERT_TRUE(eventually([&] { return store::load_messages(pool(), child).size() == 4; }));
  auto messages = store::load_messages(pool(), child);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[0].content.at(0).at("type").as_string(), "tool_use");
  // The selection is stored as if the assistant had called a tool. The call id is built from the
  // child's id, and the result in the next message must carry the same one, because a tool result
  // has to name the call it answers.
  EXPECT_EQ(messages[0].content.at(0).at("id").as_string(), "focused_selection_" + child.str());
  EXPECT_EQ(messages[0].content.at(0).at("name").as_string(), "focused_selection");
  EXPECT_EQ(messages[0].content.at(0).at("input").at("source_session_id").as_string(), parent_id.str());
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content.at(0).at("tool_use_id").as_string(), "focused_selection_" + child.str());
  EXPECT_EQ(messages[2].role, "user");
  EXPECT_EQ(messages[2].content.at(0).at("text").as_string(), "Summarise this\nbriefly");
  EXPECT_EQ(messages[3].role, "assistant");
  EXPECT_EQ(messages[3].content.at(0).at("text").as_string(), reply);

  auto child_steps = store::load_steps(pool(), child);
  ASSERT_FALSE(child_steps.empty());
  // The steps begin with the instruction, so the selection pair exists in the messages but does
  // not come first in the visible history.
  EXPECT_EQ(child_steps[0].step_type, "user_message");
  EXPECT_EQ(child_steps[0].content, "Summarise this\nbriefly");
  auto parent_steps = store::load_steps(pool(), parent_id);
  // Exactly one step: the report is stored once, beside the live event, so a parent without an
  // open stream can still find it later.
  ASSERT_EQ(parent_steps.size(), 1u);
  EXPECT_EQ(parent_steps[0].step_type, "side_task_result");
  EXPECT_EQ(parent_steps[0].content, std::string(280, 'r') + "\u2026");
  // Compared as serialized text, so the order of the members is fixed as well as their values.
  EXPECT_EQ(bj::serialize(*parent_steps[0].tool_input),
            R"({"child_session_id":")" + child.str() + R"(","title":"Side task: Summarise this briefly"})");

  // The model saw the selection pair before the instruction.
  auto requests = llm_.requests();
  // One request for the whole task: the report to the parent costs no further model call.
  ASSERT_EQ(requests.size(), 1u);
  // A selection missing from the request would give npos, the largest value, and fail here too.
  EXPECT_LT(requests[0].body.find("focused_selection_" + child.str()),
            requests[0].body.find("Summarise this"));

  // The gate's row is found through object_id, which holds the child's session id.
  auto process = pool().exec("SELECT kind, priority, status, label FROM processes WHERE object_id = $1",
                             {pg::uuid(child)});
  ASSERT_EQ(process.size(), 1);
  EXPECT_EQ(process[0].get<std::string>("kind"), "conversation");
  EXPECT_EQ(process[0].get<std::int32_t>("priority"), 10);
  EXPECT_EQ(process[0].get<std::string>("label"), "Side task: Summarise this briefly");
  // Polled because the row is closed as the turn winds down, which may be after the report has
  // gone out.
  EXPECT_TRUE(eventually([&] { return process_status(child) == "done"; }));
  // After the turn the child's state is in the in-memory conversation store, and no abort handle
  // is left behind that a later stop could hit.
  EXPECT_TRUE(
      eventually([&] { return zarvo_backend::agent::turns::get_conversation_store()->contains(child); }));
  EXPECT_FALSE(state().abort_handles->contains(child));
  state().streams->finish(parent_id, parent_stream);
}

TEST_F(SideTask, RefusalsCreateNothingAndNoParentMeansNoReport) {
  // Blanks and line breaks alone count as empty, for the instruction here and for the selection
  // below.
  EXPECT_EQ(spawn({{"instruction", " \n "}, {"selection_text", "x"}}).status, 400);
  auto blank = spawn({{"instruction", "Do it"}, {"selection_text", "\n\t"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(bj::parse(blank.body).at("error").at("message").as_string(),
            "instruction and selection_text are required");
  // A real session of another user. The refusal is a 404 and not a 403, so the answer does not
  // confirm that the id exists.
  Uuid stranger = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(stranger)});
  store::NewSession s;
  s.user_id = stranger;
  s.model = "m";
  s.system_prompt = "p";
  Uuid foreign = store::create_session(pool(), s).session_id;
  auto not_found =
      spawn({{"instruction", "Do it"}, {"selection_text", "x"}, {"parent_session_id", foreign.str()}});
  EXPECT_EQ(not_found.status, 404);
  // Counted after all three refusals: the checks come before the child's row is written, so
  // nothing has to be undone.
  EXPECT_EQ(children(), 0);

  llm_.push(answer("Done."));
  // report_back without a parent is accepted and the task runs to its end; there is just nobody to
  // report to.
  auto a = spawn({{"instruction", "Do it"}, {"selection_text", "x"}, {"report_back", true}});
  ASSERT_EQ(a.status, 200);
  Uuid child = id_of(a);
  ASSERT_TRUE(eventually([&] { return finished(child); }));
  ASSERT_TRUE(eventually([&] { return store::load_messages(pool(), child).size() == 4; }));
  // Looks through all sessions of the user, the child included, so a report stored in the wrong
  // conversation would be found as well. The join is needed because the user is known only on the
  // session row.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM agent_steps st JOIN agent_sessions se ON se.session_id = st.session_id "
                "WHERE st.step_type = 'side_task_result' AND se.user_id = $1",
                {pg::uuid(user_)})
          .one()
          .get<std::int64_t>(0),
      0);
  EXPECT_FALSE(store::get_session(pool(), child, user_).entry_point_id);
}

TEST_F(SideTask, QueuedBehindTheGateAndStoppableQueuedOrRunning) {
  namespace gate = zarvo_backend::services::process_gate;
  auto& g = *state().process_gate;
  // With a single permit, whoever holds it decides whether a side task can start.
  g.set_limit(1);
  // The one permit is held: the side task waits queued.
  auto holder = g.enqueue(pool(), user_, gate::ProcessKind::Transform, std::nullopt, "hold", std::nullopt,
                          std::nullopt);
  // Kept in an optional so that the permit can be given back in the middle of the test and not
  // only at its end.
  std::optional<gate::ProcessPermit> held(g.acquire(pool(), holder));
  auto a = spawn({{"instruction", "Wait your turn"}, {"selection_text", "x"}});
  ASSERT_EQ(a.status, 200);
  Uuid queued = id_of(a);
  // There is no event to wait for when nothing should happen, so the task gets a moment in which a
  // wrong start would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(process_status(queued), "queued");
  EXPECT_TRUE(llm_.requests().empty());
  // A stop must reach a task that waits for its permit, not only one that already talks to the
  // model.
  EXPECT_EQ(call("POST", "/api/agent/conversations/" + queued.str() + "/stop", "{}").status, 204);
  ASSERT_TRUE(eventually([&] { return finished(queued); }));
  auto failed = pool().exec("SELECT status, error FROM processes WHERE object_id = $1", {pg::uuid(queued)});
  // A task stopped in the queue ends as failed with its own error text, which sets it apart from
  // one that ran and broke.
  EXPECT_EQ(failed[0].get<std::string>(0), "failed");
  EXPECT_EQ(failed[0].get<std::optional<std::string>>(1), "Stopped before it started");
  // The stopped task removes its own handle as it ends.
  EXPECT_TRUE(eventually([&] { return !state().abort_handles->contains(queued); }));
  // The limit is still 1, so without this the next side task would queue as the first one did.
  held.reset();

  // Running: the model never answers until the stop ends the turn.
  llm_.push(zarvo_test::Reply::silence());
  auto b = spawn({{"instruction", "Take forever"}, {"selection_text", "x"}});
  ASSERT_EQ(b.status, 200);
  Uuid running = id_of(b);
  // Once the request has arrived, the turn is known to be inside the model call, so the stop below
  // meets a running turn and not a queued one.
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  EXPECT_EQ(process_status(running), "running");
  // A message to the child meanwhile is refused: its turn is running.
  EXPECT_EQ(
      call("POST", "/api/agent/conversations/" + running.str() + "/message", R"({"message":"hi"})").status,
      409);
  EXPECT_EQ(call("POST", "/api/agent/conversations/" + running.str() + "/stop", "{}").status, 204);
  // The fake server sees its connection dropped before it has answered: the stop breaks off the
  // pending call instead of waiting for a reply or a timeout.
  EXPECT_TRUE(llm_.wait_for_early_closes(1, 10s));
  EXPECT_TRUE(eventually([&] { return finished(running); }));
  // A stopped turn also leaves the child's state in the store, as a finished one does.
  EXPECT_TRUE(
      eventually([&] { return zarvo_backend::agent::turns::get_conversation_store()->contains(running); }));
}

}  // namespace
