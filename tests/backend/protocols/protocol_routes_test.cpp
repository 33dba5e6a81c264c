// The protocol authoring routes over HTTP on 127.0.0.1 against a real database: create,
// replace (the usage gate and what force does to sessions and answers), duplicate, list with
// warnings, read, usage and delete, the ownership of every route and of the protocols a
// definition names.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <thread>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Exercises the protocol routes through real HTTP calls and then looks into the database to see
// what each call left behind. Definitions are made through the API where possible; direct SQL
// supplies what the tests do not create that way, such as sessions, faulty dependency edges and
// protocols of other users. The fixture's helpers build paths under this base, read ids from
// answers and count rows. Most tests start from one three-step definition whose array order
// differs from its sort order, so that request order and stored order cannot be confused.
constexpr const char* kBase = "/api/orchestration/protocols";

class ProtocolRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // A definition made through the API; its answer.
  bj::value create(const std::string& body) const {
    // The status check is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value. After a refusal the error body is returned, and the caller fails on the missing keys.
    auto a = call("POST", kBase, body);
    EXPECT_EQ(a.status, 201) << a.body;
    return json(a);
  }
  // Reads an id by its key, with the protocol's own id as default; "step_id" and "prompt_id" serve
  // for the nested objects. The parse result is dereferenced unchecked, so the field must hold a
  // valid UUID.
  static Uuid id_of(const bj::value& v, const char* key = "protocol_id") {
    return *Uuid::parse(v.at(key).as_string());
  }
  // The rest is appended as it stands, so it may be a sub-route such as "/usage" or a query such
  // as "?force=true".
  std::string path(const Uuid& id, const std::string& rest = "") const {
    return std::string(kBase) + "/" + id.str() + rest;
  }
  // The SQL must return one row with one bigint and take a single UUID as $1. That may be any kind
  // of id: some tests pass a protocol, others a user.
  static std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
  // A session of `protocol` for the caller, standing on `step`.
  Uuid session(const Uuid& protocol, const std::optional<Uuid>& step, const std::string& status) const {
    // Inserted by SQL so that a test can choose any status and step. An empty step is stored as
    // NULL, a session that stands nowhere.
    return pool()
        .exec(
            "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id, status) VALUES ($1, $2, "
            "$3, "
            "$4::protocol_session_status) RETURNING session_id",
            {pg::uuid(protocol), pg::uuid(caller_), pg::uuid(step), pg::text(status)})
        .one()
        .get<Uuid>(0);
  }
};

// Three steps whose sort orders run against the array; the first depends on the second.
constexpr const char* kThreeSteps =
    R"({"name":"Walk","category":"planning","protocol_type":"overlay","steps":[
  {"step_name":"C","sort_order":30,"depends_on_step_index":1,"prompts":[
     {"prompt_text":"c1","sort_order":1,"prompt_type":"yes_no"},{"prompt_text":"c0","sort_order":0,"slot_name":"  pick  "}]},
  {"step_name":"A","sort_order":10,"iter_source_slot":"   ","prompts":[]},
  {"step_name":"B","sort_order":20,"prompts":[{"prompt_text":"b","sort_order":0,"prompt_type":"scale","scale_min":1,"scale_max":5}]}]})";

