// The browser egress allow-list over HTTP on 127.0.0.1 with the real database: list (newest
// first), create (normal form, 201), refused ranges (400), delete (204) and another user's entry
// (404, left in place, never in the caller's policy).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_state.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "backend/entities/api/entity_api_support.hpp"
#include "platform/net_address.hpp"
#include "services/browser/browser_egress_service.hpp"

namespace {

namespace egress = zarvo_backend::services::browser_egress_service;
using platform::Uuid;

// The routes run in the backend over HTTP, while fx_ stays in the test's hands. Both share one
// registry, so a change made through a route can be seen here without another request.
class BrowserEgressRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // The backend with a browser registry, whose live lists the routes keep.
  void SetUp() override {
    EntityApiSuite::SetUp();
    auto state = zarvo_auth_test::state_on(shared_pool());
    // The registry has to be set before the state is moved into the backend, since the test has no
    // use of the state afterwards.
    state.browser_sessions = fx_.registry;
    // The new backend is fully built before the assignment destroys whatever backend_ held until
    // then.
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  // Reads the registry directly and skips HTTP and the database, so it shows what running browsers
  // would be allowed, where listed_ranges() shows what is stored.
  std::vector<std::string> live_ranges() const {
    std::vector<std::string> out;
    for (const auto& r : fx_.registry->allow_list(caller_)->ranges()) out.push_back(r.to_string());
    return out;
  }
  zarvo_browser_test::RegistryFixture fx_;
  std::vector<std::string> listed_ranges() const {
    const auto answer = call("GET", "/api/settings/browser-egress");
    // EXPECT is needed because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    const auto listed = json(answer);
    for (const auto& e : listed.as_array()) out.emplace_back(e.at("cidr").as_string());
    return out;
  }
};

TEST_F(BrowserEgressRoutes, CreateListAndDeleteTheCallersEntries) {
  auto created = call("POST", "/api/settings/browser-egress", R"({"cidr":"127.0.0.0/8"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto first = json(created).as_object();
  std::vector<std::string> keys;
  for (const auto& m : first) keys.emplace_back(m.key());
  // Boost.JSON objects iterate in insertion order, so this fixes the order of the fields as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_id", "user_id", "cidr", "label", "created_at"}));
  // The label is present as null when none was given. A missing key would make at() throw.
  EXPECT_EQ(first.at("label"), boost::json::value(nullptr));
  EXPECT_EQ(first.at("user_id").as_string(), caller_.str());

  struct Case {
    std::string body;
    std::string stored;
  };
  const std::vector<Case> normalised = {
      {R"({"cidr":"10.1.2.3/8","label":"office"})", "10.0.0.0/8"},
      {R"({"cidr":" 192.168.1.7 ","label":null})", "192.168.1.7/32"},
      {R"({"cidr":"FD00:0:0::1/8","label":"it's \"quoted\""})", "fd00::/8"},
  };
  for (const auto& c : normalised) {
    const auto answer = call("POST", "/api/settings/browser-egress", c.body);
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(json(answer).at("cidr").as_string(), c.stored) << c.body;
  }
  EXPECT_EQ(listed_ranges(),
            (std::vector<std::string>{"fd00::/8", "192.168.1.7/32", "10.0.0.0/8", "127.0.0.0/8"}))
      << "newest first";

  // This is the oldest of the four entries, so three are left. The second delete finds no row and
  // answers 404 instead of repeating the 204.
  const auto id = std::string(first.at("entry_id").as_string());
  EXPECT_EQ(call("DELETE", "/api/settings/browser-egress/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/settings/browser-egress/" + id).status, 404);
  EXPECT_EQ(listed_ranges().size(), 3u);
}

TEST_F(BrowserEgressRoutes, RangesThatDoNotReadAreRefusedAndNothingIsStored) {
  // A prefix may be at most 32 bits for IPv4 and 128 for IPv6, so 33 and 129 are one too many. A
  // comma list is not split and a host name is not looked up.
  const std::vector<std::string> bad = {
      R"({"cidr":"not a range"})",
      R"({"cidr":"10.0.0.0/33"})",
      R"({"cidr":"::1/129"})",
      R"({"cidr":""})",
      R"({"cidr":"10.0.0.0/8, 11.0.0.0/8"})",
      R"({"cidr":"example.com"})",
  };
  for (const auto& body : bad) {
    const auto answer = call("POST", "/api/settings/browser-egress", body);
    EXPECT_EQ(answer.status, 400) << body << " " << answer.body;
    EXPECT_NE(message(answer).find("invalid CIDR range"), std::string::npos) << answer.body;
  }
  // The range itself is good here, so the refusal can only come from the label of 201 characters.
  const auto long_label = call("POST", "/api/settings/browser-egress",
                               R"({"cidr":"10.0.0.0/8","label":")" + std::string(201, 'x') + "\"}");
  EXPECT_EQ(long_label.status, 400) << long_label.body;
  // A missing cidr, one of the wrong type and a repeated key are faults in the body's shape and
  // answer 422. A string that does not read as a range answers 400.
  EXPECT_EQ(call("POST", "/api/settings/browser-egress", R"({"label":"x"})").status, 422);
  EXPECT_EQ(call("POST", "/api/settings/browser-egress", R"({"cidr":5})").status, 422);
  EXPECT_EQ(
      call("POST", "/api/settings/browser-egress", R"({"cidr":"10.0.0.0/8","cidr":"11.0.0.0/8"})").status,
      422);
  EXPECT_EQ(call("DELETE", "/api/settings/browser-egress/not-a-uuid").status, 400);
  // Several bodies above held a readable range, so an empty list also shows that no entry was
  // written before its refusal.
  EXPECT_TRUE(listed_ranges().empty());
}

TEST_F(BrowserEgressRoutes, AnotherUsersEntryIsNotFoundAndNeverLoaded) {
  const auto other = new_user();
  // Written through the service because HTTP calls act as caller_ and could not create an entry
  // for someone else.
  const auto theirs = egress::create_entry(pool(), other, {.cidr = "10.0.0.0/8", .label = std::nullopt});
  EXPECT_EQ(call("DELETE", "/api/settings/browser-egress/" + theirs.entry_id.str()).status, 404);
  EXPECT_TRUE(listed_ranges().empty());
  EXPECT_EQ(egress::list_entries(pool(), other).size(), 1u) << "left in place";
  ASSERT_EQ(call("POST", "/api/settings/browser-egress", R"({"cidr":"192.168.0.0/16"})").status, 201);
  const auto policy = egress::live_policy(pool(), *fx_.registry, caller_);
  ASSERT_TRUE(policy.live_allow);
  const auto ranges = policy.live_allow->ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].to_string(), "192.168.0.0/16");
  EXPECT_FALSE(platform::net::any_contains(ranges, *platform::net::parse_address("10.1.1.1")));
}

