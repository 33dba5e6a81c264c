// The navigation pin routes over a real listener: the seeded group, whole replacement, and reads
// and syncs of one user at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "backend/entities/api/entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

// Each test drives GET and PUT on /api/nav-pins and judges the result from the JSON answer.
// groups_of goes past the route to the nav_pin_groups table, so a duplicate row that an answer
// left out would still be seen. names keeps the order of the answer, which lets the tests check
// sorting as well as content. A PUT answers in the same shape as a GET, so the body of one sync
// can serve as the yardstick for later reads. The concurrent tests collect the results of their
// std::async requests before they look at the final state.
class NavPinRoutes : public EntityApiSuite {
 protected:
  // count(*) gives one row even when nothing matches, so one() has a row to read and a user
  // without groups yields 0.
  std::int64_t groups_of(const Uuid& user) const {
    return pool()
        .exec("SELECT count(*) FROM nav_pin_groups WHERE user_id = $1", {pg::uuid(user)})
        .one()
        .get<std::int64_t>(0);
  }
  static std::vector<std::string> names(const bj::value& answer) {
    std::vector<std::string> out;
    for (const auto& g : answer.at("groups").as_array()) out.emplace_back(g.at("name").as_string());
    return out;
  }
};

TEST_F(NavPinRoutes, TheFirstReadSeedsOneQuickAccessGroupAlsoUnderConcurrentReads) {
  // Each round a fresh user whose first reads all come at once.
  for (int round = 0; round < 20; ++round) {
    // A user who has already been read is no longer a first read, so every round after the first
    // needs a new one.
    const Uuid user = round == 0 ? caller_ : new_user();
    // Declared before the futures on purpose: locals are destroyed in reverse order and a
    // std::async future waits in its destructor, so even an early return from an ASSERT ends the
    // requests before the variable is restored.
    ScopedEnv as_user("ZARVO_ORG_USER_ID", user.str().c_str());
    std::vector<std::future<zarvo_test::HttpAnswer>> reads;
    // launch::async gives each read its own thread; the default policy may defer the calls and run
    // them one by one in get().
    for (int i = 0; i < 8; ++i)
      reads.push_back(std::async(std::launch::async, [&] { return call("GET", "/api/nav-pins"); }));
    for (auto& r : reads) {
      const auto answer = r.get();
      ASSERT_EQ(answer.status, 200) << answer.body;
      const auto body = json(answer);
      // Each of the eight answers must already hold the complete seed: no group means a read came
      // too early, two mean a double seed.
      ASSERT_EQ(body.at("groups").as_array().size(), 1u) << answer.body;
      const auto& group = body.at("groups").at(0).as_object();
      EXPECT_EQ(group.at("name").as_string(), "Quick Access");
      EXPECT_EQ(group.at("sort_order").as_int64(), 0);
      EXPECT_FALSE(group.at("collapsed").as_bool());
      EXPECT_EQ(group.at("user_id").as_string(), user.str());
      EXPECT_EQ(body.at("pins"), bj::array());
    }
    EXPECT_EQ(call("GET", "/api/nav-pins").status, 200);
    // Counted after one more read, so neither the race nor a later read may have added a second
    // row.
    EXPECT_EQ(groups_of(user), 1);
  }
}

