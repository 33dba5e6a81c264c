// What the receiver and the pull keep true when writers overlap: the pull hands out entries in
// the order their transactions ended, resolutions act on the row as it is now, a row deleted here
// stays deleted, schema pushes only add, peers that share a secret refuse strangers, and a
// received write carries the follow-ups of a person's write.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "backend/sync/sync_test_support.hpp"
#include "support/fake_llm_server.hpp"
#include "support/test_util.hpp"

namespace zarvo_sync_test {
namespace {

// Drives the sync routes of a running backend over HTTP and checks both the answers and what is
// left in the database. Most tests play the remote: they push changes, or let one be held back as
// a conflict, look up its id in the conflict listing, resolve it, and then read the row and its
// history. Where the backend is the sender, a fake HTTP server takes the remote's place and its
// recorded requests are checked. Tests that depend on sync settings point ZARVO_HOME at a
// temporary directory before their first request.
class SyncRules : public SyncSuite {
 protected:
  // Data is spliced into the body as it stands, so it must be a JSON object in text form. The
  // status check does not stop the method: an answer without a row_id throws at the lookup.
  Uuid make_row(const Uuid& type, const std::string& data) const {
    auto answer = post("/api/orchestration/entity-types/" + type.str() + "/rows", R"({"data":)" + data + "}");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return *Uuid::parse(std::string(parse(answer.body).at("row_id").as_string()));
  }
  // The headers are taken by value so that the content type can be added to whatever the caller
  // gave; a call with none still sends JSON.
  HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("Content-Type", "application/json");
    return zarvo_test::http_request(method, backend_->url(path), headers, body);
  }
  // The query is appended raw, so it brings its own question mark and an already usable cursor.
  bj::object pull(const std::string& query) const {
    auto answer = get("/api/sync/pull" + query);
    EXPECT_EQ(answer.status, 200) << query << ": " << answer.body;
    return parse(answer.body).as_object();
  }
  // The one pending conflict of the row.
  std::string conflict_of(const Uuid& row) const {
    // Searches the listing by row id, so conflicts of other rows do not disturb it. With no match
    // it records a failure and returns an empty string instead of stopping the test.
    auto listed = parse(get("/api/sync/conflicts").body);
    for (const auto& c : listed.at("conflicts").as_array())
      if (c.at("row_id") == bj::value(row.str())) return std::string(c.at("conflict_id").as_string());
    ADD_FAILURE() << "no conflict for " << row.str() << ": " << listed;
    return {};
  }
  // Reads the type from the table by the conflict's id, which must be valid uuid text because the
  // parsed value is dereferenced directly.
  std::string conflict_type(const std::string& id) const {
    return pool()
        .exec("SELECT conflict_type FROM sync_conflicts WHERE conflict_id = $1", {pg::uuid(*Uuid::parse(id))})
        .one()
        .get<std::string>(0);
  }
  // Fields is the text of a JSON object such as {"Status":"cloud"}, inserted unquoted. When it is
  // empty the member is left out altogether. The status is left for the caller to check.
  HttpAnswer resolve(const std::string& id, const std::string& resolution,
                     const std::string& fields = "") const {
    std::string body = R"({"conflict_id":")" + id + R"(","resolution":")" + resolution + '"';
    if (!fields.empty()) body += R"(,"field_resolutions":)" + fields;
    return post("/api/sync/resolve", body + "}");
  }
};

