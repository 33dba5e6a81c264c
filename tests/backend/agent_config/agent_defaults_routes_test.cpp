// The agent defaults routes over HTTP on 127.0.0.1 with the real database: the four profiles
// with their effective values, and a PUT that checks every member before it writes anything.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "backend/agent_config/agent_config_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Requests go through HTTP while the checks read the tables directly for caller_, so a wrong
// answer and a wrong write can be told apart.
class AgentDefaultsRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  HttpAnswer put(const std::string& body) const { return call("PUT", "/api/settings/agent-defaults", body); }
  // The status is checked with EXPECT because GoogleTest's ASSERT macros return without a value
  // and cannot be used in a function that returns one.
  bj::value get() const {
    auto answer = call("GET", "/api/settings/agent-defaults");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json(answer);
  }
  // The row of user_agent_defaults and the loop-limit rows, as text, to compare before and after.
  std::string stored() const {
    auto defaults = pool().exec(
        "SELECT row_to_json(d)::text FROM (SELECT default_enabled_tools, default_preset_id, "
        "default_persona_id, default_fs_roots FROM user_agent_defaults WHERE user_id = $1) d",
        {pg::uuid(caller_)});
    // The ordering makes the text comparable between calls. json_agg over no rows gives NULL,
    // which coalesce turns into an empty text, so a user with nothing stored reads as "none|".
    auto limits = pool().exec(
        "SELECT coalesce(json_agg(l ORDER BY model_kind, conversation_class)::text, '') FROM "
        "(SELECT model_kind, conversation_class, max_iterations, max_same_tool_same_input, "
        "stuck_cap, max_consecutive_tool_errors FROM user_loop_limits WHERE user_id = $1) l",
        {pg::uuid(caller_)});
    return (defaults.empty() ? std::string("none") : defaults[0].get<std::string>(0)) + "|" +
           limits[0].get<std::string>(0);
  }
  // A default persona is checked against a key in the database, so tests that set one need a real
  // row.
  Uuid persona() const {
    return pool()
        .exec(
            "INSERT INTO personas (user_id, name, system_prompt) VALUES ($1, 'P', 'p') RETURNING persona_id",
            {pg::uuid(caller_)})
        .one()
        .get<Uuid>(0);
  }
};

// The whole body is compared as text, which fixes the order of the profiles: local manual, local
// workflow, cloud manual, cloud workflow. Later tests index loop_limits by it, with 2 for cloud
// manual. The plain limits are what the user stored, null here, and the effective ones are what
// applies.
TEST_F(AgentDefaultsRoutes, NewUserHasNoDefaultsAndFourProfilesWithTheirBuiltInValues) {
  EXPECT_EQ(
      boost::json::serialize(get()),
      R"({"default_enabled_tools":null,"default_preset_id":null,"default_persona_id":null,"default_fs_roots":null,)"
      R"("default_agent_model":"claude-sonnet-4-20250514","loop_limits":[)"
      R"({"model_kind":"local","conversation_class":"manual","max_iterations":null,"max_same_tool_same_input":null,"stuck_cap":null,"max_consecutive_tool_errors":null,"effective_max_iterations":20,"effective_max_same_tool_same_input":6,"effective_stuck_cap":8,"effective_max_consecutive_tool_errors":2},)"
      R"({"model_kind":"local","conversation_class":"workflow","max_iterations":null,"max_same_tool_same_input":null,"stuck_cap":null,"max_consecutive_tool_errors":null,"effective_max_iterations":8,"effective_max_same_tool_same_input":6,"effective_stuck_cap":6,"effective_max_consecutive_tool_errors":2},)"
      R"({"model_kind":"cloud","conversation_class":"manual","max_iterations":null,"max_same_tool_same_input":null,"stuck_cap":null,"max_consecutive_tool_errors":null,"effective_max_iterations":30,"effective_max_same_tool_same_input":6,"effective_stuck_cap":10,"effective_max_consecutive_tool_errors":3},)"
      R"({"model_kind":"cloud","conversation_class":"workflow","max_iterations":null,"max_same_tool_same_input":null,"stuck_cap":null,"max_consecutive_tool_errors":null,"effective_max_iterations":12,"effective_max_same_tool_same_input":6,"effective_stuck_cap":8,"effective_max_consecutive_tool_errors":2}]})");
}

