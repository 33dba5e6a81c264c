// The sending side and the views over the local history, served on 127.0.0.1 over the suite's
// database: the remote check against local fakes, the pull's pages, the status counts, conflicts
// settled once per user, and the per-connection settings with their file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "backend/sync/sync_test_support.hpp"
#include "services/sync/sync_config.hpp"
#include "support/fake_llm_server.hpp"
#include "support/refusing_port.hpp"
#include "support/test_util.hpp"

namespace zarvo_sync_test {
namespace {

using namespace std::chrono_literals;

// Percent-encodes text for use as a query value: letters, digits and - . _ ~ pass through, and
// other bytes become % and two uppercase hex digits. A colon turns into %3A and a plus into %2B,
// so the plus in a "+00:00" offset is not read as a space.
std::string encoded(const std::string& text) {
  std::string out;
  // Iterating as unsigned char matters twice: std::isalnum is undefined for negative values, and a
  // byte of 0x80 or above would otherwise be sign-extended and print more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Four bytes hold the percent sign, two hex digits and the terminating zero that snprintf
      // writes.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// Fixture for the outgoing side. It swaps the suite's backend for one with short remote timeouts
// and adds helpers that read the check and pull routes or write history directly. Requests go over
// HTTP while assertions may also query the same database through pool(), so a test can set up
// states that the routes alone would not produce.
class SyncOutgoing : public SyncSuite {
 protected:
  void SetUp() override {
    SyncSuite::SetUp();
    // Drops the backend that the base set-up left before a new one is built, so two servers are
    // not running side by side.
    backend_.reset();
    auto state = zarvo_auth_test::state_on(shared_pool());
    // A remote that accepts a connection and stays silent is given up after 300 ms per timeout,
    // which keeps the "never answers" case short. The fakes run on the same machine, so a working
    // one has ample time to answer.
    state.sync_remote_timeouts = {300ms, 300ms, 300ms, 300ms};
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
  }
  // Asks the backend to probe the given address and returns the report. The route answers 200 even
  // for an unreachable remote; the failure is told in the "error" member, so a status other than
  // 200 here means the route itself failed.
  bj::object check(const std::string& url) const {
    auto answer = get("/api/sync/check-remote?url=" + encoded(url));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return parse(answer.body).as_object();
  }
  // Appends the query as it stands, so a caller must include the question mark and encode values
  // that need it. An answer that is not an object yields an empty one, and the following at() call
  // then throws instead of reading a wrong kind of value.
  bj::object pull(const std::string& query) const {
    auto answer = get("/api/sync/pull" + query);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    const auto value = parse(answer.body);
    return value.is_object() ? value.as_object() : bj::object();
  }
  // A history entry of the caller written as a local edit leaves it.
  void entry(const Uuid& type, const std::string& created_at, const std::string& source = "human",
             const std::optional<std::string>& status = std::string("pending"),
             const Uuid& row = Uuid::v4()) {
    // Writing straight to the table lets a test choose created_at, source and sync_status freely.
    // The change type is fixed to "update", and an absent status is stored as NULL. With the
    // default random row id the entry refers to a row that exists in no storage, which is enough
    // for tests that look at paging or counts.
    pool().exec(
        "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, source, "
        "sync_status, created_at) VALUES ($1, $2, $3, 'update', $4, $5, $6::timestamptz)",
        {pg::uuid(row), pg::uuid(type), pg::uuid(user_), pg::text(source), pg::text(status),
         pg::text(created_at)});
  }
};

// Probes seven remotes and compares the whole report. The health route alone decides whether a
// remote is reachable; the types route only supplies the count, and its failure is not reported as
// an error.
TEST_F(SyncOutgoing, TheRemoteCheckReportsEachKindOfRemote) {
  // Healthy, but the types route answers 500. The expected report is reachable with a count of 0
  // and a null error.
  zarvo_test::FakeLlmServer types_fail;
  types_fail.set_responder([](const zarvo_test::RecordedRequest& r) {
    if (r.target == "/api/health")
      return std::optional(zarvo_test::Reply::json(200, R"({"status":"healthy"})"));
    return std::optional(zarvo_test::Reply::json(500, R"({"error":"boom"})"));
  });
  // Here "data" is an object with one member. It must count as 0 types, not 1, because only an
  // array is counted.
  zarvo_test::FakeLlmServer not_array;
  not_array.set_responder([](const zarvo_test::RecordedRequest& r) {
    if (r.target == "/api/health") return std::optional(zarvo_test::Reply::json(200, "{}"));
    return std::optional(zarvo_test::Reply::json(200, R"({"data":{"a":1}})"));
  });
  // Three empty objects are enough for a count of 3: the elements are counted without a look at
  // their content.
  zarvo_test::FakeLlmServer three;
  three.set_responder([](const zarvo_test::RecordedRequest& r) {
    if (r.target == "/api/health") return std::optional(zarvo_test::Reply::json(200, "{}"));
    return std::optional(zarvo_test::Reply::json(200, R"({"data":[{},{},{}]})"));
  });
  // Both fallbacks apply to the health request too, so the probe ends there. One gets a status to
  // report, the other runs into the timeout and is reported like a connection that failed.
  zarvo_test::FakeLlmServer missing;
  missing.set_fallback(zarvo_test::Reply::json(404, "{}"));
  zarvo_test::FakeLlmServer silent;
  silent.set_fallback(zarvo_test::Reply::silence());
  zarvo_test::RefusingPort closed;

  struct Case {
    std::string name;
    std::string url;
    bool reachable;
    std::int64_t count;
    // Only the start is compared, since the text after "Cannot reach remote: " depends on how the
    // connection failed.
    std::string error_prefix;  // empty: null
  };
  const std::vector<Case> cases = {
      {"types route fails", types_fail.url(), true, 0, ""},
      {"data not an array", not_array.url(), true, 0, ""},
      {"three types", three.url(), true, 3, ""},
      {"health 404", missing.url(), false, 0, "Remote returned status 404 Not Found"},
      {"closed port", closed.url(), false, 0, "Cannot reach remote: "},
      {"never answers", silent.url(), false, 0, "Cannot reach remote: "},
      {"empty url", "", false, 0, "Cannot reach remote: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = check(c.url);
    EXPECT_EQ(answer.at("reachable").as_bool(), c.reachable);
    EXPECT_EQ(answer.at("entity_type_count").as_int64(), c.count);
    // The row count is 0 in all cases, even for the remote with three types, so has_data follows
    // from the type count alone.
    EXPECT_EQ(answer.at("row_count").as_int64(), 0);
    EXPECT_EQ(answer.at("has_data").as_bool(), c.count > 0);
    if (c.error_prefix.empty())
      EXPECT_TRUE(answer.at("error").is_null()) << answer;
    else
      EXPECT_TRUE(answer.at("error").as_string().starts_with(c.error_prefix)) << answer;
  }
  // The members in the order the page reads them.
  EXPECT_EQ(bj::serialize(check(missing.url())),
            R"({"reachable":false,"entity_type_count":0,"row_count":0,"has_data":false,)"
            R"("error":"Remote returned status 404 Not Found"})");
  // Leaving the parameter out is a bad request, unlike a url that is present but unusable, which
  // gets a 200 with a report.
  auto no_url = get("/api/sync/check-remote");
  EXPECT_EQ(no_url.status, 400);
  EXPECT_NE(no_url.body.find("url parameter required"), std::string::npos) << no_url.body;
}

// A failed schema request does not stop the push: the rows of that type are still sent, and both
// failures end up in the error list while the overall status stays "completed".
TEST_F(SyncOutgoing, AnInitialPushListsEveryRequestTheRemoteFailedOrRefused) {
  // The name "Refused" returns in the expected error texts, which name the type next to the route.
  const Uuid type = native_type(R"([{"name":"n","field_type":"number"}])", "Refused");
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(post("/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":{"n":1}})").status,
              201);
  zarvo_test::FakeLlmServer peer;
  // The schema request fails as a whole with 503. The row request succeeds with 200, yet two of
  // its three results are errors, so the pusher has to look inside the body to notice them.
  peer.set_responder([](const zarvo_test::RecordedRequest& r) {
    if (r.target == "/api/sync/push-schema") return std::optional(zarvo_test::Reply::json(503, "{}"));
    return std::optional(zarvo_test::Reply::json(
        200,
        R"({"results":[{"status":"synced"},{"status":"error","error":"no such type"},{"status":"error"}]})"));
  });
  auto answer = post("/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", peer.url()}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The counters tell what was sent, not what was accepted: one type and three rows, although the
  // schema got a 503 and two rows were refused. The summary "2 of 3 refused" quotes the error text
  // of the first refused result; the second carries none.
  EXPECT_EQ(answer.body, R"({"types_pushed":1,"rows_pushed":3,"status":"completed","errors":[)"
                         R"("POST /api/sync/push-schema (Refused): status 503 Service Unavailable",)"
                         R"("POST /api/sync/push (Refused): 2 of 3 refused: no such type"]})");
  // No types: nothing sent at all; the body may also come as a one-element array.
  const Uuid stranger = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(stranger)});
  // The backend runs in this process and takes the caller from this variable, so setting it makes
  // the next request come from the new user, who owns no types.
  zarvo_auth_test::ScopedEnv as_stranger("ZARVO_ORG_USER_ID", stranger.str().c_str());
  auto none = post("/api/sync/initial-push", bj::serialize(bj::array{bj::value(peer.url())}));
  EXPECT_EQ(none.body, R"({"types_pushed":0,"rows_pushed":0,"status":"completed","errors":[]})");
  // One schema request and one request for all three rows, both from the first push. The
  // stranger's push added none.
  EXPECT_EQ(peer.requests().size(), 2u);
}

// Covers the two ways to continue a pull, by time with "since" and by commit order with "cursor",
// and the entries that are withheld because they came from a remote in the first place.
TEST_F(SyncOutgoing, ThePullPagesEveryEntryOnceAndLeavesReceivedOnesOut) {
  const Uuid type = shared_type(R"([{"name":"a","field_type":"text"}])");
  // No history.
  EXPECT_EQ(bj::serialize(pull("")),
            R"({"changes":[],"has_more":false,"latest_timestamp":null,"cursor":null})");
  // Four entries, three of which may be pulled: the one at second 3 has source "sync" and is left
  // out, while the "sync_resolve" one at second 4 is handed out although it is marked synced too.
  entry(type, "2026-01-01T00:00:01Z");
  entry(type, "2026-01-01T00:00:02.5Z");
  entry(type, "2026-01-01T00:00:03Z", "sync", "synced");
  entry(type, "2026-01-01T00:00:04Z", "sync_resolve", "synced");

  // In the table below, "latest" is the time of the last entry on the page, not of the newest in
  // the history: with limit=1 it is second 1. A page of none has no time but still reports more.
  struct Case {
    std::string query;
    std::size_t changes;
    bool has_more;
    std::optional<std::string> latest;
  };
  // The bound of "since" is exclusive: from second 1 on, the entries at 2.5 and 4 remain, so 2.
  // limit=3 matches the number of entries exactly and must not claim more. An unreadable "since"
  // and an unknown parameter are ignored, not refused.
  const std::vector<Case> cases = {
      {"", 3, false, "2026-01-01T00:00:04+00:00"},
      {"?limit=0", 0, true, std::nullopt},
      {"?limit=1", 1, true, "2026-01-01T00:00:01+00:00"},
      {"?limit=1000", 3, false, "2026-01-01T00:00:04+00:00"},
      {"?limit=3", 3, false, "2026-01-01T00:00:04+00:00"},
      {"?since=2026-01-01T00:00:01Z", 2, false, "2026-01-01T00:00:04+00:00"},
      {"?since=2026-01-01T00:00:02.5%2B00:00", 1, false, "2026-01-01T00:00:04+00:00"},
      {"?since=2026-01-01", 3, false, "2026-01-01T00:00:04+00:00"},
      {"?since=word&unknown=1", 3, false, "2026-01-01T00:00:04+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto page = pull(c.query);
    EXPECT_EQ(page.at("changes").as_array().size(), c.changes);
    EXPECT_EQ(page.at("has_more").as_bool(), c.has_more);
    if (c.latest)
      EXPECT_EQ(page.at("latest_timestamp"), bj::value(*c.latest));
    else
      EXPECT_TRUE(page.at("latest_timestamp").is_null());
    // Second 3 is the time of the received entry, so its absence is checked on each page and not
    // just through the counts.
    for (const auto& change : page.at("changes").as_array())
      EXPECT_NE(change.at("created_at"), "2026-01-01T00:00:03+00:00");
  }
  // In commit order from an empty cursor: the same entries, the cursor naming the last one. An
  // entry is handed out once every older transaction of the server has ended, and other test
  // programs share this server, so the pull may wait for theirs.
  auto ordered = pull("?cursor=");
  // Up to 600 tries with 100 ms between them, so about a minute, after which the assertions below
  // fail with whatever the last pull returned.
  for (int i = 0; i < 600 && ordered.at("changes").as_array().size() < 3u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ordered = pull("?cursor=");
  }
  EXPECT_EQ(ordered.at("changes").as_array().size(), 3u);
  EXPECT_FALSE(ordered.at("cursor").is_null());
  // The cursor of a full read is exclusive as well: following it with nothing new in between gives
  // an empty page.
  EXPECT_EQ(pull("?cursor=" + std::string(ordered.at("cursor").as_string())).at("changes").as_array().size(),
            0u);
  // The second entry shows the time format: a fraction of .5 is written with three digits, whereas
  // the whole seconds in the table above carry no fraction.
  const auto two = pull("?limit=2");
  ASSERT_EQ(two.at("changes").as_array().size(), 2u) << two;
  EXPECT_EQ(two.at("changes").as_array()[1].at("created_at"), "2026-01-01T00:00:02.500+00:00");
  // Unlike "since", a bad limit is refused. 4294967296 is 2 to the power of 32, one more than an
  // unsigned 32-bit number can hold, and a repeated limit is refused even though one of its values
  // would do.
  for (const std::string bad : {"?limit=-1", "?limit=x", "?limit=", "?limit=4294967296", "?limit=1&limit=2"})
    EXPECT_EQ(get("/api/sync/pull" + bad).status, 400) << bad;

  // 300 entries of one transaction share their time: paged by 100, each arrives exactly once.
  const Uuid other = shared_type("[]");
  // Because "since" excludes its own time, a page that broke off inside this group and named the
  // group's time would lose the rest of it. 300 entries against a limit of 100 force that
  // situation.
  pool().exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
      "created_at) "
      "SELECT gen_random_uuid(), $1, $2, 'create', TIMESTAMPTZ '2026-02-01 00:00:00+00' FROM "
      "generate_series(1, 300)",
      {pg::uuid(other), pg::uuid(user_)});
  // One microsecond after the group, this entry must stay distinct from it; a time cut to
  // milliseconds would make the two look equal.
  entry(other, "2026-02-01T00:00:00.000001Z");
  std::set<std::string> seen;
  // Counting what was handed out apart from the distinct ids separates the two mistakes: a larger
  // count than the set means a repeat, a set that is too small means a loss.
  std::size_t handed_out = 0, pages = 0;
  std::optional<std::string> since;
  // The cap of 20 pages ends the loop even if has_more stayed true or "since" did not advance.
  while (pages < 20) {
    ++pages;
    const auto page = pull("?limit=100" + (since ? "&since=" + encoded(*since) : std::string()));
    for (const auto& change : page.at("changes").as_array()) {
      seen.insert(std::string(change.at("history_id").as_string()));
      ++handed_out;
    }
    if (!page.at("has_more").as_bool()) break;
    // The time comes back with a "+00:00" offset, which is why it goes through encoded() when it
    // is put in the next query.
    since = std::string(page.at("latest_timestamp").as_string());
  }
  EXPECT_EQ(handed_out, seen.size()) << "an entry came twice";
  // The three entries from January, the 300 that share a time and the single one a microsecond
  // later: 304.
  EXPECT_EQ(seen.size(), 3u + 301u);
}

// A history entry holds no row content of its own here, so the pull has to fetch it from the
// type's own table or from the shared one, depending on the type.
TEST_F(SyncOutgoing, APulledRowCarriesItsContentFromEitherStorage) {
  const Uuid native = native_type(R"([{"name":"n","field_type":"number"},{"name":"t","field_type":"text"}])");
  auto made =
      post("/api/orchestration/entity-types/" + native.str() + "/rows", R"({"data":{"n":4.5,"t":"x"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Uuid shared = shared_type(R"([{"name":"a","field_type":"text"}])");
  const Uuid shared_row_id = Uuid::v4();
  // shared_row stores the row without a history entry, so the entry is written by hand with the
  // same row id. Its date of 2030 places it after the native row's entry, which the route dated
  // with the current time.
  shared_row(shared, shared_row_id, R"({"a":"y"})", R"({"a":{"updated_at":"2026-01-01T00:00:00Z"}})");
  entry(shared, "2030-01-01T00:00:00Z", "human", "pending", shared_row_id);
  // An entry whose row is stored nowhere. It still has to be handed out, with empty objects for
  // data and metadata and a null document.
  const Uuid gone = Uuid::v4();
  entry(native, "2030-01-01T00:00:01Z", "human", "pending", gone);

  // Oldest first, so the indexes below stand for the native row, the shared row and the one
  // without content.
  const auto page = pull("");
  const auto& changes = page.at("changes").as_array();
  ASSERT_EQ(changes.size(), 3u) << page;
  EXPECT_EQ(changes[0].at("data").at("n").to_number<double>(), 4.5);
  EXPECT_EQ(changes[0].at("data").at("t"), "x");
  EXPECT_EQ(changes[0].at("change_type"), "create");
  EXPECT_EQ(bj::serialize(changes[1].at("data")), R"({"a":"y"})");
  EXPECT_EQ(changes[1].at("field_metadata").at("a").at("updated_at"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(bj::serialize(changes[2].at("data")), "{}");
  EXPECT_EQ(bj::serialize(changes[2].at("field_metadata")), "{}");
  EXPECT_TRUE(changes[2].at("document").is_null());
}

TEST_F(SyncOutgoing, TheStatusCountsEveryGroup) {
  auto empty = get("/api/sync/status");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(
      empty.body,
      R"({"pending_count":0,"synced_count":0,"conflict_count":0,"queue_warning":false,"recent_changes":[]})");
  const Uuid type = shared_type("[]");
  // Exactly 100 pending entries sit on the edge of the warning: queue_warning is false at 100 and
  // becomes true with the 101st added at the end.
  pool().exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
      "sync_status) "
      "SELECT gen_random_uuid(), $1, $2, 'create', 'pending' FROM generate_series(1, 100)",
      {pg::uuid(type), pg::uuid(user_)});
  // Conflicts and resolved ones share a counter: 3 and 2 give the expected conflict_count of 5.
  for (const char* status : {"conflict", "conflict", "conflict", "resolved", "resolved"})
    entry(type, "2020-01-01T00:00:00Z", "sync", std::string(status));
  entry(type, "2020-01-01T00:00:00Z", "sync", "synced");
  // The date of 2040 makes this the newest entry, so it comes first in recent_changes. Its NULL
  // status is shown there as pending, yet it does not raise pending_count, which stays at 100.
  entry(type, "2040-01-01T00:00:00Z", "human", std::nullopt);

  // The parsed value needs a name of its own, since the reference on the next line points into it
  // and would dangle if it were taken from a temporary.
  const auto status_value = parse(get("/api/sync/status").body);
  const auto& status = status_value.as_object();
  EXPECT_EQ(status.at("pending_count").as_int64(), 100);
  EXPECT_EQ(status.at("synced_count").as_int64(), 1);
  EXPECT_EQ(status.at("conflict_count").as_int64(), 5);
  EXPECT_FALSE(status.at("queue_warning").as_bool());
  // 107 entries exist by now; the list stops at 20.
  ASSERT_EQ(status.at("recent_changes").as_array().size(), 20u);
  EXPECT_EQ(status.at("recent_changes").as_array()[0].at("sync_status"), "pending")
      << "a null status reads pending";
  entry(type, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(parse(get("/api/sync/status").body).at("queue_warning").as_bool());
}

// Follows one conflict from a push through to its settlement: who may see it, which requests are
// refused without touching it, what happens when several requests race, and what the row, the
// history and the next pull show afterwards.
TEST_F(SyncOutgoing, AConflictIsSettledOnceForItsUserOnly) {
  const Uuid type = native_type(R"([{"name":"a","field_type":"text"},{"name":"b","field_type":"number"}])");
  auto made =
      post("/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":{"a":"local","b":1}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Uuid row = *Uuid::parse(std::string(parse(made.body).at("row_id").as_string()));
  const std::string future = "2099-01-01T00:00:00Z";
  // Local edits date every field now; a remote dating older loses both fields.
  auto result = push_one({type, row, "update", bj::object{{"a", "cloud"}, {"b", 2}},
                          dated({{"a", "2000-01-01T00:00:00Z"}, {"b", "2000-01-01T00:00:00Z"}})});
  ASSERT_EQ(status_of(result), "conflict") << result;
  (void)future;

  const auto listed_value = parse(get("/api/sync/conflicts").body);
  const auto& listed = listed_value.at("conflicts").as_array();
  // Two fields lost, but the conflict is kept per row, so a single record is listed.
  ASSERT_EQ(listed.size(), 1u);
  const std::string conflict_id(listed[0].at("conflict_id").as_string());
  EXPECT_EQ(listed[0].at("conflict_type"), "update_update");

  // Another user sees nothing and settles nothing.
  const Uuid stranger = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(stranger)});
  {
    // The block ends the switch of user, so the requests after it come from the owner again. The
    // 404 for a foreign conflict is the same answer as for an id that does not exist.
    zarvo_auth_test::ScopedEnv as_stranger("ZARVO_ORG_USER_ID", stranger.str().c_str());
    EXPECT_EQ(get("/api/sync/conflicts").body, R"({"conflicts":[]})");
    auto foreign =
        post("/api/sync/resolve", R"({"conflict_id":")" + conflict_id + R"(","resolution":"keep_local"})");
    EXPECT_EQ(foreign.status, 404) << foreign.body;
  }

  // None of these requests may settle the conflict, because the race below needs it still pending.
  // The last one uses the real id and shows that the resolution words are case-sensitive.
  struct Bad {
    std::string body;
    long status;
    std::string message;
  };
  for (const auto& bad : std::vector<Bad>{
           {R"({"conflict_id":"nope","resolution":"merge"})", 400, "Invalid conflict_id"},
           {R"({"conflict_id":")" + Uuid::v4().str() + R"(","resolution":"merge"})", 404, "not found"},
           {R"({"conflict_id":")" + conflict_id + R"(","resolution":"Keep_Local"})", 400,
            "Invalid resolution. Use: keep_local, keep_cloud, or merge"},
       }) {
    auto answer = post("/api/sync/resolve", bad.body);
    EXPECT_EQ(answer.status, bad.status) << answer.body;
    EXPECT_NE(answer.body.find(bad.message), std::string::npos) << answer.body;
  }

  // 20 resolutions at once: one of them settles it.
  std::atomic<int> ok{0}, not_found{0};
  std::vector<std::thread> threads;
  // A merge picks a side per field: "a" takes the pushed "cloud" and "b" keeps the local 1 instead
  // of 2. The name "zz" belongs to no field and must not make the merge fail.
  const std::string body =
      R"({"conflict_id":")" + conflict_id +
      R"(","resolution":"merge","field_resolutions":{"a":"cloud","b":"local","zz":"cloud"}})";
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto answer = post("/api/sync/resolve", body);
      if (answer.status == 200) ++ok;
      if (answer.status == 404) ++not_found;
    });
  // Joining first makes the counters final and keeps the captured locals alive for as long as a
  // thread may use them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // The losers get 404, as if the conflict did not exist: once settled, it can no longer be found
  // by resolve.
  EXPECT_EQ(not_found.load(), 19);

  const auto now = read_row(row);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->at("data").at("a"), "cloud");
  EXPECT_EQ(now->at("data").at("b").to_number<double>(), 1.0);
  const auto entries = history(row);
  // The single winner must also be the single writer, so the history may hold one "sync_resolve"
  // entry, whose resolved_data is the merged content.
  std::size_t resolved = 0;
  for (const auto& e : entries)
    if (e.source == "sync_resolve") {
      ++resolved;
      EXPECT_EQ(e.change_type, "update");
      EXPECT_EQ(e.sync_status, "synced");
      EXPECT_EQ(e.changed_fields.at("type"), "merge");
      EXPECT_EQ(e.changed_fields.at("resolved_data").at("a"), "cloud");
    }
  EXPECT_EQ(resolved, 1u);
  EXPECT_EQ(get("/api/sync/conflicts").body, R"({"conflicts":[]})");
  EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE status = 'resolved' AND user_id = $1 AND "
                  "resolution->>'type' = 'merge'",
                  {pg::uuid(user_)}),
            1);
  // The pull hands the resolution out, never the received changes.
  std::set<std::string> sources;
  const auto pulled = pull("");
  for (const auto& change : pulled.at("changes").as_array()) {
    // The source is read from the table by history id, so the check does not depend on what the
    // pull says about its own entries.
    auto id = *Uuid::parse(std::string(change.at("history_id").as_string()));
    sources.insert(
        pool()
            .exec("SELECT source FROM entity_row_change_history WHERE history_id = $1", {pg::uuid(id)})
            .one()
            .get<std::string>(0));
  }
  EXPECT_TRUE(sources.count("sync_resolve"));
  EXPECT_FALSE(sources.count("sync"));
}

