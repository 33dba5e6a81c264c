// The older search route over a real listener: the query string's refusals, the clamps of limit
// and offset, the id lists and the shape of its hits, and its deprecation warning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "entity_api_support.hpp"
#include "support/log_capture.hpp"

namespace zarvo_entity_api_test {
namespace {

constexpr const char* kSearchFields = R"([{"name":"title","field_type":"text","required":false},)"
                                      R"({"name":"body","field_type":"text","required":false}])";
// Compared with the logged text by LogCapture, so a change to the route's wording has to be made
// here too.
constexpr const char* kWarning = "GET /api/orchestration/search is deprecated; use POST /api/search";

// Sends query strings to the older GET search route and checks paging, hit layout, id filters and
// the logged deprecation. Rows go straight into the native tables through `add_rows`, with ages
// that fix their order, and `search` returns the parsed body of an answer expected to be 200.
// Refusals are tested with `call` instead, because `search` expects success.
class SearchRoute : public EntityApiSuite {
 protected:
  // `count` rows of the native type, the i-th titled "<prefix> i" and created i minutes ago.
  static void add_rows(const Uuid& type, const Uuid& user, const std::string& prefix, int count) {
    // A table name cannot be a bound parameter, hence the quoted identifier in the text. The bound
    // count is a bigint and makes the series bigint too, while make_interval takes an int, so `i`
    // needs the cast.
    pool().exec("INSERT INTO " + pg::quote_ident(*table_of(type)) +
                    " (user_id, title, body, created_at) SELECT $1, $2 || ' ' || i, 'plain', now() - "
                    "make_interval(mins => i::int) FROM generate_series(1, $3) AS i",
                {pg::uuid(user), pg::text(prefix), pg::int8(count)});
  }

  // ASSERT_EQ needs a function returning void, so a wrong status is recorded here and the parsing
  // goes on regardless.
  bj::object search(const std::string& query) const {
    auto answer = call("GET", "/api/orchestration/search?" + query);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    return json(answer).as_object();
  }
};

TEST_F(SearchRoute, LimitAndOffsetAreClampedAndHasMoreFollowsTheTotal) {
  const auto type = create_type("Notes", kSearchFields);
  add_rows(type, caller_, "needle", 45);
  add_rows(type, caller_, "other", 5);

  struct Case {
    std::string query;
    std::int64_t limit;
    std::int64_t offset;
    std::size_t hits;
    bool has_more;
  };
  // Limit defaults to 20 and is clamped to 1..100; a negative offset becomes 0. has_more is offset
  // + hits < total: 35 + 5 = 40 is below 45, so true, while 40 + 5 = 45 is not. The five "other"
  // rows stay out of the total in each case.
  const std::vector<Case> cases = {
      {"q=needle", 20, 0, 20, true},
      {"q=needle&limit=0", 1, 0, 1, true},
      {"q=needle&limit=-5", 1, 0, 1, true},
      {"q=needle&limit=1000", 100, 0, 45, false},
      {"q=needle&offset=-3&limit=5", 5, 0, 5, true},
      {"q=needle&offset=40&limit=5", 5, 40, 5, false},
      {"q=needle&offset=35&limit=5", 5, 35, 5, true},
      {"q=needle&offset=44&limit=5", 5, 44, 1, false},
      {"q=needle&offset=100", 20, 100, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto out = search(c.query);
    EXPECT_EQ(out.at("query").as_string(), "needle");
    EXPECT_EQ(out.at("total_count").as_int64(), 45);
    // The answer echoes the clamped values, not those sent: limit=1000 comes back as 100.
    EXPECT_EQ(out.at("limit").as_int64(), c.limit);
    EXPECT_EQ(out.at("offset").as_int64(), c.offset);
    EXPECT_EQ(out.at("results").as_array().size(), c.hits);
    EXPECT_EQ(out.at("has_more").as_bool(), c.has_more);
  }

  // Newest first: the page at offset 40 holds rows 41 to 45.
  const auto page = search("q=needle&offset=40&limit=5").at("results").as_array();
  // Row i is i minutes old, so "needle 1" leads the full list and index 0 of this page is "needle
  // 41".
  for (std::size_t i = 0; i < page.size(); ++i)
    EXPECT_EQ(page[i].at("data").at("title").as_string(), "needle " + std::to_string(41 + i));
}

TEST_F(SearchRoute, HitsCarryTheirTypeGroupAndMatchingFieldsInOrder) {
  const auto group =
      pool()
          .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, 'Desk') RETURNING group_id",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  const auto type = create_type("Notes", kSearchFields);
  // The group is attached directly in the table; the hit's group_name below depends on this link.
  pool().exec("UPDATE custom_entity_types SET group_id = $1 WHERE entity_type_id = $2",
              {pg::uuid(group), pg::uuid(type)});
  // Both fields contain "zed" in different case, and the title also holds double quotes, so a hit
  // has to match without regard to case and carry the quotes through the JSON intact.
  pool().exec("INSERT INTO " + pg::quote_ident(*table_of(type)) +
                  " (user_id, title, body) VALUES ($1, 'Quote \"Zed\"', 'zed and more')",
              {pg::uuid(caller_)});

  auto answer = call("GET", "/api/orchestration/search?q=ZED");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto results = json(answer).at("results").as_array();
  ASSERT_EQ(results.size(), 1u);
  const auto& hit = results[0].as_object();
  std::vector<std::string> keys;
  // Comparing objects would ignore the order of members, so the keys are gathered in the order
  // they stand in the answer.
  for (const auto& m : hit) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"row_id", "entity_type_id", "entity_type_name", "group_name",
                                            "data", "matching_fields", "created_at", "updated_at"}));
  EXPECT_EQ(hit.at("entity_type_id").as_string(), type.str());
  EXPECT_EQ(hit.at("entity_type_name").as_string(), "Notes");
  EXPECT_EQ(hit.at("group_name").as_string(), "Desk");
  // `body` comes before `title` although the type declares them the other way round, so the list
  // does not follow field order.
  EXPECT_EQ(hit.at("matching_fields"), bj::parse(R"(["body","title"])"));

  const auto none = search("q=nothing-like-this");
  EXPECT_TRUE(none.at("results").as_array().empty());
  EXPECT_EQ(none.at("total_count").as_int64(), 0);
  EXPECT_FALSE(none.at("has_more").as_bool());
}

