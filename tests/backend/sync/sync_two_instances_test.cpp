// Two running instances of the built program, A and B, each on a home and a database of its
// own, talking over 127.0.0.1: the remote check and the initial push from A to B, and a row's
// round trip from A's pull to B's push (announced on B's sync WebSocket), its conflict on B and
// the conflict's resolution, kills on either side during a push, and a pull paged across a kill.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "backend/sync/sync_ws_client.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"
#include "support/desktop_instance.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_llm_server.hpp"
#include "support/http_client.hpp"
#include "support/refusing_port.hpp"
#include "support/test_util.hpp"

namespace zarvo_sync_test {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pg = platform::pg;
using platform::Uuid;

constexpr const char* kPassword = "two-instances-password";

// One instance: its process, its database port, and calls as its user makes them.
struct Instance : zarvo_test::DesktopInstance {
  // Both sides are given the same password, so a test that passes has not shown how a push behaves
  // between instances whose passwords differ.
  Instance() : DesktopInstance(kPassword) {}

  // The rows of a type as the row API lists them, by row id.
  std::map<std::string, bj::object> rows(const std::string& type_id) const {
    // Keyed by row id, so the lists of two instances are compared by lookup, whatever order each
    // one answers in. A row id listed twice would collapse into one entry, so size() counts
    // distinct ids.
    std::map<std::string, bj::object> out;
    // Held in a local because the loop below walks references into it.
    const auto list = ok("GET", "/api/orchestration/entity-types/" + type_id + "/rows");
    for (const auto& row : list.at("data").as_array())
      out[std::string(row.at("row_id").as_string())] = row.as_object();
    return out;
  }
};

// Takes the id out of a creation answer: the default key suits a type, "row_id" a row. at() throws
// when the key is absent, so an unexpected answer stops the test here instead of passing an empty
// id on.
std::string id_of(const bj::value& made, const char* key = "entity_type_id") {
  return std::string(made.at(key).as_string());
}

// GoogleTest builds a new fixture object for every test, so each one starts with two instances of
// its own and with the id members empty until fill_a() sets them.
class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    // One after the other: each takes a free port at its start.
    a_.start();
    // A fatal assertion leaves just the function it stands in, so one raised inside start() would
    // return here as if nothing had happened. The check keeps B from being started, and the test
    // body from running, on a broken A.
    ASSERT_FALSE(HasFatalFailure());
    b_.start();
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override {
    // HasFailure() counts failed EXPECTs as well as ASSERTs, so a test that ran to its end with
    // one wrong value still prints both sides.
    if (!HasFailure()) return;
    a_.print_tail("A");
    b_.print_tail("B");
  }

  // On A: a native type of 120 rows (number, date, text, JSON) and a shared-table type of 30
  // rows that refer to the native ones.
  void fill_a() {
    const auto made = a_.ok("POST", "/api/orchestration/entity-types",
                            R"({"name":"Alpha","field_definitions":[{"name":"n","field_type":"number"},)"
                            R"({"name":"d","field_type":"date"},{"name":"t","field_type":"text"},)"
                            R"({"name":"j","field_type":"json"}]})");
    native_ = id_of(made);
    // The day is i % 28 + 1, with a zero in front while i % 28 < 9: i = 8 gives 2026-03-09, i = 9
    // gives 2026-03-10, i = 28 is back at 2026-03-01. i + 0.25 has an exact binary form, so it can
    // be compared as a double without a tolerance. The quotes in t must come through JSON
    // escaping.
    for (int i = 0; i < 120; ++i) {
      bj::object data{{"n", i + 0.25},
                      {"d", "2026-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1)},
                      {"t", "row \"" + std::to_string(i) + "\""},
                      {"j", bj::object{{"k", i}, {"list", bj::array{1, "two"}}}}};
      const auto row = a_.ok("POST", "/api/orchestration/entity-types/" + native_ + "/rows",
                             bj::serialize(bj::object{{"data", data}}));
      // Kept in creation order: native_rows_[i] is the row with n = i + 0.25, and the shared rows
      // below use the first 30 as their "ref".
      native_rows_.push_back(id_of(row, "row_id"));
    }
    auto db = a_.database();
    // The field "ref" names the native type as its reference, so the id in native_ has to exist
    // before this text is built.
    const std::string fields =
        R"([{"name":"label","field_type":"text"},{"name":"amount","field_type":"number"},)"
        R"({"name":"ref","field_type":"text","reference_entity_type_id":")" +
        native_ + R"("}])";
    // The user is read from the type just made through the API, so the rows written by hand belong
    // to the same user the instance acts as and show up in its row lists.
    auto user = db->exec("SELECT user_id FROM custom_entity_types WHERE entity_type_id = $1",
                         {pg::uuid(*Uuid::parse(native_))})
                    .one()
                    .get<Uuid>(0);
    // Inserted straight into the type table, with no native table made for it, which leaves its
    // rows in custom_entity_rows.
    shared_ =
        db->exec(
              "INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Zeta', $2) "
              "RETURNING entity_type_id",
              {pg::uuid(user), pg::jsonb(fields)})
            .one()
            .get<Uuid>(0)
            .str();
    // Row i is dated i * 1.5 seconds back, so the row inserted first is the newest: i = 0 is dated
    // now, i = 29 is 43.5 seconds old. Creation order and insertion order therefore run against
    // each other, and half of the offsets carry a fraction of a second.
    for (int i = 0; i < 30; ++i)
      db->exec(
          "INSERT INTO custom_entity_rows (entity_type_id, user_id, data, created_at) VALUES ($1, $2, $3, "
          "now() - make_interval(secs => $4))",
          {pg::uuid(*Uuid::parse(shared_)), pg::uuid(user),
           pg::jsonb(bj::serialize(
               bj::object{{"label", "z" + std::to_string(i)}, {"amount", i * 10}, {"ref", native_rows_[i]}})),
           pg::float8(i * 1.5)});
    db->close();
  }

  Instance a_, b_;
  std::string native_, shared_;
  std::vector<std::string> native_rows_;
};