TEST_F(AgentDefaultsRoutes, RefusedBodiesWriteNothing) {
  const Uuid p = persona();
  // Something has to be stored first, or a refused request that cleared or overwrote values could
  // go unnoticed.
  ASSERT_EQ(
      put(R"({"default_fs_roots":["/keep"],"loop_limits":[{"model_kind":"cloud","conversation_class":"manual","stuck_cap":4}]})")
          .status,
      200);
  const auto before = stored();
  // Expected both for an empty body and for a null loop_limits: null clears the other members but
  // does not count as supplying this one.
  const std::string supply =
      "supply at least one of default_enabled_tools, default_preset_id, default_persona_id, "
      "default_fs_roots, or "
      "loop_limits (use null to clear)";
  struct Case {
    std::string body;
    std::string message;
  };
  // Several bodies put a valid member or profile beside the bad one. With 50 for cloud manual and
  // 101 for local manual, for instance, writing the first before checking the second would change
  // stored(). The bounds are probed just outside: 0 and 101 for max_iterations, 1 for
  // max_same_tool_same_input.
  const Case cases[] = {
      {"{}", supply},
      {R"({"loop_limits":null})", supply},
      {R"({"default_persona_id":")" + p.str() + R"(","default_enabled_tools":["grep","no_such_tool"]})",
       "Unknown tool name: 'no_such_tool'"},
      {R"({"default_persona_id":")" + p.str() +
           R"(","loop_limits":[{"model_kind":"gpu","conversation_class":"manual"}]})",
       "invalid model_kind: gpu"},
      {R"({"default_fs_roots":[],"loop_limits":[{"model_kind":"local","conversation_class":"batch"}]})",
       "invalid conversation_class: batch"},
      {R"({"default_persona_id":")" + p.str() +
           R"(","loop_limits":[{"model_kind":"cloud","conversation_class":"manual","max_iterations":50},{"model_kind":"local","conversation_class":"manual","max_iterations":101}]})",
       "max_iterations must be between 1 and 100"},
      {R"({"loop_limits":[{"model_kind":"cloud","conversation_class":"manual","max_same_tool_same_input":1}]})",
       "max_same_tool_same_input must be between 2 and 50"},
      {R"({"loop_limits":[{"model_kind":"cloud","conversation_class":"manual","max_iterations":0}]})",
       "max_iterations must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    auto answer = put(c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(message(answer), c.message) << c.body;
    EXPECT_EQ(stored(), before) << c.body;
  }
  // A persona id that does not exist fails on its key, and the folders written with it roll back.
  auto missing = put(R"({"default_fs_roots":["/other"],"default_persona_id":")" + Uuid::v4().str() + R"("})");
  // Unlike the cases above, this is found by the database during the write and not by the check of
  // the body, hence 500 and not 400.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(stored(), before);
}

