// The skill authoring tools through the default registry on a real database: what create trims
// and stores, the partial update that leaves `updated_at` alone, the refusals before the gate,
// another user's skill, and a delete that matched nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolContext;

// Runs the create, update and delete tools for skills through the default registry and compares
// their answers with the stored skill rows and the queue of pending actions. Each test starts with
// a new user held in the fixture, and every context is built from that field at the time of the
// call, so changing the field changes the caller. Results are flattened to a string starting "ok:
// " or "error: ", from which tests cut four characters before parsing. With approval on, an
// accepted call adds a queue row and leaves the skills alone, while a refused one adds nothing.
class SkillAuthoringTools : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override { user_ = new_user(); }
  static Uuid new_user() {
    const Uuid id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  ToolContext ctx(bool require_approval = false) const {
    ToolContext c;
    c.db = shared_pool();
    c.user_id = user_;
    c.tool_use_id = "toolu_s";
    c.require_approval = require_approval;
    return c;
  }
  // Invalid JSON in `args` fails in this parse and does not reach the tool.
  std::string run(std::string_view tool, const std::string& args, const ToolContext& c) const {
    auto result = registry_.execute(tool, platform::json::parse_value(args), c);
    return (result.is_error() ? "error: " : "ok: ") + result.content;
  }
  // Approval is off here, so the tool acts at once.
  std::string run(std::string_view tool, const std::string& args) const { return run(tool, args, ctx()); }
  std::int64_t count(const std::string& sql) const {
    return pool().exec(sql, {pg::uuid(user_)}).one().get<std::int64_t>(0);
  }
  // Tests compare this number to tell a refusal ahead of the gate, which leaves it unchanged, from
  // a queued call, which adds one.
  std::int64_t outbox() const {
    return count("SELECT count(*) FROM pending_external_actions WHERE user_id = $1");
  }
  // (name, description, body) of the user's skill, description and body "<null>" for NULL.
  std::tuple<std::string, std::string, std::string> row_of(const std::string& id) const {
    // The query does not filter by user, so a row can be read whoever `user_` is at the moment.
    // The row must exist, since one() is asked for it.
    auto row = pool()
                   .exec(
                       "SELECT name, coalesce(description, '<null>'), coalesce(body, '<null>') FROM skills "
                       "WHERE skill_id = $1",
                       {pg::uuid(*Uuid::parse(id))})
                   .one();
    return {row.get<std::string>(0), row.get<std::string>(1), row.get<std::string>(2)};
  }

  zarvo_backend::agent::registry::ToolRegistry registry_ =
      zarvo_backend::agent::registry::build_default_registry();
  Uuid user_;
};