TEST_F(TwoInstances, ACheckFindsBsTypesAndTheInitialPushCopiesEveryRowOnce) {
  for (const char* name : {"One", "Two", "Three"})
    b_.ok("POST", "/api/orchestration/entity-types",
          std::string(R"({"name":")") + name + R"(","field_definitions":[]})");
  // B has three types and no row at this point, so the answer below also fixes that types alone
  // are enough for has_data to be true.
  const auto checked = a_.ok("GET", "/api/sync/check-remote?url=" + b_.process->url());
  // Compared as text, so the order of the keys and the absence of further ones are checked along
  // with the values.
  EXPECT_EQ(bj::serialize(checked),
            R"({"reachable":true,"entity_type_count":3,"row_count":0,"has_data":true,"error":null})");

  fill_a();
  const std::string push_body = bj::serialize(bj::object{{"remote_url", b_.process->url()}});
  const auto pushed = a_.ok("POST", "/api/sync/initial-push", push_body);
  // Two types, and 120 native plus 30 shared rows. B's own three types have no part in these
  // counts.
  EXPECT_EQ(bj::serialize(pushed),
            R"({"types_pushed":2,"rows_pushed":150,"status":"completed","errors":[]})");

  // B holds both types under A's ids, and every row equal field by field.
  for (const auto& type : {native_, shared_}) {
    SCOPED_TRACE(type);
    const auto on_a = a_.rows(type);
    const auto on_b = b_.rows(type);
    // Equal sizes, together with every id of A being found on B below, mean that both sides hold
    // the same set of ids and B has no extra row.
    ASSERT_EQ(on_b.size(), on_a.size());
    for (const auto& [row_id, row] : on_a) {
      const auto found = on_b.find(row_id);
      ASSERT_NE(found, on_b.end()) << row_id;
      // The list joins the fields of both types. A field the current type lacks is absent on both
      // sides and passes the next check as equal.
      for (const auto& field : {"n", "d", "t", "j", "label", "amount", "ref"}) {
        const auto* mine = row.at("data").as_object().if_contains(field);
        const auto* theirs = found->second.at("data").as_object().if_contains(field);
        // After this check a field is either on both sides or on neither, so the condition below
        // skips nothing but fields missing from both.
        ASSERT_EQ(mine == nullptr, theirs == nullptr) << row_id << " " << field;
        // Numbers that json::equal tells apart still pass when their values as double agree, so an
        // amount of 10 may come back as 10.0. Other kinds of value have to be equal as they are.
        if (mine && theirs)
          EXPECT_TRUE(platform::json::equal(*mine, *theirs) ||
                      (mine->is_number() && theirs->is_number() &&
                       mine->to_number<double>() == theirs->to_number<double>()))
              << field << ": " << *mine << " vs " << *theirs;
      }
      // B keeps the creation time that A recorded, not the moment the row arrived.
      EXPECT_EQ(row.at("created_at"), found->second.at("created_at")) << row_id;
    }
  }
  // Without these counts the loop above would also pass on two empty lists.
  EXPECT_EQ(a_.rows(native_).size(), 120u);
  EXPECT_EQ(a_.rows(shared_).size(), 30u);

  // Sent again: nothing changes on B.
  auto b_db = b_.database();
  const auto history_before =
      b_db->exec("SELECT count(*) FROM entity_row_change_history").one().get<std::int64_t>(0);
  // One history entry for each row pushed; the types themselves add none to this table.
  EXPECT_EQ(history_before, 150);
  const auto again = a_.ok("POST", "/api/sync/initial-push", push_body);
  // rows_pushed counts the rows sent, so it is 150 again although B had them all. That nothing was
  // written shows in the history count below.
  EXPECT_EQ(again.at("rows_pushed").as_int64(), 150);
  // The streamed query runs only when the comparison fails, because GoogleTest evaluates the
  // message operands just then. It prints the three newest entries, the ones a repeated push would
  // have added.
  EXPECT_EQ(b_db->exec("SELECT count(*) FROM entity_row_change_history").one().get<std::int64_t>(0),
            history_before)
      << b_db->exec(
                 "SELECT string_agg(change_type || ' ' || source || ' ' || changed_fields::text, E'\\n') "
                 "FROM "
                 "(SELECT * FROM entity_row_change_history ORDER BY created_at DESC LIMIT 3) h")
             .one()
             .get<std::string>(0);
  EXPECT_EQ(b_.rows(native_).size(), 120u);
  EXPECT_EQ(b_.rows(shared_).size(), 30u);
  b_db->close();

  // To a closed port: everything counted, every request's failure listed.
  zarvo_test::RefusingPort closed;
  const auto refused =
      a_.ok("POST", "/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", closed.url()}}));
  // The counters go up even though no request got through, and the status is still "completed". A
  // caller learns of the failure from the errors list alone.
  EXPECT_EQ(refused.at("types_pushed").as_int64(), 2);
  EXPECT_EQ(refused.at("rows_pushed").as_int64(), 150);
  EXPECT_EQ(refused.at("status"), "completed");
  // One error per request: 2 schema pushes, 3 batches for the 120 native rows and 1 batch for the
  // 30 shared ones. A failed schema push therefore does not keep that type's rows from being
  // tried.
  ASSERT_EQ(refused.at("errors").as_array().size(), 2u + 3u + 1u) << refused;
  EXPECT_TRUE(
      refused.at("errors").as_array()[0].as_string().starts_with("POST /api/sync/push-schema (Alpha): "))
      << refused;

  // What goes over the wire: the schema first, then batches of 50, 50 and 20, newest first,
  // each change's keys in byte order.
  zarvo_test::FakeLlmServer peer;
  // Every request gets an empty result list, and A still goes through its whole sequence, as the
  // request count below shows.
  peer.set_fallback(zarvo_test::Reply::json(200, R"({"results":[]})"));
  // The remote address has a path of its own here; the sync routes are appended to it, not put in
  // its place.
  a_.ok("POST", "/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", peer.url("/base")}}));
  const auto seen = peer.requests();
  // In order: Alpha's schema, its three batches, Zeta's schema, its single batch. The indexes used
  // below rest on this count, hence the ASSERT.
  ASSERT_EQ(seen.size(), 1u + 3u + 1u + 1u);
  EXPECT_EQ(seen[0].target, "/base/api/sync/push-schema");
  std::vector<std::size_t> sizes;
  // Sorts after any timestamp of a year before 9999, so the first change passes. It is declared
  // outside the loop so that the order is checked across batch borders too.
  std::string previous_created = "9999";
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(seen[i].target, "/base/api/sync/push");
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    const auto body = platform::json::parse_value(seen[i].body);
    sizes.push_back(body.at("changes").as_array().size());
    for (const auto& change : body.at("changes").as_array()) {
      std::vector<std::string> keys;
      for (const auto& member : change.as_object()) keys.push_back(std::string(member.key()));
      // Vectors compare position by position, so this checks the order of the keys in the body and
      // not just which ones are there.
      EXPECT_EQ(keys, (std::vector<std::string>{"change_type", "created_at", "data", "document",
                                                "entity_type_id", "field_metadata", "row_id", "updated_at"}));
      const std::string created(change.at("created_at").as_string());
      EXPECT_TRUE(created.ends_with("+00:00")) << created;
      // Comparing text gives the order in time because every value ends in the same +00:00. A
      // shorter fraction sorts first as well, since '+' comes before '.' and before the digits:
      // "05+00:00" < "05.1+00:00" < "05.12+00:00".
      EXPECT_LE(created, previous_created);
      previous_created = created;
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(seen[4].target, "/base/api/sync/push-schema");
  EXPECT_EQ(platform::json::parse_value(seen[5].body).at("changes").as_array().size(), 30u);
}