// Settling the conflict, writing the row and logging the resolution have to succeed or fail
// together; otherwise a conflict could vanish from the list without its value ever reaching the
// row.
TEST_F(SyncOutgoing, AResolutionWhoseRowWriteFailsLeavesTheConflictPending) {
  const Uuid type = native_type(R"([{"name":"b","field_type":"number"}])");
  auto made = post("/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":{"b":1}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const Uuid row = *Uuid::parse(std::string(parse(made.body).at("row_id").as_string()));
  // A held-back change whose remote value the number column refuses.
  pool().exec(
      "INSERT INTO sync_conflicts (user_id, connection_id, entity_type_id, row_id, conflict_type, "
      "local_data, "
      "remote_data) VALUES ($1, 'default', $2, $3, 'update_update', '{\"b\":1}', '{\"b\":\"not a number\"}')",
      {pg::uuid(user_), pg::uuid(type), pg::uuid(row)});
  const std::string id(
      parse(get("/api/sync/conflicts").body).at("conflicts").as_array()[0].at("conflict_id").as_string());
  auto answer = post("/api/sync/resolve", R"({"conflict_id":")" + id + R"(","resolution":"keep_cloud"})");
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE status = 'pending' AND user_id = $1",
                  {pg::uuid(user_)}),
            1);
  EXPECT_EQ(
      count("SELECT count(*) FROM entity_row_change_history WHERE source = 'sync_resolve' AND user_id = $1",
            {pg::uuid(user_)}),
      0);
  // The row still holds the local value, which together with the two counts above shows that none
  // of the three writes remained.
  EXPECT_EQ(read_row(row)->at("data").at("b").to_number<double>(), 1.0);
}

