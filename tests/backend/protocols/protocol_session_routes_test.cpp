// The protocol session routes over HTTP on 127.0.0.1: the active walk of a conversation,
// cursor moves (stale answers and removed slots, with and without dependency edges), skips,
// the refusals with their texts, ownership, and the answer summary of a session tree.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/entities/api/entity_api_support.hpp"
#include "models/protocols/protocol.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/protocols/protocol_service.hpp"
#include "services/protocols/protocol_session_service.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace mp = zarvo_backend::models::protocol;
namespace store = zarvo_backend::services::protocol_service;
namespace walk = zarvo_backend::services::protocol_session_service;
namespace conversations = zarvo_backend::services::agent_session_service;
using platform::Uuid;

constexpr const char* kSessionsBase = "/api/orchestration/protocol-sessions";

// Fixture that sets walks up through the services and SQL, then exercises them over HTTP.
// protocol() creates a protocol owned by the caller, start() opens a walk of it in conversation_,
// answer() feeds that walk, and cursor() and skip() call the routes under test. staleness() and
// context_of() read the rows directly, so a test checks what was stored as well as what the route
// returned.
class ProtocolSessionRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The base set-up has to come first: the conversation is created through pool() for caller_, and
  // both are inherited.
  void SetUp() override {
    EntityApiSuite::SetUp();
    conversations::NewSession s;
    s.user_id = caller_;
    s.model = "m";
    conversation_ = conversations::create_session(pool(), s).session_id;
  }
  // Goes through the service rather than HTTP. The returned detail carries the generated ids, so
  // tests address steps and prompts by position, as in p.steps[1].step_id.
  mp::ProtocolDetailResponse protocol(const std::string& json) const {
    return store::create_protocol(pool(), caller_, platform::json::parse<mp::CreateProtocolRequest>(json));
  }
  // Inserts the session row itself with the cursor on the first listed step. The protocol needs at
  // least one step, because element 0 is read unchecked. Binding the row to conversation_ is what
  // lets answer() find the walk later.
  Uuid start(const mp::ProtocolDetailResponse& p) const {
    return pool()
        .exec(
            "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, agent_session_id) VALUES "
            "($1, "
            "$2, $3, $4) RETURNING session_id",
            {pg::uuid(p.protocol_id), pg::uuid(caller_),
             pg::uuid(walk::list_steps(*pool().acquire(), p.protocol_id)[0].step_id),
             pg::uuid(conversation_)})
        .one()
        .get<Uuid>(0);
  }
  // Takes JSON text, so a plain string needs its own quotes: R"("a")" submits the string a, and
  // R"(["one"])" a list. No session is named, only the conversation; while a loop runs, the answer
  // therefore lands in the current iteration's child session. A refused answer throws, which fails
  // the test at that point.
  void answer(const std::string& json) const {
    walk::submit_answer(pool(), caller_, conversation_, platform::json::parse_value(json));
  }
  // Asks for the move over HTTP and returns the raw answer, so that refusals can be checked by
  // status and text. The session can be a root walk or the child session of a loop iteration.
  zarvo_test::HttpAnswer cursor(const Uuid& session, const Uuid& step) const {
    return call("POST", std::string(kSessionsBase) + "/" + session.str() + "/cursor",
                R"({"step_id":")" + step.str() + R"("})");
  }
  zarvo_test::HttpAnswer skip(const Uuid& session) const {
    return call("POST", std::string(kSessionsBase) + "/" + session.str() + "/skip-step");
  }
  // "prompt text=stale" for every response of the session, in prompt order.
  std::string staleness(const Uuid& session) const {
    // The inner joins start from the responses, so a prompt without a stored answer is absent from
    // the text rather than shown as false: with three of four steps answered the result ends at
    // q2. string_agg yields NULL over no rows, hence the coalesce to an empty string.
    return pool()
        .exec(
            "SELECT coalesce(string_agg(q.prompt_text || '=' || r.is_stale, ',' ORDER BY s.sort_order, "
            "q.sort_order), '') FROM protocol_session_responses r JOIN protocol_prompts q USING (prompt_id) "
            "JOIN "
            "protocol_steps s USING (step_id) WHERE r.session_id = $1",
            {pg::uuid(session)})
        .one()
        .get<std::string>(0);
  }
  // Returns the filled slots as the database prints them, with a space after each colon and comma.
  // Expected values have to match that spacing exactly.
  std::string context_of(const Uuid& session) const {
    return pool()
        .exec("SELECT session_context::text FROM protocol_sessions WHERE session_id = $1",
              {pg::uuid(session)})
        .one()
        .get<std::string>(0);
  }

  // Created anew for each test. It is the link between start(), which stores it in the session
  // row, and answer(), which looks the walk up by it.
  Uuid conversation_;
};

