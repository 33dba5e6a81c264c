// The persona and tool preset binding routes over HTTP with the real database, for both
// families from one table of cases: one binding per scope and family, the list order, the
// refused filter, scopes and bound objects that go away, and the viewer role.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/auth/auth_test_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_auth_test::ScopedEnv;
using zarvo_test::HttpAnswer;

// The tests build their requests and expected replies from these strings, so a new family is
// mostly a new row. Two places still decide by comparing bound with "persona_id" and treat
// anything else as a preset: the foreign object's INSERT and the choice of the twin family.
struct FamilyCase {
  std::string prefix;      // route
  std::string bound;       // bound member
  std::string bound_name;  // its name member
  std::string conflict;
  std::string object_route;  // where the bound objects are made and deleted
  std::string object_body;   // body of a new bound object, %s its name
};

// The order of the rows matters: the twin lookup takes index 1 for personas and index 0 otherwise,
// and the suite's name generator calls index 0 "Persona".
const FamilyCase kFamilies[] = {
    {"/api/agent/persona-bindings", "persona_id", "persona_name", "this scope is already bound to a persona",
     "/api/agent/personas", R"({"name":"%s","system_prompt":"p"})"},
    {"/api/agent/tool-preset-bindings", "preset_id", "preset_name", "this scope is already bound to a preset",
     "/api/agent/tool-presets", R"({"name":"%s"})"},
};

class ScopeBindingRoutes : public zarvo_entity_api_test::EntityApiSuite,
                           public ::testing::WithParamInterface<FamilyCase> {
 protected:
  const FamilyCase& family() const { return GetParam(); }
  // Fills the first %s with the name as it stands, without JSON escaping, so a name must hold no
  // quote or backslash. The id is read under whichever of the two id members the reply has, which
  // lets one helper serve both families.
  std::string object(const std::string& name) const {
    std::string body = family().object_body;
    body.replace(body.find("%s"), 2, name);
    auto answer = call("POST", family().object_route, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto& v = json(answer);
    return std::string(
        (v.as_object().contains("persona_id") ? v.at("persona_id") : v.at("preset_id")).as_string());
  }
  // Inserts through the pool and not through a route, so it keeps working while the role is
  // viewer.
  Uuid group(const std::string& name) const {
    return pool()
        .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, $2) RETURNING group_id",
              {pg::uuid(caller_), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }
  // Every request carries an unknown member, "extra", so each 200 in these tests also shows that
  // the route ignores members it does not know.
  HttpAnswer bind(const std::string& kind, const Uuid& scope, const std::string& bound) const {
    return call("POST", family().prefix,
                R"({"scope_kind":")" + kind + R"(","scope_id":")" + scope.str() + R"(",")" + family().bound +
                    R"(":")" + bound + R"(","extra":1})");
  }
  // Gives "kind:name" strings in the order of the reply, so comparing the whole vector checks the
  // sort order as well as the content. The loop refers into the parsed reply, which is why that is
  // kept in a named variable.
  std::vector<std::string> listed_scopes(const std::string& query = "") const {
    auto answer = call("GET", family().prefix + query);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    const auto listed = json(answer);
    for (const auto& b : listed.at("bindings").as_array())
      out.push_back(std::string(b.at("scope_kind").as_string()) + ":" +
                    std::string(b.at("scope_name").as_string()));
    return out;
  }
};

