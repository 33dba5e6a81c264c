// The group, saved view and bookmark routes over a real listener.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Sends real HTTP requests to the group, saved view and bookmark routes and compares the answers
// with the rows in the database. Requests act for caller_ until a ScopedEnv on ZARVO_ORG_USER_ID
// switches the user, so the checks on a second user stand in a block of their own or at the end of
// a test. Views are written through the routes while their default flags are read with SQL;
// bookmarks are inserted with SQL and read through the route. The view tests circle around one
// rule: a user has at most one default view per context_key, also after refused and parallel
// writes.
class GroupViewRoutes : public EntityApiSuite {
 protected:
  // Pastes both texts into the JSON unescaped, so they must hold no quote or backslash. A wrong
  // status is recorded without stopping the test, since a fatal assertion cannot stand in a
  // function that returns a value.
  bj::object create_view(const std::string& context, const std::string& name, bool is_default) const {
    auto answer =
        call("POST", "/api/orchestration/views",
             R"({"context_key":")" + context + R"(","name":")" + name +
                 R"(","config":{"viewMode":"table"},"is_default":)" + (is_default ? "true" : "false") + "}");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return json(answer).as_object();
  }
  // Throws when the key is absent or its value is not a string. The result is a copy, so it may
  // outlive the record.
  static std::string id_of(const bj::object& record, const char* key) {
    return std::string(record.at(key).as_string());
  }
  // Returns every flagged row rather than the first, so a second default would show up as an extra
  // name. The sort by name makes the result comparable with a literal list; an empty list means
  // the context has no default.
  static std::vector<std::string> defaults_of(const Uuid& user, const std::string& context) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT name FROM saved_views WHERE user_id = $1 AND context_key = $2 AND is_default "
                     "ORDER BY name",
                     {pg::uuid(user), pg::text(context)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }
};