// Points ZARVO_HOME at an empty temporary folder and unsets the sync variables of the default
// connection, so that neither the machine's settings nor another test's saved file can change what
// the route reports.
class SyncConfig : public SyncOutgoing {
 protected:
  void SetUp() override {
    SyncOutgoing::SetUp();
    home_ = std::make_unique<zarvo_auth_test::ScopedEnv>("ZARVO_HOME", dir_.path.c_str());
    url_.reset(new zarvo_auth_test::ScopedEnv("ZARVO_CONN_DEFAULT_SYNC_URL", nullptr));
    interval_.reset(new zarvo_auth_test::ScopedEnv("ZARVO_CONN_DEFAULT_SYNC_INTERVAL", nullptr));
    secret_.reset(new zarvo_auth_test::ScopedEnv("ZARVO_CONN_DEFAULT_SYNC_SECRET", nullptr));
  }
  void TearDown() override {
    // The variables are put back in the reverse order of set-up, before the base tears down, and
    // while dir_ still exists.
    secret_.reset();
    interval_.reset();
    url_.reset();
    home_.reset();
    SyncOutgoing::TearDown();
  }
  // Returns the one connection the route lists. When the list is empty it returns an empty object,
  // so the test fails on a missing member instead of indexing into an empty array.
  bj::object only() const {
    auto answer = get("/api/sync/config");
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto list_value = parse(answer.body);
    const auto& list = list_value.at("connections").as_array();
    EXPECT_EQ(list.size(), 1u) << answer.body;
    return list.empty() ? bj::object() : list[0].as_object();
  }
  zarvo_test::TempDir dir_;
  std::unique_ptr<zarvo_auth_test::ScopedEnv> home_, url_, interval_, secret_;
};

