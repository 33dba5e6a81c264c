// Recorded agent workflows over HTTP on 127.0.0.1: list, read, edit, archive, and their promotion
// into library chains.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;

// Adds row builders that insert straight into the database. The tests use them to fix owner,
// status and age, and then go through the HTTP routes.
class RecordedWorkflows : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // Gives a real session id to use as the source of a recorded workflow. Only three columns are
  // set; the rest is left to the table.
  static Uuid conversation(const Uuid& user) {
    return pool()
        .exec(
            "INSERT INTO agent_sessions (user_id, model, system_prompt) VALUES ($1, 'm', 's') RETURNING "
            "session_id",
            {pg::uuid(user)})
        .one()
        .get<Uuid>(0);
  }
  // Every row gets the same single step. minutes_ago moves updated_at into the past, so the list
  // order comes from the test and not from how fast the rows were inserted: 10 is stored as now
  // minus ten minutes.
  static Uuid recorded(const Uuid& user, const std::string& name,
                       const std::optional<std::string>& description, const std::optional<Uuid>& source,
                       const std::string& status = "active", int minutes_ago = 0) {
    return pool()
        .exec(
            "INSERT INTO agent_workflows (user_id, name, description, source_session_id, steps, status, "
            "updated_at) VALUES ($1, $2, $3, $4, '[{\"step_order\":1,\"step_type\":\"tool_call\"}]', $5, "
            "now() - make_interval(mins => $6)) RETURNING workflow_id",
            {pg::uuid(user), pg::text(name), pg::text(description), pg::uuid(source), pg::text(status),
             pg::int4(minutes_ago)})
        .one()
        .get<Uuid>(0);
  }
};

TEST_F(RecordedWorkflows, PromotingTwiceMakesTwoChainsWithoutSteps) {
  Uuid source = conversation(caller_);
  // The source is archived on purpose, since promotion has to work in that state too. The quotes
  // in the name check that it survives JSON escaping unchanged.
  Uuid id = recorded(caller_, "Enrich \"leads\"", "Looks them up", source, "archived");
  std::vector<std::string> made;
  // The same request is sent twice and has to succeed both times: promotion is not idempotent and
  // adds a new chain on each call.
  for (int i = 0; i < 2; ++i) {
    auto a = call("POST", "/api/agent/recorded-workflows/" + id.str() + "/promote", "{}");
    ASSERT_EQ(a.status, 200) << a.body;
    auto w = json(a).as_object();
    std::vector<std::string> keys;
    // A Boost.JSON object iterates in insertion order, so this comparison fixes the order of the
    // members as well as their names. It also shows that the answer carries no steps.
    for (const auto& m : w) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"workflow_id", "user_id", "name", "description",
                                              "derived_from_session_id", "created_at", "updated_at"}));
    EXPECT_EQ(w.at("name").as_string(), "Enrich \"leads\"");
    EXPECT_EQ(w.at("description").as_string(), "Looks them up");
    EXPECT_EQ(w.at("derived_from_session_id").as_string(), source.str());
    EXPECT_EQ(w.at("user_id").as_string(), caller_.str());
    made.emplace_back(w.at("workflow_id").as_string());
  }
  EXPECT_NE(made[0], made[1]);
  auto rows =
      pool().exec("SELECT count(*) FROM workflows WHERE derived_from_session_id = $1", {pg::uuid(source)});
  // Counting by source session confirms that both answers stand for stored rows.
  EXPECT_EQ(rows[0].get<std::int64_t>(0), 2);
  // The recorded workflow stays as it was.
  EXPECT_EQ(pool()
                .exec("SELECT status FROM agent_workflows WHERE workflow_id = $1", {pg::uuid(id)})[0]
                .get<std::string>(0),
            "archived");

  // A workflow of another user and an id that does not exist get the same status and message, so
  // the answer does not tell them apart.
  Uuid strangers = recorded(new_user(), "Theirs", std::nullopt, std::nullopt);
  for (const auto& missing : {strangers, Uuid::v4()}) {
    auto a = call("POST", "/api/agent/recorded-workflows/" + missing.str() + "/promote", "{}");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(message(a), "not found");
  }
  // An id that cannot be parsed is a bad request, not a missing workflow.
  EXPECT_EQ(call("POST", "/api/agent/recorded-workflows/not-a-uuid/promote", "{}").status, 400);
  // The count covers the whole table, so it relies on no other user owning a chain when the test
  // starts.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflows WHERE user_id <> $1", {pg::uuid(caller_)})[0]
                .get<std::int64_t>(0),
            0);
}