TEST_F(TwoInstances, AnEditTravelsFromAsPullToBsPushAndItsConflictIsSettledOnB) {
  const auto made = a_.ok("POST", "/api/orchestration/entity-types",
                          R"({"name":"Trip","field_definitions":[{"name":"a","field_type":"text"},)"
                          R"({"name":"b","field_type":"text"}]})");
  const std::string type = id_of(made);
  const auto row =
      a_.ok("POST", "/api/orchestration/entity-types/" + type + "/rows", R"({"data":{"a":"1","b":"1"}})");
  const std::string row_id = id_of(row, "row_id");
  a_.ok("POST", "/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", b_.process->url()}}));
  ASSERT_EQ(b_.rows(type).size(), 1u);

  // Changes of A as a peer takes them: A's pull, posted as they are to B's push.
  std::string since;
  // Plays the peer for one round: pulls from A what is newer than `since`, posts the updates to B
  // and moves `since` on for the next call. The answer of B's push is returned, also when no
  // update was found and the list sent was empty.
  auto carry = [&] {
    const auto page = a_.ok("GET", "/api/sync/pull?limit=500" + (since.empty() ? "" : "&since=" + since));
    bj::array changes;
    for (const auto& change : page.at("changes").as_array()) {
      // Creates are left out because the initial push has already brought the row to B.
      if (change.at("change_type") != "update") continue;
      changes.push_back(bj::object{{"entity_type_id", change.at("entity_type_id")},
                                   {"row_id", change.at("row_id")},
                                   {"change_type", "update"},
                                   {"data", change.at("data")},
                                   {"field_metadata", change.at("field_metadata")}});
    }
    // With no timestamp in the answer `since` keeps its value, so the next round asks from the
    // same place.
    if (!page.at("latest_timestamp").is_null()) {
      // Rebuilt character by character with '+' written as %2B, because a bare '+' in a query
      // string is read as a space: "...+00:00" becomes "...%2B00:00".
      since.clear();
      for (char c : std::string(page.at("latest_timestamp").as_string()))
        since += c == '+' ? std::string("%2B") : std::string(1, c);
    }
    return b_.ok("POST", "/api/sync/push", bj::serialize(bj::object{{"changes", changes}}));
  };
  carry();  // the create, which B already has

  a_.ok("PATCH", "/api/orchestration/rows/" + row_id, R"({"data":{"a":"edited on A"}})");
  // A page of B listening on its sync WebSocket while the edit arrives.
  WsClientProcess listener("idle " + std::to_string(b_.process->port()) + " 2");
  // The push must wait for this line; an event sent before the listener is connected would be
  // missed.
  ASSERT_EQ(listener.line(), "connected");
  const auto applied = carry();
  // The whole remaining output is compared, so one push of one change has to give exactly one
  // event, with count 1.
  EXPECT_EQ(listener.rest(), "[{\"event\": \"changes_received\", \"count\": 1}]\n");
  ASSERT_EQ(applied.at("results").as_array().size(), 1u) << applied;
  EXPECT_EQ(applied.at("results").as_array()[0].at("status"), "synced") << applied;
  EXPECT_EQ(b_.rows(type).at(row_id).at("data").at("a"), "edited on A");

  // The same field edited on both sides, B's edit the later one: held back on B.
  a_.ok("PATCH", "/api/orchestration/rows/" + row_id, R"({"data":{"a":"A again","b":"from A"}})");
  // Puts a clear gap between the two edits, so B's gets the later time even if the clock is read
  // coarsely. The conflict below depends on that order.
  std::this_thread::sleep_for(20ms);
  b_.ok("PATCH", "/api/orchestration/rows/" + row_id, R"({"data":{"a":"B wins?","b":"from B"}})");
  const auto held = carry();
  // Both sides changed "a" and "b" since they last agreed. A's older values neither overwrite B's
  // nor get dropped; they wait in a conflict.
  EXPECT_EQ(held.at("results").as_array()[0].at("status"), "conflict") << held;
  const auto listed = b_.ok("GET", "/api/sync/conflicts");
  ASSERT_EQ(listed.at("conflicts").as_array().size(), 1u) << listed;
  // The conflict is recorded on the side that received the push, so A knows nothing of it.
  EXPECT_EQ(a_.ok("GET", "/api/sync/conflicts").at("conflicts").as_array().size(), 0u);
  const std::string conflict(listed.at("conflicts").as_array()[0].at("conflict_id").as_string());

  // Only "a" is decided, for the pushed value. "b" is not named and keeps what B has, which gives
  // "A again" and "from B" below.
  const std::string resolve =
      R"({"conflict_id":")" + conflict + R"(","resolution":"merge","field_resolutions":{"a":"cloud"}})";
  const auto resolved = b_.ok("POST", "/api/sync/resolve", resolve);
  EXPECT_EQ(bj::serialize(resolved), R"({"conflict_id":")" + conflict + R"(","status":"resolved"})");
  // A conflict can be settled once; the same request again finds none. call() is used because a
  // status other than success is expected.
  EXPECT_EQ(b_.call("POST", "/api/sync/resolve", resolve).status, 404);
  const auto now = b_.rows(type).at(row_id);
  EXPECT_EQ(now.at("data").at("a"), "A again");
  EXPECT_EQ(now.at("data").at("b"), "from B");

  // B's pull hands out B's own edit and the resolution, never what it received.
  const auto b_pull = b_.ok("GET", "/api/sync/pull?limit=500");
  auto b_db = b_.database();
  std::multiset<std::string> sources;
  for (const auto& change : b_pull.at("changes").as_array())
    sources.insert(b_db->exec("SELECT source FROM entity_row_change_history WHERE history_id = $1",
                              {pg::uuid(*Uuid::parse(std::string(change.at("history_id").as_string())))})
                       .one()
                       .get<std::string>(0));
  b_db->close();
  // An entry B received by push must not be handed out again, or two peers would send the same
  // change back and forth.
  EXPECT_EQ(sources.count("sync"), 0u);
  EXPECT_EQ(sources.count("sync_resolve"), 1u);
  // The two are the resolution and B's own PATCH.
  EXPECT_EQ(sources.size(), 2u);
}