// Entries are inserted straight into the history table so that the test decides when each
// transaction ends, which a request to the backend would not allow.
TEST_F(SyncRules, ThePullWaitsForATransactionThatStartedEarlyAndLosesNoneOfItsEntries) {
  const Uuid type = shared_type("[]");
  // Each call uses a random row id, so the entries belong to different rows and cannot be taken
  // for repeats of one.
  auto add = [&](pg::Transaction& tx) {
    tx.exec(
        "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, source) "
        "VALUES (gen_random_uuid(), $1, $2, 'update', 'human') RETURNING history_id",
        {pg::uuid(type), pg::uuid(user_)});
  };
  {
    auto tx = pool().begin();
    add(tx);
    tx.commit();
  }
  // A long writer takes its transaction id first; a short one commits while it runs.
  auto slow = pool().begin();
  // PostgreSQL gives a transaction its id at its first write, not at begin. This insert must
  // therefore run before the short writer's, or the long one would not hold the lower id.
  add(slow);
  {
    // This entry is committed while an older one is still invisible. A cursor that moved past it
    // now would never come back for the long writer's entry.
    auto tx = pool().begin();
    add(tx);
    tx.commit();
  }
  // The set counts distinct entries and handed counts deliveries. Both ending at 3 shows that none
  // was lost and none came twice.
  std::set<std::string> seen;
  std::size_t handed = 0;
  // Kept outside drain, so each new drain goes on where the last one stopped instead of starting
  // over.
  std::string cursor;  // empty: from the oldest entry
  auto drain = [&] {
    // With one entry per page the cursor has to carry over after each entry. The limit of 10 pages
    // ends the loop even if has_more stays true.
    for (int pages = 0; pages < 10; ++pages) {
      const auto page = pull("?limit=1&cursor=" + cursor);
      for (const auto& c : page.at("changes").as_array()) {
        seen.insert(std::string(c.at("history_id").as_string()));
        ++handed;
      }
      cursor = std::string(page.at("cursor").as_string());
      if (!page.at("has_more").as_bool()) return;
    }
  };
  // The test programs share one server: a transaction of another program that began earlier
  // holds the entries back too, until it ends (it delays them, never loses them).
  auto drain_until = [&](std::size_t count) {
    // Polls, because the wait depends on other transactions on the server. The loop drains once
    // before its first test and gives up after 60 seconds, leaving the checks after the call to
    // report what is lacking.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (drain(); seen.size() < count && std::chrono::steady_clock::now() < deadline; drain())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  drain_until(1);
  // Only the entry before the long writer: the short writer's is held until the long one ends.
  EXPECT_EQ(seen.size(), 1u);
  // Ending the long writer releases its own entry and the short writer's, so the total goes from 1
  // to 3.
  slow.commit();
  drain_until(3);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(handed, 3u) << "an entry came twice";
  // A cursor the pull did not write is refused.
  for (const std::string& bad :
       std::vector<std::string>{"x", "1", ".", "12.not-a-uuid", "-1." + Uuid::v4().str()})
    EXPECT_EQ(get("/api/sync/pull?cursor=" + bad).status, 400) << bad;
}

// The row is edited between the conflict and its resolution, so a resolution working from the
// values of the time of the conflict would bring back "open" or "first" and fail.
TEST_F(SyncRules, AResolutionActsOnTheRowAsItIsNow) {
  const Uuid type =
      native_type(R"([{"name":"Status","field_type":"text"},{"name":"Note","field_type":"text"}])");
  struct Case {
    std::string resolution;
    // Sent as field_resolutions, and left out of the request when empty.
    std::string fields;
    std::string status, note;  // the row afterwards
  };
  // In the merge only Status is named and takes the remote value; Note is not named and keeps the
  // later local edit. With keep_cloud both later local edits give way.
  const std::vector<Case> cases = {
      {"keep_local", "", "edited on B", "edited on B"},
      {"merge", R"({"Status":"cloud"})", "from A", "edited on B"},
      {"keep_cloud", "", "from A", "note of A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    // A fresh row for each case keeps the conflict lookup and the count of resolution entries
    // apart from the other cases.
    const Uuid row = make_row(type, R"({"Status":"open","Note":"first"})");
    // The local dating is later: the pushed edit is held back.
    pool().exec("UPDATE " + std::string("et_") + type.str().substr(0, 8) +
                    " SET field_metadata = $2 WHERE row_id = $1",
                {pg::uuid(row), pg::jsonb(bj::serialize(dated({{"Status", "2030-01-01T00:00:00Z"},
                                                               {"Note", "2030-01-01T00:00:00Z"}})))});
    // Both pushed fields are dated 2026 against 2030 on the local side, so the push must come back
    // as a conflict and not overwrite the row.
    const auto held =
        push_one({type, row, "update", parse(R"({"Status":"from A","Note":"note of A"})"),
                  dated({{"Status", "2026-01-01T00:00:00Z"}, {"Note", "2026-01-01T00:00:00Z"}})});
    ASSERT_EQ(status_of(held), "conflict") << held;
    // Edited on B after the conflict was held back.
    ASSERT_EQ(send("PATCH", "/api/orchestration/rows/" + row.str(),
                   R"({"data":{"Status":"edited on B","Note":"edited on B"}})")
                  .status,
              200);
    const std::string id = conflict_of(row);
    ASSERT_EQ(resolve(id, c.resolution, c.fields).status, 200);
    const auto now = read_row(row);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->at("data").at("Status"), bj::value(c.status));
    EXPECT_EQ(now->at("data").at("Note"), bj::value(c.note));
    // One entry for the resolution, with what it changed.
    const auto entries = history(row);
    // Has to stop the test here, since taking back() of an empty list is undefined.
    ASSERT_FALSE(entries.empty());
    const auto& last = entries.back();
    EXPECT_EQ(last.source, "sync_resolve");
    const auto& changes = last.changed_fields.at("changes").as_object();
    // The row already holds the values that keep_local chooses, so the entry is written with an
    // empty list of changes.
    if (c.resolution == "keep_local") EXPECT_TRUE(changes.empty()) << last.changed_fields;
    if (c.resolution == "merge") {
      EXPECT_EQ(changes.size(), 1u) << last.changed_fields;
      // The old value is the one just before the resolution, "edited on B", not the "open" the row
      // had when the push was held back. Note did not change and so is not listed.
      EXPECT_EQ(changes.at("Status").at("old"), "edited on B");
      EXPECT_EQ(changes.at("Status").at("new"), "from A");
    }
    // The resolved data gives the outcome even where the list of changes is empty, as with
    // keep_local.
    EXPECT_EQ(last.changed_fields.at("resolved_data").at("Status"), bj::value(c.status));
    // Counted by source because the history also holds entries that did not come from the
    // resolution.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const HistoryEntry& e) { return e.source == "sync_resolve"; }),
              1);
  }
}