TEST_F(GroupViewRoutes, GroupsAreCreatedReadUpdatedAndDeletedLeavingTheirTypesUngrouped) {
  // The whole body is compared, so a user without groups must get an empty data array and not an
  // error.
  EXPECT_EQ(call("GET", "/api/orchestration/groups").body, R"({"data":[]})");
  auto made = call("POST", "/api/orchestration/groups", R"({"name":"Zoo","description":"first","icon":"z"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const auto group = json(made).as_object();
  const std::string id = id_of(group, "group_id");
  // The member must be present even when it has no value: at() throws on an absent key.
  EXPECT_TRUE(group.at("source_blueprint_id").is_null());
  ASSERT_EQ(call("POST", "/api/orchestration/groups", R"({"name":"Ark"})").status, 201);
  // The repeated name is deliberate: group names are not unique, and the list below must count
  // both Arks.
  ASSERT_EQ(call("POST", "/api/orchestration/groups", R"({"name":"Ark"})").status, 201);
  EXPECT_EQ(call("POST", "/api/orchestration/groups", R"({"description":"x"})").status, 422);

  const auto list = json(call("GET", "/api/orchestration/groups")).at("data").as_array();
  ASSERT_EQ(list.size(), 3u);
  // Zoo was created first and must come last, so the list does not follow creation order. The Arks
  // share a name, so which of them is first is left open.
  EXPECT_EQ(list[0].at("name").as_string(), "Ark");
  EXPECT_EQ(list[2].at("name").as_string(), "Zoo");

  // null keeps, "" stores the empty text, an empty body moves only updated_at.
  const std::string path = "/api/orchestration/groups/" + id;
  auto kept = json(call("PATCH", path, R"({"description":null,"icon":null})"));
  EXPECT_EQ(kept.at("description").as_string(), "first");
  EXPECT_EQ(kept.at("icon").as_string(), "z");
  auto emptied = json(call("PATCH", path, R"({"description":"","name":"Zoo 2"})"));
  EXPECT_EQ(emptied.at("description").as_string(), "");
  EXPECT_EQ(emptied.at("name").as_string(), "Zoo 2");
  auto touched = json(call("PATCH", path, "{}"));
  EXPECT_EQ(touched.at("name").as_string(), "Zoo 2");
  // The stamps are compared as text, which follows time as long as both have the same format.
  // Equality is allowed because two quick updates may carry the same stamp.
  EXPECT_GE(touched.at("updated_at").as_string(), emptied.at("updated_at").as_string());
  // A fresh read shows that the empty text was stored, not just echoed, and that the empty body
  // did not bring "first" back.
  EXPECT_EQ(json(call("GET", path)).at("description").as_string(), "");

  // A deleted group leaves its types in place, ungrouped.
  const auto type = create_type("Animals", "[]");
  // The membership is set with SQL, so this test does not depend on how the type routes assign a
  // group.
  pool().exec("UPDATE custom_entity_types SET group_id = $1 WHERE entity_type_id = $2",
              {pg::uuid(*Uuid::parse(id)), pg::uuid(type)});
  EXPECT_EQ(call("DELETE", path).status, 204);
  EXPECT_EQ(call("DELETE", path).status, 404);
  EXPECT_EQ(call("GET", path).status, 404);
  const auto stored = json(call("GET", "/api/orchestration/entity-types/" + type.str()));
  EXPECT_TRUE(stored.at("group_id").is_null());

  // Stays in force to the end of the test, so checks for the first user must stand above it.
  ScopedEnv as_other("ZARVO_ORG_USER_ID", new_user().str().c_str());
  // This Ark still exists for its owner, so the 404 answers below come from ownership and not from
  // a deletion.
  const std::string other_path = "/api/orchestration/groups/" + id_of(list[0].as_object(), "group_id");
  EXPECT_EQ(call("GET", other_path).status, 404);
  EXPECT_EQ(call("PATCH", other_path, R"({"name":"taken"})").status, 404);
  EXPECT_EQ(call("GET", "/api/orchestration/groups").body, R"({"data":[]})");
}

// Follows the default flag of one context from Board to Table to All, which is renamed Everything,
// and then to no view. Each step relies on the state left by the one before, so the order of the
// calls matters.
TEST_F(GroupViewRoutes, ANewDefaultViewClearsTheOldOneAndAForeignViewLeavesTheDefaultAlone) {
  const std::string context = "entity_type:" + Uuid::v4().str();
  const auto board = create_view(context, "Board", true);
  const auto all = create_view(context, "All", false);
  EXPECT_EQ(defaults_of(caller_, context), std::vector<std::string>{"Board"});
  // A default in a second context, which must survive the changes made to the first; it is checked
  // again after Table takes over.
  create_view("other", "Elsewhere", true);

  auto list = json(call("GET", "/api/orchestration/views?context_key=" + context)).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  // Sorting by name would put All first, so this order rules that out. The size of two shows that
  // the view of the other context is filtered out.
  EXPECT_EQ(list[0].at("name").as_string(), "Board");
  EXPECT_EQ(list[1].at("name").as_string(), "All");
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the rest
  // of the message may vary.
  EXPECT_EQ(call("GET", "/api/orchestration/views").body.rfind("Failed to deserialize query string", 0), 0u);

  // A new default view: the old default loses its flag and gets a new updated_at.
  const auto table = create_view(context, "Table", true);
  EXPECT_EQ(defaults_of(caller_, context), std::vector<std::string>{"Table"});
  const auto board_now = json(call("GET", "/api/orchestration/views/" + id_of(board, "view_id")));
  EXPECT_FALSE(board_now.at("is_default").as_bool());
  // Strictly greater, unlike the group check: clearing the flag must count as a change of Board
  // itself.
  EXPECT_GT(board_now.at("updated_at").as_string(), board.at("updated_at").as_string());
  EXPECT_EQ(defaults_of(caller_, "other"), std::vector<std::string>{"Elsewhere"});

  // Update: making All the default clears Table; null config keeps it; false clears its own flag.
  const std::string all_path = "/api/orchestration/views/" + id_of(all, "view_id");
  auto made_default = call("PATCH", all_path, R"({"is_default":true,"config":null})");
  ASSERT_EQ(made_default.status, 200) << made_default.body;
  EXPECT_EQ(json(made_default).at("config"), bj::parse(R"({"viewMode":"table"})"));
  EXPECT_EQ(defaults_of(caller_, context), std::vector<std::string>{"All"});
  auto renamed = json(call("PATCH", all_path, R"({"name":"Everything","config":{"viewMode":"board"}})"));
  EXPECT_EQ(renamed.at("name").as_string(), "Everything");
  // The body did not mention is_default, so the rename must leave the flag set.
  EXPECT_TRUE(renamed.at("is_default").as_bool());
  EXPECT_EQ(renamed.at("config").at("viewMode").as_string(), "board");

  // Another user's view set as default: 404, and that user's own default stays.
  const Uuid other = new_user();
  {
    ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
    // Uses the same context key on purpose. If the refused update below cleared this user's
    // default before finding that the view is not theirs, and kept that change, "Theirs" would
    // lose its flag.
    create_view(context, "Theirs", true);
    auto refused = call("PATCH", all_path, R"({"is_default":true})");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(message(refused), "not found");
    EXPECT_EQ(call("GET", all_path).status, 404);
  }
  EXPECT_EQ(defaults_of(other, context), std::vector<std::string>{"Theirs"});
  EXPECT_EQ(defaults_of(caller_, context), std::vector<std::string>{"Everything"});

  // Giving up the flag does not pass it to another view, so the context is left without a default.
  EXPECT_EQ(json(call("PATCH", all_path, R"({"is_default":false})")).at("is_default").as_bool(), false);
  EXPECT_TRUE(defaults_of(caller_, context).empty());

  // A config of null is a value and is stored as null, while leaving the member out is refused
  // with 422 at the end of this block.
  auto null_config =
      call("POST", "/api/orchestration/views", R"({"context_key":"c","name":"n","config":null})");
  ASSERT_EQ(null_config.status, 201);
  EXPECT_TRUE(json(null_config).at("config").is_null());
  EXPECT_FALSE(json(null_config).at("is_default").as_bool());
  EXPECT_EQ(call("POST", "/api/orchestration/views", R"({"context_key":"c","name":"n"})").status, 422);

  const std::string table_path = "/api/orchestration/views/" + id_of(table, "view_id");
  EXPECT_EQ(call("DELETE", table_path).status, 204);
  EXPECT_EQ(call("DELETE", table_path).status, 404);
}

TEST_F(GroupViewRoutes, ADefaultViewWriteThatFailsKeepsTheOldDefault) {
  // The insert of the new view is refused after the clear step ran: both roll back together.
  const std::string context = "entity_type:" + Uuid::v4().str();
  create_view(context, "Board", true);
  // The trigger lets every other name through. Clearing Board's flag is also an update of this
  // table, so it must pass for the failure to strike at the write that follows it.
  pool().exec(
      "CREATE FUNCTION refuse_view() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.name = "
      "'Refused' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_view BEFORE INSERT OR UPDATE ON saved_views FOR EACH ROW EXECUTE FUNCTION "
      "refuse_view()");
  auto refused =
      call("POST", "/api/orchestration/views",
           R"({"context_key":")" + context + R"(","name":"Refused","config":{},"is_default":true})");
  // Passes the active trigger by its name, and is no default, so Board keeps the flag until the
  // refused update is tried.
  const auto all = create_view(context, "All", false);
  auto refused_update = call("PATCH", "/api/orchestration/views/" + id_of(all, "view_id"),
                             R"({"name":"Refused","is_default":true})");
  // The trigger goes first because it depends on the function. Both are removed before the checks,
  // so that a failed check cannot leave them behind for other tests.
  pool().exec("DROP TRIGGER refuse_view ON saved_views");
  pool().exec("DROP FUNCTION refuse_view()");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused_update.status, 500);
  EXPECT_EQ(defaults_of(caller_, context), std::vector<std::string>{"Board"});
}