TEST_F(NavPinRoutes, ASyncReplacesTheWholeSetAndAFailedOneKeepsTheOld) {
  // This read is needed for its effect too: it creates the seeded group whose id is compared
  // further down.
  const auto seeded = json(call("GET", "/api/nav-pins"));
  // The sort orders disagree with the order in the request, so an answer that merely echoed the
  // input would fail.
  auto synced = call("PUT", "/api/nav-pins", R"({"groups":[
      {"name":"Work","sort_order":2,"collapsed":true,"pins":[
        {"pin_key":"tasks","label":"Tasks","href":"/t","sort_order":5},
        {"pin_key":"notes","label":"Notes","href":"/n","sort_order":1}]},
      {"name":"Empty","sort_order":1,"collapsed":false,"pins":[]},
      {"name":"Home","sort_order":3,"collapsed":false,"pins":[
        {"pin_key":"tasks","label":"Tasks again","href":"/t2","sort_order":3}]}]})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  const auto body = json(synced);
  // Sent as Work 2, Empty 1, Home 3, and so answered as Empty, Work, Home.
  EXPECT_EQ(names(body), (std::vector<std::string>{"Empty", "Work", "Home"}));
  const auto& pins = body.at("pins").as_array();
  ASSERT_EQ(pins.size(), 3u);
  // By sort order across the groups; one key in two groups is two pins.
  EXPECT_EQ(pins[0].at("label").as_string(), "Notes");
  // Home's pin has 3 and falls between Work's 1 and 5, so the pins are not listed group by group.
  EXPECT_EQ(pins[1].at("label").as_string(), "Tasks again");
  EXPECT_EQ(pins[2].at("label").as_string(), "Tasks");
  EXPECT_NE(pins[1].at("group_id"), pins[2].at("group_id"));
  // Group 1 of the answer is Work, the owner of "Notes"; this ties the pins to the group ids in
  // the same answer.
  EXPECT_EQ(body.at("groups").at(1).at("group_id"), pins[0].at("group_id"));
  // The seeded group was replaced, not renamed: the set has a new id.
  EXPECT_NE(body.at("groups").at(0).at("group_id"), seeded.at("groups").at(0).at("group_id"));

  // A repeated group name, or one key twice in a group: a database error and the old set stays.
  for (const char* bad : {
           R"({"groups":[{"name":"A","sort_order":0,"collapsed":false,"pins":[]},
                         {"name":"A","sort_order":1,"collapsed":false,"pins":[]}]})",
           R"({"groups":[{"name":"A","sort_order":0,"collapsed":false,"pins":[
               {"pin_key":"k","label":"l","href":"h","sort_order":0},
               {"pin_key":"k","label":"m","href":"h","sort_order":1}]}]})"}) {
    auto refused = call("PUT", "/api/nav-pins", bad);
    EXPECT_EQ(refused.status, 500) << bad;
    EXPECT_EQ(json(refused).at("error").at("code").as_string(), "DATABASE_ERROR");
    // The comparison includes the ids, so deleting the old set and writing an equal one would fail
    // as well. It runs after each body, so a loss is pinned to the case that caused it.
    EXPECT_EQ(json(call("GET", "/api/nav-pins")), body);
  }
  // In turn: no "groups", a pin without "sort_order", and a sort order of 2^32. Cut to 32 bits
  // that last number would become 0 and look valid, so it has to be refused while reading.
  for (const char* unreadable :
       {R"({})", R"({"groups":[{"name":"A","sort_order":0,"collapsed":false,
                                   "pins":[{"pin_key":"k","label":"l","href":"h"}]}]})",
        R"({"groups":[{"name":"A","sort_order":4294967296,"collapsed":false,"pins":[]}]})"}) {
    EXPECT_EQ(call("PUT", "/api/nav-pins", unreadable).status, 422) << unreadable;
  }
  EXPECT_EQ(json(call("GET", "/api/nav-pins")), body);

  // An empty sync leaves a fresh "Quick Access".
  auto emptied = json(call("PUT", "/api/nav-pins", R"({"groups":[]})"));
  EXPECT_EQ(names(emptied), (std::vector<std::string>{"Quick Access"}));
  EXPECT_NE(emptied.at("groups").at(0).at("group_id"), seeded.at("groups").at(0).at("group_id"));
  EXPECT_EQ(emptied.at("pins"), bj::array());
}