TEST_F(SyncRules, ARowDeletedHereStaysDeletedUnlessItsLaterEditIsTaken) {
  const Uuid type = native_type(R"([{"name":"t","field_type":"text"},{"name":"u","field_type":"text"}])");
  const Uuid row = make_row(type, R"({"t":"kept","u":"also kept"})");
  ASSERT_EQ(send("DELETE", "/api/orchestration/rows/" + row.str()).status, 204);
  // Taken after the delete, as the baseline: a skipped change must not add an entry.
  const auto deleted_entries = history(row).size();

  struct Case {
    std::string name;
    // The fifth member dates single fields and the last one dates the change as a whole; the cases
    // use one or the other to place a change before the delete.
    Change change;
    std::string status, error;
  };
  // The 2020 dates lie before the delete, which happens during the test. The create has no date of
  // its own and is judged by its field's date; the repeated delete carries no date at all.
  const std::vector<Case> cases = {
      {"an update dated before the delete",
       {type, row, "update", parse(R"({"t":"stale"})"), {}, {}, {}, "2020-01-01T00:00:00Z"},
       "skipped",
       "Row was deleted locally"},
      {"a create dated by its field time",
       {type, row, "create", parse(R"({"t":"stale"})"), dated({{"t", "2020-01-01T00:00:00Z"}})},
       "skipped",
       "Row was deleted locally"},
      {"a repeated delete", {type, row, "delete"}, "skipped", "Row already deleted"},
  };
  // The cases share one row and can run in turn because none of them may alter it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = push_one(c.change);
    EXPECT_EQ(status_of(result), c.status) << result;
    EXPECT_EQ(error_of(result), c.error);
    EXPECT_FALSE(read_row(row));
    EXPECT_EQ(history(row).size(), deleted_entries);
  }
  // A later edit is held back, the local side the values the row held when it went.
  const auto later =
      push_one({type, row, "update", parse(R"({"t":"edited on A"})"), {}, {}, {}, "2099-01-01T00:00:00Z"});
  // A date of 2099 is later than the delete, but the edit still does not win by itself: the row
  // stays gone until someone resolves the conflict.
  EXPECT_EQ(status_of(later), "conflict") << later;
  EXPECT_FALSE(read_row(row));
  const std::string id = conflict_of(row);
  // The remote's change is named first: an update there against a delete here.
  EXPECT_EQ(conflict_type(id), "update_delete");
  // Copied out by value, since the parsed listing is a temporary that ends with this statement.
  const auto listed = parse(get("/api/sync/conflicts").body).at("conflicts").as_array()[0];
  EXPECT_EQ(listed.at("local_data").at("t"), "kept");
  // Taking the remote side brings the row back whole under its id.
  ASSERT_EQ(resolve(id, "keep_cloud").status, 200);
  const auto back = read_row(row);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("data").at("t"), "edited on A");
  // The pushed edit carried only t, so u can only come from the values kept from before the
  // delete.
  EXPECT_EQ(back->at("data").at("u"), "also kept");
}

