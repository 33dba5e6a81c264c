// Browser connectors on a running backend with real Chromium and fixture pages on 127.0.0.1
// (admitted by the process's start-up allow-list): create with its defaults and refusals, runs
// that land rows with their source and origins, the failure count and its reset, four runs at
// once against the gate of three, the preview's sample, a client that leaves mid-replay, the
// scheduler's sync, a delete that takes runs, origins and schedules along, and a live session's
// trace saved as a connector.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "automation/schedules/schedule_runner.hpp"
#include "backend/browser/browser_test_support.hpp"
#include "backend/connectors/connector_support.hpp"
#include "models/browser/web_flow.hpp"
#include "services/browser/browser_egress_service.hpp"
#include "services/browser/login_trace.hpp"
#include "services/connectors/connector_run_set.hpp"
#include "support/fixture_pages.hpp"

namespace {

using namespace zarvo_connector_test;
namespace browser = zarvo_backend::services::browser;

// Row i holds "Row i" and i * 10, so rows_page(3) ends with "Row 2" and 20. The classes r, n and q
// and the Go button are what flow() selects and clicks; change them together.
std::string rows_page(int n) {
  std::string html = "<!doctype html><html><body><table>";
  for (int i = 0; i < n; ++i)
    html += "<tr class=\"r\"><td class=\"n\">Row " + std::to_string(i) + "</td><td class=\"q\">" +
            std::to_string(i * 10) + "</td></tr>";
  return html + "</table><button>Go</button></body></html>";
}

// Fixture for connectors that replay a flow against pages the test controls. A test usually builds
// a flow with flow(), stores it with create(), replays it with run(), and reads the outcome from
// the database through run_row() and connector_row(), since the run route answers 200 for a failed
// replay too.
class BrowserConnectorRoutes : public zarvo_settings_test::SettingsApi {
 protected:
  void SetUp() override {
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.outbound_allow = platform::net::parse_cidr_list("127.0.0.0/8");
    state.browser_sessions = fx_.registry;
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(state);
    // Some tests count or list all connectors, so those left by earlier tests must go first.
    pool().exec("DELETE FROM browser_connectors");
    // A new type for each test means that row counts by type start at zero; the random suffix
    // keeps its name distinct from those of earlier tests.
    type_ = zarvo_entity_test::create_shared_type(
        pool(), default_user(),
        R"([{"name":"ref","field_type":"text"},{"name":"qty","field_type":"number"}])",
        "B " + Uuid::v4().str());
    pages_.add("/rows", rows_page(3));
    pages_.add("/many", rows_page(25));
  }

  // A flow over `path`: navigate, click Go (so a page without it fails), extract the rows.
  std::string flow(const std::string& path, const std::string& wait = "") {
    // `wait` is pasted between the navigation and the click, so it must be a complete JSON step
    // with its trailing comma, or empty.
    return R"({"steps":[{"action":"navigate","url":")" + pages_.url(path) + R"("},)" + wait +
           R"({"action":"click","target":{"role":"button","name":"Go"}},)"
           R"({"action":"extract_records","container":{"fallback_selector":"tr.r"},"fields":[)"
           R"({"field":"n","target":{"fallback_selector":"td.n"}},{"field":"q","target":{"fallback_selector":"td.q"}}]}]})";
  }
  // `web_flow` is pasted in as JSON, not as a quoted string, and `extra` must start with a comma
  // when given. The mapping turns an extracted record {"n":"Row 2","q":"20"} into ref "Row 2" and
  // qty 20, the latter through the number coercion.
  std::string body(const std::string& web_flow, const std::string& extra = "") {
    return R"({"name":"Rows","web_flow":)" + web_flow + R"(,"recorded_domains":["127.0.0.1"],)" +
           R"("field_mapping":[{"source_path":"$.n","target_field":"ref"},)" +
           R"({"source_path":"$.q","target_field":"qty","coercion":"number"}],"target_entity_type_id":")" +
           type_.str() + "\"" + extra + "}";
  }
  // Stores the flow without loading any page, so the pages it visits need to exist only by the
  // time it runs.
  std::string create(const std::string& web_flow) {
    const auto answer = call("POST", "/api/browser-connectors", body(web_flow));
    EXPECT_EQ(answer.status, 201) << answer.body;
    return std::string(json_of(answer).at("connector_id").as_string());
  }
  // Expects 200 whatever the replay's outcome, which is recorded under the returned run id. Tests
  // that expect the route itself to refuse use call() instead.
  std::string run(const std::string& id) {
    const auto answer = call("POST", "/api/browser-connectors/" + id + "/run");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::string(json_of(answer).at("run_id").as_string());
  }
  // Columns by index: 0 kind, 1 status, 2 rows created, 3 rows skipped as invalid, 4 error text,
  // which is empty rather than null when there is none.
  pg::Row run_row(const std::string& run_id) {
    return pool()
        .exec(
            "SELECT connector_kind, status, rows_created, rows_skipped_invalid, coalesce(error_message, '') "
            "FROM connector_runs WHERE run_id = $1",
            {pg::uuid(*Uuid::parse(run_id))})
        .one();
  }
  // Columns by index: 0 status, 1 failures in a row, 2 last error or an empty string, 3 whether
  // the connector has ever run.
  pg::Row connector_row(const std::string& id) {
    return pool()
        .exec(
            "SELECT status, consecutive_failures, coalesce(last_error, ''), last_run_at IS NOT NULL "
            "FROM browser_connectors WHERE connector_id = $1",
            {pg::uuid(*Uuid::parse(id))})
        .one();
  }

