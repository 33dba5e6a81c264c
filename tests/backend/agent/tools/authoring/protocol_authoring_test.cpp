// The protocol authoring tools through the default registry on a real database: creates with
// their dependency and for-each refusals (nothing of a refused protocol stays), the full
// replacement refused while the protocol has session history unless forced, ownership, and the
// approval gate that queues before any check that needs the database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

// Drives the create, update and delete tools for protocols through the default registry and checks
// both the text of each answer and the rows left in the database. The fixture makes a new user for
// each test, and its context carries that user, the pool and the approval flag into the registry.
// A call comes back as one string starting "ok: " or "error: ", so a test can compare a refusal
// whole or cut off four characters and parse the JSON. Row counts bind the same user, which keeps
// other users' protocols out of them.
class ProtocolAuthoring : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override { user_ = new_user(); }
  Uuid new_user() const {
    const Uuid id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  // A null `user` means the fixture's own user; passing the address of another id makes the same
  // call as a different caller.
  ToolContext ctx(bool require_approval = false, const Uuid* user = nullptr) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user ? *user : user_;
    c.require_approval = require_approval;
    c.tool_use_id = "toolu_p";
    return c;
  }
  // The arguments are parsed here, before the registry sees them, so they must be valid JSON even
  // where a test wants the tool to refuse them.
  std::string run(std::string_view tool, const std::string& args, const ToolContext& c) const {
    auto result = registry_.execute(tool, platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  std::string run(std::string_view tool, const std::string& args) const { return run(tool, args, ctx()); }
  // A count over the test user's rows ($1 is the user).
  std::int64_t count(const std::string& sql) const {
    // Every query passed in has to mention $1 and return a single bigint, which count(*) does.
    return pool().exec(sql, {pg::uuid(user_)}).one().get<std::int64_t>(0);
  }
  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value; after a
  // failure the parsing below still runs on the error text.
  Uuid created(const std::string& args) const {
    auto text = run("create_protocol", args);
    EXPECT_EQ(text.rfind("ok: ", 0), 0u) << text;
    return *Uuid::parse(platform::json::parse_value(text.substr(4)).at("protocol_id").as_string());
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
};

// Three steps whose third (array position 2) depends on `index`, with the given sort orders.
std::string three_steps(int index, int first_order = 0) {
  // Step "a" depends on array position 2, which is "c" with sort order 2. With the default sort
  // order 0 for "a" that is a dependency on a later step, so this payload carries one fault
  // whatever `index` is.
  return R"({"name":"Deps","steps":[
    {"step_name":"a","sort_order":)" +
         std::to_string(first_order) + R"(,"prompts":[],"depends_on_step_index":2},
    {"step_name":"b","sort_order":1,"prompts":[]},
    {"step_name":"c","sort_order":2,"prompts":[],"depends_on_step_index":)" +
         std::to_string(index) + "}]}";
}

TEST_F(ProtocolAuthoring, CreatesAndTheirRefusals) {
  auto empty = run("create_protocol", R"({"name":"Empty","steps":[]})");
  // The id is new on each run, so it is read from the answer and put back into the expected text;
  // comparing the whole string then also fixes the key order.
  auto answer = platform::json::parse_value(empty.substr(4));
  EXPECT_EQ(empty, R"(ok: {"name":"Empty","protocol_id":")" +
                       std::string(answer.at("protocol_id").as_string()) + R"(","status":"created"})");

  // A real protocol to link to, so that the blank slot name below is what the loop step is refused
  // for.
  const Uuid child = created(R"({"name":"Child","steps":[{"step_name":"x","sort_order":0,"prompts":[]}]})");
  const auto protocols_before = count("SELECT count(*) FROM protocols WHERE user_id = $1");
  // This counts the steps of the whole table, so a step left without its protocol would show as
  // well. The condition is true for every row and is there because `count` always binds $1.
  const auto steps_before = count("SELECT count(*) FROM protocol_steps WHERE $1::uuid IS NOT NULL");
  // The valid "ask" step stands before the faulty one, so a create that kept rows written before
  // the fault would be caught by the three counts below. A slot name of three spaces is treated as
  // missing.
  EXPECT_EQ(run("create_protocol", R"({"name":"Loop","steps":[
      {"step_name":"ask","sort_order":0,"prompts":[{"prompt_text":"items?","sort_order":0,"slot_name":"items"}]},
      {"step_name":"each","sort_order":1,"step_kind":"for_each","iter_source_slot":"   ","linked_protocol_id":")" +
                                       child.str() + R"(","prompts":[]}]})"),
            "error: Invalid input: Bad request: for_each step requires iter_source_slot");
  EXPECT_EQ(count("SELECT count(*) FROM protocols WHERE user_id = $1"), protocols_before);
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps WHERE $1::uuid IS NOT NULL"), steps_before);
  EXPECT_EQ(count("SELECT count(*) FROM protocol_prompts p JOIN protocol_steps s USING (step_id) JOIN "
                  "protocols r USING (protocol_id) WHERE r.user_id = $1 AND p.prompt_text = 'items?'"),
            0);

  // Position 2 pointing at itself, or past the end; the first array step breaks the sort-order
  // rule (it depends on a later step) but the first-pass fault is the one reported.
  EXPECT_EQ(run("create_protocol", three_steps(2)),
            "error: Invalid input: Bad request: step at index 2 cannot depend on itself");
  // Three steps have positions 0 to 2, so 5 is past the end.
  EXPECT_EQ(
      run("create_protocol", three_steps(5)),
      "error: Invalid input: Bad request: step at index 2 declares depends_on_step_index = 5 but the request "
      "only has 3 steps");
  // Here "c" depends on position 1, whose sort order 1 comes before its own 2, so that link is
  // valid. What remains is "a" at sort order 0 depending on "c" at 2.
  EXPECT_EQ(run("create_protocol", three_steps(1)),
            "error: Invalid input: Bad request: a step (sort_order 0) cannot depend on a step later in the "
            "protocol "
            "(sort_order 2)");
  // Keys the schema does not offer are stored all the same.
  const Uuid typed = created(R"({"name":"Typed","steps":[
      {"step_name":"s","sort_order":0,"step_kind":"internal_reasoning","prompts":[{"prompt_text":"rate","sort_order":0,"prompt_type":"scale","scale_max":9}]}]})");
  // The protocol has one step with one prompt, so the join gives the single row that one() needs,
  // and joining the columns checks all three at once.
  EXPECT_EQ(pool()
                .exec("SELECT s.step_kind::text || '/' || p.prompt_type::text || '/' || p.scale_max FROM "
                      "protocol_steps s JOIN protocol_prompts p USING (step_id) WHERE s.protocol_id = $1",
                      {pg::uuid(typed)})
                .one()
                .get<std::string>(0),
            "internal_reasoning/scale/9");
  // Leaving out `steps` is a payload error, unlike the empty list accepted at the start. Only the
  // beginning of the message is compared.
  EXPECT_EQ(run("create_protocol", R"({"name":"No steps"})")
                .rfind("error: Invalid input: invalid create_protocol payload: ", 0),
            0u);
}