TEST_F(BrowserEgressRoutes, EachCommittedChangeReplacesTheLiveListTheRunningBrowsersRead) {
  // Taken before the first change on purpose: a registry that swapped in a new list object for
  // each change would leave this one empty, and the size check below would fail.
  const auto live = fx_.registry->allow_list(caller_);  // as a running session holds it
  auto created = call("POST", "/api/settings/browser-egress", R"({"cidr":"10.1.2.3/8"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(live_ranges(), std::vector<std::string>{"10.0.0.0/8"});
  ASSERT_EQ(call("POST", "/api/settings/browser-egress", R"({"cidr":"192.168.0.0/16"})").status, 201);
  EXPECT_EQ(live->ranges().size(), 2u) << "the list a session holds is the one replaced";
  const auto id = json(created).at("entry_id").as_string();
  ASSERT_EQ(call("DELETE", "/api/settings/browser-egress/" + std::string(id)).status, 204);
  EXPECT_EQ(live_ranges(), std::vector<std::string>{"192.168.0.0/16"});
  // A refused change leaves the list as it was.
  EXPECT_EQ(call("POST", "/api/settings/browser-egress", R"({"cidr":"nonsense"})").status, 400);
  // Compared with the state after the delete, so a refused create may neither add a range nor
  // clear the list.
  EXPECT_EQ(live_ranges(), std::vector<std::string>{"192.168.0.0/16"});
}

}  // namespace