  // The backend gets this same registry in SetUp, so running() counts the browsers its routes have
  // started.
  zarvo_browser_test::RegistryFixture fx_;
  zarvo_test::FixturePages pages_;
  Uuid type_;
};

// Checks the create route in both its object and array forms, then that the list holds just what
// was accepted.
TEST_F(BrowserConnectorRoutes, CreateKeepsDefaultsAndRefusesWhatNoRunCouldUse) {
  // A flow with no steps is accepted here, although a preview refuses it later, and the unknown
  // member "extra" is ignored.
  const auto minimal = call(
      "POST", "/api/browser-connectors",
      R"({"name":"Min","web_flow":{"steps":[]},"extra":1,"target_entity_type_id":")" + type_.str() + "\"}");
  ASSERT_EQ(minimal.status, 201) << minimal.body;
  const auto c = json_of(minimal).as_object();
  std::vector<std::string> keys;
  for (const auto& m : c) keys.emplace_back(m.key());
  // Comparing vectors checks the order of the members as well as their names, so a new or moved
  // member in the answer has to be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"connector_id", "user_id", "name", "web_flow", "recorded_domains",
                                            "allow_any_public_origin", "target_entity_type_id",
                                            "field_mapping", "write_mode", "match_keys", "cursor_enabled",
                                            "cursor_value", "status", "last_run_at", "last_error",
                                            "consecutive_failures", "created_at", "updated_at"}));
  EXPECT_EQ(c.at("recorded_domains"), bj::array{});
  EXPECT_EQ(c.at("allow_any_public_origin"), false);
  EXPECT_EQ(c.at("field_mapping"), bj::array{});
  EXPECT_EQ(c.at("write_mode"), "append");
  EXPECT_TRUE(c.at("match_keys").is_null());
  EXPECT_EQ(c.at("cursor_enabled"), false);
  EXPECT_EQ(c.at("status"), "enabled");
  // The flow comes back as it was sent, with no defaults filled in.
  EXPECT_EQ(c.at("web_flow"), (bj::object{{"steps", bj::array{}}}));

  // A type owned by another user gets the same status and text as an id that does not exist, so
  // the answer does not reveal that it exists.
  const auto foreign = zarvo_entity_test::create_shared_type(pool(), new_user(), "[]", "Theirs");
  const std::string t = type_.str();
  struct Case {
    std::string body;
    long status;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","web_flow":null,"target_entity_type_id":")" + t + "\"}", 400, "invalid web_flow: "},
      {R"({"name":"a","web_flow":{"steps":[{"action":"hover"}]},"target_entity_type_id":")" + t + "\"}", 400,
       "invalid web_flow: "},
      {R"({"name":"a","web_flow":{"steps":[]},"write_mode":"upsert","target_entity_type_id":")" + t + "\"}",
       400, "browser connectors only append"},
      {R"({"name":"a","web_flow":{"steps":[]},"target_entity_type_id":")" + foreign.str() + "\"}", 404,
       "Target entity type not found"},
      {R"({"name":"a","web_flow":{"steps":[]},"target_entity_type_id":")" + Uuid::v4().str() + "\"}", 404,
       "Target entity type not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    const auto answer = call("POST", "/api/browser-connectors", k.body);
    EXPECT_EQ(answer.status, k.status) << answer.body;
    EXPECT_TRUE(error_message(answer).starts_with(k.message)) << answer.body;
  }
  // A missing target is a body of the wrong shape and gives 422, while the values refused above
  // give 400 or 404.
  EXPECT_EQ(call("POST", "/api/browser-connectors", R"({"name":"a","web_flow":{"steps":[]}})").status, 422);
  // The array form: the fifth member is the target; trailing members take their defaults.
  const auto array = call("POST", "/api/browser-connectors",
                          R"(["Arr",{"steps":[]},["Example.com"],true,")" + t + R"(",null])");
  ASSERT_EQ(array.status, 201) << array.body;
  // The domain keeps the capital letter it was sent with, and the trailing null stands for the
  // empty default mapping.
  EXPECT_EQ(json_of(array).at("recorded_domains"), (bj::array{"Example.com"}));
  EXPECT_EQ(json_of(array).at("allow_any_public_origin"), true);
  EXPECT_EQ(json_of(array).at("field_mapping"), bj::array{});
  // Two members end before the target, the one required value after the flow.
  EXPECT_EQ(call("POST", "/api/browser-connectors", R"(["Arr",{"steps":[]}])").status, 422);

  const auto listed = json_of(call("GET", "/api/browser-connectors")).as_array();
  // Only the two accepted posts are listed, so none of the refused ones left a connector behind.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("name"), "Arr");
  EXPECT_EQ(listed[1].at("name"), "Min");
  EXPECT_EQ(call("GET", "/api/browser-connectors/" + std::string(c.at("connector_id").as_string())).status,
            200);
  // A well-formed id that is unknown gives 404; text that is no id at all gives 400.
  EXPECT_EQ(call("GET", "/api/browser-connectors/" + Uuid::v4().str()).status, 404);
  EXPECT_EQ(call("GET", "/api/browser-connectors/not-a-uuid").status, 400);
}

