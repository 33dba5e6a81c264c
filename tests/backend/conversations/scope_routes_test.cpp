// Entity-type and path scope edits over HTTP on 127.0.0.1: the list merges, the
// cleared focused rows, the recorded steps, concurrent edits, and the live
// prompt of a cached conversation that its next turn sends to a fake
// OpenAI-compatible server on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "agent/context/prompt.hpp"
#include "agent/turns/conversation_store.hpp"
#include "backend/conversations/conversation_suite.hpp"

namespace {

using namespace zarvo_conversation_test;
namespace types = zarvo_backend::agent::types;
using zarvo_backend::agent::turns::get_conversation_store;

// Adds helpers that set up and read the session row directly in the database, so the tests compare
// what a route answers with what it stored.
class ScopeRoutes : public ConversationSuite {
 protected:
  // A column name cannot be a bound parameter, so it is joined into the statement; callers pass
  // literals. The session id is still bound, and one() expects exactly one row.
  static std::vector<Uuid> list(const Uuid& id, const char* column) {
    return pool()
        .exec(std::string("SELECT ") + column + " FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)})
        .one()
        .get<std::vector<Uuid>>(0);
  }
  // Also puts a random id into input_row_ids. Without it rows_cleared could not tell a route that
  // cleared the column from a column that was never filled.
  static void set_lists(const Uuid& id, const std::vector<Uuid>& in, const std::vector<Uuid>& out) {
    pool().exec(
        "UPDATE agent_sessions SET input_entity_type_ids = $2, "
        "output_entity_type_ids = $3, input_row_ids = $4 "
        "WHERE session_id = $1",
        {pg::uuid(id), pg::uuid_array(in), pg::uuid_array(out), pg::uuid_array({Uuid::v4()})});
  }
  // Tests for SQL NULL, so an empty array would not count as cleared.
  static bool rows_cleared(const Uuid& id) {
    return pool()
        .exec(
            "SELECT input_row_ids IS NULL FROM agent_sessions WHERE "
            "session_id = $1",
            {pg::uuid(id)})
        .one()
        .get<bool>(0);
  }
  // The newest step by step_order: column 0 is the type, 1 the tool input as text and 2 the
  // content. A conversation without steps gives an empty result instead of an error.
  static pg::Result last_step(const Uuid& id) {
    return pool().exec(
        "SELECT step_type, tool_input::text, content FROM "
        "agent_steps WHERE session_id = $1 ORDER BY step_order "
        "DESC LIMIT 1",
        {pg::uuid(id)});
  }
  // Builds the JSON array text in the given order, repeats included. It serves both for request
  // bodies and for expected answers.
  static std::string ids_json(const std::vector<Uuid>& ids) {
    bj::array a;
    for (const auto& i : ids) a.emplace_back(i.str());
    return bj::serialize(a);
  }
};

TEST_F(ScopeRoutes, ExtendAndAssignMergeTheLists) {
  // All rows share this conversation; each one overwrites both lists before its request, so their
  // order does not matter.
  const Uuid id = local_conversation(user_);
  const Uuid a = Uuid::v4(), b = Uuid::v4(), c = Uuid::v4();
  struct Case {
    const char* method;
    const char* route;
    std::string body;
    std::vector<Uuid> in_before, out_before, in_after, out_after;
    std::string step_type, content;
  };
  // Extending only adds: with input {a} and a request for a, b, b the input becomes {a, b}, while
  // the step text counts all 3 requested ids. Assigning also removes: write on a turns input {a,
  // b, a} into {b} and output {b} into {b, a}. So write by extension leaves a in the input list,
  // and write by assignment takes it out. An extension without a mode means read_write.
  const std::vector<Case> cases = {
      {"POST",
       "/extend-scope",
       R"({"entity_type_ids":[]})",
       {a},
       {},
       {a},
       {},
       "scope_extension",
       "User extended scope with 0 entity type(s) [read_write]"},
      {"POST",
       "/extend-scope",
       R"({"entity_type_ids":)" + ids_json({a, b, b}) + "}",
       {a},
       {},
       {a, b},
       {a, b},
       "scope_extension",
       "User extended scope with 3 entity type(s) [read_write]"},
      {"POST",
       "/extend-scope",
       R"({"entity_type_ids":)" + ids_json({c}) + R"(,"mode":"read"})",
       {a},
       {c},
       {a, c},
       {c},
       "scope_extension",
       "User extended scope with 1 entity type(s) [read]"},
      {"POST",
       "/extend-scope",
       R"({"entity_type_ids":)" + ids_json({a}) + R"(,"mode":"write"})",
       {a},
       {},
       {a},
       {a},
       "scope_extension",
       "User extended scope with 1 entity type(s) [write]"},
      {"PATCH",
       "/scope",
       R"({"entity_type_id":")" + a.str() + R"(","mode":"read"})",
       {b, a},
       {a, b},
       {b, a},
       {b},
       "scope_assignment",
       "User set scope of " + a.str() + " to [read]"},
      {"PATCH",
       "/scope",
       R"({"entity_type_id":")" + a.str() + R"(","mode":"write"})",
       {a, b, a},
       {b},
       {b},
       {b, a},
       "scope_assignment",
       "User set scope of " + a.str() + " to [write]"},
      {"PATCH",
       "/scope",
       R"({"entity_type_id":")" + c.str() + R"(","mode":"none"})",
       {a},
       {b},
       {a},
       {b},
       "scope_assignment",
       "User set scope of " + c.str() + " to [none]"},
      {"PATCH",
       "/scope",
       R"({"entity_type_id":")" + b.str() + R"(","mode":"read_write"})",
       {},
       {},
       {b},
       {b},
       "scope_assignment",
       "User set scope of " + b.str() + " to [read_write]"},
  };
  for (const auto& k : cases) {
    // Names the request body in failures, because every row runs through the same checks.
    SCOPED_TRACE(k.body);
    set_lists(id, k.in_before, k.out_before);
    auto r = call(k.method, at(id, k.route), k.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(list(id, "input_entity_type_ids"), k.in_after);
    EXPECT_EQ(list(id, "output_entity_type_ids"), k.out_after);
    // The focused rows must be cleared by every row of the table, even by the empty extension and
    // by "none" for an unlisted type, which leave both lists as they were.
    EXPECT_TRUE(rows_cleared(id));
    auto answer = json(r);
    // The answer has to repeat the stored lists in the same order, since both sides are compared
    // as text.
    EXPECT_EQ(bj::serialize(answer.at("input_entity_type_ids")), ids_json(k.in_after));
    EXPECT_EQ(bj::serialize(answer.at("output_entity_type_ids")), ids_json(k.out_after));
    // The two routes report success with different words, so the expected one is derived from the
    // kind of step.
    EXPECT_EQ(answer.at("status").as_string(), k.step_type == "scope_extension" ? "extended" : "ok");
    // A step is recorded even when the lists did not change.
    auto step = last_step(id);
    ASSERT_EQ(step.size(), 1);
    EXPECT_EQ(step[0].get<std::string>(0), k.step_type);
    EXPECT_EQ(step[0].get<std::string>(2), k.content);
  }
  // The extension step lists every requested id, repeats included.
  set_lists(id, {a}, {a});
  // The type is already in both lists, so the lists have nothing to gain and only the recorded
  // step shows that the id was sent twice.
  ASSERT_EQ(call("POST", at(id, "/extend-scope"), R"({"entity_type_ids":)" + ids_json({a, a}) + "}").status,
            200);
  // This is the text PostgreSQL gives for the column, hence the spaces after colons and commas,
  // which ids_json does not write.
  EXPECT_EQ(last_step(id)[0].get<std::string>(1), R"({"mode": "read_write", "added_entity_type_ids": [")" +
                                                      a.str() + R"(", ")" + a.str() + R"("]})");
  // A missing mode on the assignment is refused by the body reader.
  EXPECT_EQ(call("PATCH", at(id, "/scope"), R"({"entity_type_id":")" + a.str() + R"("})").status, 422);
}

