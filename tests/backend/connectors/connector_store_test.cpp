// The API connector, run and origin tables on a real database: their shape, the JSON of a stored
// connector and of a run, the failure count that takes a connector out of service, origin stamps
// of rows of both kinds of types going with their rows and types, the cleanup when a connector
// goes, and the start-up sweep of runs left running.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_user.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace ac = zarvo_backend::models::api_connector;
namespace svc = zarvo_backend::services::api_connector_service;
namespace ets = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;

// The owner used by the direct inserts and by the service calls. The route tests rely on it being
// the default user, as their requests name no user.
const Uuid kUser = *Uuid::parse(zarvo_backend::auth::kDefaultUserId);

// Helpers that mostly write rows with plain SQL, so a test can set up states that the services
// would refuse or take several calls to reach, and then check what the services and the database
// make of them.
class ConnectorStore : public zarvo_test::DatabaseSuite {
 protected:
  // Expects a query that gives one row with a bigint in its first column, which count(*) does.
  static std::int64_t count(const std::string& sql, std::initializer_list<pg::Param> params = {}) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }
  // A type made through the service gets a table of its own, which the expectation on `table_name`
  // confirms. Types from `create_shared_type` keep their rows in custom_entity_rows instead.
  // Origins have to work for both, so tests pick the kind on purpose.
  static Uuid native_type(const Uuid& user) {
    zarvo_backend::models::orchestration::CreateEntityTypeRequest request{
        "Native " + Uuid::v4().str(), std::nullopt,
        zarvo_entity_test::field_list(R"([{"name":"Title","field_type":"text"}])")};
    auto type = ets::create_entity_type_with_group(pool(), user, request, std::nullopt);
    EXPECT_TRUE(type.table_name.has_value());
    return type.entity_type_id;
  }
  static std::string table_of(const Uuid& type) {
    return pool()
        .exec("SELECT table_name FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type)})
        .one()
        .get<std::string>(0);
  }
  static Uuid native_row(const Uuid& type, const Uuid& user) {
    // A table name can't be a bound parameter, so it is joined into the SQL text; it comes from
    // the type's own record. The column is the lower-case form of the field "Title".
    return pool()
        .exec("INSERT INTO " + table_of(type) + " (user_id, \"title\") VALUES ($1, 'a') RETURNING row_id",
              {pg::uuid(user)})
        .one()
        .get<Uuid>(0);
  }
  // A connector inserted as a test would, with only the required columns.
  static Uuid connector(const Uuid& user, const Uuid& type, std::string_view status = "enabled") {
    // Going round the service leaves the other columns to the table's defaults, which the JSON
    // test then reads, and lets a status through that the table's check must refuse. The URL is
    // stored and not called.
    return pool()
        .exec(
            "INSERT INTO api_connectors (user_id, name, url, response_parser, target_entity_type_id, status) "
            "VALUES ($1, 'Feed', 'https://api.example.com/items', '$.data', $2, $3) RETURNING connector_id",
            {pg::uuid(user), pg::uuid(type), pg::text(status)})
        .one()
        .get<Uuid>(0);
  }
  // A browser connector of `user` under `id` (a flow that no run reads here).
  static Uuid browser_connector(const Uuid& user, const Uuid& type, const Uuid& id = Uuid::v4()) {
    // The id can be chosen so that a test can give a browser connector the id of an API connector;
    // the two live in separate tables, so nothing stops that.
    pool().exec(
        "INSERT INTO browser_connectors (connector_id, user_id, name, web_flow, target_entity_type_id) "
        "VALUES ($1, $2, 'Flow', '{\"steps\":[]}', $3)",
        {pg::uuid(id), pg::uuid(user), pg::uuid(type)});
    return id;
  }
  // The part of a connector that a run outcome changes, taken as one snapshot.
  struct Life {
    std::string status;
    std::int32_t failures;
    std::optional<std::string> last_error;
    bool has_last_run;
  };
  // Reads as `kUser`, so a connector of another user ends in a not-found error here.
  static Life life(const Uuid& connector) {
    const auto c = svc::get_connector(pool(), kUser, connector);
    return {c.status, c.consecutive_failures, c.last_error, c.last_run_at.has_value()};
  }
};