// A's type of 2,000 rows written straight into its table, each with its own creation time.
std::string big_type(Instance& a) {
  const auto made = a.ok("POST", "/api/orchestration/entity-types",
                         R"({"name":"Big","field_definitions":[{"name":"n","field_type":"integer"},)"
                         R"({"name":"t","field_type":"text"},{"name":"d","field_type":"date"}]})");
  const std::string type = id_of(made);
  auto db = a.database();
  const auto row = db->exec("SELECT user_id, table_name FROM custom_entity_types WHERE entity_type_id = $1",
                            {pg::uuid(*Uuid::parse(type))})
                       .one();
  // now() stands still within one statement, so the rows lie exactly one second apart and no two
  // share a time. t and d follow from n and a constant, which lets landed() judge a row on B
  // without asking A. The table name is quoted into the text because an identifier cannot be a
  // parameter.
  db->exec(
      "INSERT INTO " + pg::quote_ident(row.get<std::string>(1)) +
          " (row_id, user_id, n, t, d, created_at, updated_at) SELECT gen_random_uuid(), $1, g, 'row ' || g, "
          "DATE '2026-03-01', now() - make_interval(secs => g), now() - make_interval(secs => g) "
          "FROM generate_series(1, 2000) g",
      {pg::uuid(row.get<Uuid>(0))});
  db->close();
  return type;
}

