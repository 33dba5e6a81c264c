// Runs of API connectors against a fake API on 127.0.0.1: append and upsert landings with their
// counters, origins and the partial text; verified rows left alone; the cursor that moves only
// after a run that did not fail; failures recorded on the run and the connector; a server that
// never answers; two upsert runs at once; the dry run that keeps nothing; the scheduler's sync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "automation/schedules/schedule_runner.hpp"
#include "backend/connectors/connector_support.hpp"
#include "error.hpp"
#include "services/connectors/connector_row_lock.hpp"
#include "services/connectors/connector_run_set.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace zarvo_connector_test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zarvo_backend::error::AppError;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Members of a connector's JSON without the outer braces, so the fixture can splice them between
// others. Of the three targets just `n` has a coercion: the text "7" becomes 7 and lands, while
// "x" can't become an integer and makes its whole record a skipped one. The tests use that to
// plant bad records.
constexpr const char* kMapping =
    R"("field_mapping":[{"source_path":"$.ref","target_field":"ref"},{"source_path":"$.name","target_field":"name"},)"
    R"({"source_path":"$.n","target_field":"n","coercion":"integer"}])";

// Whether `done` holds within `limit` (asked every 20 ms).
bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit true when the wall clock is set during a test. `done` is
  // asked before the deadline is looked at, so a condition that holds at once passes even with a
  // limit of zero; a false answer may come up to one 20 ms sleep, plus the time `done` takes,
  // after the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives a test its own entity type and its own fake API. A test queues the body with `answer` or
// `server_`, stores a connector that points at the server, runs it, and then reads the run record,
// the rows and the connector back from the database instead of trusting what the call returned.
class ConnectorRuns : public zarvo_test::DatabaseSuite {
 protected:
  // The type gets a random suffix so that types of several tests can't clash by name. A request
  // that no test planned for gets the 500 of the fallback, so it turns up as a failed run instead
  // of hanging or landing rows.
  void SetUp() override {
    type_ = zarvo_entity_test::create_shared_type(
        pool(), user_,
        R"([{"name":"ref","field_type":"text"},{"name":"name","field_type":"text"},{"name":"n","field_type":"number"}])",
        "Items " + Uuid::v4().str());
    server_.set_fallback(Reply::json(500, R"({"error":"no"})"));
  }
  // `members` is a bare JSON fragment with no leading comma; it goes after the mapping, so it
  // mustn't repeat a member already written here. The target is `type_` as it stands at the call:
  // a test that wants another type has to replace `type_` first.
  ac::ApiConnector connector(const std::string& members, const std::string& path = "/items") {
    return stored_connector(pool(), user_,
                            R"({"name":"Feed","response_parser":"$.data","url":")" + server_.url(path) +
                                R"(","target_entity_type_id":")" + type_.str() + "\"," + kMapping +
                                (members.empty() ? "" : "," + members) + "}");
  }
  // `records` is the text of a JSON array. It is wrapped under "data" because the connectors here
  // parse with "$.data"; a test of a wrong shape pushes its own reply instead.
  void answer(const std::string& records) { server_.push(Reply::json(200, R"({"data":)" + records + "}")); }
  ac::ConnectorRun run_of(const Uuid& run_id) {
    return ac::ConnectorRun::from_row(
        pool().exec("SELECT * FROM connector_runs WHERE run_id = $1", {pg::uuid(run_id)}).one());
  }
  // A failed run still returns its id, so the caller learns the outcome from `run_of` and not from
  // an exception. The exception to this is a connector deleted under the run, which throws.
  Uuid run(const ac::ApiConnector& c, const executor::Outbound& outbound = loopback_outbound()) {
    return executor::run_connector(pool(), user_, c.connector_id, outbound);
  }
  // ref -> name of the type's rows.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    // Rows that share a ref are joined with "|", so a duplicate shows up in a comparison instead
    // of hiding behind the map key: two rows of ref 9 give "nine|nine again". Since C++17 the
    // right side of `+=` is evaluated before the left, so `contains` is still false for the first
    // row of a ref and no leading "|" appears.
    for (auto row :
         pool().exec("SELECT COALESCE(data->>'ref', ''), COALESCE(data->>'name', '') FROM custom_entity_rows "
                     "WHERE entity_type_id = $1",
                     {pg::uuid(type_)}))
      out[row.get<std::string>(0)] +=
          (out.contains(row.get<std::string>(0)) ? "|" : "") + row.get<std::string>(1);
    return out;
  }
  // `->>` yields text, so a ref stored as the number 5 is found by "5" too. Meant for refs that
  // one row holds.
  Uuid row_with_ref(const std::string& ref) {
    return pool()
        .exec("SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND data->>'ref' = $2",
              {pg::uuid(type_), pg::text(ref)})
        .one()
        .get<Uuid>(0);
  }

  Uuid user_ = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);
  Uuid type_;
  // GoogleTest builds a new fixture for each test, so the queued replies and the request log start
  // empty. Tests that wait for the request count to reach 1 depend on that.
  FakeLlmServer server_;
};