TEST_F(ScopeRoutes, ForeignConversationsAre404AndWriteNothing) {
  const Uuid theirs = local_conversation(new_user());
  // Empties the lists but fills input_row_ids, so the checks at the end can show that both were
  // left alone.
  set_lists(theirs, {}, {});
  const Uuid t = Uuid::v4();
  auto ext = call("POST", at(theirs, "/extend-scope"), R"({"entity_type_ids":[")" + t.str() + R"("]})");
  EXPECT_EQ(ext.status, 404);
  EXPECT_EQ(message(ext), "not found");
  EXPECT_EQ(
      call("PATCH", at(theirs, "/scope"), R"({"entity_type_id":")" + t.str() + R"(","mode":"read"})").status,
      404);
  auto paths = call("PATCH", at(theirs, "/paths"), R"({"input_folders":["/a"]})");
  EXPECT_EQ(paths.status, 404);
  EXPECT_EQ(message(paths), "not found");
  // An id that belongs to no conversation gets the same status as one owned by somebody else.
  EXPECT_EQ(call("PATCH", at(Uuid::v4(), "/paths"), "{}").status, 404);
  EXPECT_TRUE(list(theirs, "input_entity_type_ids").empty());
  EXPECT_FALSE(rows_cleared(theirs));
  // The refused requests must leave no step behind either.
  EXPECT_EQ(last_step(theirs).size(), 0);
}