TEST_F(ConnectorStore, TablesHaveTheirColumnsChecksAndIndexes) {
  auto columns = [](const char* table) {
    return count("SELECT count(*) FROM information_schema.columns WHERE table_name = $1", {pg::text(table)});
  };
  // The 27 columns match the 27 JSON members checked in the next test. A new column therefore
  // needs a change in both places.
  EXPECT_EQ(columns("api_connectors"), 27);
  EXPECT_EQ(columns("connector_runs"), 15);
  EXPECT_EQ(columns("connector_row_origins"), 5);
  auto checks = [](const char* table) {
    // Type 'c' is a check constraint in pg_constraint, so keys and foreign keys don't enter the
    // count.
    return count("SELECT count(*) FROM pg_constraint WHERE conrelid = $1::regclass AND contype = 'c'",
                 {pg::text(table)});
  };
  EXPECT_EQ(checks("api_connectors"), 4);
  EXPECT_EQ(checks("connector_runs"), 1);
  EXPECT_EQ(checks("connector_row_origins"), 0);
  // Foreign keys: owner and target type; owner only on the run and origin tables.
  auto references = [](const char* table) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT confrelid::regclass::text FROM pg_constraint WHERE conrelid = $1::regclass "
                     "AND contype = 'f' ORDER BY 1",
                     {pg::text(table)}))
      out.push_back(row.get<std::string>(0));
    return out;
  };
  EXPECT_EQ(references("api_connectors"), (std::vector<std::string>{"custom_entity_types", "users"}));
  // Runs and origins have no foreign key to a connector, as its id may belong to either of two
  // tables. Nor do origins have one to a row, which may be in custom_entity_rows or in a type's
  // own table. Their cleanup therefore can't come from a cascade on those ids and is tested on its
  // own further down.
  EXPECT_EQ(references("connector_runs"), std::vector<std::string>{"users"});
  EXPECT_EQ(references("connector_row_origins"), std::vector<std::string>{"users"});
  for (const char* index :
       {"idx_api_connectors_user", "idx_api_connectors_target_type", "idx_connector_runs_connector",
        "idx_connector_runs_user", "idx_connector_row_origins_user", "idx_connector_row_origins_connector"})
    EXPECT_EQ(count("SELECT count(*) FROM pg_indexes WHERE indexname = $1", {pg::text(index)}), 1) << index;
  // The catalogue gives the default as an expression, hence the quotes and the cast in the
  // expected text.
  EXPECT_EQ(
      pool()
          .exec("SELECT column_default FROM information_schema.columns WHERE table_name = 'connector_runs' "
                "AND column_name = 'connector_kind'")
          .one()
          .get<std::string>(0),
      "'api'::text");
  // The checks refuse texts outside their sets.
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  // The checks compare exact texts: the lower-case 'get' is refused although 'GET' is the default,
  // and in the next statement "error " fails because of its trailing space.
  EXPECT_THROW(
      pool().exec("INSERT INTO api_connectors (user_id, name, url, response_parser, target_entity_type_id, "
                  "http_method) VALUES ($1, 'x', 'u', '$', $2, 'get')",
                  {pg::uuid(kUser), pg::uuid(type)}),
      pg::Error);
  EXPECT_THROW(connector(kUser, type, "error "), pg::Error);
}