TEST_F(SyncRules, ASchemaUpdateOnlyAddsAndAChangeNamingAnUnknownFieldIsRefused) {
  const Uuid type = native_type(R"([{"name":"a","field_type":"text"},{"name":"n","field_type":"number"}])");
  // The row holds a value in both fields, so a removal or a change of type would show in its data.
  const Uuid row = make_row(type, R"({"a":"x","n":4})");
  // The fields are the complete list of definitions, not a difference: a field missing from it
  // counts as a removal.
  auto schema = [&](const std::string& fields) {
    return push_schema(bj::array{bj::object{{"entity_type_id", type.str()},
                                            {"change_type", "update"},
                                            {"data", bj::object{{"field_definitions", parse(fields)}}}}});
  };
  struct Case {
    std::string fields;
    std::string reason;
  };
  // The cases run on the same type in turn. The first two must leave a and n as they were, so the
  // third still starts from those two and adds only b.
  const std::vector<Case> cases = {
      {"[]", "field removal requires confirmation: a, n"},
      {R"([{"name":"a","field_type":"text"},{"name":"n","field_type":"text"}])",
       R"(field type change requires confirmation: n ("number" to "text"))"},
      {R"([{"name":"a","field_type":"text"},{"name":"n","field_type":"number"},{"name":"b","field_type":"text"}])",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto results = schema(c.fields);
    ASSERT_EQ(results.size(), 1u);
    // The status is "synced" even when part of the update was held back; only the reason tells the
    // difference.
    EXPECT_EQ(status_of(results[0]), "synced") << results[0];
    // The member is absent when nothing was held back, which is turned into the empty string the
    // third case expects.
    const auto* reason = results[0].as_object().if_contains("reason");
    EXPECT_EQ(reason ? std::string(reason->as_string()) : std::string(), c.reason);
    const auto now = read_row(row);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->at("data").at("a"), "x");
    // Converted to double so that the check does not depend on whether the number comes back as an
    // integer or a floating value.
    EXPECT_EQ(now->at("data").at("n").to_number<double>(), 4.0);
  }
  // The added field takes values; a member naming no field is refused and writes nothing.
  EXPECT_EQ(status_of(push_one({type, row, "update", parse(R"({"b":"new"})")})), "synced");
  // The change mixes a valid member with an unknown one. It is refused as a whole, so a keeps "x"
  // instead of becoming "y".
  const auto refused = push_one({type, row, "update", parse(R"({"a":"y","zz":1})")});
  EXPECT_EQ(status_of(refused), "error");
  EXPECT_NE(error_of(refused).find("'zz'"), std::string::npos) << refused;
  EXPECT_EQ(read_row(row)->at("data").at("a"), "x");
  EXPECT_EQ(read_row(row)->at("data").at("b"), "new");
}