TEST_F(ProtocolRoutes, CreateAnswersStepsInRequestOrderWithTheirEdgesAndGetListsBySortOrder) {
  auto made = create(kThreeSteps);
  const auto& steps = made.at("steps").as_array();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].at("step_name"), "C");
  // The index 1 counts positions in the request array, so C depends on A. Counted by sort order
  // (A, B, C) it would have pointed to B.
  EXPECT_EQ(steps[0].at("depends_on_step_id"), steps[1].at("step_id"));
  EXPECT_TRUE(steps[1].at("depends_on_step_id").is_null());
  // A slot name of nothing but blanks is stored as null, while "  pick  " below is trimmed to
  // "pick".
  EXPECT_TRUE(steps[1].at("iter_source_slot").is_null());
  // Prompts too come back in request order here, c1 before c0 despite their sort orders 1 and 0.
  EXPECT_EQ(steps[0].at("prompts").at(0).at("prompt_text"), "c1");
  EXPECT_EQ(steps[0].at("prompts").at(1).at("slot_name"), "pick");
  // The request names no step_kind, so this is the default.
  EXPECT_EQ(steps[0].at("step_kind"), "user_input");
  EXPECT_EQ(made.at("protocol_type"), "overlay");
  EXPECT_TRUE(made.at("description").is_null());
  EXPECT_EQ(made.at("user_id"), bj::value(caller_.str()));

  auto got = call("GET", path(id_of(made)));
  ASSERT_EQ(got.status, 200) << got.body;
  auto detail = json(got);
  std::vector<std::string> names;
  for (const auto& s : detail.at("steps").as_array()) names.emplace_back(s.at("step_name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  // Read back, both levels are sorted: C with sort order 30 is the last step, and its prompt c0
  // now comes before c1.
  EXPECT_EQ(detail.at("steps").at(2).at("prompts").at(0).at("prompt_text"), "c0");
  EXPECT_EQ(detail.at("steps").at(1).at("prompts").at(0).at("scale_max"), 5);
}

TEST_F(ProtocolRoutes, BadDefinitionsAreRefusedBeforeAnythingIsWritten) {
  const Uuid unknown = Uuid::v4();
  // One refused request with the exact status and message it must get.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    long status;
    std::string message;
  };
  // Both steps have sort_order 2 and b depends on a. A dependency must have a strictly smaller
  // sort order, so the tie counts as later and is refused, although a comes first in the array.
  const std::string two_at_two =
      R"({"name":"x","steps":[{"step_name":"a","sort_order":2,"prompts":[]},)"
      R"({"step_name":"b","sort_order":2,"depends_on_step_index":0,"prompts":[]}]})";
  // The cases also pin which check speaks first. Index 2 of three steps is the step itself, while
  // index 5 is outside the array and gets its own message. A for_each step lacking both the slot
  // and the link is told about the slot. The last case has a valid body, so the PUT gets as far as
  // the lookup and answers 404.
  std::vector<Case> cases = {
      {"POST", kBase, two_at_two, 400,
       "a step (sort_order 2) cannot depend on a step later in the protocol (sort_order 2)"},
      // The body is checked before the protocol is looked up.
      {"PUT", path(unknown), two_at_two, 400,
       "a step (sort_order 2) cannot depend on a step later in the protocol (sort_order 2)"},
      {"POST", kBase,
       R"({"name":"x","steps":[{"step_name":"a","sort_order":0,"prompts":[]},{"step_name":"b","sort_order":1,"prompts":[]},)"
       R"({"step_name":"c","sort_order":2,"depends_on_step_index":2,"prompts":[]}]})",
       400, "step at index 2 cannot depend on itself"},
      {"POST", kBase,
       R"({"name":"x","steps":[{"step_name":"a","sort_order":0,"prompts":[]},{"step_name":"b","sort_order":1,"prompts":[]},)"
       R"({"step_name":"c","sort_order":2,"depends_on_step_index":5,"prompts":[]}]})",
       400, "step at index 2 declares depends_on_step_index = 5 but the request only has 3 steps"},
      {"POST", kBase,
       R"({"name":"x","steps":[{"step_name":"a","sort_order":0,"prompts":[]},{"step_name":"b","sort_order":1,"prompts":[]},)"
       R"({"step_name":"c","sort_order":2,"prompts":[{"prompt_text":"p","sort_order":0}]},)"
       R"({"step_name":"loop","sort_order":3,"step_kind":"for_each","iter_source_slot":"items","prompts":[]}]})",
       400, "for_each step requires linked_protocol_id (the child protocol to iterate)"},
      {"POST", kBase,
       R"({"name":"x","steps":[{"step_name":"loop","sort_order":3,"step_kind":"for_each","prompts":[]}]})",
       400, "for_each step requires iter_source_slot"},
      {"PUT", path(unknown), R"({"name":"x","steps":[]})", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << "\n" << a.body;
    EXPECT_EQ(message(a), c.message);
  }
  // The caller has made nothing else in this test, so a count above zero would mean that a refused
  // request left rows behind.
  EXPECT_EQ(count("SELECT count(*) FROM protocols WHERE user_id = $1", caller_), 0);
  EXPECT_EQ(
      count("SELECT count(*) FROM protocol_steps s JOIN protocols p USING (protocol_id) WHERE p.user_id = $1",
            caller_),
      0);

  // A body that does not fit the request type gets 422, whereas a well-formed body that breaks a
  // rule gets 400. Labels are case-sensitive, so "Workflow" is not "workflow", and leaving out
  // "steps" is refused too, unlike sending an empty array.
  auto wrong_label = call("POST", kBase, R"({"name":"x","protocol_type":"Workflow","steps":[]})");
  EXPECT_EQ(wrong_label.status, 422);
  EXPECT_NE(
      wrong_label.body.find("unknown variant `Workflow`, expected one of `workflow`, `overlay`, `quick`"),
      std::string::npos)
      << wrong_label.body;
  EXPECT_EQ(call("POST", kBase, R"({"name":"x"})").status, 422);
}

TEST_F(ProtocolRoutes, ReplacementWaitsForForceOnceSessionsExistAndThenEndsThem) {
  auto made = create(kThreeSteps);
  const Uuid id = id_of(made);
  // Position 2 of the create answer is B, because that answer keeps request order. Its prompt gets
  // the stored answer further down.
  const Uuid step = id_of(made.at("steps").at(2), "step_id");
  const Uuid prompt = id_of(made.at("steps").at(2).at("prompts").at(0), "prompt_id");
  // A lone abandoned session without answers is the weakest form of usage, and it is already
  // enough to require force.
  Uuid abandoned = session(id, std::nullopt, "abandoned");
  const std::string body = R"({"name":"Walk 2","steps":[{"step_name":"Only","sort_order":0,"prompts":[]}]})";

  // Leaving the parameter out and passing false must be refused alike.
  for (const std::string query : {"", "?force=false"}) {
    auto refused = call("PUT", path(id, query), body);
    ASSERT_EQ(refused.status, 409) << refused.body;
    auto v = json(refused);
    EXPECT_EQ(v.at("error").at("code"), "PROTOCOL_IN_USE");
    EXPECT_EQ(v.at("error").at("message"),
              "This protocol has session history. Pass ?force=true to overwrite, or duplicate it instead.");
    EXPECT_FALSE(v.at("error").as_object().contains("request_id"));
    // Compared as text, so the order of the keys is checked along with the counts.
    EXPECT_EQ(
        bj::serialize(v.at("usage")),
        R"({"in_progress_sessions":0,"completed_sessions":0,"abandoned_sessions":1,"total_responses":0})");
  }
  // The refused replacements must have left the three original steps in place.
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE protocol_id = $1", id), 3);

  // Now there is a session in each status, two of them standing on a step that the forced
  // replacement removes.
  Uuid running = session(id, step, "in_progress");
  Uuid done = session(id, step, "completed");
  pool().exec(
      "INSERT INTO protocol_session_responses (session_id, prompt_id, response_content) VALUES ($1, $2, "
      "'yes')",
      {pg::uuid(done), pg::uuid(prompt)});
  auto forced = call("PUT", path(id, "?force=true"), body);
  ASSERT_EQ(forced.status, 200) << forced.body;
  auto v = json(forced);
  EXPECT_EQ(v.at("name"), "Walk 2");
  EXPECT_EQ(v.at("protocol_type"), "overlay");  // kept: the body has none
  EXPECT_TRUE(v.at("category").is_null());      // cleared: the body has none
  EXPECT_EQ(v.at("steps").as_array().size(), 1u);
  // Packs status and current step into one string, with "-" for a NULL step, as in "abandoned/-".
  auto status_of = [&](const Uuid& s) {
    return pool()
        .exec(
            "SELECT status::text || '/' || coalesce(current_step_id::text, '-') FROM protocol_sessions WHERE "
            "session_id = $1",
            {pg::uuid(s)})
        .one()
        .get<std::string>(0);
  };
  // The running session is ended because its steps are gone. The finished ones keep their status
  // and lose just the pointer to the deleted step.
  EXPECT_EQ(status_of(running), "abandoned/-");
  EXPECT_EQ(status_of(done), "completed/-");
  EXPECT_EQ(status_of(abandoned), "abandoned/-");
  // The answer outlives its prompt: the text stays, while prompt_id becomes NULL when the old
  // prompts are deleted.
  auto answer = pool()
                    .exec(
                        "SELECT response_content, prompt_id IS NULL FROM protocol_session_responses WHERE "
                        "session_id = $1",
                        {pg::uuid(done)})
                    .one();
  EXPECT_EQ(answer.get<std::string>(0), "yes");
  EXPECT_TRUE(answer.get<bool>(1));
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE protocol_id = $1", id), 1);
}

TEST_F(ProtocolRoutes, DuplicateCopiesStepsAndPromptsWithoutEdges) {
  auto made = create(kThreeSteps);
  const Uuid id = id_of(made);
  // With no new_name in the body, the copy takes the source's name followed by " (copy)".
  auto copy = call("POST", path(id, "/duplicate"), "{}");
  ASSERT_EQ(copy.status, 201) << copy.body;
  auto v = json(copy);
  EXPECT_EQ(v.at("name"), "Walk (copy)");
  EXPECT_EQ(v.at("category"), "planning");
  EXPECT_NE(v.at("protocol_id"), made.at("protocol_id"));
  const auto& steps = v.at("steps").as_array();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].at("step_name"), "A");  // by sort order
  // In the source, C depends on A; the copy drops that edge.
  for (const auto& s : steps) EXPECT_TRUE(s.at("depends_on_step_id").is_null());
  // The copy's prompts are sorted as well, so C begins with c0, which holds the slot "pick",
  // followed by the yes_no prompt c1.
  EXPECT_EQ(steps[2].at("prompts").at(0).at("slot_name"), "pick");
  EXPECT_EQ(steps[2].at("prompts").at(1).at("prompt_type"), "yes_no");

  // A blank new_name counts as none, so copying "Walk (copy)" adds the suffix a second time. The
  // name given in the next call is trimmed and gets no suffix.
  auto again = call("POST", path(id_of(v), "/duplicate"), R"({"new_name":"   "})");
  EXPECT_EQ(json(again).at("name"), "Walk (copy) (copy)");
  auto named = call("POST", path(id, "/duplicate"), R"({"new_name":"  Mine "})");
  EXPECT_EQ(json(named).at("name"), "Mine");
}