// Four steps answered in turn; each prompt fills a slot named after its step.
std::string four_steps(const std::string& edges) {
  // dep is raw JSON spliced in after sort_order and brings its own leading comma, so an empty
  // string still leaves a valid object. step(1, ...) with an edge gives
  // "sort_order":1,"depends_on_step_index":0,"prompts":[...].
  auto step = [](int i, const std::string& dep) {
    std::string n = std::to_string(i);
    return R"({"step_name":"S)" + n + R"(","sort_order":)" + n + dep + R"(,"prompts":[{"prompt_text":"q)" +
           n + R"(","sort_order":0,"slot_name":"s)" + n + R"("}]})";
  };
  // Only the exact word "edges" adds the dependencies, S1 on S0 and S3 on S1; another value, such
  // as "none", gives four independent steps.
  return R"({"name":"Four","steps":[)" + step(0, "") + "," +
         step(1, edges == "edges" ? R"(,"depends_on_step_index":0)" : "") + "," + step(2, "") + "," +
         step(3, edges == "edges" ? R"(,"depends_on_step_index":1)" : "") + "]}";
}

TEST_F(ProtocolSessionRoutes, MovingBackWithoutEdgesMakesEveryLaterStepStale) {
  auto p = protocol(four_steps("none"));
  Uuid s = start(p);
  // Three answers for four steps leave the walk in progress with the cursor on S3, so that there
  // is a later step to move back from.
  for (const char* a : {R"("a")", R"("b")", R"("c")"}) answer(a);
  auto moved = cursor(s, p.steps[1].step_id);
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto view = json(moved);
  EXPECT_EQ(view.at("current_step_id"), bj::value(p.steps[1].step_id.str()));
  EXPECT_EQ(view.at("steps").at(1).at("is_current"), true);
  EXPECT_EQ(view.at("steps").at(2).at("prompts").at(0).at("is_stale"), true);
  // Moving to S1 keeps the answer of S1 itself fresh; only S2, which comes after it, turns stale.
  // q3 is missing because it was never answered.
  EXPECT_EQ(staleness(s), "q0=false,q1=false,q2=true");
  // The slot of the stale step goes with it: s2 is removed, while s0 and s1 stay available to the
  // walk.
  EXPECT_EQ(context_of(s), R"({"s0": "a", "s1": "b"})");
  // Forward again: nothing changes.
  ASSERT_EQ(cursor(s, p.steps[3].step_id).status, 200);
  // Jumping ahead over S2 neither refreshes its stale answer nor marks anything further.
  EXPECT_EQ(staleness(s), "q0=false,q1=false,q2=true");
}

TEST_F(ProtocolSessionRoutes, MovingBackWithEdgesMakesOnlyDependentsStale) {
  auto p = protocol(four_steps("edges"));  // S1 <- S0, S3 <- S1
  Uuid s = start(p);
  for (const char* a : {R"("a")", R"("b")", R"("c")", R"("d")"}) answer(a);
  // The walk completed; a fresh one stops on the last step.
  pool().exec(
      "UPDATE protocol_sessions SET status = 'in_progress', current_step_id = $2 WHERE session_id = $1",
      {pg::uuid(s), pg::uuid(p.steps[3].step_id)});
  // Puts all four slots back to known values, so the check after the move shows exactly which ones
  // that move removed.
  pool().exec(
      R"(UPDATE protocol_sessions SET session_context = '{"s0":"a","s1":"b","s2":"c","s3":"d"}' WHERE session_id = $1)",
      {pg::uuid(s)});
  ASSERT_EQ(cursor(s, p.steps[0].step_id).status, 200);
  // Staleness follows the edges transitively: S1 depends on S0 and S3 on S1, so both turn stale.
  // S2 comes later in the order but depends on neither, so its answer and its slot s2 survive.
  EXPECT_EQ(staleness(s), "q0=false,q1=true,q2=false,q3=true");
  EXPECT_EQ(context_of(s), R"({"s0": "a", "s2": "c"})");
  // A step nothing depends on: only the cursor moves.
  pool().exec("UPDATE protocol_sessions SET current_step_id = $2 WHERE session_id = $1",
              {pg::uuid(s), pg::uuid(p.steps[3].step_id)});
  ASSERT_EQ(cursor(s, p.steps[2].step_id).status, 200);
  // The same text as before the move. q3 is stale from the earlier move to S0, not from this one,
  // since S3 does not depend on S2.
  EXPECT_EQ(staleness(s), "q0=false,q1=true,q2=false,q3=true");
}