// Guards against lost updates: if the route read the lists and wrote them back without keeping
// other edits out, two requests could start from the same lists and one addition would vanish.
TEST_F(ScopeRoutes, ConcurrentExtensionsAreAllKept) {
  const Uuid id = local_conversation(user_);
  std::vector<Uuid> types(12);
  for (auto& t : types) t = Uuid::v4();
  std::vector<std::thread> editors;
  // Each thread takes its own copy of the id and sends a single request, so twelve edits compete
  // for one row.
  for (const auto& t : types)
    editors.emplace_back([&, t] {
      EXPECT_EQ(call("POST", at(id, "/extend-scope"), R"({"entity_type_ids":[")" + t.str() + R"("]})").status,
                200);
    });
  // All requests must have finished before the row is read.
  for (auto& e : editors) e.join();
  auto in = list(id, "input_entity_type_ids");
  EXPECT_EQ(in.size(), types.size());
  // The order depends on which edit committed first, so the ids are compared as sets. The size
  // check before it rules out repeats that a set would hide.
  EXPECT_EQ(std::set<Uuid>(in.begin(), in.end()), std::set<Uuid>(types.begin(), types.end()));
  EXPECT_EQ(list(id, "output_entity_type_ids").size(), types.size());
}

TEST_F(ScopeRoutes, PathScopeCases) {
  const Uuid id = local_conversation(user_);
  // Reads the row again on every call. The columns are 0 input_files, 1 input_folders, 2
  // write_folders, 3 scope_to_paths and 4 primary_folder.
  auto row = [&] {
    return pool()
        .exec(
            "SELECT input_files, input_folders, write_folders, "
            "scope_to_paths, primary_folder FROM agent_sessions "
            "WHERE session_id = $1",
            {pg::uuid(id)})
        .one();
  };
  // Every field starts out filled, so the empty request below shows which ones it clears and which
  // it keeps.
  pool().exec(
      "UPDATE agent_sessions SET input_files = '{/f}', input_folders = '{/p}', "
      "write_folders = '{/w}', "
      "primary_folder = '/p', scope_to_paths = true WHERE session_id = $1",
      {pg::uuid(id)});
  // {} clears the readable lists and the switch, keeps the writable folders and
  // the primary folder.
  auto empty = call("PATCH", at(id, "/paths"), "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The whole body is compared, and it does not carry the primary folder; that one is checked in
  // the row.
  EXPECT_EQ(
      empty.body,
      R"({"input_files":[],"input_folders":[],"scope_to_paths":false,"status":"ok","write_folders":["/w"]})");
  EXPECT_EQ(row().get<std::optional<std::string>>(4), "/p");
  auto step = last_step(id);
  EXPECT_EQ(step[0].get<std::string>(0), "path_scope_update");
  EXPECT_EQ(step[0].get<std::string>(2),
            "User updated path scope: 0 file(s), 0 folder(s), 1 writable, "
            "restricted=false");
  // The step records the primary folder that is in force, although the request did not name one.
  EXPECT_NE(step[0].get<std::string>(1).find(R"("primary_folder": "/p")"), std::string::npos);

  struct Refused {
    const char* body;
    const char* message;
  };
  // A writable folder does not satisfy the need for a readable entry. Folder names are compared as
  // plain text, so "/a/" in the list does not allow "/a" as the primary folder. In the last row
  // the request lists no folders at all.
  const Refused refused[] = {
      {R"({"scope_to_paths":true,"write_folders":["/w"]})",
       "scope_to_paths requires at least one input_files or input_folders "
       "entry"},
      {R"({"input_folders":["/a/"],"primary_folder":"/a"})",
       "primary_folder must be one of the conversation's scoped folders"},
      {R"({"primary_folder":"/a"})", "primary_folder must be one of the conversation's scoped folders"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto a = call("PATCH", at(id, "/paths"), r.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(message(a), r.message);
    // A refused request must not have changed the writable folders.
    EXPECT_EQ(row().get<std::vector<std::string>>(2), std::vector<std::string>{"/w"});
  }

  // Only the primary folder is trimmed: "  /a \n" becomes "/a" and then matches the list. The list
  // entries keep their text, so " /b" retains its space and "/x" stays twice. An empty
  // write_folders clears the list, whereas leaving the member out keeps it.
  auto trimmed = call("PATCH", at(id, "/paths"),
                      R"({"input_files":["/x","/x"],"input_folders":["/a"," /b"],"scope_to_paths":true,)"
                      R"("primary_folder":"  /a \n","write_folders":[]})");
  ASSERT_EQ(trimmed.status, 200) << trimmed.body;
  auto r = row();
  EXPECT_EQ(r.get<std::vector<std::string>>(0), (std::vector<std::string>{"/x", "/x"}));
  EXPECT_EQ(r.get<std::vector<std::string>>(1), (std::vector<std::string>{"/a", " /b"}));
  EXPECT_TRUE(r.get<std::vector<std::string>>(2).empty());
  EXPECT_TRUE(r.get<bool>(3));
  EXPECT_EQ(r.get<std::optional<std::string>>(4), "/a");
  EXPECT_EQ(last_step(id)[0].get<std::string>(2),
            "User updated path scope: 2 file(s), 2 folder(s), 0 writable, "
            "restricted=true");

  // Without the member the primary folder stays even when no longer listed; "
  // " and null clear it.
  ASSERT_EQ(call("PATCH", at(id, "/paths"), R"({"input_folders":["/c"],"write_folders":null})").status, 200);
  // The list now holds only "/c", so a kept primary folder is not checked against the new list.
  EXPECT_EQ(row().get<std::optional<std::string>>(4), "/a");
  ASSERT_EQ(call("PATCH", at(id, "/paths"), R"({"input_folders":["/c"],"primary_folder":"  "})").status, 200);
  EXPECT_FALSE(row().get<std::optional<std::string>>(4));
  // The blank text has just cleared the column, so it is filled again; otherwise the null request
  // would pass without doing anything.
  pool().exec("UPDATE agent_sessions SET primary_folder = '/c' WHERE session_id = $1", {pg::uuid(id)});
  ASSERT_EQ(call("PATCH", at(id, "/paths"), R"({"primary_folder":null})").status, 200);
  EXPECT_FALSE(row().get<std::optional<std::string>>(4));
  // The cleared folder is recorded as an explicit null, not left out of the step.
  EXPECT_NE(last_step(id)[0].get<std::string>(1).find(R"("primary_folder": null)"), std::string::npos);
}

TEST_F(ScopeRoutes, ACachedConversationsNextTurnSendsTheRebuiltPrompt) {
  // The row and the cached state start with the same prompt text, so any later difference comes
  // from the edits.
  const Uuid id = local_conversation(user_, "OLD PROMPT");
  types::AgentContextScope scope;
  types::ConversationState cached(user_, "OLD PROMPT", scope, "m");
  cached.session_id = id;
  cached.enabled_tools = std::vector<std::string>{};
  // Makes the conversation live under its id before the edits run. The local object is moved from
  // and must not be used afterwards.
  get_conversation_store()->put(id, std::move(cached));

  const Uuid type = Uuid::v4();
  // Two edits through different routes, whose results must both end up in the one cached state.
  ASSERT_EQ(call("POST", at(id, "/extend-scope"), R"({"entity_type_ids":[")" + type.str() + R"("]})").status,
            200);
  ASSERT_EQ(
      call("PATCH", at(id, "/paths"), R"({"input_folders":["/srv/project"],"primary_folder":"/srv/project"})")
          .status,
      200);
  // Copied out inside the callback, where the state is at hand. If the callback did not run, this
  // would stay empty and the searches below would fail.
  std::string live_prompt;
  get_conversation_store()->refresh(id, [&](types::ConversationState& s) {
    live_prompt = s.system_prompt;
    EXPECT_EQ(s.scope.input_entity_type_ids, std::vector<Uuid>{type});
    EXPECT_EQ(s.scope.input_folders, std::vector<std::string>{"/srv/project"});
    EXPECT_EQ(s.scope.primary_folder, "/srv/project");
  });
  EXPECT_NE(live_prompt, "OLD PROMPT");
  EXPECT_NE(live_prompt.find(zarvo_backend::agent::prompt::identity_prose()), std::string::npos);
  EXPECT_NE(live_prompt.find("/srv/project"), std::string::npos);
  // Only the live prompt is rebuilt; the column keeps the text the conversation was created with.
  EXPECT_EQ(pool()
                .exec("SELECT system_prompt FROM agent_sessions WHERE session_id = $1", {pg::uuid(id)})
                .one()
                .get<std::string>(0),
            "OLD PROMPT");

  // The next turn takes the cached state and sends its prompt.
  llm_.push(answer("Done."));
  // The reply has to be queued before this call, because the turn makes the fake server answer.
  auto turn = call("POST", at(id, "/message"), R"({"message":"go on"})");
  ASSERT_EQ(turn.status, 200) << turn.body;
  // Waits up to ten seconds for the request to arrive; reading requests()[0] before that would go
  // past the end of the list.
  ASSERT_TRUE(llm_.wait_for_requests(1, std::chrono::seconds(10)));
  auto sent = bj::parse(llm_.requests()[0].body);
  const auto& system = sent.at("messages").at(0);
  EXPECT_EQ(system.at("role").as_string(), "system");
  // Serializing the content lets the same search work whether it is a plain text or a list of
  // parts. Slashes are not escaped, so the folder can be looked for as it stands.
  const std::string text = bj::serialize(system.at("content"));
  EXPECT_EQ(text.find("OLD PROMPT"), std::string::npos);
  EXPECT_NE(text.find("/srv/project"), std::string::npos);
  // The test does not own the store, so it takes its entry out by hand.
  get_conversation_store()->drop(id);
}

// Two edits that commit in one order may refresh the cache in the other: each refresh takes
// the committed row, so the cache ends on the newest scope either way.
TEST_F(ScopeRoutes, ARefreshTakesTheCommittedRowNotOnlyItsOwnEdit) {
  // As in the test before, the cached state begins with the old prompt and an empty scope, so
  // everything found in it later was put there by the refresh.
  const Uuid id = local_conversation(user_, "OLD PROMPT");
  types::AgentContextScope scope;
  types::ConversationState cached(user_, "OLD PROMPT", scope, "m");
  cached.session_id = id;
  cached.enabled_tools = std::vector<std::string>{};
  get_conversation_store()->put(id, std::move(cached));

  // An edit committed whose refresh has not reached the cache yet.
  pool().exec("UPDATE agent_sessions SET input_folders = ARRAY['/srv/other'] WHERE session_id = $1",
              {pg::uuid(id)});
  const Uuid type = Uuid::v4();
  // The request names only the entity type. It says nothing about folders.
  ASSERT_EQ(call("POST", at(id, "/extend-scope"), R"({"entity_type_ids":[")" + type.str() + R"("]})").status,
            200);
  // The folder can have come only from the committed row, since neither the cached state nor the
  // request held it.
  get_conversation_store()->refresh(id, [&](types::ConversationState& s) {
    EXPECT_EQ(s.scope.input_entity_type_ids, std::vector<Uuid>{type});
    EXPECT_EQ(s.scope.input_folders, std::vector<std::string>{"/srv/other"});
  });
  get_conversation_store()->drop(id);
}

TEST_F(ScopeRoutes, AConversationWithoutLiveStateChangesInTheDatabaseOnly) {
  const Uuid id = local_conversation(user_, "KEPT");
  // The rest of the test means something only if the conversation has no cached state at this
  // point.
  ASSERT_FALSE(get_conversation_store()->contains(id));
  ASSERT_EQ(
      call("PATCH", at(id, "/scope"), R"({"entity_type_id":")" + Uuid::v4().str() + R"(","mode":"read"})")
          .status,
      200);
  // An edit refreshes a live state but must not create one, while the row itself has changed all
  // the same.
  EXPECT_FALSE(get_conversation_store()->contains(id));
  EXPECT_EQ(list(id, "input_entity_type_ids").size(), 1u);
}

}  // namespace