TEST_F(ProtocolAuthoring, ReplacingAProtocolWithHistoryNeedsForce) {
  // Description and category are filled in so that their clearing by the replacement can be seen
  // later.
  const Uuid id = created(R"({"name":"Intake","description":"d","category":"c","steps":[
      {"step_name":"one","sort_order":0,"prompts":[{"prompt_text":"q?","sort_order":0}]}]})");
  // A fragment that starts with a comma and leaves the object open: `with_id` goes before it, then
  // an optional `force`, then the closing brace.
  const std::string replacement =
      R"(,"name":"Intake 2","steps":[{"step_name":"new","sort_order":0,"prompts":[{"prompt_text":"n?","sort_order":0}]}])";
  const std::string with_id = R"({"protocol_id":")" + id.str() + R"(")";
  pool().exec("INSERT INTO protocol_sessions (protocol_id, user_id, status) VALUES ($1, $2, 'completed')",
              {pg::uuid(id), pg::uuid(user_)});
  // No status is given, and the refusal below counts this session as in progress. It stands on the
  // protocol's only step, which the replacement will remove.
  const Uuid running =
      pool()
          .exec(
              "INSERT INTO protocol_sessions (protocol_id, user_id, current_step_id) SELECT $1, $2, "
              "step_id FROM protocol_steps WHERE protocol_id = $1 RETURNING session_id",
              {pg::uuid(id), pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  // Force absent, the string "true" and the number 1 are all refused; the JSON boolean further
  // down is what gets through.
  for (const char* force : {"", R"(,"force":"true")", R"(,"force":1)"}) {
    auto refused = run("update_protocol", with_id + replacement + force + "}");
    EXPECT_EQ(
        refused,
        "error: Invalid input: Protocol has session history (1 in progress, 1 completed, 0 abandoned "
        "sessions; "
        "0 recorded responses). Replacing its definition abandons the running sessions and detaches the "
        "recorded answers from their prompts; pass `force: true` to replace it anyway.")
        << force;
  }
  // The old step is still there after three refused replacements.
  EXPECT_EQ(count("SELECT count(*) FROM protocol_steps s JOIN protocols r USING (protocol_id) WHERE "
                  "r.user_id = $1 AND s.step_name = 'one'"),
            1);

  EXPECT_EQ(run("update_protocol", with_id + replacement + R"(,"force":true})"),
            R"(ok: {"protocol_id":")" + id.str() + R"(","status":"updated"})");
  auto row =
      pool()
          .exec("SELECT name, description, category FROM protocols WHERE protocol_id = $1", {pg::uuid(id)})
          .one();
  EXPECT_EQ(row.get<std::string>(0), "Intake 2");
  // Absent description and category clear the stored ones.
  EXPECT_FALSE(row.get<std::optional<std::string>>(1));
  EXPECT_FALSE(row.get<std::optional<std::string>>(2));
  // The running session's row outlives the replacement and is marked abandoned, as the refusal
  // text announced.
  EXPECT_EQ(pool()
                .exec("SELECT status::text FROM protocol_sessions WHERE session_id = $1", {pg::uuid(running)})
                .one()
                .get<std::string>(0),
            "abandoned");

  // Force is set, so the session history cannot be the reason for the refusal. Another user gets
  // "not found", which does not tell them that the protocol exists.
  const Uuid other = new_user();
  EXPECT_EQ(run("update_protocol", with_id + replacement + R"(,"force":true})", ctx(false, &other)),
            "error: Invalid input: Not found: not found");
  EXPECT_EQ(run("delete_protocol", with_id + "}", ctx(false, &other)),
            "error: Invalid input: Not found: not found");
  // Its sessions hold it: the database refuses the delete and the protocol stays.
  EXPECT_EQ(run("delete_protocol", with_id + "}").rfind("error: Invalid input: Database error: ", 0), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM protocols WHERE user_id = $1 AND name = 'Intake 2'"), 1);
  // The name has the wrong type and `steps` is missing, yet the placeholder id is what gets
  // reported, so that check comes first.
  EXPECT_EQ(run("update_protocol", R"({"protocol_id":"TBD","name":1})")
                .rfind("error: Invalid input: 'protocol_id' was given the placeholder", 0),
            0u);
}

TEST_F(ProtocolAuthoring, WithApprovalEveryWriteIsQueuedBeforeItsChecks) {
  // No protocol has this id, so an update or delete that looked it up would fail.
  const std::string id = Uuid::v4().str();
  // Each of these calls would be refused if it ran: the create for its dependency on a later step,
  // the other two for the unknown id. An "ok" therefore shows that the gate came first.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"create_protocol", three_steps(1)},
           {"update_protocol", R"({"protocol_id":")" + id + R"(","name":"X","steps":[]})"},
           {"delete_protocol", R"({"protocol_id":")" + id + R"("})"}}) {
    auto text = run(tool, args, ctx(true));
    // ASSERT ends the test here, because an error text could not be parsed as JSON below.
    ASSERT_EQ(text.rfind("ok: ", 0), 0u) << text;
    auto answer = platform::json::parse_value(text.substr(4));
    EXPECT_EQ(answer.at("status"), "pending_approval");
    EXPECT_EQ(answer.at("tool"), boost::json::value(tool));
  }
  // The doubled quotes are SQL escapes; the stored summary reads Create protocol 'Deps'.
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1 AND display_summary = "
                  "'Create protocol ''Deps'''"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM protocols WHERE user_id = $1"), 0);
  // The shape of the payload is checked ahead of the gate, so a create without `steps` is refused
  // even with approval on.
  EXPECT_EQ(run("create_protocol", R"({"name":"No steps"})", ctx(true))
                .rfind("error: Invalid input: invalid create_protocol payload: ", 0),
            0u);
  // Three is one row for each call of the loop; the refused create added none.
  EXPECT_EQ(count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1"), 3);
}

}  // namespace