TEST_F(ProtocolRoutes, ACopyTakenWhileTheSourceIsReplacedHoldsOneWholeDefinition) {
  const Uuid linked = id_of(create(R"({"name":"Linked","steps":[]})"));
  const Uuid id = id_of(create(
      R"({"name":"Source","steps":[{"step_name":"S","sort_order":0,"linked_protocol_id":")" + linked.str() +
      R"(","prompts":[{"prompt_text":"p0","sort_order":0},{"prompt_text":"p1","sort_order":1}]}]})"));
  // True while some session of this database waits for a lock in a statement that begins with the
  // given text. Matching the start of the SQL ties the test to how the service words its
  // statements, so rewording them there would make the polling loops below miss the wait.
  auto waiting_on = [&](const char* query_start) {
    return pool()
               .exec(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                   "wait_event_type = 'Lock' AND query LIKE $1",
                   {pg::text(std::string(query_start) + "%")})
               .one()
               .get<std::int64_t>(0) > 0;
  };
  // The copy of the step checks its link to "Linked", whose row is held here: the copy stops
  // between its step and that step's prompts.
  auto hold = pool().begin();
  // FOR UPDATE conflicts with the key-share lock PostgreSQL takes on a referenced row when a
  // foreign key is checked, so inserting a step that links to this row has to wait.
  hold.exec("SELECT 1 FROM protocols WHERE protocol_id = $1 FOR UPDATE", {pg::uuid(linked)});
  HttpAnswer copy, replaced;
  // Atomic because this thread polls it while the replacer runs. The two answers are plain
  // variables, read only after the joins.
  std::atomic<bool> replaced_done{false};
  std::thread copier([&] { copy = call("POST", path(id, "/duplicate"), "{}"); });
  while (!waiting_on("INSERT INTO protocol_steps")) std::this_thread::yield();
  // Started once the copy is known to be stuck. The replacement may then either finish or wait
  // behind the copy, and the loop below accepts both, so the test does not depend on how the
  // service keeps them apart.
  std::thread replacer([&] {
    replaced = call("PUT", path(id, "?force=true"),
                    R"({"name":"Source","steps":[{"step_name":"T","sort_order":0,"prompts":[]}]})");
    replaced_done = true;
  });
  while (!replaced_done && !waiting_on("SELECT protocol_id")) std::this_thread::yield();
  // The lock must be released before the joins, otherwise the copier would wait for it forever.
  hold.rollback();
  copier.join();
  replacer.join();

  ASSERT_EQ(copy.status, 201) << copy.body;
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  const auto v = json(copy);
  const auto& steps = v.at("steps").as_array();
  // The copy must show the source as it was before the replacement: step S with both prompts. A
  // mixture would show here as a step without its prompts.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at("step_name"), "S");
  EXPECT_EQ(steps[0].at("prompts").as_array().size(), 2u) << "the copied step keeps its prompts";
}