TEST_F(SyncRules, WithASecretTheReceivingRoutesRefuseEveryOtherCaller) {
  zarvo_test::TempDir home;
  // Declared after the directory, so it goes out of scope before the directory does.
  zarvo_auth_test::ScopedEnv at_home("ZARVO_HOME", home.path.c_str());
  zarvo_auth_test::ScopedEnv secret("ZARVO_CONN_DEFAULT_SYNC_SECRET", "pair-s3cret");
  const Uuid type = shared_type(R"([{"name":"a","field_type":"text","required":false}])");
  // The id is chosen here and not by the backend, so the same row can be looked for after the
  // refusals and after the accepted push.
  const Uuid row = Uuid::v4();
  const std::string body = bj::serialize(
      bj::object{{"changes", bj::array{Change{type, row, "create", parse(R"({"a":"1"})")}.json()}}});
  struct Case {
    // No value sends no header, while an empty string sends the header with nothing in it; both
    // must be refused.
    std::optional<std::string> header;
    int status;
  };
  // The last three are near misses: one character short, one letter in the other case, and the
  // right value with more behind it. Comparing only a prefix or ignoring case would let one of
  // them through.
  const std::vector<Case> cases = {{std::nullopt, 401},
                                   {"", 401},
                                   {"pair-s3cre", 401},
                                   {"pair-s3creT", 401},
                                   {"pair-s3cret-and-more", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("X-Zarvo-Sync-Secret", *c.header);
    // The body is the one accepted further down, so the header alone decides the outcome.
    EXPECT_EQ(send("POST", "/api/sync/push", body, headers).status, c.status);
    EXPECT_EQ(send("POST", "/api/sync/push-schema", R"({"changes":[]})", headers).status, c.status);
    EXPECT_EQ(send("GET", "/api/sync/pull", "", headers).status, c.status);
  }
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE row_id = $1", {pg::uuid(row)}), 0);
  const auto accepted = send("POST", "/api/sync/push", body, {{"X-Zarvo-Sync-Secret", "pair-s3cret"}});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(status_of(parse(accepted.body).at("results").at(0)), "synced") << accepted.body;
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE row_id = $1", {pg::uuid(row)}), 1);
  // The settings tell that a secret is set, never what it is.
  const auto config = get("/api/sync/config");
  EXPECT_EQ(config.status, 200);
  // Searched in the raw text, so the value would be found under whatever member it appeared.
  EXPECT_EQ(config.body.find("pair-s3cret"), std::string::npos);
  EXPECT_EQ(parse(config.body).at("connections").as_array()[0].at("sync_secret_set"), true);
}

// A save treats the secret in three ways: a value sets it, a missing member leaves it alone, and
// an empty string clears it.
TEST_F(SyncRules, ASavedSecretStaysUntilReplacedAndTheSenderCarriesIt) {
  zarvo_test::TempDir home;
  zarvo_auth_test::ScopedEnv at_home("ZARVO_HOME", home.path.c_str());
  // The object is left open on purpose: each save either appends a sync_secret member or closes it
  // at once.
  const std::string block =
      R"({"connection_id":"default","connection_name":"Default","sync_enabled":true,"sync_url":"http://127.0.0.1:1","sync_interval_secs":5)";
  auto saved =
      send("PATCH", "/api/sync/config", R"({"connections":[)" + block + R"(,"sync_secret":"kept s3cret"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("kept s3cret"), std::string::npos);
  EXPECT_EQ(parse(saved.body).at("connections").as_array()[0].at("sync_secret_set"), true);
  // A save without the member keeps it.
  ASSERT_EQ(send("PATCH", "/api/sync/config", R"({"connections":[)" + block + "}]}").status, 200);
  EXPECT_EQ(parse(get("/api/sync/config").body).at("connections").as_array()[0].at("sync_secret_set"), true);
  // The mask keeps the nine permission bits, and the comparison is exact: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(home.path / "sync.toml").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The sender sends it with every request.
  native_type(R"([{"name":"n","field_type":"number"}])", "Sent");
  zarvo_test::FakeLlmServer peer;
  // The type created above gives the push something to send; the peer answers each request with an
  // empty list of results.
  peer.set_fallback(zarvo_test::Reply::json(200, R"({"results":[]})"));
  ASSERT_EQ(post("/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", peer.url()}})).status,
            200);
  const auto seen = peer.requests();
  // Without this the loop below would pass with no request sent.
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) {
    // HTTP header names ignore case, so both spellings count.
    const auto found = std::find_if(r.headers.begin(), r.headers.end(), [](const auto& h) {
      return h.first == "x-zarvo-sync-secret" || h.first == "X-Zarvo-Sync-Secret";
    });
    ASSERT_NE(found, r.headers.end()) << r.target;
    EXPECT_EQ(found->second, "kept s3cret");
  }
  // An empty one removes it.
  ASSERT_EQ(
      send("PATCH", "/api/sync/config", R"({"connections":[)" + block + R"(,"sync_secret":""}]})").status,
      200);
  EXPECT_EQ(parse(get("/api/sync/config").body).at("connections").as_array()[0].at("sync_secret_set"), false);
}