TEST_F(ConnectorRuns, AnAppendRunLandsEveryRecordStampsItsOriginAndMovesTheCursor) {
  // Three records with three fates: "7" is coerced to a number, the second has no `n` and lands
  // without it, and the "x" of the third fails its coercion. That gives 2 created and 1 skipped,
  // which makes the run partial and not failed.
  answer(R"([{"ref":"1","name":"One","n":"7"},{"ref":"2","name":"Two"},{"ref":"3","n":"x"}])");
  const auto c = connector(R"("cursor_enabled":true,"store_raw_response":true)");
  const auto run_id = run(c);
  const auto r = run_of(run_id);
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.http_status, 200);
  EXPECT_EQ(r.rows_created, 2);
  EXPECT_EQ(r.rows_skipped_invalid, 1);
  EXPECT_EQ(r.error_message.value_or(""),
            "1 record(s) skipped \u2014 first reason: field 'n': cannot coerce \"x\" to integer");
  ASSERT_TRUE(r.duration_ms && r.finished_at && r.raw_response);
  // The stored body is the answer as it came, so it has 3 records although 2 landed.
  EXPECT_EQ(r.raw_response->at("data").as_array().size(), 3u);
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"1", "One"}, {"2", "Two"}}));
  // The join counts origins whose row exists and carries the connector's source, so an origin
  // stamped for a row that didn't land would not make up the 2.
  EXPECT_EQ(count_of(pool(),
                     "SELECT count(*) FROM connector_row_origins o JOIN custom_entity_rows r USING (row_id) "
                     "WHERE o.connector_id = $1 AND r.source = 'feed'",
                     {pg::uuid(c.connector_id)}),
            2);
  // A partial run counts as a success for the connector: the cursor moves, the failure count stays
  // at 0, and the skipped record doesn't hold the cursor back. The cursor is kept as a time with
  // an explicit UTC offset.
  const auto after = store::get_connector(pool(), user_, c.connector_id);
  ASSERT_TRUE(after.cursor_value);
  EXPECT_THAT(*after.cursor_value, testing::EndsWith("+00:00"));
  EXPECT_EQ(after.consecutive_failures, 0);
  EXPECT_TRUE(after.last_run_at.has_value());
}