TEST_F(ProtocolRoutes, ListShowsTheFirstGraphFaultAsItsOnlyWarning) {
  EXPECT_EQ(call("GET", kBase).body, R"({"data":[]})");
  auto b = create(
      R"({"name":"b","steps":[{"step_name":"x","sort_order":1,"prompts":[]},{"step_name":"y","sort_order":2,"prompts":[]}]})");
  create(R"({"name":"a","steps":[]})");
  create(kThreeSteps);
  // Two faults written past the store: y depends on itself, x on a later step.
  pool().exec(
      "UPDATE protocol_steps SET depends_on_step_id = step_id WHERE protocol_id = $1 AND step_name = 'y'",
      {pg::uuid(id_of(b))});
  pool().exec(
      "UPDATE protocol_steps x SET depends_on_step_id = y.step_id FROM protocol_steps y WHERE x.protocol_id "
      "= $1 "
      "AND y.protocol_id = $1 AND x.step_name = 'x' AND y.step_name = 'y'",
      {pg::uuid(id_of(b))});
  // Ordered by the bytes of the name, the list is "Walk", "a", "b", which puts the faulty protocol
  // last.
  auto list = json(call("GET", kBase));
  const auto& data = list.at("data").as_array();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].at("name"), "Walk");  // "W" sorts before "a" in byte order
  EXPECT_EQ(data[1].at("name"), "a");
  EXPECT_EQ(bj::serialize(data[0].at("validation_warnings")), "[]");
  EXPECT_EQ(bj::serialize(data[1].at("validation_warnings")), "[]");
  // Of the two faults the one of x is reported: sort order 1 depending on 2. The self-dependence
  // of y, which comes later in the protocol, adds no second entry.
  EXPECT_EQ(bj::serialize(data[2].at("validation_warnings")),
            R"x(["a step (sort_order 1) depends on a step later in the protocol (sort_order 2)"])x");
}