// Two syncs that interleave could leave eight groups, or the groups of one with the pins of the
// other; the checks below tell these cases apart.
TEST_F(NavPinRoutes, ConcurrentSyncsOfOneUserLeaveExactlyOneOfTheSets) {
  // set_of("a") gives groups a0 to a3, each with one pin labelled "a". The pin key "p" may repeat
  // because each pin sits in a different group.
  auto set_of = [](const std::string& prefix) {
    std::string groups;
    for (int g = 0; g < 4; ++g)
      groups += std::string(g ? "," : "") + R"({"name":")" + prefix + std::to_string(g) +
                R"(","sort_order":)" + std::to_string(g) +
                R"(,"collapsed":false,"pins":[{"pin_key":"p","label":")" + prefix +
                R"(","href":"/","sort_order":0}]})";
    return R"({"groups":[)" + groups + "]}";
  };
  for (int round = 0; round < 5; ++round) {
    auto a = std::async(std::launch::async, [&] { return call("PUT", "/api/nav-pins", set_of("a")).status; });
    auto b = std::async(std::launch::async, [&] { return call("PUT", "/api/nav-pins", set_of("b")).status; });
    // Both syncs must succeed: the one that comes second replaces the set and is not turned away.
    EXPECT_EQ(a.get(), 200);
    EXPECT_EQ(b.get(), 200);
    const auto now = json(call("GET", "/api/nav-pins"));
    // First letters of group names and pin labels go into one set, so a pure result gives {a} or
    // {b} and a mixture gives two entries.
    std::set<char> prefixes;
    for (const auto& name : names(now)) prefixes.insert(name[0]);
    for (const auto& pin : now.at("pins").as_array()) prefixes.insert(pin.at("label").as_string()[0]);
    EXPECT_EQ(prefixes.size(), 1u) << round;
    EXPECT_EQ(now.at("groups").as_array().size(), 4u);
    EXPECT_EQ(now.at("pins").as_array().size(), 4u);
  }
}

TEST_F(NavPinRoutes, TenThousandPinsWithLongQuotedTextsAreStoredAndReadBackWhole) {
  // Within the 2 MiB body limit.
  const std::string long_label(100, 'x');
  // 14 characters and 236 more make a name of 250.
  const std::string long_name = "Many 'quoted' " + std::string(236, 'n');
  std::string pins;
  // Pin i gets sort order 10000 - i, so k0 has 10000 and k9999 has 1 and must come first. In the
  // raw string \" stays a JSON escape and becomes a plain quote in the label. A pin takes about
  // 178 bytes, 1.8 million in all, so longer texts here would soon pass the body limit.
  for (int i = 0; i < 10000; ++i)
    pins += std::string(i ? "," : "") + R"({"pin_key":"k)" + std::to_string(i) + R"(","label":"it's \")" +
            long_label + R"(","href":"/p?a=1&b='2'","sort_order":)" + std::to_string(10000 - i) + "}";
  // The group orders cover a negative number and the largest signed 32-bit value.
  auto synced =
      call("PUT", "/api/nav-pins",
           R"({"groups":[{"name":")" + long_name + R"(","sort_order":-5,"collapsed":true,"pins":[)" + pins +
               R"(]},{"name":"Other","sort_order":2147483647,"collapsed":false,"pins":[]}]})");
  // Only the start of the body is printed, since a full answer carries all ten thousand pins.
  ASSERT_EQ(synced.status, 200) << synced.body.substr(0, 300);
  const auto body = json(synced);
  ASSERT_EQ(body.at("pins").as_array().size(), 10000u);
  EXPECT_EQ(body.at("pins").at(0).at("pin_key").as_string(), "k9999");
  EXPECT_EQ(body.at("pins").at(0).at("label").as_string(), "it's \"" + long_label);
  EXPECT_EQ(body.at("pins").at(0).at("href").as_string(), "/p?a=1&b='2'");
  EXPECT_EQ(names(body), (std::vector<std::string>{long_name, "Other"}));
  EXPECT_TRUE(body.at("groups").at(0).at("collapsed").as_bool());
  EXPECT_EQ(body.at("groups").at(1).at("sort_order").as_int64(), 2147483647);
}

}  // namespace
}  // namespace zarvo_entity_api_test