TEST_F(SyncRules, TheSenderReachesOnlyPeersItMayAndNeverFarOnesWithoutASecret) {
  zarvo_test::TempDir home;
  // The fresh directory holds no saved secret, which the second case relies on.
  zarvo_auth_test::ScopedEnv at_home("ZARVO_HOME", home.path.c_str());
  struct Case {
    std::string url;
    std::string error;
  };
  // Each case meets a different refusal. The second address is private too, but it is turned away
  // for the missing secret, not for being private; the third is on this machine and fails on its
  // scheme alone.
  const std::vector<Case> cases = {
      {"http://169.254.169.254",
       "Remote refused: requests to private/internal IP 169.254.169.254 are not allowed"},
      {"http://10.1.2.3:9", "Remote refused: a remote that is not on this machine needs a sync secret"},
      {"ftp://127.0.0.1", "Remote refused: unsupported scheme 'ftp'. Only http and https are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Both routes must give the same reason: the push as a 400 with the text in its body, the
    // check as an unreachable remote with the text in its error member.
    const auto pushed = post("/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", c.url}}));
    EXPECT_EQ(pushed.status, 400) << pushed.body;
    EXPECT_NE(pushed.body.find(c.error), std::string::npos) << pushed.body;
    const auto checked = parse(get("/api/sync/check-remote?url=" + c.url).body);
    EXPECT_EQ(checked.at("reachable"), false);
    EXPECT_EQ(checked.at("error"), bj::value(c.error));
  }
  // A redirect is answered as it is, never followed.
  zarvo_test::FakeLlmServer bouncing;
  auto redirect = zarvo_test::Reply::json(302, "{}");
  // Points at an address that the cases above refuse, so following it would get round that
  // refusal.
  redirect.headers.emplace_back("Location", "http://169.254.169.254/");
  bouncing.set_fallback(redirect);
  const auto checked = parse(get("/api/sync/check-remote?url=" + bouncing.url()).body);
  EXPECT_EQ(checked.at("reachable"), false);
  // The single request shows that the peer itself was reached, without a secret, and that
  // reachable is false because of the redirect answer.
  EXPECT_EQ(bouncing.requests().size(), 1u);
}