TEST_F(ProtocolRoutes, UsageAndDeleteAnswerForTheOwnerOnly) {
  auto made = create(kThreeSteps);
  const Uuid id = id_of(made);
  EXPECT_EQ(
      call("GET", path(id, "/usage")).body,
      R"({"in_progress_sessions":0,"completed_sessions":0,"abandoned_sessions":0,"total_responses":0})");
  // The session stands on no step, so what ties it to the definition is its protocol_id.
  Uuid s = session(id, std::nullopt, "completed");
  auto refused = call("DELETE", path(id));
  // Deleting has no usage gate of its own as replacing does: the database refuses, and that comes
  // back as a 500 with DATABASE_ERROR.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(json(refused).at("error").at("code"), "DATABASE_ERROR");
  // The failed delete must not have removed the steps, and the session must still be counted.
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE protocol_id = $1", id), 3);
  EXPECT_EQ(json(call("GET", path(id, "/usage"))).at("completed_sessions"), 1);
  pool().exec("DELETE FROM protocol_sessions WHERE session_id = $1", {pg::uuid(s)});
  // With the session gone the same request succeeds and takes the steps with it.
  EXPECT_EQ(call("DELETE", path(id)).status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE protocol_id = $1", id), 0);
  auto again = call("DELETE", path(id));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");

  // Another user's protocol answers like a missing one on every route.
  const Uuid other = new_user();
  // Inserted by SQL because the API creates protocols for the caller.
  const Uuid foreign =
      pool()
          .exec("INSERT INTO protocols (user_id, name) VALUES ($1, 'theirs') RETURNING protocol_id",
                {pg::uuid(other)})
          .one()
          .get<Uuid>(0);
  // The PUT and POST bodies are valid, so the 404 comes from the ownership lookup and not from a
  // body check.
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", path(foreign), std::nullopt},
           {"PUT", path(foreign), R"({"name":"x","steps":[]})"},
           {"DELETE", path(foreign), std::nullopt},
           {"GET", path(foreign, "/usage"), std::nullopt},
           {"POST", path(foreign, "/duplicate"), "{}"}}) {
    auto a = call(method, target, body);
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(message(a), "not found");
  }
  // The PUT and DELETE above must not have touched the other user's row.
  EXPECT_EQ(count("SELECT count(*) FROM protocols WHERE protocol_id = $1", foreign), 1);
  EXPECT_EQ(call("GET", path(Uuid::v4())).status, 404);
  // A malformed id is a bad request, unlike a well-formed id that matches nothing.
  EXPECT_EQ(call("GET", std::string(kBase) + "/not-a-uuid").status, 400);
}