TEST_F(ProtocolSessionRoutes, RefusalsAnswerWithTheirTextsAndWriteNothing) {
  auto child = protocol(
      R"({"name":"C","steps":[{"step_name":"x","sort_order":0,"prompts":[{"prompt_text":"x?","sort_order":0}]}]})");
  auto p = protocol(R"({"name":"L","steps":[
    {"step_name":"list","sort_order":0,"prompts":[{"prompt_text":"items?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"loop","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                    child.protocol_id.str() + R"(","prompts":[]}]})");
  Uuid s = start(p);
  // The child protocol's step exists but belongs to another protocol than the session's, so the
  // refusal is about membership and not about an unknown id.
  auto other_step = cursor(s, child.steps[0].step_id);
  EXPECT_EQ(other_step.status, 400);
  EXPECT_EQ(message(other_step), "step_id is not part of this session's protocol");
  answer(R"(["one"])");  // the loop runs now
  auto moved = cursor(s, p.steps[0].step_id);
  EXPECT_EQ(message(moved),
            "Cannot move cursor while a ForEach loop is active on this session. Jump within the active child "
            "session, "
            "or abort first.");
  EXPECT_EQ(
      message(skip(s)),
      "Cannot skip while a ForEach loop is active on this session. Skip within the active child session, or "
      "abort first.");
  // Only the status changes here, and the loop opened above is left as it was. The texts expected
  // next show that the ended status is reported ahead of the active loop.
  pool().exec("UPDATE protocol_sessions SET status = 'completed' WHERE session_id = $1", {pg::uuid(s)});
  EXPECT_EQ(message(cursor(s, p.steps[0].step_id)), "Cannot move cursor on a non-in-progress session");
  EXPECT_EQ(message(skip(s)), "Cannot skip on a non-in-progress session");

  const Uuid other = new_user();
  // A session of another user on the same protocol, so ownership is the only thing that sets it
  // apart from one the caller could reach.
  Uuid foreign =
      pool()
          .exec("INSERT INTO protocol_sessions (protocol_id, user_id) VALUES ($1, $2) RETURNING session_id",
                {pg::uuid(p.protocol_id), pg::uuid(other)})
          .one()
          .get<Uuid>(0);
  // Someone else's session and a random id have to give the same status and text on all three
  // routes; otherwise the answer would reveal that a foreign session exists.
  for (const Uuid& id : {foreign, Uuid::v4()}) {
    for (const auto& a : {cursor(id, p.steps[0].step_id), skip(id),
                          call("GET", std::string(kSessionsBase) + "/" + id.str() + "/summary")}) {
      EXPECT_EQ(a.status, 404) << a.body;
      EXPECT_EQ(message(a), "not found");
    }
  }
}