TEST_F(ConnectorStore, ConnectorReadsBackAsJsonWithItsTwentySevenMembers) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  const auto id = connector(kUser, type);
  // Goes through the JSON text and back, so the test sees what a client would get and not the
  // fields of the struct.
  const auto json = bj::parse(platform::json::to_string(svc::get_connector(pool(), kUser, id)));
  const auto& object = json.as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object keeps the order of insertion, so comparing the key list pins the order of
  // the members as well as their names.
  for (const auto& m : object) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connector_id",
                                            "user_id",
                                            "name",
                                            "description",
                                            "http_method",
                                            "url",
                                            "headers",
                                            "body_template",
                                            "auth_type",
                                            "auth_credential_ref",
                                            "auth_config",
                                            "parameters",
                                            "response_parser",
                                            "target_entity_type_id",
                                            "field_mapping",
                                            "write_mode",
                                            "match_keys",
                                            "cursor_enabled",
                                            "cursor_value",
                                            "rate_limit_per_minute",
                                            "store_raw_response",
                                            "status",
                                            "last_run_at",
                                            "last_error",
                                            "consecutive_failures",
                                            "created_at",
                                            "updated_at"}));
  // An unset value is written as null and not left out; `at` would throw for a missing member.
  for (const char* member : {"last_run_at", "last_error", "cursor_value", "description", "body_template",
                             "auth_credential_ref", "match_keys", "rate_limit_per_minute"})
    EXPECT_TRUE(object.at(member).is_null()) << member;
  EXPECT_EQ(object.at("connector_id"), bj::value(id.str()));
  // The insert named none of these columns, so the values are the table's defaults as a reader
  // sees them.
  EXPECT_EQ(object.at("http_method"), "GET");
  EXPECT_EQ(object.at("auth_type"), "none");
  EXPECT_EQ(object.at("write_mode"), "append");
  EXPECT_EQ(object.at("status"), "enabled");
  EXPECT_EQ(object.at("consecutive_failures"), 0);
  EXPECT_EQ(object.at("headers"), bj::object{});
  EXPECT_EQ(object.at("field_mapping"), bj::array{});
  EXPECT_EQ(object.at("cursor_enabled"), false);

  // Another user's connector, or none, is not found.
  const auto other = new_user();
  // A connector of another user and an id that doesn't exist give the same error, so the answer
  // doesn't tell a caller whether the id is in use.
  for (const auto& [user, connector_id] : {std::pair{other, id}, std::pair{kUser, Uuid::v4()}}) {
    try {
      svc::get_connector(pool(), user, connector_id);
      ADD_FAILURE() << "found";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), "Not found: not found");
    }
  }
}

TEST_F(ConnectorStore, OutcomesCountFailuresAndTheThirdPutsAConnectorInError) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  // One recorded outcome and the state expected right after it; `failures` is the count after the
  // step, not before.
  struct Step {
    bool failed;
    std::optional<std::string> error;
    std::string status;
    std::int32_t failures;
  };
  struct Case {
    std::string start;
    std::vector<Step> steps;
  };
  // Traced for "enabled": failures 1 and 2 leave the status, the third makes it "error", a fourth
  // still counts to 4, and one success brings back "enabled" with 0. A paused connector counts in
  // the same way but stays paused through failures and success alike. A connector in error with a
  // count of 0 also returns to "enabled" on success.
  const std::vector<Case> table = {
      {"enabled",
       {{true, "Bad request: one", "enabled", 1},
        {true, "Bad request: two", "enabled", 2},
        {true, "Bad request: three", "error", 3},
        {true, "Bad request: four", "error", 4},
        {false, std::nullopt, "enabled", 0}}},
      {"paused",
       {{true, "e1", "paused", 1},
        {true, "e2", "paused", 2},
        {true, "e3", "paused", 3},
        {true, "e4", "paused", 4},
        {false, std::nullopt, "paused", 0}}},
      {"enabled", {{true, std::nullopt, "enabled", 1}, {false, std::nullopt, "enabled", 0}}},
      {"error", {{false, std::nullopt, "enabled", 0}}},
  };
  for (const auto& c : table) {
    const auto id = connector(kUser, type, c.start);
    for (const auto& step : c.steps) {
      // The steps of a case build on one connector, so their order matters: the count before a
      // step is what the last one left.
      svc::record_connector_outcome(pool(), id, step.failed, step.error);
      const auto now = life(id);
      EXPECT_EQ(now.status, step.status) << c.start << " after " << step.failures;
      EXPECT_EQ(now.failures, step.failures) << c.start;
      // A success clears the last error, and a failure without a text leaves it empty too. The
      // time of the last run is set in both cases.
      EXPECT_EQ(now.last_error, step.failed ? step.error : std::nullopt) << c.start;
      EXPECT_TRUE(now.has_last_run);
    }
  }
  // An enabled connector whose count already stands at 3 goes to error on its next failure.
  const auto id = connector(kUser, type);
  // The count is put past the limit by hand, a state that an enabled connector doesn't reach
  // through outcomes alone. The next failure makes it 6 and must still switch the status: a test
  // for exactly 3 would miss it, one for 3 or more does not.
  pool().exec("UPDATE api_connectors SET consecutive_failures = 5 WHERE connector_id = $1", {pg::uuid(id)});
  svc::record_connector_outcome(pool(), id, true, "x");
  EXPECT_EQ(life(id).status, "error");
  EXPECT_EQ(life(id).failures, 6);
}