// Default views of one context written at once, by creation and by update: one default remains.
TEST_F(GroupViewRoutes, ParallelDefaultWritesLeaveOneDefault) {
  const std::string context = "entity_type:" + Uuid::v4().str();
  std::vector<std::string> existing;
  // Only "Old 0" starts as the default, because i == 0 holds for the first view alone.
  for (int i = 0; i < 5; ++i)
    existing.push_back(id_of(create_view(context, "Old " + std::to_string(i), i == 0), "view_id"));
  std::vector<std::future<long>> writes;
  // The async policy starts a thread per request; without it the calls could be deferred and run
  // one after another in get(). The index is captured by value because the loop goes on changing
  // it.
  for (int i = 0; i < 10; ++i)
    writes.push_back(std::async(std::launch::async, [&, i] {
      return call("POST", "/api/orchestration/views",
                  R"({"context_key":")" + context + R"(","name":"New )" + std::to_string(i) +
                      R"(","config":{},"is_default":true})")
          .status;
    }));
  for (const auto& id : existing)
    writes.push_back(std::async(std::launch::async, [&, id] {
      return call("PATCH", "/api/orchestration/views/" + id, R"({"is_default":true})").status;
    }));
  for (auto& w : writes) {
    const long status = w.get();
    // Both codes are accepted because the list mixes ten creations (201) with five updates (200).
    // None of the 15 may fail because of the others.
    EXPECT_TRUE(status == 200 || status == 201) << status;
  }
  // Which write comes last is up to timing, so the number of defaults is checked and not the name.
  EXPECT_EQ(defaults_of(caller_, context).size(), 1u);
}