TEST_F(AgentDefaultsRoutes, WritesMergeProfilesAndNullsClear) {
  const Uuid p = persona();
  // Cloud manual is named twice, and the entries must add up: 50 from the first and a stuck_cap of
  // 1 from the second. The 100 for local workflow is the highest value allowed.
  auto answer = put(R"({"default_enabled_tools":["grep","rag_search"],"default_persona_id":")" + p.str() +
                    R"(","default_fs_roots":[],"loop_limits":[)"
                    R"({"model_kind":"cloud","conversation_class":"manual","max_iterations":50},)"
                    R"({"model_kind":"cloud","conversation_class":"manual","stuck_cap":1},)"
                    R"({"model_kind":"local","conversation_class":"workflow","max_iterations":100}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto v = json(answer);
  EXPECT_EQ(v.at("default_enabled_tools"), bj::array({"grep", "rag_search"}));
  EXPECT_EQ(v.at("default_persona_id"), bj::value(p.str()));
  // An empty list is a stored value of its own and must not come back as null.
  EXPECT_EQ(v.at("default_fs_roots"), bj::array());
  // This reference points into `v` and is not to be used once `v` is assigned again below.
  const auto& cloud_manual = v.at("loop_limits").at(2);
  EXPECT_EQ(cloud_manual.at("max_iterations"), 50);
  EXPECT_EQ(cloud_manual.at("stuck_cap"), 1);
  // Neither entry sets this limit, so the built-in value for cloud manual, 3, still applies.
  EXPECT_EQ(cloud_manual.at("effective_max_consecutive_tool_errors"), 3);
  EXPECT_EQ(v.at("loop_limits").at(1).at("effective_max_iterations"), 100);

  // Nulls clear; a profile of nulls is deleted and reads its built-in values again.
  answer =
      put(R"({"default_enabled_tools":null,"default_fs_roots":null,"loop_limits":[)"
          R"({"model_kind":"cloud","conversation_class":"manual","max_iterations":null,"stuck_cap":null}]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  v = json(answer);
  EXPECT_TRUE(v.at("default_enabled_tools").is_null());
  EXPECT_TRUE(v.at("default_fs_roots").is_null());
  // The second request does not name the persona, and a member left out keeps its value; clearing
  // takes an explicit null.
  EXPECT_EQ(v.at("default_persona_id"), bj::value(p.str()));
  EXPECT_TRUE(v.at("loop_limits").at(2).at("max_iterations").is_null());
  EXPECT_EQ(v.at("loop_limits").at(2).at("effective_max_iterations"), 30);
  // The answer would look the same for a row full of nulls, so the table itself is asked. The
  // count is limited to cloud because the local workflow row from the first request is still
  // there.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM user_loop_limits WHERE user_id = $1 AND model_kind = 'cloud'",
                      {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            0);
  // An empty list does count as supplying loop_limits, unlike null, and changes nothing. The
  // request after it takes the lowest value allowed, 1.
  EXPECT_EQ(put(R"({"loop_limits":[]})").status, 200);
  EXPECT_EQ(
      put(R"({"loop_limits":[{"model_kind":"local","conversation_class":"manual","max_iterations":1}]})")
          .status,
      200);
}

TEST_F(AgentDefaultsRoutes, AProfileUpdateWaitsForAnotherWriterAndKeepsWhatItCommitted) {
  // Another writer holds the profile's row, one that was stored before or one it is inserting;
  // the update of another limit waits for it and is merged into what it committed.
  struct Case {
    std::string name;
    std::string writer;
  };
  const Case cases[] = {
      {"changed row",
       "UPDATE user_loop_limits SET stuck_cap = 5 WHERE user_id = $1 AND model_kind = 'cloud' AND "
       "conversation_class = 'manual'"},
      {"new row",
       "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, stuck_cap) "
       "VALUES ($1, 'cloud', 'manual', 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a committed row behind, which would make the INSERT of the second fail
    // on its key.
    pool().exec("DELETE FROM user_loop_limits WHERE user_id = $1", {pg::uuid(caller_)});
    // Just this case has a committed row to lock. In the other, the request meets a row that is
    // not yet committed and has to wait on its key, where a plain read would see no profile at
    // all.
    if (c.name == "changed row")
      pool().exec(
          "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, max_iterations) "
          "VALUES ($1, 'cloud', 'manual', 40)",
          {pg::uuid(caller_)});
    auto tx = pool().begin();
    tx.exec(c.writer, {pg::uuid(caller_)});
    // The request needs a thread of its own, since it blocks until the transaction below commits.
    auto answer = std::async(std::launch::async, [&] {
      return put(
          R"({"loop_limits":[{"model_kind":"cloud","conversation_class":"manual","max_iterations":50}]})");
    });
    // The result is kept and asserted only after the commit. Leaving the test here would destroy
    // `answer` before `tx`, and the destructor of a future from std::async waits for its thread,
    // which itself waits for the row that `tx` still holds.
    const bool waited = zarvo_agent_config_test::a_statement_waits_on(pool(), "user_loop_limits");
    tx.commit();
    auto written = answer.get();
    ASSERT_TRUE(waited);
    ASSERT_EQ(written.status, 200) << written.body;
    const auto listed = json(written);
    const auto& cloud_manual = listed.at("loop_limits").at(2);
    // The request sent 50 and the other writer 5. Both must be there: a stuck_cap of null would
    // mean that the request merged into the state from before the wait.
    EXPECT_EQ(cloud_manual.at("max_iterations"), 50);
    EXPECT_EQ(cloud_manual.at("stuck_cap"), 5);
    // The row is read as well, so that the answer cannot show a merge that was not stored.
    auto row = pool()
                   .exec(
                       "SELECT max_iterations, stuck_cap FROM user_loop_limits WHERE user_id = $1 AND "
                       "model_kind = 'cloud' AND conversation_class = 'manual'",
                       {pg::uuid(caller_)})
                   .one();
    EXPECT_EQ(row.get<std::int32_t>(0), 50);
    EXPECT_EQ(row.get<std::optional<std::int32_t>>(1), 5);
  }
}

// Locking in the order of the request would deadlock here: the first would hold cloud and want
// local, while the second held local and wanted cloud. PostgreSQL ends such a cycle by failing one
// transaction, so two answers of 200 show that the order in the body does not decide the order of
// the locks.
TEST_F(AgentDefaultsRoutes, TwoUpdatesNamingProfilesInOppositeOrdersBothComplete) {
  pool().exec(
      "INSERT INTO user_loop_limits (user_id, model_kind, conversation_class, max_iterations) "
      "VALUES ($1, 'cloud', 'manual', 40)",
      {pg::uuid(caller_)});
  // The first profile's row is held: the first request waits for it, then the second, which
  // names the other profile first. Locked rows are granted in the order their waiters came.
  auto tx = pool().begin();
  tx.exec(
      "SELECT * FROM user_loop_limits WHERE user_id = $1 AND model_kind = 'cloud' AND "
      "conversation_class = 'manual' FOR UPDATE",
      {pg::uuid(caller_)});
  auto first = std::async(std::launch::async, [&] {
    return put(R"({"loop_limits":[{"model_kind":"cloud","conversation_class":"manual","max_iterations":50},)"
               R"({"model_kind":"local","conversation_class":"manual","max_iterations":60}]})");
  });
  // The second request starts after this wait, which puts the first at the head of the queue for
  // the row.
  const bool first_waited = zarvo_agent_config_test::a_statement_waits_on(pool(), "user_loop_limits");
  auto second = std::async(std::launch::async, [&] {
    return put(R"({"loop_limits":[{"model_kind":"local","conversation_class":"manual","stuck_cap":7},)"
               R"({"model_kind":"cloud","conversation_class":"manual","stuck_cap":8}]})");
  });
  // Two waiting statements mean that both requests are under way and blocked at once; without that
  // overlap the test would pass without trying anything.
  const bool both_waited = zarvo_agent_config_test::a_statement_waits_on(pool(), "user_loop_limits", 2);
  // The commit comes before the assertions for the same reason as in the test above: the futures
  // would otherwise wait on a lock that this test still holds.
  tx.commit();
  auto first_answer = first.get();
  auto second_answer = second.get();
  ASSERT_TRUE(first_waited);
  ASSERT_TRUE(both_waited);
  EXPECT_EQ(first_answer.status, 200) << first_answer.body;
  EXPECT_EQ(second_answer.status, 200) << second_answer.body;
  const auto listed = get();
  // Each request set one limit per profile, so neither may overwrite the other: local manual,
  // which had no row, ends with 60 and 7, and cloud manual with 50 in place of 40 and with 8.
  EXPECT_EQ(listed.at("loop_limits").at(0).at("max_iterations"), 60);
  EXPECT_EQ(listed.at("loop_limits").at(0).at("stuck_cap"), 7);
  EXPECT_EQ(listed.at("loop_limits").at(2).at("max_iterations"), 50);
  EXPECT_EQ(listed.at("loop_limits").at(2).at("stuck_cap"), 8);
}

}  // namespace