// One connector goes through success, three failures, recovery and deletion. Its page is swapped
// between runs while the stored flow stays the same, so each change of outcome comes from the page
// alone.
TEST_F(BrowserConnectorRoutes, ARunLandsRowsWithTheirSourceAndOriginsAndFailuresCount) {
  const auto id = create(flow("/toggle"));
  pages_.add("/toggle", rows_page(3));
  const auto first = run(id);
  auto r = run_row(first);
  EXPECT_EQ(r.get<std::string>(0), "browser");
  EXPECT_EQ(r.get<std::string>(1), "completed") << r.get<std::string>(4);
  EXPECT_EQ(r.get<std::int32_t>(2), 3);
  // Each landed row has one origin entry tying it to the connector, and one history entry naming
  // the connector as its source.
  EXPECT_EQ(
      count_of(
          pool(),
          "SELECT count(*) FROM connector_row_origins WHERE connector_id = $1 AND connector_kind = 'browser'",
          {pg::uuid(*Uuid::parse(id))}),
      3);
  EXPECT_EQ(count_of(pool(),
                     "SELECT count(*) FROM entity_row_change_history WHERE entity_type_id = $1 AND "
                     "source = 'browser_connector' AND change_type = 'create'",
                     {pg::uuid(type_)}),
            3);
  // The cell's text "20" must have been stored as a value that compares equal to the number 20.
  EXPECT_EQ(
      count_of(pool(),
               "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1 AND data->>'ref' = 'Row 2' "
               "AND (data->>'qty')::numeric = 20",
               {pg::uuid(type_)}),
      1);

  // Without the button the click fails: three failures put the connector in 'error'.
  pages_.add("/toggle", "<!doctype html><html><body><p>gone</p></body></html>");
  // The count follows i: after the first and second failure the connector is still enabled, and
  // the third turns it to 'error'.
  for (int i = 1; i <= 3; ++i) {
    const auto failed = run(id);
    r = run_row(failed);
    EXPECT_EQ(r.get<std::string>(1), "failed");
    EXPECT_EQ(r.get<std::string>(4), R"(no element matched role=button name~"Go")");
    // The click comes before the extraction, so a failed replay has no records to land.
    EXPECT_EQ(r.get<std::int32_t>(2), 0);
    const auto c = connector_row(id);
    EXPECT_EQ(c.get<std::string>(0), i < 3 ? "enabled" : "error");
    EXPECT_EQ(c.get<std::int32_t>(1), i);
  }
  // An 'error' status does not block a run started by hand. One success is enough to enable the
  // connector again and to clear both the count and the last error.
  pages_.add("/toggle", rows_page(2));
  const auto back = run(id);
  EXPECT_EQ(run_row(back).get<std::string>(1), "completed");
  const auto c = connector_row(id);
  EXPECT_EQ(c.get<std::string>(0), "enabled");
  EXPECT_EQ(c.get<std::int32_t>(1), 0);
  EXPECT_EQ(c.get<std::string>(2), "");
  EXPECT_TRUE(c.get<bool>(3));
  // No browser outlives the answer to its run, whether the replay failed or succeeded.
  EXPECT_EQ(fx_.registry->running(), 0);

  // DELETE takes runs, origins and schedules along; a second one is 404.
  pool().exec(
      "INSERT INTO workflow_schedules (user_id, name, cron_expression, connector_id, connector_kind) "
      "VALUES ($1, 'sync', '0 * * * *', $2, 'browser')",
      {pg::uuid(default_user()), pg::uuid(*Uuid::parse(id))});
  EXPECT_EQ(call("DELETE", "/api/browser-connectors/" + id).status, 204);
  // The schedule inserted above gives the third table a row to lose; the other two were filled by
  // the runs.
  for (const char* table : {"connector_runs", "connector_row_origins", "workflow_schedules"})
    EXPECT_EQ(count_of(pool(), std::string("SELECT count(*) FROM ") + table + " WHERE connector_id = $1",
                       {pg::uuid(*Uuid::parse(id))}),
              0)
        << table;
  // Three rows from the first run plus two from the last. Writes only append, so "Row 0" and "Row
  // 1" are there twice.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            5);  // the rows stay
  EXPECT_EQ(call("DELETE", "/api/browser-connectors/" + id).status, 404);
}