TEST_F(ProtocolSessionRoutes, SkipKeepsGivenAnswersAndMovesOn) {
  auto p = protocol(R"({"name":"Skip","steps":[
    {"step_name":"A","sort_order":0,"prompts":[{"prompt_text":"a1","sort_order":0},{"prompt_text":"a2","sort_order":1},{"prompt_text":"a3","sort_order":2}]},
    {"step_name":"B","sort_order":1,"prompts":[]},
    {"step_name":"C","sort_order":2,"prompts":[{"prompt_text":"c1","sort_order":0}]}]})");
  Uuid s = start(p);
  answer(R"("given")");
  // Step A now holds one prompt of each kind: a1 answered, a2 with a stale answer, a3 with no row.
  // One skip thus shows how each is treated.
  pool().exec(
      "INSERT INTO protocol_session_responses (session_id, prompt_id, response_content, is_stale) VALUES "
      "($1, "
      "$2, 'old', TRUE)",
      {pg::uuid(s), pg::uuid(p.steps[0].prompts[1].prompt_id)});
  auto skipped = skip(s);
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  // The stale row stays stale, so the walk stops on A again.
  EXPECT_EQ(json(skipped).at("current_step_id"), bj::value(p.steps[0].step_id.str()));
  // The rows read content/is_skipped/is_stale, and the empty content sorts first. Only a3 gained a
  // row, empty and marked skipped; "given" and "old" are untouched, so a skip does not overwrite
  // an existing answer, even a stale one.
  EXPECT_EQ(
      pool()
          .exec("SELECT string_agg(response_content || '/' || is_skipped || '/' || is_stale, ',' ORDER BY "
                "response_content) FROM protocol_session_responses WHERE session_id = $1",
                {pg::uuid(s)})
          .one()
          .get<std::string>(0),
      "/true/false,given/false/false,old/false/true");
  // With the stale mark cleared, A has no open prompt left and the next skip can leave it. B has
  // no prompts, so the walk passes through it, counts it as completed and stops on C.
  pool().exec("UPDATE protocol_session_responses SET is_stale = FALSE WHERE session_id = $1", {pg::uuid(s)});
  auto on = json(skip(s));
  EXPECT_EQ(on.at("current_step_id"), bj::value(p.steps[2].step_id.str()));
  EXPECT_EQ(on.at("steps").at(1).at("status"), "completed");
  // C is the last step, so skipping it ends the walk: the cursor becomes null and a further skip
  // is refused.
  auto done = json(skip(s));
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_TRUE(done.at("current_step_id").is_null());
  EXPECT_EQ(message(skip(s)), "Cannot skip on a non-in-progress session");
}

TEST_F(ProtocolSessionRoutes, TheRunningIterationIsSteeredOnItsOwnSession) {
  auto child = protocol(
      R"({"name":"C","steps":[{"step_name":"x","sort_order":0,"prompts":[{"prompt_text":"x?","sort_order":0}]}]})");
  auto p = protocol(R"({"name":"L","steps":[
    {"step_name":"list","sort_order":0,"prompts":[{"prompt_text":"items?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"loop","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                    child.protocol_id.str() + R"(","prompts":[]}]})");
  Uuid s = start(p);
  answer(R"(["one","two"])");
  // The root session's loop stack holds the running iteration: one frame with the zero-based index
  // of the item and the id of the child session that walks the child protocol for it.
  auto frames = walk::read_loop_stack(walk::load_session(*pool().acquire(), s));
  ASSERT_EQ(frames.size(), 1u);
  const Uuid first = frames[0].child_session_id;
  // Skipping the child's only step completes it and opens the second iteration.
  auto skipped = skip(first);
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  EXPECT_EQ(json(skipped).at("status"), "completed");
  frames = walk::read_loop_stack(walk::load_session(*pool().acquire(), s));
  ASSERT_EQ(frames.size(), 1u);
  // There is still a single frame, moved on from item 0 to item 1 and pointing to a new child
  // session. An id read before the skip therefore no longer names the running iteration, which is
  // why frames is loaded again.
  EXPECT_EQ(frames[0].index, 1u);
  EXPECT_NE(frames[0].child_session_id, first);
  // A cursor move is accepted on the child although the root refuses one while its loop is active.
  auto moved = cursor(frames[0].child_session_id, child.steps[0].step_id);
  EXPECT_EQ(moved.status, 200) << moved.body;
  // The last iteration skipped: the loop was the root's last step, so the whole walk completes.
  ASSERT_EQ(skip(frames[0].child_session_id).status, 200);
  EXPECT_EQ(walk::load_session(*pool().acquire(), s).status, mp::ProtocolSessionStatus::Completed);
  // The summary of the root includes its iterations in order. Skipped prompts appear with an empty
  // answer instead of being left out, and the list answer appears as JSON text.
  EXPECT_EQ(call("GET", std::string(kSessionsBase) + "/" + s.str() + "/summary").body,
            R"({"answers":[{"answer":"[\"one\",\"two\"]","prompt":"items?","step":"list"},)"
            R"({"answer":"","prompt":"x?","step":"x"},{"answer":"","prompt":"x?","step":"x"}]})");
}