TEST_F(ConnectorRuns, FailedRunsAreRecordedAndLeaveTheCursorWhereItWas) {
  // One way for a run to fail: what the server says, what the connector adds to the common
  // members, and how the recorded error must begin.
  struct Case {
    Reply reply;
    std::string members;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({Reply::json(503, "{}"), "", "Internal error: ApiConnector endpoint returned HTTP 503"});
  cases.push_back({Reply::text(200, "<html>not json</html>", "text/html"), "",
                   "Internal error: ApiConnector response was not JSON: "});
  cases.push_back(
      {Reply::json(200, R"({"other":[]})"), "",
       "Internal error: response_parser '$.data' matched nothing \u2014 the API response shape may have "
       "changed"});
  cases.push_back({Reply::json(200, R"({"data":[]})"), "Upsert", "Internal error: Bad write_mode 'Upsert'"});
  cases.push_back({Reply::json(200, R"({"data":[]})"), R"("parameters":[{"name":"p","required":true}])",
                   "Bad request: Missing required parameter 'p'"});
  // Neither side names a key here: the connector has no match_keys and the fixture's type declares
  // no Match Key, so an upsert has nothing to compare a record with and fails as a whole instead
  // of appending.
  cases.push_back(
      {Reply::json(200, R"({"data":[{"ref":"1"}]})"), R"("write_mode":"upsert")",
       "Bad request: Upsert ApiConnector has no match keys and the target type declares no Match Key"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.push(c.reply);
    // "Upsert" in `members` is a mark for this loop and not JSON. It is kept out of the connector
    // text, which it would break, and put on the loaded object further down.
    const bool bad_mode = c.members == "Upsert";
    auto stored =
        connector("\"cursor_enabled\":true" + (c.members.empty() || bad_mode ? "" : "," + c.members));
    // The text is no time, so a run that wrote its start would be plain to see. The connector is
    // read again afterwards because the run below works on this object and not on the stored row.
    pool().exec("UPDATE api_connectors SET cursor_value = 'before' WHERE connector_id = $1",
                {pg::uuid(stored.connector_id)});
    stored = store::get_connector(pool(), user_, stored.connector_id);
    // A write mode the create request refuses, as a loaded connector may still carry one.
    if (bad_mode) stored.write_mode = "Upsert";
    // Takes the connector object as given. A run by id would load the stored row and lose the
    // write mode changed in memory above.
    const auto r = run_of(executor::run_loaded_connector(pool(), stored, loopback_outbound()));
    EXPECT_EQ(r.status, "failed");
    EXPECT_THAT(r.error_message.value_or(""), StartsWith(c.error));
    // The status column stays empty even for the 503; there the code appears in the error text
    // alone.
    EXPECT_FALSE(r.http_status.has_value());
    EXPECT_EQ(r.rows_created + r.rows_updated + r.rows_skipped_invalid, 0);
    const auto after = store::get_connector(pool(), user_, stored.connector_id);
    EXPECT_EQ(after.cursor_value.value_or(""), "before");
    // A new connector is stored in each pass, so the count is 1 in every case and doesn't add up
    // over the loop.
    EXPECT_EQ(after.consecutive_failures, 1);
    EXPECT_THAT(after.last_error.value_or(""), StartsWith(c.error));
  }
  // The cases share one type, so a single look at the end covers them together, including the
  // upsert case whose body did hold a record.
  EXPECT_TRUE(rows().empty());
}

TEST_F(ConnectorRuns, ASilentServerFailsTheRunWithinItsTimeOut) {
  server_.push(Reply::silence());
  auto outbound = loopback_outbound();
  // Shortened so the test needn't sit through the usual limit. The run must turn the time-out into
  // a recorded failure with a finish time, not leave the record open as running.
  outbound.request_timeout = 300ms;
  const auto c = connector("");
  const auto r = run_of(run(c, outbound));
  EXPECT_EQ(r.status, "failed");
  EXPECT_THAT(r.error_message.value_or(""),
              StartsWith("Internal error: ApiConnector request failed: the time-out"));
  EXPECT_TRUE(r.finished_at.has_value());
}

TEST_F(ConnectorRuns, AnUpsertUpdatesMatchedRowsSkipsVerifiedOnesAndCreatesNewKeys) {
  // The id is kept to prove later that the upsert changed this very row and didn't delete it and
  // insert another.
  const auto kept =
      zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"ref":"1","name":"old one"})");
  const auto verified =
      zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"ref":"2","name":"checked"})");
  // A number and a text of one value match.
  zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"ref":5,"name":"five"})");
  pool().exec("INSERT INTO entity_row_verifications (row_id, user_id) VALUES ($1, $2)",
              {pg::uuid(verified), pg::uuid(user_)});
  // Six records, traced: ref 1 updates its row; ref 2 meets the verified row and is left out; ref
  // "5" matches the stored number 5 and updates; the two of ref 9 find no stored row and both
  // create one, the second not matching the first; ref 3 fails on `n`. So 2 updated, 1 skipped as
  // verified, 2 created, 1 skipped as invalid.
  answer(R"([{"ref":"1","name":"new one"},{"ref":"2","name":"overwritten?"},{"ref":"5","name":"FIVE"},)"
         R"({"ref":"9","name":"nine"},{"ref":"9","name":"nine again"},{"ref":"3","n":"bad"}])");
  const auto c = connector(R"("write_mode":"upsert","match_keys":["ref"],"cursor_enabled":true)");
  const auto r = run_of(run(c));
  EXPECT_EQ(r.status, "partial");
  EXPECT_EQ(r.rows_updated, 2);
  EXPECT_EQ(r.rows_skipped_verified, 1);
  EXPECT_EQ(r.rows_created, 2);
  EXPECT_EQ(r.rows_skipped_invalid, 1);
  EXPECT_THAT(r.error_message.value_or(""), HasSubstr("1 record(s) skipped \u2014 first reason: field 'n'"));
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"1", "new one"}, {"2", "checked"}, {"5", "FIVE"}, {"9", "nine|nine again"}}));
  EXPECT_EQ(row_with_ref("1"), kept);
  // A skipped verified row gets no origin either, since the connector wrote nothing to it. The
  // updated row gets one although it was first made by hand.
  EXPECT_EQ(
      count_of(pool(), "SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(verified)}),
      0);
  EXPECT_EQ(
      count_of(pool(), "SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(kept)}), 1);
  // An update by a connector leaves a history entry under the connector's source, just as the
  // row's own change would need to be traced later.
  EXPECT_EQ(
      count_of(pool(),
               "SELECT count(*) FROM entity_row_change_history WHERE entity_row_id = $1 AND change_type = "
               "'update' AND source = 'feed'",
               {pg::uuid(kept)}),
      1);
  EXPECT_TRUE(store::get_connector(pool(), user_, c.connector_id).cursor_value.has_value());
}

TEST_F(ConnectorRuns, TwoUpsertRunsOfOneConnectorAtOnceLeaveOneRowPerKey) {
  std::string records = "[";
  for (int i = 0; i < 200; ++i)
    records += std::string(i ? "," : "") + R"({"ref":")" + std::to_string(i) + R"(","name":"r"})";
  records += "]";
  // Set as the fallback and not queued, so both runs get the same body whichever of them asks
  // first.
  server_.set_fallback(Reply::json(200, R"({"data":)" + records + "}"));
  const auto c = connector(R"("write_mode":"upsert","match_keys":["ref"])");
  Uuid first, second;
  // The threads write to separate variables, and these are read after both joins, so no lock is
  // needed.
  std::thread a([&] { first = run(c); });
  std::thread b([&] { second = run(c); });
  a.join();
  b.join();
  const auto one = run_of(first), two = run_of(second);
  EXPECT_EQ(one.status, "completed");
  EXPECT_EQ(two.status, "completed");
  // Which run creates a key depends on timing, so the sums alone are fixed: 400 records over 200
  // keys, where the first run to reach a key creates it and the other must find and update it.
  // Without an order between the landings both could create, giving more than 200.
  EXPECT_EQ(one.rows_created + two.rows_created, 200);
  EXPECT_EQ(one.rows_updated + two.rows_updated, 200);
  // The two counts work together: 200 distinct refs show that no key is lost, and 200 rows in all
  // that no key has two.
  EXPECT_EQ(count_of(pool(),
                     "SELECT count(DISTINCT data->>'ref') FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            200);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            200);
}

// A run of thousands of records writes them in batches: a few subtransactions (the distinct
// xmin of the rows it wrote), not one per record, with the counts of a run that wrote them one by
// one. Bad records among them are skipped with their own reasons, the first by record order, and
// every other record lands.
TEST_F(ConnectorRuns, ALargeRunLandsInBatchesAndSkipsOnlyItsBadRecords) {
  constexpr int kRecords = 3000;
  // Replaces the fixture's type before `connector` and `rows` use it. The limit of 20 on `name`
  // gives a record that maps well but is refused by the type's validation, a later stage than the
  // failed coercion of `n`.
  type_ = zarvo_entity_test::create_shared_type(
      pool(), user_,
      R"([{"name":"ref","field_type":"text","required":false},)"
      R"({"name":"name","field_type":"text","required":false,"validation":{"max_length":20}},)"
      R"({"name":"n","field_type":"number","required":false}])",
      "Batched " + Uuid::v4().str());
  struct Case {
    std::string label;
    std::string members;
    int existing;                    // rows of refs 0.. stored before the run
    std::map<int, std::string> bad;  // record -> its members in place of the good ones
    int created, updated;
    std::string first_reason;
    std::int64_t most_subtransactions;
  };
  // In the upsert case refs 0 to 1499 are stored beforehand, so 3000 records give 1500 updates and
  // 1500 creations. In the bad case record 1234 has a name of 36 characters against a limit of 20
  // and record 2500 an `n` that is no integer; 2998 land. The reason reported is that of 1234, the
  // lower record number, although the two fail at different stages.
  const std::vector<Case> cases{
      {"append", "", 0, {}, kRecords, 0, "", 5},
      {"upsert", R"("write_mode":"upsert","match_keys":["ref"])", 1500, {}, 1500, 1500, "", 5},
      {"bad records",
       "",
       0,
       {{2500, R"("n":"x")"}, {1234, R"("name":"a name longer than twenty characters")"}},
       kRecords - 2,
       0,
       "2 record(s) skipped \u2014 first reason: Bad request: Validation failed: name: Length 36 exceeds "
       "maximum of 20",
       // the batch of the bad record written again in halves down to it
       25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the rows of the case before, so the row counts below belong to this case. History
    // entries of earlier cases are kept out by the transaction id instead.
    pool().exec("DELETE FROM custom_entity_rows WHERE entity_type_id = $1", {pg::uuid(type_)});
    for (int i = 0; i < c.existing; ++i)
      zarvo_entity_test::insert_shared_row(pool(), type_, user_,
                                           R"({"ref":")" + std::to_string(i) + R"(","name":"old"})");
    // Every transaction from here on has a higher id.
    const auto before = count_of(pool(), "SELECT pg_current_xact_id()::text::bigint");
    std::string records = "[";
    for (int i = 0; i < kRecords; ++i) {
      // The replacement takes the place of the name member, so record 2500 has a ref and a bad `n`
      // but no name.
      const auto bad = c.bad.find(i);
      records += std::string(i ? "," : "") + R"({"ref":")" + std::to_string(i) + "\"," +
                 (bad == c.bad.end() ? R"("name":"new")" : bad->second) + "}";
    }
    answer(records + "]");
    const auto r = run_of(run(connector(c.members)));
    EXPECT_EQ(r.status, c.bad.empty() ? "completed" : "partial");
    EXPECT_EQ(r.rows_created, c.created);
    EXPECT_EQ(r.rows_updated, c.updated);
    EXPECT_EQ(r.rows_skipped_invalid, static_cast<int>(c.bad.size()));
    if (c.bad.empty())
      EXPECT_FALSE(r.error_message.has_value());
    else
      EXPECT_EQ(r.error_message.value_or(""), c.first_reason);
    const auto stored = rows();
    EXPECT_EQ(stored.size(), kRecords - c.bad.size());
    for (int i = 0; i < kRecords; ++i)
      if (!c.bad.contains(i)) EXPECT_EQ(stored.count(std::to_string(i)), 1u) << i;
    const auto type = pg::uuid(type_);
    // In PostgreSQL xmin is the id of the transaction or subtransaction that wrote a row version.
    // An update writes a new version, so updated rows count as well as created ones. Writing
    // record by record would give about 3000 distinct values, far above the bounds of 5 and 25.
    EXPECT_LE(count_of(pool(),
                       "SELECT count(DISTINCT xmin::text) FROM custom_entity_rows WHERE entity_type_id = $1 "
                       "AND xmin::text::bigint > $2",
                       {type, pg::int8(before)}),
              c.most_subtransactions)
        << "a subtransaction per record";
    // Batching mustn't lose the side records: one origin and one history entry for each landed
    // record, so 3000 of both, or 2998 in the case with two bad ones.
    EXPECT_EQ(
        count_of(pool(),
                 "SELECT count(*) FROM connector_row_origins o JOIN custom_entity_rows r USING (row_id) "
                 "WHERE r.entity_type_id = $1",
                 {type}),
        kRecords - static_cast<std::int64_t>(c.bad.size()));
    EXPECT_EQ(
        count_of(pool(),
                 "SELECT count(*) FROM entity_row_change_history WHERE entity_type_id = $1 AND source = "
                 "'feed' AND xmin::text::bigint > $2",
                 {type, pg::int8(before)}),
        kRecords - static_cast<std::int64_t>(c.bad.size()));
  }
}

TEST_F(ConnectorRuns, AConnectorDeletedBeforeItsLandingLandsNothingAndTheRunIsNotFound) {
  std::string records = "[";
  for (int i = 0; i < 100; ++i)
    records += std::string(i ? "," : "") + R"({"ref":")" + std::to_string(i) + R"(","name":"r"})";
  // The answer is held back for 1.5 seconds, which opens a gap between the request and the landing
  // for the delete to fall into.
  server_.push(Reply::json(200, R"({"data":)" + records + "]}").pause_head(1500ms));
  const auto c = connector(R"("cursor_enabled":true)");
  std::optional<std::string> failure;
  // The exception is caught inside the thread, as one that leaves a thread function ends the
  // process. `failure` is read after the join.
  std::thread running([&] {
    try {
      run(c);
    } catch (const AppError& e) {
      failure = e.display();
    }
  });
  // Seeing the request at the server proves that the run has loaded its connector and is under
  // way; a delete before that would test a run that never started.
  ASSERT_TRUE(within([&] { return server_.requests().size() == 1; }, 10s));
  store::delete_connector(pool(), user_, c.connector_id);
  running.join();
  // An empty optional isn't equal to the text, so this also fails when the run throws nothing. The
  // run record opened at the start is gone as well, which is why the caller gets an error and no
  // run id.
  EXPECT_EQ(failure, "Not found: not found");
  EXPECT_TRUE(rows().empty());
  const auto id = pg::uuid(c.connector_id);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1", {id}), 0);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_row_origins WHERE connector_id = $1", {id}), 0);
  // A run of a connector already gone opens no run record.
  EXPECT_THROW(store::start_run(pool(), c.connector_id, "api", user_), AppError);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1", {id}), 0);
}

TEST_F(ConnectorRuns, ADeleteDuringALandingWaitsForItAndTakesWhatItLanded) {
  namespace lock = zarvo_backend::services::connector_row_lock;
  const auto c = connector("");
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type_, user_, R"({"ref":"a"})");
  // The test plays the landing by hand: it takes the connector lock inside a transaction and
  // writes an origin, but leaves the commit until later, so it decides how long the landing lasts.
  auto tx = pool().begin();
  lock::hold(tx, lock::ConnectorKind::Api, c.connector_id, user_);
  tx.exec(
      "INSERT INTO connector_row_origins (row_id, user_id, connector_id, connector_kind, last_synced_at) "
      "VALUES ($1, $2, $3, 'api', now())",
      {pg::uuid(row), pg::uuid(user_), pg::uuid(c.connector_id)});
  std::atomic<bool> deleted = false;
  std::thread deleting([&] {
    store::delete_connector(pool(), user_, c.connector_id);
    deleted = true;
  });
  // Long enough for a delete that doesn't wait to finish and set the flag. The flag is atomic
  // because it is read here while the other thread may write it.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(deleted) << "the delete did not wait for the landing";
  // The commit releases the lock and makes the origin visible. The delete goes on after it and
  // must take that origin too; one that had looked for origins before waiting would leave it
  // behind.
  tx.commit();
  deleting.join();
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_row_origins WHERE connector_id = $1",
                     {pg::uuid(c.connector_id)}),
            0)
      << "the landing's origin outlived its connector";
  // After the delete, a landing holds nothing and writes nothing.
  auto after = pool().begin();
  EXPECT_THROW(lock::hold(after, lock::ConnectorKind::Api, c.connector_id, user_), lock::ConnectorGone);
}