// B's rows of the type: how many, how many not whole, how many without exactly one 'sync'
// history entry, and history entries without their row.
struct Landed {
  std::int64_t rows = 0, broken = 0, unlogged = 0, orphans = 0;
};
Landed landed(const Instance& b, const std::string& type) {
  Landed out;
  auto db = b.database();
  const auto table = db->exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1",
                              {pg::uuid(*Uuid::parse(type))})
                         .maybe_one();
  // Until the schema push arrives B does not know the type. That reads as zero rows, so the
  // polling loop can start before the push has done anything.
  if (!table) return out;
  const std::string t = pg::quote_ident(table->get<std::string>(0));
  out.rows = db->exec("SELECT count(*) FROM " + t).one().get<std::int64_t>(0);
  // IS DISTINCT FROM also counts a null t or d as wrong; with <> the comparison would yield null
  // and the row would slip through. A row with n = 7 has to hold 'row 7'.
  out.broken =
      db->exec("SELECT count(*) FROM " + t +
               " WHERE n IS NULL OR t IS DISTINCT FROM 'row ' || n OR d IS DISTINCT FROM DATE '2026-03-01'")
          .one()
          .get<std::int64_t>(0);
  // "<> 1" catches both a row without its entry and a row logged twice, as a repeated push might
  // leave it.
  out.unlogged =
      db->exec("SELECT count(*) FROM " + t +
               " r WHERE (SELECT count(*) FROM entity_row_change_history h WHERE h.entity_row_id = "
               "r.row_id AND h.source = 'sync' AND h.sync_status = 'synced') <> 1")
          .one()
          .get<std::int64_t>(0);
  // The reverse check: an entry with no row behind it would mean that the log was committed
  // without the data.
  out.orphans = db->exec(
                      "SELECT count(*) FROM entity_row_change_history h WHERE h.entity_type_id = $1 AND NOT "
                      "EXISTS (SELECT 1 FROM " +
                          t + " r WHERE r.row_id = h.entity_row_id)",
                      {pg::uuid(*Uuid::parse(type))})
                    .one()
                    .get<std::int64_t>(0);
  db->close();
  return out;
}