TEST_F(ProtocolSessionRoutes, TheIterationsOfAnEndedWalkCannotBeSteered) {
  // Two steps, so that the iteration has a second step of its own to which a cursor move would
  // otherwise be valid.
  auto child = protocol(R"({"name":"Child","steps":[{"step_name":"Each","sort_order":0,"prompts":[
    {"prompt_text":"About it?","sort_order":0}]},{"step_name":"More","sort_order":1,"prompts":[
    {"prompt_text":"More?","sort_order":0}]}]})");
  auto parent = protocol(R"({"name":"Parent","steps":[
    {"step_name":"Collect","sort_order":0,"prompts":[{"prompt_text":"Which?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"Loop","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                         child.protocol_id.str() + R"(","prompts":[]}]})");
  Uuid root = start(parent);
  // A plain string is accepted for a list prompt and becomes a list of one item, which opens a
  // single iteration.
  answer(R"("a")");
  const Uuid iteration =
      walk::read_loop_stack(walk::load_session(*pool().acquire(), root))[0].child_session_id;
  // An aborted walk, and a walk whose root ended while an iteration was left open (as walks
  // aborted before iterations ended with them were left).
  for (const bool aborted : {true, false}) {
    SCOPED_TRACE(aborted);
    if (aborted) {
      ASSERT_TRUE(walk::abort_walk(pool(), caller_, conversation_));
    } else {
      // The iteration's own status now permits steering, so the refusals below can come only from
      // the state of the root above it.
      pool().exec("UPDATE protocol_sessions SET status = 'in_progress' WHERE session_id = $1",
                  {pg::uuid(iteration)});
    }
    auto skipped = skip(iteration);
    EXPECT_EQ(skipped.status, 400);
    EXPECT_NE(skipped.body.find("Cannot skip on a non-in-progress session"), std::string::npos)
        << skipped.body;
    auto moved = cursor(iteration, child.steps[1].step_id);
    EXPECT_EQ(moved.status, 400);
    EXPECT_NE(moved.body.find("Cannot move cursor on a non-in-progress session"), std::string::npos)
        << moved.body;
    EXPECT_EQ(walk::load_session(*pool().acquire(), root).status, mp::ProtocolSessionStatus::Abandoned);
    // A refused skip must leave no skipped row behind in the iteration.
    EXPECT_EQ(pool()
                  .exec("SELECT count(*) FROM protocol_session_responses WHERE session_id = $1",
                        {pg::uuid(iteration)})
                  .one()
                  .get<std::int64_t>(0),
              0);
  }
}

TEST_F(ProtocolSessionRoutes, ACursorOnAStepWithoutPromptsSettlesOnTheNextPrompt) {
  auto child = protocol(
      R"({"name":"C","steps":[{"step_name":"x","sort_order":0,"prompts":[{"prompt_text":"x?","sort_order":0}]}]})");
  auto p = protocol(R"({"name":"L","steps":[
    {"step_name":"list","sort_order":0,"prompts":[{"prompt_text":"items?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"loop","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                    child.protocol_id.str() + R"(","prompts":[]},
    {"step_name":"note","sort_order":2,"prompts":[]},
    {"step_name":"last","sort_order":3,"prompts":[{"prompt_text":"last?","sort_order":0}]}]})");
  Uuid s = start(p);
  answer(R"(["one"])");
  answer(R"("first pass")");  // the only iteration; the walk stops on "last"
  // After the only iteration the walk also passes "note", which has no prompts, and rests on
  // "last".
  ASSERT_EQ(walk::load_session(*pool().acquire(), s).current_step_id, p.steps[3].step_id);

  // Back onto the loop: it runs again, and the answer goes to its new iteration.
  auto moved = cursor(s, p.steps[1].step_id);
  ASSERT_EQ(moved.status, 200) << moved.body;
  ASSERT_NO_THROW(answer(R"("second pass")"));
  // Both passes are kept: moving back onto the loop opens a second child session under the same
  // root instead of reusing the first, so the children in creation order give one answer each.
  EXPECT_EQ(pool()
                .exec("SELECT string_agg(r.response_content, ',' ORDER BY c.created_at) FROM "
                      "protocol_session_responses r JOIN protocol_sessions c USING (session_id) WHERE "
                      "c.parent_session_id = $1",
                      {pg::uuid(s)})
                .one()
                .get<std::string>(0),
            "first pass,second pass");
  EXPECT_EQ(walk::load_session(*pool().acquire(), s).current_step_id, p.steps[3].step_id);

  // Onto the empty step: the cursor goes on to the next step with a prompt.
  auto on = cursor(s, p.steps[2].step_id);
  ASSERT_EQ(on.status, 200) << on.body;
  // The response already carries the settled step, not the requested one. If the cursor rested on
  // "note", the next answer would have no prompt to go to.
  EXPECT_EQ(json(on).at("current_step_id"), bj::value(p.steps[3].step_id.str()));
  ASSERT_NO_THROW(answer(R"("done")"));
  EXPECT_EQ(walk::load_session(*pool().acquire(), s).status, mp::ProtocolSessionStatus::Completed);
}