TEST_F(ConnectorRuns, OverlappingRunsKeepTheLaterStartAsTheCursor) {
  const auto c = connector(R"("cursor_enabled":true)");
  server_.push(Reply::json(200, R"({"data":[]})").pause_head(1500ms));  // the first run's answer, late
  server_.push(Reply::json(200, R"({"data":[]})"));
  Uuid first, second;
  std::thread a([&] { first = run(c); });
  // The second run starts once the first has its request at the server. This fixes both the order
  // of the starts and which run gets the delayed reply.
  ASSERT_TRUE(within([&] { return server_.requests().size() == 1; }, 10s));
  std::thread b([&] { second = run(c); });
  b.join();
  a.join();
  // The cursor must not lie before the second run's start. The first run started earlier and
  // finishes last, so if it simply wrote its own start, the comparison would fail and the count
  // would be 0.
  const auto ordered =
      count_of(pool(),
               "SELECT count(*) FROM api_connectors c, connector_runs r WHERE c.connector_id = $1 "
               "AND r.run_id = $2 AND c.cursor_value::timestamptz >= r.triggered_at",
               {pg::uuid(c.connector_id), pg::uuid(second)});
  EXPECT_EQ(ordered, 1) << "the first run, finishing last, moved the cursor back to its start: "
                        << store::get_connector(pool(), user_, c.connector_id).cursor_value.value_or("");
  // The write keeps the later of two times whatever their order; a value of another form gives way.
  struct Case {
    std::optional<std::string> stored;
    std::string written;
    std::string kept;
  };
  // Times are compared as instants and not as texts. 03:04:06Z beats 03:04:05.999999, and
  // 05:04:05+02:00 is the same instant as 03:04:05Z, so on a tie the stored text stays. An empty
  // cursor and the non-time "before" are simply replaced.
  const std::vector<Case> cases = {
      {std::nullopt, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:06.5+00:00", "2026-01-02T03:04:06.5+00:00"},
      {"2026-01-02T03:04:06Z", "2026-01-02T03:04:05.999999+00:00", "2026-01-02T03:04:06Z"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05Z", "2026-01-02T05:04:05+02:00"},
      {"before", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
  };
  for (const auto& k : cases) {
    pool().exec("UPDATE api_connectors SET cursor_value = $2 WHERE connector_id = $1",
                {pg::uuid(c.connector_id), pg::text(k.stored)});
    store::set_cursor(pool(), c.connector_id, k.written);
    EXPECT_EQ(store::get_connector(pool(), user_, c.connector_id).cursor_value, k.kept)
        << k.stored.value_or("null") << " then " << k.written;
  }
}

TEST_F(ConnectorRuns, AnEndlessBodyFailsTheRunAtTheCap) {
  // An opening that is valid so far, followed by blocks of spaces, which JSON allows between
  // tokens, so size is what ends the run and not a syntax error. The cap of 65536 bytes is four
  // blocks of 16384, reached early in the 400.
  std::vector<std::string> blocks(400, std::string(16 * 1024, ' '));
  blocks.front() = R"({"data":[)";
  server_.push(Reply::sse(std::move(blocks)).pause_each(10ms));
  const auto c = connector("");
  auto outbound = loopback_outbound();
  outbound.body_cap = 64 * 1024;
  const auto r = run_of(run(c, outbound));
  EXPECT_EQ(r.status, "failed");
  EXPECT_THAT(r.error_message.value_or(""), HasSubstr("the response body is larger than 65536 bytes"));
  EXPECT_LT(server_.body_bytes_written(), 400u * 16 * 1024) << "the body was read to its end";
}

TEST_F(ConnectorRuns, ThePreviewKeepsNothingAndTellsWhatTheTableWouldRefuse) {
  // Here `ref` is required, unlike a type where the mapping decides alone, so a record can map
  // well and still be refused by the table. The preview has to tell these two apart.
  const auto strict = zarvo_entity_test::create_shared_type(
      pool(), user_,
      R"([{"name":"ref","field_type":"text","required":true},{"name":"name","field_type":"text","required":false}])",
      "Strict " + Uuid::v4().str());
  // The byte e9 is é in ISO-8859-1 but not valid UTF-8 by itself, so the name reads "Café" just
  // when the charset of the content type is honoured. The reply is the fallback because the body
  // is served twice, to the preview and to the run.
  server_.set_fallback(Reply::text(200,
                                   "{\"data\":[{\"ref\":\"1\",\"name\":\"Caf\xe9\"},{\"name\":\"no ref\"},"
                                   "{\"ref\":\"3\",\"n\":\"bad\"}]}",
                                   "application/json; charset=ISO-8859-1"));
  auto request = platform::json::parse<ac::CreateConnectorRequest>(
      R"({"name":"P","url":")" + server_.url("/items") +
      R"(","response_parser":"$.data","target_entity_type_id":")" + strict.str() + "\"," + kMapping + "}");
  // The limit of 2 cuts the sample, not the count: 3 records are reported and 2 shown, so the bad
  // `n` of the third isn't judged here. The second maps but lacks `ref`, and its refusal is told
  // in `would_fail` while the preview itself succeeds.
  const auto preview = executor::preview_connector(user_, std::move(request).to_transient_feed(user_), 2,
                                                   pool(), loopback_outbound());
  EXPECT_EQ(preview.http_status, 200u);
  EXPECT_EQ(preview.record_count, 3u);
  ASSERT_EQ(preview.sample.size(), 2u);
  EXPECT_EQ(preview.sample[0].mapped, bj::parse(R"({"name":"Café","ref":"1"})").as_object());
  EXPECT_FALSE(preview.sample[0].would_fail.has_value());
  EXPECT_EQ(preview.sample[1].would_fail.value_or(""), "Bad request: Missing required field(s): ref");
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(strict)}),
            0);
  EXPECT_EQ(
      count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1", {pg::uuid(Uuid{})}), 0);
  // The run decodes the same body the same way.
  const auto c = connector("");
  // This run lands in the fixture's type and not in the strict one, from the same body.
  run(c);
  EXPECT_EQ(rows().at("1"), "Café");
}

