// Browsing playbooks with the real database: the site of a URL or host name, the routes
// over HTTP on 127.0.0.1 (list, edit, delete), and the save and lookup the browser tools use.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "backend/entities/api/entity_api_support.hpp"
#include "error.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/playbook_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace playbooks = zarvo_backend::services::playbook_service;
using platform::Uuid;
using zarvo_test::HttpAnswer;

TEST(PlaybookSite, RegistrableDomainOfHostsAndUrls) {
  // A site is the public suffix plus one label, so shop.one.co.uk and shop.two.co.uk are different
  // sites, while a bare suffix such as co.uk stands for itself. Upper and lower case of an
  // international name give the same encoded form. IP addresses and localhost are kept whole. A
  // port is dropped from a URL with a scheme but stays in "localhost:3000". A file URL, a plain
  // path or a host with a space gives no site.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Shop.Example.com", "example.com"},
      {"www.example.com.", "example.com"},
      {"  example.com/cart?id=3#top ", "example.com"},
      {"example.com?x", "example.com"},
      {"a.b.example.co.uk", "example.co.uk"},
      {"shop.one.co.uk", "one.co.uk"},
      {"shop.two.co.uk", "two.co.uk"},
      {"..a..example.com", "example.com"},
      {"https://user:pw@Shop.Example.com:8443/path?q#f", "example.com"},
      {"https://www.b\u00fccher.de/x", "xn--bcher-kva.de"},
      {"https://WWW.B\u00dcCHER.de", "xn--bcher-kva.de"},
      {"http://127.0.0.1:8080/x", "127.0.0.1"},
      {"http://[::1]:3000/", "[::1]"},
      {"http://127.0.0.1.evil.example.com/", std::nullopt},
      {"127.0.0.1", "127.0.0.1"},
      {"192.168.1.10", "192.168.1.10"},
      {"[::1]", "[::1]"},
      {"localhost", "localhost"},
      {"localhost:3000", "localhost:3000"},
      {"co.uk", "co.uk"},
      {"www.co.uk", "co.uk"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"www.", "www"},
      {"www.www.", "www"},
      {"...", std::nullopt},
      {"https://", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"/just/a/path", std::nullopt},
  };
  // The comparison is between optionals, so "no site" and an empty string would count as different
  // results.
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(playbooks::registrable_domain(input), expected) << input;
}

// Playbooks are seeded through the service instead of a route, which lets a test create rows for
// any user and with chosen counts.
class PlaybookRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  // Saving the same user, site and title again adds to the existing row, so a test that wants
  // separate rows must vary one of the three. With the defaults each call adds one success and no
  // failure. No step hints are set.
  static zarvo_backend::models::playbook::BrowsingPlaybook saved(const Uuid& user, const std::string& site,
                                                                 const std::string& title, int successes = 1,
                                                                 int failures = 0) {
    playbooks::PlaybookSave s;
    s.site = site;
    s.title = title;
    s.body = "Open the cart, then pay.";
    s.successes = successes;
    s.failures = failures;
    return playbooks::save(pool(), user, s);
  }
  // Titles come back in the order of the answer, so callers can check the sorting as well as the
  // content.
  std::vector<std::string> listed_titles() const {
    auto answer = call("GET", "/api/playbooks");
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    // The parsed value has a name so that it outlives the loop. Iterating over as_array() of a
    // temporary would leave the range pointing into a destroyed value.
    const auto listed = json(answer);
    for (const auto& p : listed.as_array()) out.emplace_back(p.at("title").as_string());
    return out;
  }
  // One string that changes when an edit touches the title, body, status or update time. Comparing
  // it before and after a request shows whether anything was written, even if the texts stayed the
  // same.
  static std::string stored(const Uuid& id) {
    return pool()
        .exec(
            "SELECT title || '|' || body || '|' || status || '|' || updated_at::text FROM browsing_playbooks "
            "WHERE playbook_id = $1",
            {pg::uuid(id)})
        .one()
        .get<std::string>(0);
  }
  // Moves a row into the past so that tests of order and time need no sleeping. Both times move
  // together, while created_at stays as it was.
  static void age(const Uuid& id, int minutes) {
    pool().exec(
        "UPDATE browsing_playbooks SET updated_at = now() - make_interval(mins => $2), last_validated_at = "
        "now() - "
        "make_interval(mins => $2) WHERE playbook_id = $1",
        {pg::uuid(id), pg::int4(minutes)});
  }
};