// "lots" cannot be coerced to a number, so record B is skipped while record A still lands.
TEST_F(BrowserConnectorRoutes, RecordsThatFailToMapAreSkippedAndTheRunIsPartial) {
  pages_.add("/mixed",
             "<!doctype html><html><body><table>"
             "<tr class=\"r\"><td class=\"n\">A</td><td class=\"q\">1</td></tr>"
             "<tr class=\"r\"><td class=\"n\">B</td><td class=\"q\">lots</td></tr>"
             "</table><button>Go</button></body></html>");
  const auto id = create(flow("/mixed"));
  const auto r = run_row(run(id));
  EXPECT_EQ(r.get<std::string>(1), "partial");
  EXPECT_EQ(r.get<std::int32_t>(2), 1);
  EXPECT_EQ(r.get<std::int32_t>(3), 1);
  EXPECT_FALSE(r.get<std::string>(4).empty());
  // The count would be 1 if a partial run were treated as a failure.
  EXPECT_EQ(connector_row(id).get<std::int32_t>(1), 0);  // a success
}

// Of the 25 records the full count is reported, but both samples stop at ten.
TEST_F(BrowserConnectorRoutes, APreviewShowsTenOfItsRecordsAndWritesNothing) {
  const auto id = create(flow("/many"));
  const auto answer = call("POST", "/api/browser-connectors/" + id + "/preview");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto p = json_of(answer).as_object();
  EXPECT_EQ(p.at("record_count"), 25);
  ASSERT_EQ(p.at("sample").as_array().size(), 10u);
  ASSERT_EQ(p.at("mapped_sample").as_array().size(), 10u);
  // The raw sample keeps the page's text, "30", while the mapped one already holds the coerced
  // number under the target's field names.
  EXPECT_EQ(p.at("sample").at(3), (bj::object{{"n", "Row 3"}, {"q", "30"}}));
  EXPECT_EQ(p.at("mapped_sample").at(3), (bj::object{{"qty", 30.0}, {"ref", "Row 3"}}));
  // A preview leaves no run record either.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1",
                     {pg::uuid(*Uuid::parse(id))}),
            0);
  const auto missing = call("POST", "/api/browser-connectors/" + Uuid::v4().str() + "/preview");
  // The two routes differ for an unknown connector: a preview answers 400 with the text below, a
  // run answers 404.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_message(missing), "Not found: not found");
  // The create route lets a flow without steps through, so the lack of an extraction shows up only
  // here.
  const auto bad = call("POST", "/api/browser-connectors/" + create(R"({"steps":[]})") + "/preview");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_message(bad), "flow has no terminal extraction (records) \u2014 nothing to land");
  EXPECT_EQ(call("POST", "/api/browser-connectors/" + Uuid::v4().str() + "/run").status, 404);
}