TEST_F(ConnectorRuns, NewValuesOfASelectFieldJoinItsOptionsAfterTheRun) {
  const auto select_type = zarvo_entity_test::create_shared_type(
      pool(), user_,
      R"([{"name":"kind","field_type":"select","options":["a"],"allow_new_options":true,"required":false}])",
      "Kinds " + Uuid::v4().str());
  // "a" is an option already, "b" comes twice and "c" once. All four records land although two of
  // the values were not options at the time, and the list grows by each new value once, to a, b,
  // c.
  answer(R"([{"kind":"a"},{"kind":"b"},{"kind":"b"},{"kind":"c"}])");
  // Built without the fixture's `connector`, which would bind it to `type_` and to the mapping of
  // ref, name and n.
  const auto c =
      stored_connector(pool(), user_,
                       R"({"name":"K","response_parser":"$.data","url":")" + server_.url("/k") +
                           R"(","target_entity_type_id":")" + select_type.str() +
                           R"(","field_mapping":[{"source_path":"$.kind","target_field":"kind"}]})");
  EXPECT_EQ(run_of(run(c)).rows_created, 4);
  const auto list =
      bj::parse(pool()
                    .exec("SELECT field_definitions::text FROM custom_entity_types WHERE entity_type_id = $1",
                          {pg::uuid(select_type)})
                    .one()
                    .get<std::string>(0));
  EXPECT_EQ(list.at(0).at("options"), bj::parse(R"(["a","b","c"])"));
}

