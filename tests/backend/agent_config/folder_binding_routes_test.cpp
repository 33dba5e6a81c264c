// The folder binding routes over HTTP on 127.0.0.1 with the real database: binding is
// idempotent on (subject, folder), subjects are checked against the caller, lists come by
// folder, and a binding is removed only by its owner.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

// Creates, lists and deletes folder bindings through their routes and counts the table's rows with
// SQL to see what each request left behind. The fixture builds the requests and reduces a listing
// to its paths in reply order. Entity types come from the suite's helper, while groups and another
// user's binding are inserted directly. Most row counts are running totals within a test, so
// adding or moving a bind call changes the numbers expected after it.
constexpr const char* kBindingTypeFields = R"([{"name":"title","field_type":"text","required":false}])";

class FolderBindingRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The folder goes through the JSON serializer, so quotes and backslashes in a path are escaped.
  // The kind is pasted in as it is, which suits the plain words used here, valid or not.
  HttpAnswer bind(const std::string& kind, const Uuid& id, const std::string& folder) const {
    return call("POST", "/api/agent/folder-bindings",
                R"({"scope_kind":")" + kind + R"(","scope_id":")" + id.str() + R"(","folder_path":)" +
                    bj::serialize(bj::value(folder)) + "}");
  }
  // The query names the subject subject_kind and subject_id, while the POST body calls the same
  // pair scope_kind and scope_id.
  HttpAnswer list(const std::string& kind, const Uuid& id) const {
    return call("GET", "/api/agent/folder-bindings?subject_kind=" + kind + "&subject_id=" + id.str());
  }
  static std::vector<std::string> folders(const HttpAnswer& answer) {
    std::vector<std::string> out;
    // The parsed body needs a name because the loop walks a reference into it; a temporary could
    // be destroyed before the first iteration.
    const auto body = json(answer);
    for (const auto& b : body.at("bindings").as_array()) out.emplace_back(b.at("folder_path").as_string());
    return out;
  }
  static Uuid group_of(const Uuid& user) {
    return pool()
        .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, 'G') RETURNING group_id",
              {pg::uuid(user)})
        .one()
        .get<Uuid>(0);
  }
  // The bindings of the test's caller, and of `other` when given.
  std::int64_t count(const std::optional<Uuid>& other = std::nullopt) const {
    // Without `other` both parameters are the caller's id, so the second half of the OR adds no
    // rows.
    return pool()
        .exec("SELECT count(*) FROM folder_bindings WHERE user_id = $1 OR user_id = $2",
              {pg::uuid(caller_), pg::uuid(other.value_or(caller_))})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(FolderBindingRoutes, BindingTwiceKeepsOneRowAndListsComeByFolder) {
  const auto type = create_type("Clients", kBindingTypeFields);
  auto first = bind("entity_type", type, "  /home/me/clients  ");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto made = json(first).as_object();
  EXPECT_EQ(made.at("folder_path").as_string(), "/home/me/clients");
  EXPECT_EQ(made.at("scope_kind").as_string(), "entity_type");
  EXPECT_EQ(made.at("user_id").as_string(), caller_.str());
  // The first request had spaces around the path and this one has none, so getting the same row
  // back shows that the path is trimmed before it is matched.
  auto again = bind("entity_type", type, "/home/me/clients");
  EXPECT_EQ(json(again).at("binding_id"), made.at("binding_id"));
  // An unchanged created_at shows that the existing row was returned, not deleted and inserted
  // again.
  EXPECT_EQ(json(again).at("created_at"), made.at("created_at"));
  EXPECT_EQ(count(), 1);

  // Eight clients binding the same folder at once all get the one row.
  std::vector<std::thread> workers;
  // All eight slots exist before a thread starts and each thread writes only its own, so no lock
  // is needed and nothing is reallocated under a running thread.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i)
    workers.emplace_back(
        [&, i] { ids[i] = json(bind("entity_type", type, "/b")).at("binding_id").as_string(); });
  for (auto& w : workers) w.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // One row from the binding above plus one for /b, whichever of the eight requests inserted it.
  EXPECT_EQ(count(), 2);

  const auto group = group_of(caller_);
  ASSERT_EQ(bind("group", group, "/home/me/clients").status, 200) << "a folder may serve two subjects";
  // /b was bound last but comes first, so the order is by path and not by time.
  EXPECT_EQ(folders(list("entity_type", type)), (std::vector<std::string>{"/b", "/home/me/clients"}));
  EXPECT_EQ(folders(list("group", group)), (std::vector<std::string>{"/home/me/clients"}));
  // Listing an unknown subject is not refused; it gives an empty list.
  EXPECT_TRUE(folders(list("group", Uuid::v4())).empty());
  EXPECT_EQ(bj::serialize(json(list("entity_type", Uuid::v4()))), R"({"bindings":[]})");
}

TEST_F(FolderBindingRoutes, RefusalsLeaveTheTableAlone) {
  const auto type = create_type("Clients", kBindingTypeFields);
  const auto other = new_user();
  const auto foreign_group = group_of(other);
  struct Case {
    HttpAnswer answer;
    int status;
    std::string message;
  };
  // The requests run while this list is being built, from top to bottom. The third passes a real
  // id of the wrong kind: it belongs to an entity type, so no group is found.
  const std::vector<Case> cases = {
      {bind("entity_type", type, "   "), 400, "folder_path cannot be empty"},
      {bind("group", foreign_group, "/x"), 400, "scope group " + foreign_group.str() + " not found"},
      {bind("group", type, "/x"), 400, "scope group " + type.str() + " not found"},
      {list("Group", type), 400, "invalid scope_kind 'Group' (expected 'entity_type' or 'group')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.answer.body;
    EXPECT_EQ(message(c.answer), c.message);
  }
  // A wrong kind in the POST body gives 422, while the same mistake in the listing's query gives
  // 400.
  EXPECT_EQ(bind("Entity_Type", type, "/x").status, 422);
  EXPECT_EQ(call("GET", "/api/agent/folder-bindings?subject_kind=group").status, 400);
  // This covers the caller as well as `other`, so it shows that none of the requests wrote a row
  // for either user.
  EXPECT_EQ(count(other), 0);
}

TEST_F(FolderBindingRoutes, OnlyTheOwnerRemovesABinding) {
  const auto type = create_type("Clients", kBindingTypeFields);
  const auto id = std::string(json(bind("entity_type", type, "/mine")).at("binding_id").as_string());
  const auto other = new_user();
  // Inserted with SQL because the route acts for the caller and would refuse this random group id.
  const auto theirs = pool()
                          .exec(
                              "INSERT INTO folder_bindings (user_id, scope_kind, scope_id, folder_path) "
                              "VALUES ($1, 'group', $2, '/theirs') RETURNING binding_id",
                              {pg::uuid(other), pg::uuid(Uuid::v4())})
                          .one()
                          .get<Uuid>(0);
  auto foreign = call("DELETE", "/api/agent/folder-bindings/" + theirs.str());
  // Another user's binding answers like one that does not exist, not with a 403.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(message(foreign), "not found");
  // One binding of the caller and one of `other`; the refused delete removed neither.
  EXPECT_EQ(count(other), 2);
  EXPECT_EQ(call("DELETE", "/api/agent/folder-bindings/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/agent/folder-bindings/" + id).status, 404);
  EXPECT_EQ(call("DELETE", "/api/agent/folder-bindings/not-a-uuid").status, 400);
  // Only the other user's binding is left.
  EXPECT_EQ(count(other), 1);
}

}  // namespace