TEST_F(PlaybookRoutes, ListIsTheCallersNewestChangeFirstWithRetiredOnes) {
  const auto older = saved(caller_, "shop.example.com", "Checkout");
  const auto newer = saved(caller_, "https://docs.example.org/x", "Search docs");
  const auto retired = saved(caller_, "example.net", "Old way");
  saved(new_user(), "example.com", "Someone else's");
  // The ages put the retired playbook in the middle, 20 minutes between 10 and 30. The PATCH that
  // follows sets its update time to now, which must bring it to the front of the list.
  age(older.playbook_id, 30);
  age(newer.playbook_id, 10);
  age(retired.playbook_id, 20);
  ASSERT_EQ(call("PATCH", "/api/playbooks/" + retired.playbook_id.str(), R"({"status":"retired"})").status,
            200);
  EXPECT_EQ(listed_titles(), (std::vector<std::string>{"Old way", "Search docs", "Checkout"}));

  // The object is copied out of the temporary answer, so it stays valid below. Boost.JSON keeps
  // keys in the order they were parsed, so the comparison checks the order of the fields too.
  const auto first = json(call("GET", "/api/playbooks")).as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& m : first) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"playbook_id", "user_id", "domain", "title", "body",
                                            "success_count", "fail_count", "status", "last_validated_at",
                                            "created_at", "updated_at"}))
      << "no step_hints key without hints";
  EXPECT_EQ(first.at("domain").as_string(), "example.net");
  EXPECT_EQ(first.at("status").as_string(), "retired");
  EXPECT_EQ(first.at("user_id").as_string(), caller_.str());
}

TEST_F(PlaybookRoutes, EditChangesOnlyTheNamedFieldsAndRefusesAnUnknownStatus) {
  const auto p = saved(caller_, "example.com", "Checkout");
  const std::string url = "/api/playbooks/" + p.playbook_id.str();
  const auto before = stored(p.playbook_id);

  // Each body also carries a valid new title. If the title were written before the status was
  // checked, the comparison with the stored row below would show it. "Active" is refused because
  // the status is matched with case.
  for (const std::string status : {"x", "Active", ""}) {
    auto refused = call("PATCH", url, R"({"title":"New","status":")" + status + "\"}");
    EXPECT_EQ(refused.status, 400) << status;
    EXPECT_EQ(message(refused), "status must be 'active' or 'retired'");
  }
  EXPECT_EQ(call("PATCH", url, R"({"title":"A","title":"B"})").status, 422) << "a key given twice";
  EXPECT_EQ(call("PATCH", "/api/playbooks/not-a-uuid", "{}").status, 400);
  // Covers all five refusals above at once, since any write among them would have moved
  // updated_at.
  EXPECT_EQ(stored(p.playbook_id), before) << "nothing written";

  auto same = call("PATCH", url, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(json(same).at("title").as_string(), "Checkout");
  EXPECT_NE(stored(p.playbook_id), before) << "updated_at moves even without fields";

  // A null title leaves the title alone, but an empty body is a real value and replaces the old
  // text. The unknown key is ignored.
  auto edited = call("PATCH", url, R"({"title":null,"body":"","status":"retired","other":1})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const auto e = json(edited).as_object();
  EXPECT_EQ(e.at("title").as_string(), "Checkout");
  EXPECT_EQ(e.at("body").as_string(), "");
  EXPECT_EQ(e.at("status").as_string(), "retired");
  EXPECT_EQ(e.at("success_count").as_int64(), 1);
  // An edit is not a use of the playbook, so the success count and the time of last validation
  // stay as they were.
  EXPECT_EQ(e.at("last_validated_at"), json(same).at("last_validated_at"));

  const auto other = saved(caller_, "example.com", "Returns");
  auto clash = call("PATCH", "/api/playbooks/" + other.playbook_id.str(), R"({"title":"Checkout"})");
  EXPECT_EQ(clash.status, 500) << clash.body;
  // The first playbook was retired above and is still listed, so both of the caller's rows are
  // counted.
  EXPECT_EQ(json(call("GET", "/api/playbooks")).as_array().size(), 2U);

  const auto foreign = saved(new_user(), "example.com", "Theirs");
  auto not_mine = call("PATCH", "/api/playbooks/" + foreign.playbook_id.str(), R"({"title":"Mine"})");
  EXPECT_EQ(not_mine.status, 404);
  EXPECT_EQ(message(not_mine), "not found");
  // A random id without a row gets the same status as another user's playbook.
  EXPECT_EQ(call("PATCH", "/api/playbooks/" + Uuid::v4().str(), "{}").status, 404);
}

TEST_F(PlaybookRoutes, DeleteAnswers204EveryTimeAndRemovesOnlyTheCallersRow) {
  const auto mine = saved(caller_, "example.com", "Checkout");
  const auto foreign = saved(new_user(), "example.com", "Checkout");
  const std::string url = "/api/playbooks/" + mine.playbook_id.str();
  // The first round deletes the row and the second finds nothing, yet both must give the same
  // empty 204.
  for (int i = 0; i < 2; ++i) {
    auto answer = call("DELETE", url);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.body, "");
  }
  // The status looks like a success for a foreign row as well, so only the count below can tell
  // what was removed. With both ids in the query, 1 means that the caller's row is gone and the
  // other one stays.
  EXPECT_EQ(call("DELETE", "/api/playbooks/" + foreign.playbook_id.str()).status, 204);
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM browsing_playbooks WHERE playbook_id = $1 OR playbook_id = $2",
                      {pg::uuid(mine.playbook_id), pg::uuid(foreign.playbook_id)})
                .one()
                .get<std::int64_t>(0),
            1)
      << "another user's playbook stays";
  EXPECT_TRUE(listed_titles().empty());
}