TEST_F(GroupViewRoutes, BookmarksOfTheDefaultViewAndOfASavedViewNeverStandInForEachOther) {
  const auto view = create_view("ctx", "Saved", false);
  const std::string view_id = id_of(view, "view_id");
  const auto default_row = Uuid::v4();
  const auto view_row = Uuid::v4();
  const std::string base = "/api/orchestration/bookmarks?context_key=ctx";

  // No bookmark is a normal answer with a null body, not a 404.
  EXPECT_EQ(call("GET", base).body, "null");
  // Leaving view_id out stores NULL, which marks the bookmark of the default view.
  pool().exec("INSERT INTO view_row_bookmarks (user_id, context_key, row_id) VALUES ($1, 'ctx', $2)",
              {pg::uuid(caller_), pg::uuid(default_row)});
  // The saved view has no bookmark yet and must not fall back to the one of the default view,
  // although user and context are the same.
  EXPECT_EQ(call("GET", base + "&view_id=" + view_id).body, "null");
  auto plain = call("GET", base);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(json(plain).at("row_id").as_string(), default_row.str());
  EXPECT_TRUE(json(plain).at("view_id").is_null());

  pool().exec(
      "INSERT INTO view_row_bookmarks (user_id, context_key, view_id, row_id) VALUES ($1, 'ctx', $2, $3)",
      {pg::uuid(caller_), pg::uuid(*Uuid::parse(view_id)), pg::uuid(view_row)});
  EXPECT_EQ(json(call("GET", base + "&view_id=" + view_id)).at("row_id").as_string(), view_row.str());
  // Both bookmarks now exist side by side: the later insert has not hidden the earlier one.
  EXPECT_EQ(json(call("GET", base)).at("row_id").as_string(), default_row.str());

  // The saved view's deletion takes its bookmark.
  EXPECT_EQ(call("DELETE", "/api/orchestration/views/" + view_id).status, 204);
  EXPECT_EQ(call("GET", base + "&view_id=" + view_id).body, "null");

  EXPECT_EQ(call("GET", "/api/orchestration/bookmarks").status, 400);
  EXPECT_EQ(call("GET", base + "&view_id=nope").status, 400);
  ScopedEnv as_other("ZARVO_ORG_USER_ID", new_user().str().c_str());
  // The first user's default bookmark is still stored, so null here shows that bookmarks are read
  // per user.
  EXPECT_EQ(call("GET", base).body, "null");
}

}  // namespace
}  // namespace zarvo_entity_api_test