TEST_F(ConnectorRuns, AnOnDemandCallMapsItsFirstRecordsAndWritesNothing) {
  server_.set_fallback(Reply::json(200, R"({"data":[{"ref":"1"},{"ref":"2","n":"x"},{"ref":"3"}]})"));
  auto c = connector(R"("parameters":[{"name":"q","required":true}])");
  // The supplied value satisfies the required parameter `q`; a run without it would fail. The
  // limit of 2 applies to the returned records, while `record_count` still tells all 3.
  const auto result = executor::call_connector(user_, c, executor::SuppliedValues{{"q", "v"}}, 2, pool(),
                                               loopback_outbound());
  EXPECT_EQ(result.kind, "api");
  EXPECT_EQ(result.record_count, 3u);
  EXPECT_EQ(result.records.size(), 2u);
  ASSERT_TRUE(result.mapped);
  EXPECT_EQ(result.mapped->size(), 1u);  // the second record's mapping fails
  EXPECT_TRUE(rows().empty());
  // Without a mapping `mapped` has no value at all, which differs from an empty list: that would
  // mean a mapping was applied and no record passed it.
  c.field_mapping = bj::array{};
  EXPECT_FALSE(
      executor::call_connector(user_, c, executor::SuppliedValues{{"q", "v"}}, 2, pool(), loopback_outbound())
          .mapped.has_value());
}

TEST_F(ConnectorRuns, TheSchedulersSyncRunsTheConnectorThroughTheRunSet) {
  answer(R"([{"ref":"1","name":"One"}])");
  const auto c = connector("");
  zarvo_backend::services::schedule_service::SchedulerHandles handles;
  handles.pool = shared_pool();
  // The run set gets the same outbound settings as the direct runs, so that the scheduler's path
  // can reach the fake server on the loopback address.
  handles.connectors =
      std::make_shared<zarvo_backend::services::connector_run_set::ConnectorRunSet>(loopback_outbound());
  zarvo_backend::services::schedule_service::run_connector_sync(handles, "api", user_, c.connector_id);
  // The sync returns nothing that is looked at here, so its effect is read from the run list: one
  // run, closed, with the one row.
  const auto runs = store::list_runs(pool(), user_, c.connector_id, 10);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_EQ(runs[0].rows_created, 1);
  // The API kind runs through this set while the browser kind is refused with an error.
  // ADD_FAILURE is reached just when no exception comes, so a silent return fails the test too.
  try {
    handles.connectors->run_browser_connector(pool(), user_, c.connector_id);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Internal error: browser connector runs are not available in this build");
  }
}

}  // namespace