// The peer claims to hold both the type and the row already, so each create is skipped and must be
// followed by an update of the same thing.
TEST_F(SyncRules, AnInitialPushUpdatesWhatTheRemoteHoldsAlready) {
  const Uuid type = native_type(R"([{"name":"n","field_type":"number"}])", "Held");
  make_row(type, R"({"n":1})");
  zarvo_test::FakeLlmServer peer;
  peer.set_responder([](const zarvo_test::RecordedRequest& r) {
    // Tells a create from an update by searching the raw body, which works only while the JSON is
    // written without spaces.
    const bool create = r.body.find(R"("change_type":"create")") != std::string::npos;
    if (r.target == "/api/sync/push-schema")
      return std::optional(zarvo_test::Reply::json(
          200, create ? R"({"results":[{"status":"skipped","reason":"already exists"}]})"
                      : R"({"results":[{"status":"synced"}]})"));
    return std::optional(zarvo_test::Reply::json(
        200, create ? R"({"results":[{"status":"skipped","error":"Row already exists"}]})"
                    : R"({"results":[{"status":"synced"}]})"));
  });
  const auto answer = post("/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", peer.url()}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::string> sent;
  for (const auto& r : peer.requests()) {
    const auto body = parse(r.body);
    sent.push_back(r.target + " " + std::string(body.at("changes").at(0).at("change_type").as_string()));
  }
  // The order matters as well as the contents: the type is settled, create then update, before its
  // row is sent.
  EXPECT_EQ(sent, (std::vector<std::string>{"/api/sync/push-schema create", "/api/sync/push-schema update",
                                            "/api/sync/push create", "/api/sync/push update"}));
}

TEST_F(SyncRules, AReceivedWriteCarriesTheFollowUpsOfAPersonsWrite) {
  const Uuid type = native_type(R"([{"name":"state","field_type":"text"}])");
  const Uuid row = make_row(type, R"({"state":"open"})");
  // The rule has to exist before the push below, which moves state from "open" to the "done" it
  // waits for.
  ASSERT_EQ(post("/api/notifications/rules",
                 R"({"name":"Done","entity_type_id":")" + type.str() +
                     R"(","field_name":"state","target_value":"done","channels":["gmail"]})")
                .status,
            200);
  EXPECT_EQ(status_of(push_one({type, row, "update", parse(R"({"state":"done"})")})), "synced");
  EXPECT_EQ(count("SELECT count(*) FROM notification_outbox WHERE triggering_row_id = $1", {pg::uuid(row)}),
            1);
  const auto entries = history(row);
  // The first entry is the row's creation and the second the received update; the size is asserted
  // because the checks index into the list.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].source, "sync");
  EXPECT_EQ(entries[1].sync_status, "synced");
  // A plain received update lists its fields at the top level, unlike a resolution, which puts
  // them under "changes".
  EXPECT_EQ(entries[1].changed_fields, parse(R"({"state":{"old":"open","new":"done"}})"));

  // A delete taken from the remote takes the row's bookmark with it.
  pool().exec("INSERT INTO view_row_bookmarks (user_id, context_key, row_id) VALUES ($1, 'entity-x', $2)",
              {pg::uuid(user_), pg::uuid(row)});
  // Written straight into the table to stand for a remote delete held back against a local edit.
  // The local data can stay empty because the resolution takes the remote side.
  pool().exec(
      "INSERT INTO sync_conflicts (user_id, connection_id, entity_type_id, row_id, conflict_type, "
      "local_data) "
      "VALUES ($1, 'default', $2, $3, 'delete_update', '{}')",
      {pg::uuid(user_), pg::uuid(type), pg::uuid(row)});
  // The remote side is a delete here, so keep_cloud removes the row instead of writing values to
  // it.
  ASSERT_EQ(resolve(conflict_of(row), "keep_cloud").status, 200);
  EXPECT_FALSE(read_row(row));
  EXPECT_EQ(count("SELECT count(*) FROM view_row_bookmarks WHERE row_id = $1", {pg::uuid(row)}), 0);
}

}  // namespace
}  // namespace zarvo_sync_test