// Runs of one connector may overlap: outcomes recorded at once lose no failure, and two stamps
// of one row at once leave one origin.
TEST_F(ConnectorStore, OverlappingRunsLoseNoFailureAndMakeOneOrigin) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  // Paused, so that 100 failures leave the status alone and the count is the one thing the threads
  // change on the connector.
  const auto id = connector(kUser, type, "paused");
  const auto row = zarvo_entity_test::insert_shared_row(pool(), type, kUser, "{}");
  std::vector<std::thread> runs;
  // `t` is captured by value because the loop goes on changing it while the threads run; the rest
  // is shared by reference and outlives them thanks to the joins below.
  for (int t = 0; t < 4; ++t)
    runs.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        svc::record_connector_outcome(pool(), id, true, "run " + std::to_string(t));
        // Odd threads stamp as the API connector and even ones as a browser connector with a new
        // id, so stamps of both kinds compete for one row. A stamp that looked first and inserted
        // after could make two origins or fail on a key.
        svc::stamp_connector_origin(pool(), row, kUser, t % 2 ? id : Uuid::v4(), t % 2 ? "api" : "browser");
      }
    });
  for (auto& r : runs) r.join();
  // 4 threads of 25 failures give 100. If an outcome read the count, added one and wrote it back
  // in separate steps, two at once could write the same number and the sum would fall short.
  EXPECT_EQ(life(id).failures, 100);
  EXPECT_EQ(life(id).status, "paused");
  EXPECT_EQ(count("SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(row)}), 1);
}

TEST_F(ConnectorStore, RunRecordsOpenCloseAndReadAsJson) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  const auto id = connector(kUser, type);
  const auto run = svc::start_run(pool(), id, "api", kUser);
  // An open run already shows its full set of members: the counters stand at 0, while the finish
  // time and the duration are null until the run is closed.
  const auto open = bj::parse(platform::json::to_string(run)).as_object();
  std::vector<std::string> keys;
  for (const auto& m : open) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "connector_id", "connector_kind", "user_id",
                                            "triggered_at", "status", "http_status", "rows_created",
                                            "rows_updated", "rows_skipped_verified", "rows_skipped_invalid",
                                            "error_message", "duration_ms", "raw_response", "finished_at"}));
  EXPECT_EQ(open.at("status"), "running");
  EXPECT_EQ(open.at("connector_kind"), "api");
  EXPECT_TRUE(open.at("finished_at").is_null());
  EXPECT_TRUE(open.at("duration_ms").is_null());
  EXPECT_EQ(open.at("rows_created"), 0);

  // Reads the record afresh on each call, since `run` keeps the state it had when it was opened.
  auto read = [&] {
    return ac::ConnectorRun::from_row(
        pool().exec("SELECT * FROM connector_runs WHERE run_id = $1", {pg::uuid(run.run_id)}).one());
  };
  const auto raw = bj::parse(R"({"data":[1,2]})");
  // Filled by position: outcome, HTTP status 200, 42 ms, then the counters with 3 created first
  // and 2 invalid last, the message, and the raw answer. The answer is passed by pointer, so `raw`
  // has to live until the last use of `partial` at the end of the test.
  svc::RunClose partial{ac::RunOutcome::Partial, 200, 42, 3, 1, 0, 2, "2 record(s) skipped", &raw};
  svc::finish_run(pool(), run.run_id, partial);
  const auto closed = read();
  EXPECT_EQ(closed.status, "partial");
  EXPECT_EQ(closed.http_status, 200);
  EXPECT_EQ(closed.duration_ms, 42);
  EXPECT_EQ(closed.rows_created, 3);
  EXPECT_EQ(closed.rows_skipped_invalid, 2);
  EXPECT_EQ(closed.raw_response, raw);
  // An ASSERT and not an EXPECT, because the value is dereferenced further down.
  ASSERT_TRUE(closed.finished_at.has_value());
  // Closing again overwrites every closing column.
  svc::finish_run(pool(), run.run_id,
                  svc::RunClose{ac::RunOutcome::Failed, {}, {}, 0, 0, 0, 0, "Internal error: x"});
  const auto again = read();
  EXPECT_EQ(again.status, "failed");
  // The second close gives no status and no raw answer, and both end up empty: a value left out
  // clears the column and doesn't keep the 200 or the JSON of the first close.
  EXPECT_FALSE(again.http_status.has_value());
  EXPECT_FALSE(again.raw_response.has_value());
  EXPECT_EQ(again.rows_created, 0);
  EXPECT_EQ(again.error_message, "Internal error: x");
  // Equal times are accepted, as two closes may fall on the same clock reading.
  EXPECT_GE(*again.finished_at, *closed.finished_at);
  // An unknown run is no error.
  EXPECT_NO_THROW(svc::finish_run(pool(), Uuid::v4(), partial));
}