TEST_F(PlaybookRoutes, SavingAgainReinforcesOneRow) {
  const auto first = saved(caller_, "https://shop.example.com/cart", "Checkout", 1, 0);
  // Only the table row is aged. The returned object keeps its original times, so the later check
  // demands a validation time newer than the first save, not just newer than an hour ago.
  age(first.playbook_id, 60);
  // Retired by hand so that the second save has to bring the playbook back to active.
  pool().exec("UPDATE browsing_playbooks SET status = 'retired' WHERE playbook_id = $1",
              {pg::uuid(first.playbook_id)});
  playbooks::PlaybookSave again;
  again.site = "www.example.com";
  again.title = "Checkout";
  again.body = "Use the quick pay button.";
  again.step_hints = bj::parse(R"({"steps":[{"click":"#pay"}]})");
  again.successes = 2;
  again.failures = 1;
  const auto second = playbooks::save(pool(), caller_, again);
  EXPECT_EQ(second.playbook_id, first.playbook_id);
  EXPECT_EQ(second.domain, "example.com");
  EXPECT_EQ(second.body, "Use the quick pay button.");
  // Counts are added to the stored ones, 1 + 2 successes and 0 + 1 failures, while the body is
  // replaced by the new text.
  EXPECT_EQ(second.success_count, 3);
  EXPECT_EQ(second.fail_count, 1);
  EXPECT_EQ(second.status, "active");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.last_validated_at, first.last_validated_at);
  EXPECT_EQ(bj::serialize(json(call("GET", "/api/playbooks")).as_array().at(0).at("step_hints")),
            R"({"steps":[{"click":"#pay"}]})");

  // Eight saves at once still make one row and count every use.
  std::vector<std::thread> workers;
  // Each thread adds the default single success to the 3 already stored, so the total must be 11.
  // An update that read the count and wrote it back without holding the row could lose some of
  // them.
  for (int i = 0; i < 8; ++i) workers.emplace_back([&] { saved(caller_, "example.com", "Checkout"); });
  for (auto& w : workers) w.join();
  const auto rows =
      pool().exec("SELECT success_count FROM browsing_playbooks WHERE user_id = $1", {pg::uuid(caller_)});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows.one().get<std::int32_t>(0), 11);

  // The service is called directly, so the refusal arrives as an exception instead of a status.
  // ADD_FAILURE is reached only if the save returns normally.
  try {
    saved(caller_, "  ", "Nowhere");
    ADD_FAILURE() << "a blank site is refused";
  } catch (const zarvo_backend::error::AppError& e) {
    EXPECT_EQ(e.text(), "no site can be read from '  '");
  }
}

TEST_F(PlaybookRoutes, LookupGivesTheActiveWinnersOfTheSiteBestFirst) {
  // The numbers give successes minus failures of 4 for "Best" and 3 for both "Tied" rows. A
  // success ratio would instead put "Tied older" first with 3 of 3. "Losing" has 2 and 2 and must
  // be left out although it is active. The rows with 9 successes would lead the list if status,
  // site or user were not filtered.
  saved(caller_, "example.com", "Best", 5, 1);
  const auto tied_older = saved(caller_, "example.com", "Tied older", 3, 0);
  saved(caller_, "a.example.com", "Tied newer", 4, 1);
  saved(caller_, "example.com", "Losing", 2, 2);
  const auto retired = saved(caller_, "example.com", "Retired", 9, 0);
  saved(caller_, "example.org", "Other site", 9, 0);
  saved(new_user(), "example.com", "Other user", 9, 0);
  // Breaks the tie at 3: the row not aged is the more recent one and comes first.
  age(tied_older.playbook_id, 30);
  pool().exec("UPDATE browsing_playbooks SET status = 'retired' WHERE playbook_id = $1",
              {pg::uuid(retired.playbook_id)});
  auto titles = [&](std::string_view site, std::int64_t limit) {
    std::vector<std::string> out;
    for (const auto& p : playbooks::get_active_for_domain(pool(), caller_, site, limit))
      out.push_back(p.title);
    return out;
  };
  EXPECT_EQ(titles("https://www.example.com/cart", 10),
            (std::vector<std::string>{"Best", "Tied newer", "Tied older"}));
  // The limit applies after the sorting, so it is the weakest entry, "Tied older", that falls
  // away.
  EXPECT_EQ(titles("shop.example.com", 2), (std::vector<std::string>{"Best", "Tied newer"}));
  // A blank site gives an empty result here, whereas a save with one throws.
  EXPECT_TRUE(titles("", 10).empty());
  EXPECT_TRUE(titles("example.com", 0).empty());
}

}  // namespace