TEST_F(ProtocolRoutes, ADefinitionMayNameOnlyTheCallersProtocols) {
  const Uuid other = new_user();
  const Uuid foreign =
      pool()
          .exec("INSERT INTO protocols (user_id, name) VALUES ($1, 'theirs') RETURNING protocol_id",
                {pg::uuid(other)})
          .one()
          .get<Uuid>(0);
  const Uuid mine = id_of(create(R"({"name":"child","steps":[]})"));
  // Builds a definition with a single for_each step over the given child. Slot and link are both
  // present, so whose protocol the child is remains the one thing that can be refused.
  auto loop_over = [](const Uuid& child) {
    return R"({"name":"loop","steps":[{"step_name":"each","sort_order":0,"step_kind":"for_each",)"
           R"("iter_source_slot":"items","linked_protocol_id":")" +
           child.str() + R"(","prompts":[]}]})";
  };
  auto linked = call("POST", kBase, loop_over(foreign));
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(message(linked), "linked_protocol_id does not name one of your protocols");
  auto variant =
      call("POST", kBase, R"({"name":"v","variant_of_protocol_id":")" + foreign.str() + R"(","steps":[]})");
  EXPECT_EQ(variant.status, 400);
  EXPECT_EQ(message(variant), "variant_of_protocol_id does not name one of your protocols");
  // An id that exists nowhere gets the same message as another user's protocol, so the answer does
  // not tell the two apart.
  auto nowhere = call("POST", kBase, loop_over(Uuid::v4()));
  EXPECT_EQ(message(nowhere), "linked_protocol_id does not name one of your protocols");

  auto ok = create(loop_over(mine));
  // The protocol has no sessions, so no force is needed and the refusal comes from the link.
  auto replaced = call("PUT", path(id_of(ok)), loop_over(foreign));
  EXPECT_EQ(replaced.status, 400);
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE linked_protocol_id = $1", foreign), 0);
  // The one remaining link is the step made before the refused PUT, which shows that the old
  // definition survived. This count has to come before the next create, which adds another link to
  // the same child.
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE linked_protocol_id = $1", mine), 1);
  // A user_input step may carry a link too.
  create(R"({"name":"ref","steps":[{"step_name":"see","sort_order":0,"linked_protocol_id":")" + mine.str() +
         R"(","prompts":[]}]})");
}

}  // namespace