TEST_F(ConnectorStore, RunsLeftRunningAreClosedAsInterrupted) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  const auto id = connector(kUser, type);
  // Two runs stay open, one of each connector kind, and a third is closed first. The sweep has to
  // take the open ones whatever their kind and leave the closed one as it is.
  const auto left = svc::start_run(pool(), id, "api", kUser);
  const auto browser = svc::start_run(pool(), browser_connector(kUser, type), "browser", kUser);
  const auto done = svc::start_run(pool(), id, "api", kUser);
  // A default-built close counts as completed, which the status check on this run confirms after
  // the sweep.
  svc::finish_run(pool(), done.run_id, svc::RunClose{});
  // The return value is the number of runs closed, 2 here. A swept run is no longer running, so
  // the second sweep at the end finds 0 and repeating it does no harm.
  EXPECT_EQ(svc::sweep_interrupted_runs(pool()), 2);
  for (const auto& run_id : {left.run_id, browser.run_id}) {
    const auto row =
        pool()
            .exec(
                "SELECT status, error_message, finished_at IS NOT NULL FROM connector_runs WHERE run_id = $1",
                {pg::uuid(run_id)})
            .one();
    EXPECT_EQ(row.get<std::string>(0), "failed");
    EXPECT_EQ(row.get<std::string>(1), "interrupted");
    EXPECT_TRUE(row.get<bool>(2));
  }
  EXPECT_EQ(pool()
                .exec("SELECT status FROM connector_runs WHERE run_id = $1", {pg::uuid(done.run_id)})
                .one()
                .get<std::string>(0),
            "completed");
  EXPECT_EQ(svc::sweep_interrupted_runs(pool()), 0);
}