// The scopes are bound in the order apple, Zebra, beta, Alpha, which differs from the expected
// list. Kinds sort first, entity_type before group; within a kind names sort by byte, so 'Z'
// (0x5A) comes before 'a' (0x61) and 'A' before 'b'.
TEST_P(ScopeBindingRoutes, OneBindingPerScopeInByteOrderOfScopeNames) {
  EXPECT_EQ(call("GET", family().prefix).body, R"({"bindings":[]})");
  const auto obj = object("Obj");
  const Uuid apple = group("apple"), zebra = group("Zebra");
  const Uuid type_b = create_type("beta", "[]"), type_a = create_type("Alpha", "[]");
  for (const auto& [kind, scope] : {std::pair<std::string, Uuid>{"group", apple},
                                    {"group", zebra},
                                    {"entity_type", type_b},
                                    {"entity_type", type_a}}) {
    auto answer = bind(kind, scope, obj);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto& v = json(answer);
    EXPECT_EQ(v.at(family().bound), bj::value(obj));
    EXPECT_EQ(v.at("user_id"), bj::value(caller_.str()));
  }
  // A different object on the same scope still conflicts: the scope alone must be unique within a
  // family, not the pair of scope and object.
  auto second = bind("group", apple, object("Other"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(message(second), family().conflict);
  EXPECT_EQ(listed_scopes(), (std::vector<std::string>{"entity_type:Alpha", "entity_type:beta", "group:Zebra",
                                                       "group:apple"}));
  EXPECT_EQ(listed_scopes("?scope_kind=group"), (std::vector<std::string>{"group:Zebra", "group:apple"}));
  // A list entry gives the bound object's name and leaves out user_id, while the reply to a create
  // above does carry user_id.
  const auto first = json(call("GET", family().prefix)).at("bindings").at(0);
  EXPECT_EQ(first.at(family().bound_name), bj::value("Obj"));
  EXPECT_FALSE(first.as_object().contains("user_id"));
  // "Group" shows that the filter is case-sensitive; the empty value shows that "?scope_kind=" is
  // refused and not read as no filter.
  for (const std::string bad : {"Group", ""}) {
    auto refused = call("GET", family().prefix + "?scope_kind=" + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message(refused), "invalid scope_kind '" + bad + "'");
  }

  // Checks in order: a foreign object before a foreign scope; a group id under the other kind.
  const Uuid other = new_user();
  // Inserted directly because the routes create objects for the caller, and this one has to belong
  // to another user.
  const auto foreign_object =
      pool()
          .exec(family().bound == "persona_id"
                    ? "INSERT INTO personas (user_id, name, system_prompt) VALUES ($1, 'F', 'f') RETURNING "
                      "persona_id"
                    : "INSERT INTO tool_presets (user_id, name) VALUES ($1, 'F') RETURNING preset_id",
                {pg::uuid(other)})
          .one()
          .get<Uuid>(0)
          .str();
  const Uuid foreign_group =
      pool()
          .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, 'x') RETURNING group_id",
                {pg::uuid(other)})
          .one()
          .get<Uuid>(0);
  struct Case {
    std::string kind;
    Uuid scope;
    std::string bound;
    long status;
    std::string message;
  };
  // In the first row both ids are foreign and the answer is 404, so the object is looked up first.
  // The second row has the caller's own object and so reaches the scope check, a 400 that names
  // the id. The third sends a group's id as an entity type.
  const Case cases[] = {
      {"group", foreign_group, foreign_object, 404, "not found"},
      {"group", foreign_group, obj, 400, "scope group " + foreign_group.str() + " not found"},
      {"entity_type", group("fresh"), obj, 400, ""},
  };
  for (const auto& c : cases) {
    auto answer = bind(c.kind, c.scope, c.bound);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An empty expected message means that only the status is checked.
    if (!c.message.empty()) EXPECT_EQ(message(answer), c.message);
  }
  // An unknown kind in the body is a 422, unlike the 400 for the query filter. The scope is
  // already bound here, so the kind is refused before any conflict is reported.
  EXPECT_EQ(bind("Group", apple, obj).status, 422);
}

TEST_P(ScopeBindingRoutes, ScopesAndObjectsThatGoAway) {
  const auto obj = object("Obj");
  const auto next = object("Next");
  const Uuid g = group("G");
  // The id is kept because, once the group is gone, the list no longer shows the binding and only
  // its id still reaches it.
  const auto binding = std::string(json(bind("group", g, obj)).at("binding_id").as_string());
  // The scope may also carry a binding of the other family.
  const auto& twin = family().bound == "persona_id" ? kFamilies[1] : kFamilies[0];
  auto twin_object =
      call("POST", twin.object_route,
           twin.bound == "persona_id" ? R"({"name":"T","system_prompt":"p"})" : R"({"name":"T"})");
  const auto& tv = json(twin_object);
  auto twin_bind = call("POST", twin.prefix,
                        R"({"scope_kind":"group","scope_id":")" + g.str() + R"(",")" + twin.bound + R"(":")" +
                            std::string(tv.at(twin.bound).as_string()) + R"("})");
  EXPECT_EQ(twin_bind.status, 200) << twin_bind.body;

  pool().exec("DELETE FROM entity_groups WHERE group_id = $1", {pg::uuid(g)});
  // The binding is hidden, not deleted: the PATCH and the first DELETE below still find it.
  EXPECT_TRUE(listed_scopes().empty());
  auto moved =
      call("PATCH", family().prefix + "/" + binding, R"({")" + family().bound + R"(":")" + next + R"("})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(json(moved).at(family().bound), bj::value(next));
  EXPECT_EQ(call("DELETE", family().prefix + "/" + binding).status, 204);
  EXPECT_EQ(call("DELETE", family().prefix + "/" + binding).status, 404);
  EXPECT_EQ(
      call("PATCH", family().prefix + "/" + binding, R"({")" + family().bound + R"(":")" + next + R"("})")
          .status,
      404);

  // Deleting the bound object takes its bindings along.
  const Uuid h = group("H");
  // Binds next and not obj, so that obj survives the deletion and can be bound to the same scope
  // afterwards.
  ASSERT_EQ(bind("group", h, next).status, 200);
  ASSERT_EQ(call("DELETE", family().object_route + "/" + next).status, 204);
  EXPECT_TRUE(listed_scopes().empty());
  // A 200 and not a 409 proves that the binding itself went with its object. The empty list alone
  // would not show this, since a binding whose scope is gone is also missing from the list.
  EXPECT_EQ(bind("group", h, obj).status, 200);

  // A viewer reads but does not write.
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");
  EXPECT_EQ(call("GET", family().prefix).status, 200);
  // The group is new, so no existing binding could cause a conflict, and it is made in the
  // database, so the role affects only the bind call.
  EXPECT_EQ(bind("group", group("V"), obj).status, 403);
  // This binding was deleted above, where a further DELETE gave 404. The 403 shows that the role
  // is checked before the binding is looked up.
  EXPECT_EQ(call("DELETE", family().prefix + "/" + binding).status, 403);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, ScopeBindingRoutes, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return info.index == 0 ? "Persona" : "ToolPreset"; });

}  // namespace