TEST_F(ProtocolSessionRoutes, ActiveAndSummary) {
  // Having no active walk is a normal result, 204 with an empty body, while leaving out the
  // conversation id is a bad request.
  auto active = call("GET", std::string(kSessionsBase) + "/active?agent_session_id=" + conversation_.str());
  EXPECT_EQ(active.status, 204);
  EXPECT_TRUE(active.body.empty());
  EXPECT_EQ(call("GET", std::string(kSessionsBase) + "/active").status, 400);

  auto child = protocol(
      R"({"name":"C","steps":[{"step_name":"Per item","sort_order":0,"prompts":[{"prompt_text":"x?","sort_order":0}]}]})");
  auto p = protocol(R"({"name":"Root","steps":[
    {"step_name":"List","sort_order":0,"prompts":[{"prompt_text":"items?","sort_order":0,"prompt_type":"list","slot_name":"items"}]},
    {"step_name":"Loop","sort_order":1,"step_kind":"for_each","iter_source_slot":"items","linked_protocol_id":")" +
                    child.protocol_id.str() + R"(","prompts":[]}]})");
  Uuid s = start(p);
  // A comma-separated string also serves as a list: "a, b" becomes the items a and b, with the
  // space trimmed, as the stored answer in the summary shows. Two items mean two iterations, hence
  // the two answers that follow.
  answer(R"("a, b")");
  answer(R"("for a")");
  answer(R"("for b")");
  auto summary = call("GET", std::string(kSessionsBase) + "/" + s.str() + "/summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  EXPECT_EQ(
      summary.body,
      R"({"answers":[{"answer":"[\"a\",\"b\"]","prompt":"items?","step":"List"},)"
      R"({"answer":"for a","prompt":"x?","step":"Per item"},{"answer":"for b","prompt":"x?","step":"Per item"}]})");
  // The walk completed with the last child: no active session any more.
  EXPECT_EQ(
      call("GET", std::string(kSessionsBase) + "/active?agent_session_id=" + conversation_.str()).status,
      204);
  // Reopens only the root's status, so that the active view can be checked with both finished
  // iterations in place.
  pool().exec("UPDATE protocol_sessions SET status = 'in_progress' WHERE session_id = $1", {pg::uuid(s)});
  auto view = call("GET", std::string(kSessionsBase) + "/active?agent_session_id=" + conversation_.str());
  ASSERT_EQ(view.status, 200);
  auto v = json(view);
  EXPECT_EQ(v.at("protocol_name"), "Root");
  // Finished iterations stay in the view, in the order they ran, so element 0 is the one for item
  // a.
  EXPECT_EQ(v.at("child_sessions").as_array().size(), 2u);
  EXPECT_EQ(v.at("child_sessions").at(0).at("steps").at(0).at("prompts").at(0).at("answer"), "for a");
  EXPECT_EQ(v.at("steps").at(1).at("linked_protocol_name"), "C");
}

}  // namespace