TEST_F(ConnectorStore, StampsMoveBetweenConnectorsOfEitherKind) {
  const auto type = native_type(kUser);
  const auto row = native_row(type, kUser);
  const auto api = connector(kUser, type);
  // No browser connector is stored under this id. The stamp goes in all the same, as the origin
  // table doesn't tie the id to a connector table.
  const auto browser = Uuid::v4();
  svc::stamp_connector_origin(pool(), row, kUser, browser, "browser");
  // Demands exactly one origin for the row at each call, so a stamp that added a second would
  // already be caught here.
  auto origin = [&] {
    return pool()
        .exec(
            "SELECT connector_id, connector_kind, user_id, last_synced_at FROM connector_row_origins WHERE "
            "row_id = $1",
            {pg::uuid(row)})
        .one();
  };
  EXPECT_EQ(origin().get<Uuid>(0), browser);
  EXPECT_EQ(origin().get<std::string>(1), "browser");
  // The lookup answers for API connectors, so a row last written by a browser connector has none,
  // although its origin exists.
  EXPECT_FALSE(svc::row_origin(pool(), kUser, row).has_value());  // no API connector wrote it
  const auto first_time = origin().get<pg::Timestamp>(3);
  // Called without a kind, which stands for "api", as the next lines show. The stamp replaces the
  // connector, the kind and the time of the one origin, so the last writer is what the row
  // remembers.
  svc::stamp_connector_origin(pool(), row, kUser, api);
  EXPECT_EQ(origin().get<Uuid>(0), api);
  EXPECT_EQ(origin().get<std::string>(1), "api");
  EXPECT_GE(origin().get<pg::Timestamp>(3), first_time);
  EXPECT_EQ(count("SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(row)}), 1);
  // Now that an API connector holds the stamp, the lookup finds it and adds the connector's name,
  // which the origin table itself doesn't store.
  const auto info = svc::row_origin(pool(), kUser, row);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->connector_id, api);
  EXPECT_EQ(info->connector_name, "Feed");
  const auto json = bj::parse(platform::json::to_string(*info)).as_object();
  EXPECT_EQ(json.size(), 3u);
  EXPECT_EQ(json.begin()->key(), "connector_id");
}

// Adds a running backend to the helpers above. It works on the suite's own pool, so rows written
// by SQL are there for the routes, and what a route deletes can be counted straight away.
class ConnectorRoutes : public ConnectorStore {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // Stops the backend before the members of the fixture are destroyed, among them the environment
  // guard that was set up before it.
  void TearDown() override { backend_.reset(); }
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) {
    return zarvo_test::http_request(method, backend_->url(path), {{"content-type", "application/json"}},
                                    body);
  }
  // Counts by the row ids alone, so it still works after the rows, and even a type's own table,
  // are gone.
  static std::int64_t origins_of(const std::vector<Uuid>& rows) {
    return count("SELECT count(*) FROM connector_row_origins WHERE row_id = ANY($1)", {pg::uuid_array(rows)});
  }
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  // Built together with the fixture and so in place before SetUp starts the backend; the requests
  // are then meant to run as the default user, who owns what the helpers insert.
  zarvo_auth_test::ScopedEnv user_env_{"ZARVO_USER_ID", nullptr};
};

TEST_F(ConnectorRoutes, OriginsGoWithTheirRowsAndTypesOfBothKinds) {
  const auto native = native_type(kUser);
  const auto shared = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  // The connector targets the native type, yet it stamps rows of the shared type as well: an
  // origin doesn't depend on the connector's target.
  const auto api = connector(kUser, native);
  std::vector<Uuid> native_rows, shared_rows;
  for (int i = 0; i < 3; ++i) {
    native_rows.push_back(native_row(native, kUser));
    shared_rows.push_back(zarvo_entity_test::insert_shared_row(pool(), shared, kUser, "{}"));
  }
  for (const auto& row : native_rows) svc::stamp_connector_origin(pool(), row, kUser, api);
  for (const auto& row : shared_rows) svc::stamp_connector_origin(pool(), row, kUser, api);
  // Without these counts the zeros at the end would also pass if no stamp had been written.
  ASSERT_EQ(origins_of(native_rows), 3);
  ASSERT_EQ(origins_of(shared_rows), 3);

  // One row of each kind through the row route: its origin goes, the others stay.
  for (const auto& row : {native_rows[0], shared_rows[0]}) {
    // The status is checked before the count, so a refused request shows its body instead of a
    // puzzling number of origins.
    const auto answer = call("DELETE", "/api/orchestration/rows/" + row.str());
    ASSERT_LT(answer.status, 300) << answer.body;
    EXPECT_EQ(origins_of({row}), 0);
  }
  EXPECT_EQ(origins_of(native_rows), 2);
  EXPECT_EQ(origins_of(shared_rows), 2);

  // The type deletes take the origins of all their rows.
  for (const auto& type : {native, shared}) {
    // The rows of the two kinds live in different tables, so the origins have to be cleared on
    // either path: 2 are left for each type at this point, and both counts must fall to 0.
    const auto answer = call("DELETE", "/api/orchestration/entity-types/" + type.str());
    ASSERT_LT(answer.status, 300) << answer.body;
  }
  EXPECT_EQ(origins_of(native_rows), 0);
  EXPECT_EQ(origins_of(shared_rows), 0);
}