TEST_F(SkillAuthoringTools, CreateTrimsNameAndBodyAndStoresAnEmptyDescription) {
  // The \n in the raw string is a JSON escape, so the body arrives with real line breaks around
  // it, and these are trimmed along with the spaces.
  auto answer = run("create_skill", R"({"name":"  Weekly Review_2  ","body":"\n  Step one.\n  "})");
  ASSERT_EQ(answer.rfind("ok: ", 0), 0u) << answer;
  auto created = platform::json::parse_value(answer.substr(4));
  EXPECT_EQ(created.at("name"), "Weekly Review_2");
  EXPECT_EQ(created.at("status"), "created");
  const std::string id(created.at("skill_id").as_string());
  EXPECT_EQ(answer, R"(ok: {"name":"Weekly Review_2","skill_id":")" + id + R"(","status":"created"})");
  // The description was not sent and is stored as an empty string; a NULL would have come back as
  // "<null>".
  EXPECT_EQ(row_of(id),
            std::make_tuple(std::string("Weekly Review_2"), std::string(""), std::string("Step one.")));
  EXPECT_EQ(
      pool()
          .exec("SELECT folder_path IS NULL FROM skills WHERE skill_id = $1", {pg::uuid(*Uuid::parse(id))})
          .one()
          .get<bool>(0),
      true);

  // The description is kept as sent.
  auto described = run("create_skill", R"({"name":"b","description":"  when b  ","body":"x"})");
  ASSERT_EQ(described.rfind("ok: ", 0), 0u) << described;
  EXPECT_EQ(std::get<1>(row_of(
                std::string(platform::json::parse_value(described.substr(4)).at("skill_id").as_string()))),
            "  when b  ");

  struct Case {
    std::string args;
    std::string expected;
  };
  // Absent, blank, wrongly typed and null values all give the same "missing or empty" message for
  // their field.
  const Case cases[] = {
      {R"({"body":"x"})", "error: Invalid input: missing or empty 'name'"},
      {R"({"name":"  ","body":"x"})", "error: Invalid input: missing or empty 'name'"},
      {R"({"name":5,"body":"x"})", "error: Invalid input: missing or empty 'name'"},
      {R"({"name":"n","body":" \n "})", "error: Invalid input: missing or empty 'body'"},
      {R"({"name":"n","body":null})", "error: Invalid input: missing or empty 'body'"},
  };
  // Approval is on for these calls, so the empty queue checked next shows that they were refused
  // before the gate.
  for (const auto& c : cases) EXPECT_EQ(run("create_skill", c.args, ctx(true)), c.expected) << c.args;
  EXPECT_EQ(outbox(), 0);
  // This user already has a skill named "b", and a different body does not make the second one
  // acceptable.
  const auto duplicate = run("create_skill", R"({"name":"b","body":"again"})");
  EXPECT_EQ(duplicate.rfind("error: Invalid input: Failed to create skill: ", 0), 0u) << duplicate;
  // The JSON escape puts a zero byte in the name, which PostgreSQL text cannot hold, so the
  // failure comes from storing the row.
  const auto nul = run("create_skill", R"({"name":"a\u0000b","body":"x"})");
  EXPECT_EQ(nul.rfind("error: Invalid input: Failed to create skill: ", 0), 0u) << nul;
  // Quotes and SQL words in a name are stored as plain data, and the answer escapes the double
  // quotes as JSON requires.
  const auto quoted = run("create_skill", R"({"name":"it's \"q\"; DROP TABLE skills","body":"x"})");
  EXPECT_EQ(quoted.rfind(R"(ok: {"name":"it's \"q\"; DROP TABLE skills","skill_id":")", 0), 0u) << quoted;
  // The three are "Weekly Review_2", "b" and the quoted name; the refused calls left nothing.
  EXPECT_EQ(count("SELECT count(*) FROM skills WHERE user_id = $1"), 3);

  // Queued: the summary carries the trimmed name, the input the arguments as sent.
  const std::string args = R"({"name":"  c  ","body":"y","extra":[1]})";
  ASSERT_EQ(run("create_skill", args, ctx(true))
                .rfind(R"(ok: {"message":"External action queued for review: Create skill 'c'.)", 0),
            0u);
  // The queue was empty before the call above, so this user has exactly the one row that one()
  // expects.
  auto row = pool()
                 .exec("SELECT tool_name, tool_input::text FROM pending_external_actions WHERE user_id = $1",
                       {pg::uuid(user_)})
                 .one();
  EXPECT_EQ(row.get<std::string>(0), "create_skill");
  // Both sides are compared as parsed values, so spacing and key order do not matter. The
  // untrimmed name and the unknown key "extra" must both have survived.
  EXPECT_EQ(platform::json::parse_value(row.get<std::string>(1)), platform::json::parse_value(args));
  // Still three: queueing "c" did not create it.
  EXPECT_EQ(count("SELECT count(*) FROM skills WHERE user_id = $1"), 3);
}

TEST_F(SkillAuthoringTools, UpdateSetsOnlyTheGivenStringsAndLeavesUpdatedAtAlone) {
  auto created = platform::json::parse_value(
      run("create_skill", R"({"name":"s","description":"keep me","body":"old"})").substr(4));
  const std::string id(created.at("skill_id").as_string());
  // A fixed date in the past makes any later write of the current time visible.
  pool().exec("UPDATE skills SET updated_at = '2020-01-02T03:04:05Z' WHERE skill_id = $1",
              {pg::uuid(*Uuid::parse(id))});
  // The object is left open so that each call can add its own fields and the closing brace.
  const std::string target = R"({"skill_id":")" + id + "\"";

  const auto before = outbox();
  EXPECT_EQ(run("update_skill", target + "}", ctx(true)),
            "error: Invalid input: nothing to update: provide at least one of name, description, body");
  // Values that are not strings count as absent.
  EXPECT_EQ(run("update_skill", target + R"(,"name":null,"description":3,"body":{}})", ctx(true)),
            "error: Invalid input: nothing to update: provide at least one of name, description, body");
  EXPECT_EQ(outbox(), before);

  // The name is trimmed but the body keeps its spaces, unlike in create, where both are trimmed. A
  // null description counts as absent and leaves "keep me" in place.
  EXPECT_EQ(run("update_skill", target + R"(,"name":"  s2  ","body":"  new  ","description":null})"),
            R"(ok: {"name":"s2","skill_id":")" + id + R"(","status":"updated"})");
  EXPECT_EQ(row_of(id), std::make_tuple(std::string("s2"), std::string("keep me"), std::string("  new  ")));
  // The comparison is made in the database, so the session's time zone and text format play no
  // part.
  EXPECT_EQ(pool()
                .exec("SELECT updated_at = '2020-01-02T03:04:05Z' FROM skills WHERE skill_id = $1",
                      {pg::uuid(*Uuid::parse(id))})
                .one()
                .get<bool>(0),
            true);
  // A blank name is present and stored empty; an empty description clears it to "".
  EXPECT_EQ(run("update_skill", target + R"(,"name":"   ","description":""})"),
            R"(ok: {"name":"","skill_id":")" + id + R"(","status":"updated"})");
  EXPECT_EQ(row_of(id), std::make_tuple(std::string(""), std::string(""), std::string("  new  ")));

  // Contexts take `user_` when they are built, so swapping the field makes the next calls come
  // from a stranger; the owner is put back afterwards.
  const Uuid owner = user_;
  user_ = new_user();
  const auto foreign = run("update_skill", target + R"(,"body":"mine now"})");
  EXPECT_EQ(foreign.rfind("error: Invalid input: Failed to update skill: ", 0), 0u) << foreign;
  // For a skill of another user the update reports that no rows came back, while the delete below
  // says "not found".
  EXPECT_NE(foreign.find("no rows"), std::string::npos) << foreign;
  EXPECT_EQ(run("delete_skill", target + "}"), "error: Invalid input: Failed to delete skill: not found");
  user_ = owner;
  // The stranger's "mine now" did not reach the row.
  EXPECT_EQ(std::get<2>(row_of(id)), "  new  ");
}

TEST_F(SkillAuthoringTools, DeleteAnswersDeletedOnlyForASkillItRemoved) {
  const auto id =
      std::string(platform::json::parse_value(run("create_skill", R"({"name":"gone","body":"b"})").substr(4))
                      .at("skill_id")
                      .as_string());
  EXPECT_EQ(run("delete_skill", R"({"skill_id":")" + id + "\"}"),
            R"(ok: {"skill_id":")" + id + R"(","status":"deleted"})");
  EXPECT_EQ(count("SELECT count(*) FROM skills WHERE user_id = $1"), 0);
  // The same id again: the row is gone, so a repeated delete is an error and not a second
  // "deleted".
  EXPECT_EQ(run("delete_skill", R"({"skill_id":")" + id + "\"}"),
            "error: Invalid input: Failed to delete skill: not found");
  // An id that never existed gets the same answer as one already deleted.
  EXPECT_EQ(run("delete_skill", R"({"skill_id":")" + Uuid::v4().str() + "\"}"),
            "error: Invalid input: Failed to delete skill: not found");

  // With approval a missing skill is queued all the same: nothing is looked up before the gate.
  const auto queued = run("delete_skill", R"({"skill_id":")" + id + "\"}", ctx(true));
  EXPECT_EQ(queued.rfind(R"(ok: {"message":"External action queued for review: Delete skill )" + id + ".", 0),
            0u)
      << queued;
  // A placeholder id is refused even with approval on, so this check, which needs no lookup, runs
  // before the gate.
  EXPECT_EQ(run("delete_skill", R"({"skill_id":"<skill id>"})", ctx(true))
                .rfind("error: Invalid input: 'skill_id' was given the placeholder", 0),
            0u);
  // The one row is the queued delete of the missing skill; the placeholder call added none.
  EXPECT_EQ(outbox(), 1);
}

}  // namespace