TEST_F(TwoInstances, AnInitialPushCutByAKillOnEitherSideLeavesWholeRowsAndSentAgainCompletesB) {
  const std::string type = big_type(a_);
  // A restarted instance listens on a port of its own: the address is taken anew each time.
  auto body = [&] { return bj::serialize(bj::object{{"remote_url", b_.process->url()}}); };
  // The second round builds on the first: B already holds part of the rows when the push is sent
  // again, and B is the one killed.
  for (Instance* killed : {&a_, &b_}) {
    SCOPED_TRACE(killed == &a_ ? "A killed" : "B killed");
    // url and text are computed here, before the thread starts, so the pusher does not touch the
    // instance objects while this thread kills one of them.
    std::thread pusher([&, url = a_.process->url("/api/sync/initial-push"), text = body()] {
      // An exception that left the thread function would end the whole test program.
      try {
        zarvo_test::http_request("POST", url, {{"Content-Type", "application/json"}}, text);
      } catch (const std::exception&) {
        // The connection dies with A, or B's end makes A's push go on with errors.
      }
    });
    const std::int64_t before = landed(b_, type).rows;
    std::int64_t now = before;
    // Waits for 100 rows beyond those already there, which is two full batches of 50. The loop
    // gives up after 4,000 tries, at least 20 seconds of sleeping, and does not sleep once the
    // mark is reached, so the kill follows at once.
    for (int i = 0; i < 4000 && now < before + 100; ++i) {
      now = landed(b_, type).rows;
      if (now < before + 100) std::this_thread::sleep_for(5ms);
    }
    killed->process->kill9();
    // Joined before the ASSERT below, which may return from the test: destroying a thread that is
    // still joinable terminates the program.
    pusher.join();
    ASSERT_GE(now, before + 100) << "the push was to be under way";
    killed->start();
    ASSERT_FALSE(HasFatalFailure());
    const auto after = landed(b_, type);
    // Fewer than 2,000 rows prove that the kill cut the push short; otherwise the checks after it
    // would say nothing about an interrupted one.
    EXPECT_LT(after.rows, 2000) << "the kill was to come before the push ended";
    EXPECT_EQ(after.broken, 0);
    EXPECT_EQ(after.unlogged, 0);
    EXPECT_EQ(after.orphans, 0);
  }
  const auto pushed = a_.ok("POST", "/api/sync/initial-push", body());
  // The full count again, including the rows that had landed before the kills.
  EXPECT_EQ(pushed.at("rows_pushed").as_int64(), 2000);
  EXPECT_EQ(pushed.at("errors").as_array().size(), 0u) << pushed;
  const auto done = landed(b_, type);
  EXPECT_EQ(done.rows, 2000);
  EXPECT_EQ(done.broken, 0);
  // Rows that were sent up to three times still have a single 'sync' entry each.
  EXPECT_EQ(done.unlogged, 0);
  EXPECT_EQ(done.orphans, 0);
}