TEST_F(SearchRoute, IdListsRestrictTheSearchAndMalformedIdsAreDropped) {
  const auto first = create_type("First", kSearchFields);
  const auto second = create_type("Second", kSearchFields);
  add_rows(first, caller_, "needle", 3);
  add_rows(second, caller_, "needle", 4);
  add_rows(second, new_user(), "needle", 6);  // another user's rows never show
  const auto group =
      pool()
          .exec("INSERT INTO entity_groups (user_id, name) VALUES ($1, 'G') RETURNING group_id",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  // Just `second` joins the group, which makes group_ids and entity_type_ids select different
  // rows.
  pool().exec("UPDATE custom_entity_types SET group_id = $1 WHERE entity_type_id = $2",
              {pg::uuid(group), pg::uuid(second)});

  struct Case {
    std::string query;
    std::int64_t total;
  };
  // Ids are trimmed and malformed ones dropped. A list with nothing valid left means no filter, so
  // "bad,worse" finds all 3 + 4 = 7, whereas a well-formed id of no group finds 0. The two lists
  // combine with AND: `first` is outside the group, hence 0. Unknown parameters are ignored.
  const std::vector<Case> cases = {
      {"q=needle", 7},
      {"q=needle&entity_type_ids=" + first.str() + ",not-a-uuid", 3},
      {"q=needle&entity_type_ids=%20" + second.str() + "%20,%20", 4},
      {"q=needle&entity_type_ids=bad,worse", 7},
      {"q=needle&entity_type_ids=", 7},
      {"q=needle&group_ids=" + group.str(), 4},
      {"q=needle&group_ids=" + Uuid::v4().str(), 0},
      {"q=needle&entity_type_ids=" + first.str() + "&group_ids=" + group.str(), 0},
      {"q=needle&unknown=1", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query).at("total_count").as_int64(), c.total);
  }
}

TEST_F(SearchRoute, TheReaderRefusesBadQueriesBeforeTheWarningAndEveryRunWarnsOnce) {
  // Has to exist before the first request, since the counts below cover what is logged during its
  // lifetime.
  zarvo_test::LogCapture log;
  // A missing q (twice), a limit and an offset that are not integers, and a repeated q.
  for (const char* query : {"", "limit=5", "q=a&limit=abc", "q=a&offset=1.5", "q=a&q=b"}) {
    SCOPED_TRACE(query);
    auto answer = call("GET", std::string("/api/orchestration/search?") + query);
    EXPECT_EQ(answer.status, 400);
    // rfind with position 0 matches just at the start, making this a prefix check; the detail
    // after the prefix is left open.
    EXPECT_EQ(answer.body.rfind("Failed to deserialize query string", 0), 0u) << answer.body;
  }
  EXPECT_EQ(log.count(kWarning), 0u);

  search("q=a");
  // An empty q is a valid search and warns like any other, unlike a missing q, which is refused
  // above.
  search("q=");
  EXPECT_EQ(log.count(kWarning), 2u);
}

}  // namespace
}  // namespace zarvo_entity_api_test