TEST_F(ConnectorRoutes, ScheduleNamesAConnectorAndGoesWhenItsTypeIsDeleted) {
  const auto type = native_type(kUser);
  const auto id = connector(kUser, type);
  // The request names just the connector's id. The backend looks up the kind itself and answers
  // with "api"; an id that it can't find is refused with 400, so no schedule is made for nothing.
  const auto created =
      call("POST", "/api/orchestration/schedules",
           bj::serialize(bj::object{
               {"connector_id", id.str()}, {"name", "Nightly pull"}, {"cron_expression", "0 3 * * *"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(bj::parse(created.body).at("connector_kind"), "api");
  const auto unknown =
      call("POST", "/api/orchestration/schedules",
           bj::serialize(bj::object{
               {"connector_id", Uuid::v4().str()}, {"name", "x"}, {"cron_expression", "0 3 * * *"}}));
  EXPECT_EQ(unknown.status, 400) << unknown.body;

  // A run and an origin are added so that the deletion has something to take in every table that
  // refers to the connector.
  const auto run = svc::start_run(pool(), id, "api", kUser);
  const auto row = native_row(type, kUser);
  svc::stamp_connector_origin(pool(), row, kUser, id);
  const auto answer = call("DELETE", "/api/orchestration/entity-types/" + type.str());
  ASSERT_LT(answer.status, 300) << answer.body;
  // One delete of the type reaches four tables: its connector, that connector's schedule and runs,
  // and the origin of the type's row. A schedule left behind would go on firing for a connector
  // that is gone.
  EXPECT_EQ(count("SELECT count(*) FROM api_connectors WHERE connector_id = $1", {pg::uuid(id)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM workflow_schedules WHERE connector_id = $1", {pg::uuid(id)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM connector_runs WHERE run_id = $1", {pg::uuid(run.run_id)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(row)}), 0);
}

TEST_F(ConnectorStore, DeletingAConnectorKeepsWhatOthersOwn) {
  const auto type = zarvo_entity_test::create_shared_type(pool(), kUser, "[]");
  const auto gone = connector(kUser, type);
  const auto kept = connector(kUser, type);
  const auto row_a = zarvo_entity_test::insert_shared_row(pool(), type, kUser, "{}");
  const auto row_b = zarvo_entity_test::insert_shared_row(pool(), type, kUser, "{}");
  svc::stamp_connector_origin(pool(), row_a, kUser, gone);
  svc::stamp_connector_origin(pool(), row_b, kUser, kept);
  // A browser connector that happens to share the id keeps its runs.
  const auto browser_run = svc::start_run(pool(), browser_connector(kUser, type, gone), "browser", kUser);
  svc::start_run(pool(), gone, "api", kUser);
  svc::start_run(pool(), kept, "api", kUser);
  // Plain SQL and no service call, so the cleanup seen below is done by the database itself and
  // holds for whatever path deletes a connector.
  pool().exec("DELETE FROM api_connectors WHERE connector_id = $1", {pg::uuid(gone)});
  // Of the two runs under this id the API one goes and 1 stays; the next check shows that it is
  // the browser connector's. The other API connector keeps its run and the origin of its row.
  EXPECT_EQ(count("SELECT count(*) FROM connector_runs WHERE connector_id = $1", {pg::uuid(gone)}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM connector_runs WHERE run_id = $1", {pg::uuid(browser_run.run_id)}),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM connector_runs WHERE connector_id = $1", {pg::uuid(kept)}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(row_a)}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM connector_row_origins WHERE row_id = $1", {pg::uuid(row_b)}), 1);
}

}  // namespace