TEST_F(TwoInstances, APeerPagingAsPullResumesAfterAKillAndSeesEveryEntryOnce) {
  const auto made =
      a_.ok("POST", "/api/orchestration/entity-types", R"({"name":"Paged","field_definitions":[]})");
  const std::string type = id_of(made);
  // The division in the insert below is an integer one, so times repeat and do not follow g: g = 1
  // to 6 all fall on second 0, g = 7 on second 7 and g = 8 on second 4.
  auto db = a_.database();
  // 1,000 entries in runs of 1 to 7 equal times.
  db->exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
      "created_at) "
      "SELECT gen_random_uuid(), t.entity_type_id, t.user_id, 'create', "
      "TIMESTAMPTZ '2026-01-01 00:00:00+00' + make_interval(secs => (g / (1 + g % 7)))  "
      "FROM custom_entity_types t, generate_series(1, 1000) g WHERE t.entity_type_id = $1",
      {pg::uuid(*Uuid::parse(type))});
  // Counted from the table instead of assumed to be 1,000, and without 'sync' entries, which a
  // pull does not hand out.
  const auto expected = db->exec("SELECT count(*) FROM entity_row_change_history WHERE source <> 'sync'")
                            .one()
                            .get<std::int64_t>(0);
  db->close();

  // A multiset keeps an id that comes twice, so the total and the distinct count can be compared
  // at the end.
  std::multiset<std::string> seen;
  std::string since;
  bool restarted = false;
  // About ten pages of 100 are needed. The bound ends the test if the position should stop moving.
  for (int pages = 0; pages < 100; ++pages) {
    // Three pages are taken before the kill. The position lives in `since` on the peer's side, so
    // the restarted A needs no memory of the earlier pages.
    if (pages == 3 && !restarted) {
      a_.process->kill9();
      a_.start();
      ASSERT_FALSE(HasFatalFailure());
      restarted = true;
    }
    // `since` is just a time. If a page stopped inside a run of equal times, the next one would
    // lose the rest of that run or repeat its beginning, which the two counts after the loop would
    // show.
    const auto page = a_.ok("GET", "/api/sync/pull?limit=100" + (since.empty() ? "" : "&since=" + since));
    for (const auto& change : page.at("changes").as_array())
      seen.insert(std::string(change.at("history_id").as_string()));
    if (!page.at("has_more").as_bool()) break;
    since.clear();
    for (char c : std::string(page.at("latest_timestamp").as_string()))
      since += c == '+' ? std::string("%2B") : std::string(1, c);
  }
  EXPECT_TRUE(restarted);
  // This count shows that no entry was lost, the next one that none was repeated; neither is
  // enough alone.
  EXPECT_EQ(static_cast<std::int64_t>(seen.size()), expected);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "an entry came twice";
}