// The three-second wait keeps each browser open long enough for the four runs to overlap. Without
// it an early run could free its place in time for the fourth, and none would be refused.
TEST_F(BrowserConnectorRoutes, OfFourRunsAtOnceOneMeetsTheFullGate) {
  const auto id = create(flow("/rows", R"({"action":"wait","until":{"kind":"millis","ms":3000}},)"));
  std::vector<std::future<std::string>> runs;
  // The async policy gives each run its own thread; a deferred one would start only at get(), and
  // the runs would follow one another.
  for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return run(id); }));
  int failed = 0, completed = 0;
  for (auto& f : runs) {
    // Which run loses is not fixed, so the outcomes are counted instead of tied to an index. The
    // loser still gets 200 and a run record, with the full gate as its error.
    const auto r = run_row(f.get());
    if (r.get<std::string>(1) == "failed") {
      ++failed;
      EXPECT_EQ(
          r.get<std::string>(4),
          "browser launch failed: Browser Session Gate is full (3 concurrent browsers). Close a session or "
          "try again shortly.");
    } else {
      EXPECT_EQ(r.get<std::string>(1), "completed");
      ++completed;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(completed, 3);
  EXPECT_EQ(fx_.registry->running(), 0);
}

// Uses a bare socket because the connection has to be closed before any answer arrives.
TEST_F(BrowserConnectorRoutes, AClientThatLeavesMidReplayLeavesNoBrowserAndAFailedRun) {
  const auto id = create(flow("/rows", R"({"action":"wait","until":{"kind":"millis","ms":25000}},)"));
  // Taken before the run so that any later load of the page can be told from earlier ones.
  const auto loads_before = pages_.requested("/rows");
  const auto url = backend_->url("/");
  // The text after the last colon is the port and a slash, as in "8080/"; stoi stops at the slash.
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The blank line and the zero length make the request complete, so the server starts the run
  // without waiting for a body.
  const std::string request = "POST /api/browser-connectors/" + id +
                              "/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // A running browser alone is not enough, as it may not have reached the page yet; the next check
  // waits for that too.
  ASSERT_TRUE(
      zarvo_browser_test::wait_until([&] { return fx_.registry->running() == 1; }, std::chrono::seconds(20)));
  // The replay is under way once its browser has loaded the page it waits on.
  ASSERT_TRUE(zarvo_browser_test::wait_until([&] { return pages_.requested("/rows") > loads_before; },
                                             std::chrono::seconds(20)));
  ::close(fd);
  // Started right after the close, so the time measured is how long the backend takes to notice
  // and record it.
  const auto start = std::chrono::steady_clock::now();
  // No answer can be read any more, so the run record is polled until it turns to 'failed'.
  ASSERT_TRUE(zarvo_browser_test::wait_until(
      [&] {
        return count_of(
                   pool(),
                   "SELECT count(*) FROM connector_runs WHERE connector_id = $1 AND status = 'failed' AND "
                   "error_message = 'interrupted'",
                   {pg::uuid(*Uuid::parse(id))}) == 1;
      },
      std::chrono::seconds(15)));
  // A replay that sat out its wait step would need about 25 seconds, so finishing in under 10
  // shows that the step was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 25 s wait
  EXPECT_TRUE(
      zarvo_browser_test::wait_until([&] { return fx_.registry->running() == 0; }, std::chrono::seconds(5)));
}

// The delete arrives while the replay sits in its wait step, so both the rest of the flow and the
// landing have to be given up.
TEST_F(BrowserConnectorRoutes, AConnectorDeletedMidReplayLandsNothingAndItsRunAnswersNotFound) {
  // The wait on the first page outlasts the delete; the page after it is never asked for.
  pages_.add("/later", rows_page(3));
  // Joins two flows: the first 10 characters of flow("/later"), {"steps":[, are cut off, leaving
  // its steps and the closing brackets. The result navigates to /rows, waits three seconds, then
  // navigates to /later, clicks and extracts.
  const auto id = create(R"({"steps":[{"action":"navigate","url":")" + pages_.url("/rows") + R"("},)" +
                         R"({"action":"wait","until":{"kind":"millis","ms":3000}},)" +
                         flow("/later").substr(std::string(R"({"steps":[)").size()));
  // Calls the route directly because run() expects a 200, and this one must end in 404.
  auto running =
      std::async(std::launch::async, [&] { return call("POST", "/api/browser-connectors/" + id + "/run"); });
  // The delete must not be sent before the replay has its browser, or it would only test a run of
  // a missing connector.
  ASSERT_TRUE(
      zarvo_browser_test::wait_until([&] { return fx_.registry->running() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(call("DELETE", "/api/browser-connectors/" + id).status, 204);
  const auto answer = running.get();
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_NE(answer.body.find("not found"), std::string::npos) << answer.body;
  EXPECT_EQ(pages_.requested("/later"), 0u) << "the replay went on after its connector was deleted";
  const auto connector = pg::uuid(*Uuid::parse(id));
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            0);
  // The run's own record goes with the connector, so the interrupted replay must not write it
  // back.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1", {connector}), 0);
  EXPECT_EQ(
      count_of(pool(), "SELECT count(*) FROM connector_row_origins WHERE connector_id = $1", {connector}), 0);
  EXPECT_TRUE(
      zarvo_browser_test::wait_until([&] { return fx_.registry->running() == 0; }, std::chrono::seconds(5)));
  // A run of a connector already gone opens no run record.
  EXPECT_EQ(call("POST", "/api/browser-connectors/" + id + "/run").status, 404);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1", {connector}), 0);
}

// The refusal depends on the page's scheme. The preview reports it as a 400, while the run answers
// 200 and keeps the reason in its record.
TEST_F(BrowserConnectorRoutes, AFlowToABrowserPageIsRefusedByPreviewAndRunAlike) {
  const auto id = create(R"({"steps":[{"action":"navigate","url":"chrome://version"},)"
                         R"({"action":"extract_records","container":{"fallback_selector":"body"},"fields":[)"
                         R"({"field":"n","target":{"fallback_selector":"body"}}]}]})");
  const auto preview = call("POST", "/api/browser-connectors/" + id + "/preview");
  EXPECT_EQ(preview.status, 400);
  EXPECT_NE(preview.body.find("only http and https pages are loaded"), std::string::npos) << preview.body;
  // The user should read the rule about pages, not an error from the network layer in between.
  EXPECT_EQ(preview.body.find("proxy"), std::string::npos) << preview.body;
  const auto r = run_row(run(id));
  EXPECT_EQ(r.get<std::string>(1), "failed");
  EXPECT_EQ(r.get<std::string>(4),
            R"(navigate "chrome://version" failed: only http and https pages are loaded)");
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            0);
}

// Calls the scheduler's sync function directly, so no schedule row and no waiting for a cron time
// are needed.
TEST_F(BrowserConnectorRoutes, TheSchedulersSyncRunsTheReplayAndRecordsItsOutcome) {
  const auto id = create(flow("/rows"));
  zarvo_backend::services::schedule_service::SchedulerHandles handles;
  handles.pool = shared_pool();
  // The run set is given the fixture's registry, so these replays draw on the same browsers as the
  // routes.
  handles.connectors = std::make_shared<zarvo_backend::services::connector_run_set::ConnectorRunSet>(
      loopback_outbound(), fx_.registry);
  // Returns only when the replay is over, which is why the run record can be read straight away.
  zarvo_backend::services::schedule_service::run_connector_sync(handles, "browser", default_user(),
                                                                *Uuid::parse(id));
  const auto r =
      pool()
          .exec("SELECT connector_kind, status, rows_created FROM connector_runs WHERE connector_id = $1",
                {pg::uuid(*Uuid::parse(id))})
          .one();
  EXPECT_EQ(r.get<std::string>(0), "browser");
  EXPECT_EQ(r.get<std::string>(1), "completed");
  EXPECT_EQ(r.get<std::int32_t>(2), 3);
  EXPECT_TRUE(connector_row(id).get<bool>(3));
}

// A live session's steps saved as a connector: the stored flow is the trace with the asked-for
// extraction at its end, and its run lands the rows the page shows; another user's session is
// not found, a trace holding a login or no extraction is refused, and bad bodies are 400/422.
TEST_F(BrowserConnectorRoutes, ALiveSessionsTraceIsSavedAsAConnectorThatReplays) {
  zarvo_backend::services::browser_egress_service::create_entry(
      pool(), default_user(), {.cidr = "127.0.0.0/8", .label = std::nullopt});
  const auto opened = call("POST", "/api/browser/session");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string sid(json_of(opened).at("session_id").as_string());
  const auto base = "/api/browser/session/" + sid;
  // This is the only step the session performs, and so the only one its trace holds when it is
  // saved.
  ASSERT_EQ(call("POST", base + "/navigate", bj::serialize(bj::object{{"url", pages_.url("/rows")}})).status,
            200);
  const std::string t = type_.str();
  const std::string mapping = R"("field_mapping":[{"source_path":"$.n","target_field":"ref"},)"
                              R"({"source_path":"$.q","target_field":"qty","coercion":"number"}])";
  // The quotes in the name test escaping, and "cls" reads an attribute instead of text. It is
  // extracted but has no mapping, so it must not get in the way of landing the other two fields.
  const std::string save_body =
      R"({"name":"Saved \"rows\"","target_entity_type_id":")" + t + "\"," + mapping +
      R"(,"container":"tr.r","fields":[{"field":"n","selector":"td.n"},)"
      R"({"field":"q","selector":"td.q"},{"field":"cls","selector":"td.q","attribute":"class"}]})";

  // Bad bodies are refused before the session is touched.
  struct Case {
    // An empty message means that only the status is checked.
    std::string body;
    long status;
    std::string message;  // its start
  };
  // Shape errors, such as a missing or repeated member, a bad id or a field without a selector,
  // give 422. Text that is not JSON, and well-formed bodies whose values do not fit together, give
  // 400.
  const std::vector<Case> cases = {
      {"not json", 400, ""},
      {R"({"name":"a"})", 422, ""},
      {R"({"name":"a","target_entity_type_id":"nope"})", 422, ""},
      {R"({"name":"a","name":"b","target_entity_type_id":")" + t + "\"}", 422, ""},
      {R"({"name":"a","target_entity_type_id":")" + t + R"(","container":"tr.r"})", 400,
       "container and fields go together"},
      {R"({"name":"a","target_entity_type_id":")" + t + R"(","container":"tr.r","fields":[]})", 400,
       "fields must name at least one field"},
      {R"({"name":"a","target_entity_type_id":")" + t + R"(","container":"tr.r","fields":[{"field":"n"}]})",
       422, ""},
      {R"({"name":"a","target_entity_type_id":")" + t +
           R"(","write_mode":"upsert","container":"tr.r",)"
           R"("fields":[{"field":"n","selector":"td.n"}]})",
       400, "browser connectors only append"},
      // The trace alone holds no extraction: distill's text.
      {R"({"name":"a","target_entity_type_id":")" + t + "\"}", 400, "no terminal extraction"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    const auto answer = call("POST", base + "/save", k.body);
    EXPECT_EQ(answer.status, k.status) << answer.body;
    if (!k.message.empty()) {
      EXPECT_TRUE(error_message(answer).starts_with(k.message)) << answer.body;
    }
  }
  // None of the refused bodies stored a connector, and the session stays usable for the save
  // further down.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM browser_connectors", {}), 0);

  // Another user's session is not found, and nothing is stored.
  {
    const auto other = new_user();
    // The backend runs in this process and follows the variable, so requests inside this block act
    // as the other user; the closing brace brings the default user back.
    zarvo_auth_test::ScopedEnv as_other{"ZARVO_USER_ID", other.str().c_str()};
    const auto answer = call("POST", base + "/save", save_body);
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(error_message(answer), "browser session not found");
  }
  EXPECT_EQ(call("POST", "/api/browser/session/" + Uuid::v4().str() + "/save", save_body).status, 404);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM browser_connectors", {}), 0);

  const auto saved = call("POST", base + "/save", save_body);
  ASSERT_EQ(saved.status, 201) << saved.body;
  const auto c = json_of(saved).as_object();
  EXPECT_EQ(c.at("name"), "Saved \"rows\"");
  EXPECT_EQ(std::string(c.at("user_id").as_string()), default_user().str());
  // The request names no domains; this one comes from the page the session visited.
  EXPECT_EQ(c.at("recorded_domains"), (bj::array{"127.0.0.1"}));
  EXPECT_EQ(c.at("write_mode"), "append");
  EXPECT_EQ(c.at("allow_any_public_origin"), false);
  EXPECT_EQ(c.at("field_mapping").as_array().size(), 2u);
  // The stored flow is the session's trace with the extraction after it.
  const auto traced = json_of(call("GET", base + "/trace")).as_array();
  // Saving adds nothing to the trace: it still holds just the navigation.
  ASSERT_EQ(traced.size(), 1u);
  bj::array steps = traced;
  // A field given without an attribute becomes one that reads text; one with an attribute reads
  // that attribute by name.
  steps.push_back(
      bj::parse(R"({"action":"extract_records","container":{"fallback_selector":"tr.r"},"fields":[)"
                R"({"field":"n","target":{"fallback_selector":"td.n"},"source":{"from":"text"}},)"
                R"({"field":"q","target":{"fallback_selector":"td.q"},"source":{"from":"text"}},)"
                R"({"field":"cls","target":{"fallback_selector":"td.q"},)"
                R"("source":{"from":"attribute","name":"class"}}]})"));
  // Both sides are read into the typed flow before comparing, so the order of members in the JSON
  // makes no difference.
  EXPECT_EQ(platform::json::read<zarvo_backend::models::web_flow::WebFlow>(c.at("web_flow")),
            platform::json::read<zarvo_backend::models::web_flow::WebFlow>(
                bj::object{{"version", 1}, {"steps", steps}}))
      << bj::serialize(c.at("web_flow"));
  const std::string id(c.at("connector_id").as_string());
  EXPECT_EQ(json_of(call("GET", "/api/browser-connectors/" + id)), json_of(saved));

  // Its replay in a fresh session lands the rows the live page showed.
  const auto r = run_row(run(id));
  EXPECT_EQ(r.get<std::string>(1), "completed") << r.get<std::string>(4);
  EXPECT_EQ(r.get<std::int32_t>(2), 3);
  EXPECT_EQ(
      count_of(pool(),
               "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1 AND data->>'ref' = 'Row 2' "
               "AND (data->>'qty')::numeric = 20",
               {pg::uuid(type_)}),
      1);

  // A trace holding a login (its values masked) is never saved.
  {
    // The block releases the lock and the session before the next request, which needs the trace
    // itself.
    auto session = fx_.registry->get(*Uuid::parse(sid));
    ASSERT_TRUE(session);
    auto lock = session->lock();
    // The step is put into the trace by hand, as no real login takes place here. Its text is the
    // mask that stands in for a typed secret.
    zarvo_backend::models::web_flow::WebFlowStep::Type typed;
    typed.target.fallback_selector = "#password";
    typed.text = std::string(browser::kMaskedSecret);
    session->trace(lock).push_back({typed});
  }
  // The same body was accepted before, so the added step alone causes the refusal.
  const auto refused = call("POST", base + "/save", save_body);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(error_message(refused).find("logged in"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find(std::string(browser::kMaskedSecret)), std::string::npos);
  // The one connector is the copy saved earlier.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM browser_connectors", {}), 1);
  EXPECT_EQ(call("POST", base + "/close").status, 204);
}

}  // namespace