TEST_F(SyncConfig, EachConnectionReadsItsVariablesThenItsSavedBlock) {
  // The connection name is taken from a second answer, so this pins the defaults and the member
  // order without fixing the name: disabled, no url, 5 seconds, no secret.
  EXPECT_EQ(bj::serialize(only()),
            R"({"connection_id":"default","connection_name":)" + bj::serialize(only().at("connection_name")) +
                R"(,"sync_enabled":false,"sync_url":"","sync_interval_secs":5,"sync_secret_set":false})");
  struct Case {
    const char* url;
    const char* interval;
    bool enabled;
    std::string expected_url;
    std::uint64_t secs;
  };
  // A url in the variable also switches sync on. An interval may have a plus sign ("+15" is 15),
  // but a leading space, a minus, letters or more than 64 bits fall back to 5. The largest
  // unsigned 64-bit number is still accepted.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/x", "30", true, "http://127.0.0.1:9/x", 30},
      {"", "+15", false, "", 15},
      {nullptr, " 15", false, "", 5},
      {nullptr, "-3", false, "", 5},
      {nullptr, "abc", false, "", 5},
      {nullptr, "", false, "", 5},
      {nullptr, "99999999999999999999", false, "", 5},
      {nullptr, "18446744073709551615", false, "", 18446744073709551615ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url ? c.url : "(unset)") + " / " + c.interval);
    zarvo_auth_test::ScopedEnv url("ZARVO_CONN_DEFAULT_SYNC_URL", c.url);
    zarvo_auth_test::ScopedEnv interval("ZARVO_CONN_DEFAULT_SYNC_INTERVAL", c.interval);
    const auto config = only();
    EXPECT_EQ(config.at("sync_enabled").as_bool(), c.enabled);
    EXPECT_EQ(config.at("sync_url"), bj::value(c.expected_url));
    // Read as unsigned, because the largest case does not fit a signed 64-bit number.
    EXPECT_EQ(config.at("sync_interval_secs").to_number<std::uint64_t>(), c.secs);
  }
  // Upper-casing works on characters, not bytes: ß becomes SS, which makes the name longer. The
  // hyphen is kept as it is.
  EXPECT_EQ(zarvo_backend::services::sync_service::connection_variable("east-ßeta", "_SYNC_URL"),
            "ZARVO_CONN_EAST-SSETA_SYNC_URL");

  // Saved: read back where no variable is set; a variable still wins.
  const std::string saved_url = R"(http://127.0.0.1:1/a"b\c)";
  bj::array connections{bj::object{{"connection_id", "default"},
                                   {"connection_name", "Local"},
                                   {"sync_enabled", true},
                                   {"sync_url", saved_url},
                                   {"sync_interval_secs", 42}},
                        bj::object{{"connection_id", "other"},
                                   {"connection_name", "O"},
                                   {"sync_enabled", false},
                                   {"sync_url", ""},
                                   {"sync_interval_secs", 7}}};
  const std::string body = bj::serialize(bj::object{{"connections", connections}});
  auto saved = zarvo_test::http_request("PATCH", backend_->url("/api/sync/config"),
                                        {{"Content-Type", "application/json"}}, body);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Echoed with whether a secret is set (none is).
  bj::array echoed = connections;
  // Assigning a new key appends it, so the flag comes last in each object, as the textual
  // comparison with the answer requires.
  for (auto& c : echoed) c.as_object()["sync_secret_set"] = false;
  EXPECT_EQ(saved.body, bj::serialize(bj::object{{"connections", echoed}}));
  std::ifstream in(dir_.path / "sync.toml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is compared, down to the blank line between blocks and none after the last. The
  // connection name is not saved.
  EXPECT_EQ(text,
            "[[sync]]\nconnection_id = \"default\"\nsync_url = \"http://127.0.0.1:1/a\\\"b\\\\c\"\n"
            "sync_interval_secs = 42\nsync_enabled = true\n\n[[sync]]\nconnection_id = \"other\"\n"
            "sync_url = \"\"\nsync_interval_secs = 7\nsync_enabled = false\n");
  // The loop's variables are unset again here, so these values can come only from the file. The
  // saved block "other" adds no connection: only() still expects a single one.
  auto config = only();
  EXPECT_EQ(config.at("sync_url"), bj::value(saved_url));
  EXPECT_EQ(config.at("sync_interval_secs").as_int64(), 42);
  EXPECT_TRUE(config.at("sync_enabled").as_bool());
  {
    zarvo_auth_test::ScopedEnv url("ZARVO_CONN_DEFAULT_SYNC_URL", "http://127.0.0.1:2");
    zarvo_auth_test::ScopedEnv interval("ZARVO_CONN_DEFAULT_SYNC_INTERVAL", "9");
    config = only();
    EXPECT_EQ(config.at("sync_url"), "http://127.0.0.1:2");
    EXPECT_EQ(config.at("sync_interval_secs").as_int64(), 9);
  }
  // Python's TOML reader reads the same values back.
  const std::string command =
      "python3 -c \"import tomllib,json,sys; print(json.dumps(tomllib.load(open(sys.argv[1],"
      "'rb'))['sync']))\" '" +
      (dir_.path / "sync.toml").string() + "'";
  std::string read_back;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    // A pipe may deliver its output in pieces, so it is read until fread returns 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) read_back.append(buffer, n);
    ::pclose(out);
  }
  const auto blocks = parse(read_back);
  EXPECT_EQ(blocks.as_array()[0].at("sync_url"), bj::value(saved_url));
  EXPECT_EQ(blocks.as_array()[0].at("sync_interval_secs").as_int64(), 42);
  EXPECT_EQ(blocks.as_array()[1].at("sync_enabled").as_bool(), false);

  // An empty list writes an empty file.
  auto emptied = zarvo_test::http_request("PATCH", backend_->url("/api/sync/config"),
                                          {{"Content-Type", "application/json"}}, R"({"connections":[]})");
  EXPECT_EQ(emptied.body, R"({"connections":[]})");
  EXPECT_EQ(std::filesystem::file_size(dir_.path / "sync.toml"), 0u);
  // A negative interval is refused before anything is written.
  auto refused = zarvo_test::http_request(
      "PATCH", backend_->url("/api/sync/config"), {{"Content-Type", "application/json"}},
      R"({"connections":[{"connection_id":"d","connection_name":"d","sync_enabled":true,"sync_url":"","sync_interval_secs":-1}]})");
  // Any 4xx will do: the test fixes that the caller is at fault, not which code says so.
  EXPECT_GE(refused.status, 400);
  EXPECT_LT(refused.status, 500);
}

// The caller learns only the general error code, while the system's reason goes to the log.
TEST_F(SyncConfig, ASaveIntoAMissingFolderAnswers500AndLogsWhy) {
  zarvo_auth_test::LogLines log;
  // The folder is named but not created, so the file cannot be opened. This inner override ends
  // with the test body, before TearDown restores the outer one.
  zarvo_auth_test::ScopedEnv missing("ZARVO_HOME", (dir_.path / "nowhere").c_str());
  auto answer = zarvo_test::http_request("PATCH", backend_->url("/api/sync/config"),
                                         {{"Content-Type", "application/json"}}, R"({"connections":[]})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_NE(answer.body.find("INTERNAL_ERROR"), std::string::npos) << answer.body;
  EXPECT_EQ(answer.body.find("No such file"), std::string::npos) << answer.body;
  EXPECT_FALSE(log.matching("Failed to write sync config: No such file or directory").empty());
}

}  // namespace
}  // namespace zarvo_sync_test