// A seed merge on A that waits at a row a psql session holds while a PATCH commits beside it: a
// peer paging A's pull by its cursor, during and after, takes every entry once, and B ends equal
// to A.
TEST_F(TwoInstances, APeerPullingDuringALongSeedMergeTakesEveryEntryOnceAndEndsEqual) {
  const auto made = a_.ok("POST", "/api/orchestration/entity-types",
                          R"({"name":"Stock","field_definitions":[{"name":"code","field_type":"text"},)"
                          R"({"name":"qty","field_type":"number"}]})");
  const std::string type = id_of(made);
  // Makes "code" the key by which a seed finds existing rows, so seeding the same codes again
  // updates them instead of adding more.
  a_.ok("PATCH", "/api/orchestration/entity-types/" + type, R"({"match_key_fields":["code"]})");
  // Builds a seed for the codes from `from` up to but not including `to`, all with the same qty.
  // The field definitions are read back from A, so the seed agrees with the type as stored.
  auto seed_of = [&](int from, int to, int qty) {
    bj::array rows;
    for (int i = from; i < to; ++i)
      rows.push_back(bj::object{{"code", "s" + std::to_string(i)}, {"qty", qty}});
    const auto fields = a_.ok("GET", "/api/orchestration/entity-types/" + type).at("field_definitions");
    return bj::serialize(
        bj::object{{"version", 2},
                   {"groups", bj::array()},
                   {"entity_types",
                    bj::array{bj::object{{"name", "Stock"}, {"field_definitions", fields}, {"rows", rows}}}},
                   {"relationships", bj::array()}});
  };
  a_.ok("POST", "/api/snapshots/seed", seed_of(0, 140, 1));
  // Its code is in no seed, so the merge leaves this row alone and a PATCH to it can commit while
  // the merge is waiting.
  const std::string other = id_of(a_.ok("POST", "/api/orchestration/entity-types/" + type + "/rows",
                                        R"({"data":{"code":"other","qty":0}})"),
                                  "row_id");
  a_.ok("POST", "/api/sync/initial-push", bj::serialize(bj::object{{"remote_url", b_.process->url()}}));
  ASSERT_EQ(b_.rows(type).size(), 141u);

  // The peer's side: A's pull by cursor, every change carried to B's push as it comes.
  std::string cursor;
  std::multiset<std::string> taken;
  // Follows the cursor until A reports no more, notes every history id in `taken` and pushes each
  // page to B. `cursor` outlives the call, so the next one continues where this one stopped.
  auto carry = [&] {
    for (int pages = 0; pages < 50; ++pages) {
      const auto page = a_.ok("GET", "/api/sync/pull?limit=40&cursor=" + cursor);
      bj::array changes;
      for (const auto& c : page.at("changes").as_array()) {
        taken.insert(std::string(c.at("history_id").as_string()));
        // Everything but a delete travels as an update, creates included. The ten rows the merge
        // creates reach B that way, though B has never seen them.
        changes.push_back(bj::object{{"entity_type_id", c.at("entity_type_id")},
                                     {"row_id", c.at("row_id")},
                                     {"change_type", c.at("change_type") == "delete" ? "delete" : "update"},
                                     {"data", c.at("data")},
                                     {"field_metadata", c.at("field_metadata")}});
      }
      // A null cursor leaves the old one in place, so an empty page does not send the peer back to
      // the start.
      if (!page.at("cursor").is_null()) cursor = std::string(page.at("cursor").as_string());
      if (!changes.empty()) {
        const auto pushed = b_.ok("POST", "/api/sync/push", bj::serialize(bj::object{{"changes", changes}}));
        for (const auto& r : pushed.at("results").as_array()) EXPECT_EQ(r.at("status"), "synced") << r;
      }
      if (!page.at("has_more").as_bool()) return;
    }
    ADD_FAILURE() << "the pull did not end";
  };
  // Takes in the entries left by the setup. With `taken` cleared afterwards, it holds nothing but
  // what the merge and the PATCH add.
  carry();
  taken.clear();

  // A psql session holds one of the rows the merge updates.
  auto db = a_.database();
  const std::string table = "et_" + type.substr(0, 8);
  // s70 lies within the 140 codes seeded first, so the merge has to update it.
  const std::string held_row =
      db->exec("SELECT row_id::text FROM " + table + " WHERE code = 's70'").one().get<std::string>(0);
  // The row lock lasts as long as this transaction stays open, which holds the merge in the middle
  // of its work until the commit below.
  auto holder = db->begin();
  holder.exec("SELECT 1 FROM " + table + " WHERE row_id = $1 FOR UPDATE", {pg::uuid(*Uuid::parse(held_row))});
  // 150 seed rows: 10 new ones (created first), 140 updates that wait at the held row.
  std::thread merge([&] {
    const auto answer = a_.call("POST", "/api/snapshots/seed", seed_of(0, 150, 2));
    EXPECT_EQ(answer.status, 201) << answer.body;
  });
  auto waiting = [&] {
    return a_.database()->exec("SELECT count(*) FROM pg_locks WHERE NOT granted").one().get<std::int64_t>(0);
  };
  // Up to 200 tries 50 ms apart, about 10 seconds. A lock request not granted is the sign that the
  // merge has reached the held row; going on sooner could let the PATCH commit before the merge
  // began.
  for (int i = 0; i < 200 && waiting() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(waiting(), 0) << "the merge never reached the held row";
  a_.ok("PATCH", "/api/orchestration/rows/" + other, R"({"data":{"qty":99}})");
  // The PATCH is committed while the older merge is still open. Handing it out now could move the
  // cursor past entries of the merge that become visible later, and the peer would not get them.
  carry();
  // Nothing of the merge yet, and not the PATCH either: it committed after the merge began.
  EXPECT_TRUE(taken.empty()) << taken.size();
  holder.commit();
  // The merge must have answered before the last pull, or that pull might still find it open and
  // hold its entries back.
  merge.join();
  carry();

  // Every entry once: the merge's 150 and the PATCH.
  EXPECT_EQ(taken.size(), 151u);
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size()) << "an entry came twice";
  const auto on_a = a_.rows(type);
  const auto on_b = b_.rows(type);
  ASSERT_EQ(on_b.size(), on_a.size());
  // 140 seeded rows, "other" and the 10 that the merge created.
  ASSERT_EQ(on_a.size(), 151u);
  for (const auto& [row_id, row] : on_a) {
    const auto found = on_b.find(row_id);
    ASSERT_NE(found, on_b.end()) << row_id;
    EXPECT_EQ(found->second.at("data").at("code"), row.at("data").at("code")) << row_id;
    EXPECT_EQ(found->second.at("data").at("qty"), row.at("data").at("qty")) << row_id;
  }
  // Read as a double because the number may be stored as 99 or 99.0.
  EXPECT_EQ(on_b.at(other).at("data").at("qty").to_number<double>(), 99.0);
}

}  // namespace
}  // namespace zarvo_sync_test