TEST_F(RecordedWorkflows, ListReadEditArchive) {
  // The ages are 10, 1 and 0 minutes. The archived row is the newest and would head the list if it
  // were included, so only its status can keep it out.
  Uuid older = recorded(caller_, "Older", std::nullopt, std::nullopt, "active", 10);
  Uuid newer = recorded(caller_, "Newer", "d", std::nullopt, "active", 1);
  Uuid archived = recorded(caller_, "Gone", std::nullopt, std::nullopt, "archived", 0);
  // Another user's active workflow, which must not turn up in the caller's list.
  recorded(new_user(), "Theirs", std::nullopt, std::nullopt);
  // Asks the server again on every call, so each use sees the current order. It checks with EXPECT
  // because an ASSERT returns void and cannot stand in a lambda that returns a value.
  auto names = [&] {
    std::vector<std::string> out;
    auto a = call("GET", "/api/agent/workflows");
    EXPECT_EQ(a.status, 200);
    // The parsed document needs a name here: looping over as_array() of a temporary would read
    // from a destroyed value.
    const auto list = json(a);
    for (const auto& w : list.as_array()) out.emplace_back(w.at("name").as_string());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Newer", "Older"}));

  // Archiving hides a workflow from the list but not from a read by id.
  auto read = call("GET", "/api/agent/workflows/" + archived.str());
  ASSERT_EQ(read.status, 200);
  std::vector<std::string> keys;
  const auto read_json = json(read);
  for (const auto& m : read_json.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"workflow_id", "user_id", "name", "description", "input_entity_type_id",
                                      "output_entity_type_id", "source_session_id", "steps",
                                      "require_approval", "status", "created_at", "updated_at"}));
  EXPECT_EQ(json(read).at("status").as_string(), "archived");
  EXPECT_EQ(call("GET", "/api/agent/workflows/" + Uuid::v4().str()).status, 404);

  // Kept as the reference for the edits below, which must leave the steps and the unnamed fields
  // as they were.
  auto before = json(call("GET", "/api/agent/workflows/" + older.str()));
  // An empty edit changes no content but still renews updated_at, and that is what moves the row
  // to the top of the list.
  auto same = call("PATCH", "/api/agent/workflows/" + older.str(), "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json(same).at("name"), before.at("name"));
  EXPECT_EQ(json(same).at("steps"), before.at("steps"));
  // The times are compared as text, which follows their order as long as both begin with the date.
  // They lie about ten minutes apart, so the length of a fraction cannot decide the result.
  EXPECT_GT(std::string(json(same).at("updated_at").as_string()),
            std::string(before.at("updated_at").as_string()));
  EXPECT_EQ(names(), (std::vector<std::string>{"Older", "Newer"}));  // moved to the top
  // A null for steps counts as not given: the old steps stay while the name in the same request is
  // changed.
  auto kept = call("PATCH", "/api/agent/workflows/" + older.str(), R"({"steps":null,"name":"Renamed"})");
  EXPECT_EQ(json(kept).at("steps"), before.at("steps"));
  EXPECT_EQ(json(kept).at("name").as_string(), "Renamed");
  // Steps need not be an array; an object is stored and returned as it was sent.
  auto object = call("PATCH", "/api/agent/workflows/" + older.str(), R"({"steps":{"not":"an array"}})");
  EXPECT_EQ(json(object).at("steps"), bj::parse(R"({"not":"an array"})"));
  // An archived workflow still accepts edits.
  EXPECT_EQ(
      call("PATCH", "/api/agent/workflows/" + archived.str(), R"({"description":"still editable"})").status,
      200);
  // An unknown id gives 404, while a member of the wrong type on an existing workflow gives 422.
  EXPECT_EQ(call("PATCH", "/api/agent/workflows/" + Uuid::v4().str(), "{}").status, 404);
  EXPECT_EQ(call("PATCH", "/api/agent/workflows/" + older.str(), R"({"name":5})").status, 422);

  // DELETE answers 204 for an unknown id, for an active workflow and for one already archived, so
  // a client can repeat it.
  EXPECT_EQ(call("DELETE", "/api/agent/workflows/" + Uuid::v4().str()).status, 204);
  EXPECT_EQ(call("DELETE", "/api/agent/workflows/" + newer.str()).status, 204);
  EXPECT_EQ(call("DELETE", "/api/agent/workflows/" + newer.str()).status, 204);
  EXPECT_EQ(names(), (std::vector<std::string>{"Renamed"}));
  // Deletion only sets the status: the row can still be read and now says archived.
  EXPECT_EQ(json(call("GET", "/api/agent/workflows/" + newer.str())).at("status").as_string(), "archived");
}

}  // namespace
