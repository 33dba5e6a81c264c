// The API connector routes and the registry route on a running backend: create with its
// defaults and refusals, the array forms, an edit that cannot clear a column, the caller's own
// target types only, a delete that takes runs, origins and schedules along, runs answered with
// their id even when they fail, the clamped run list, and the registry's order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <thread>

#include "backend/connectors/connector_support.hpp"
#include "long_work.hpp"
#include "support/fake_llm_server.hpp"

namespace {

using namespace zarvo_connector_test;
using zarvo_test::FakeLlmServer;
using zarvo_test::Reply;

// Runs a real backend on loopback and drives its connector routes over HTTP, with a fake server
// playing the remote API. SetUp starts the backend with loopback allowed for outgoing requests and
// creates the target type; create_body() and created() then make a connector that points at the
// fake server. Tests read results back through the routes, and through SQL where they check what
// was stored or deleted. Replies have to be queued on the fake server before the run or preview
// that consumes them.
class ApiConnectorRoutes : public zarvo_settings_test::SettingsApi {
 protected:
  // The allow-list has to be in the state before the backend is built from it, or requests to the
  // fake server would be refused. Emptying both connector tables makes the counts and the registry
  // list exact, and the random part of the type's name keeps it from clashing with a type that is
  // already there.
  void SetUp() override {
    auto state = zarvo_auth_test::state_on(shared_pool());
    state.outbound_allow = platform::net::parse_cidr_list("127.0.0.0/8");
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(state);
    pool().exec("DELETE FROM api_connectors");
    pool().exec("DELETE FROM mcp_servers");
    type_ = zarvo_entity_test::create_shared_type(
        pool(), default_user(), R"([{"name":"ref","field_type":"text"}])", "T " + Uuid::v4().str());
  }
  // extra has to begin with a comma, as it is put right before the closing brace. The parser takes
  // the array under data and the mapping copies ref, so {"data":[{"ref":"a"}]} yields one row
  // whose ref is "a".
  std::string create_body(const std::string& extra = "") {
    return R"({"name":"Feed","url":")" + server_.url("/items") + R"(","response_parser":"$.data",)" +
           R"("field_mapping":[{"source_path":"$.ref","target_field":"ref"}],"target_entity_type_id":")" +
           type_.str() + "\"" + extra + "}";
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions that return void. After a
  // failed create the test goes on with whatever the answer holds.
  bj::object created(const std::string& extra = "") {
    auto answer = call("POST", "/api/api-connectors", create_body(extra));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json_of(answer).as_object();
  }
  static std::string id_of(const bj::object& o, const char* key = "connector_id") {
    return std::string(o.at(key).as_string());
  }

  Uuid type_;
  // Belongs to the fixture, which gtest builds anew for each test, so recorded requests and queued
  // replies start empty.
  FakeLlmServer server_;
};

TEST_F(ApiConnectorRoutes, CreateStoresDefaultsAndRefusesInItsOrder) {
  const auto c = created();
  EXPECT_EQ(c.at("http_method"), "GET");
  EXPECT_EQ(c.at("auth_type"), "none");
  EXPECT_EQ(c.at("write_mode"), "append");
  EXPECT_EQ(c.at("status"), "enabled");
  EXPECT_EQ(c.at("headers"), bj::object{});
  EXPECT_EQ(c.at("parameters"), bj::array{});
  EXPECT_TRUE(c.at("body_template").is_null());
  EXPECT_EQ(c.at("consecutive_failures"), 0);

  const auto other_user = new_user();
  const auto foreign = zarvo_entity_test::create_shared_type(pool(), other_user, "[]", "Theirs");
  struct Case {
    std::string body;
    long status;
    std::string message;
  };
  // The first and third bodies also lack a target type, yet the answer names the method or write
  // mode, which shows that these are checked before the target. Another user's type and one that
  // does not exist get the same 404, so the answer does not reveal that the type exists.
  const std::vector<Case> cases = {
      {R"({"name":"a","url":"u","http_method":"get"})", 400, "http_method must be GET or POST, got 'get'"},
      {R"({"name":"a","url":"u","auth_type":"oauth2","target_entity_type_id":")" + type_.str() + "\"}", 400,
       "auth_type must be one of none|api_key|bearer|basic, got 'oauth2'"},
      {R"({"name":"a","url":"u","write_mode":"merge"})", 400,
       "write_mode must be append or upsert, got 'merge'"},
      {R"({"name":"a","url":"u"})", 400, "Target entity type is required"},
      {R"({"name":"a","url":"u","target_entity_type_id":")" + foreign.str() + "\"}", 404,
       "Target entity type not found"},
      {R"({"name":"a","url":"u","target_entity_type_id":")" + Uuid::v4().str() + "\"}", 404,
       "Target entity type not found"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    const auto answer = call("POST", "/api/api-connectors", k.body);
    EXPECT_EQ(answer.status, k.status) << answer.body;
    EXPECT_EQ(error_message(answer), k.message);
  }
  // Reader refusals: a null method, a short array, a long update array.
  EXPECT_EQ(call("POST", "/api/api-connectors", R"({"name":"a","url":"u","http_method":null})").status, 422);
  EXPECT_EQ(call("POST", "/api/api-connectors", R"(["a",null,null,"u"])").status, 422);
  // Four places are enough for a create array when the third holds "POST" and not null as above.
  // The places left out count as absent.
  const auto four = call("POST", "/api/api-connectors", R"(["Four",null,"POST","http://x.test/"])");
  EXPECT_EQ(four.status, 400) << four.body;  // read, then refused for its missing target
  EXPECT_EQ(error_message(four), "Target entity type is required");
  // An update array holds all 19 values: 18 are refused, 19 nulls change nothing.
  std::string nulls = "[null";
  // The text already holds one null, so starting at 1 adds 17 and makes 18. The second call below
  // appends the nineteenth.
  for (int i = 1; i < 18; ++i) nulls += ",null";
  EXPECT_EQ(call("PATCH", "/api/api-connectors/" + id_of(c), nulls + "]").status, 422);
  const auto nineteen = call("PATCH", "/api/api-connectors/" + id_of(c), nulls + ",null]");
  EXPECT_EQ(nineteen.status, 200) << nineteen.body;
  EXPECT_EQ(json_of(nineteen).at("name"), "Feed");
  // Only the connector from the start of the test is there, so none of the refused creates left a
  // row behind.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM api_connectors"), 1);
}

TEST_F(ApiConnectorRoutes, AnEditKeepsWhatItDoesNotNameAndCannotClearAColumn) {
  const auto c = created(R"(,"description":"kept","rate_limit_per_minute":5)");
  const std::string path = "/api/api-connectors/" + id_of(c);
  // A null in an edit is read as "not named", so description and rate limit keep their values
  // while status and name change in the same call.
  const auto edited =
      call("PATCH", path,
           R"({"description":null,"rate_limit_per_minute":null,"status":"paused","name":"Renamed"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const auto e = json_of(edited).as_object();
  EXPECT_EQ(e.at("description"), "kept");
  EXPECT_EQ(e.at("rate_limit_per_minute"), 5);
  EXPECT_EQ(e.at("status"), "paused");
  EXPECT_EQ(e.at("name"), "Renamed");
  EXPECT_EQ(e.at("url"), c.at("url"));
  EXPECT_NE(e.at("updated_at"), c.at("updated_at"));
  // 'error' is a status that exists but that a caller may not set, and "Paused" shows that the
  // comparison heeds case.
  for (const char* body : {R"({"status":"error"})", R"({"status":"Paused"})"}) {
    const auto refused = call("PATCH", path, body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_message(refused),
              "status may only be set to enabled or paused (error is worker-managed)");
  }
  const auto other_user = new_user();
  const auto foreign = zarvo_entity_test::create_shared_type(pool(), other_user, "[]", "Theirs");
  const auto moved = call("PATCH", path, R"({"target_entity_type_id":")" + foreign.str() + "\"}");
  EXPECT_EQ(moved.status, 404);
  EXPECT_EQ(error_message(moved), "Target entity type not found");
  // Reads the connector again, because the 404 alone would not show that the refused target was
  // left unsaved.
  EXPECT_EQ(json_of(call("GET", path)).at("target_entity_type_id"), bj::value(type_.str()));
  // A well-formed id that matches nothing is 404, while an id that is not a UUID is refused with
  // 400 before any lookup can succeed.
  EXPECT_EQ(call("PATCH", "/api/api-connectors/" + Uuid::v4().str(), "{}").status, 404);
  EXPECT_EQ(call("GET", "/api/api-connectors/not-a-uuid").status, 400);
}

TEST_F(ApiConnectorRoutes, RunsAnswerTheirIdAndADeleteTakesRunsOriginsAndSchedulesAlong) {
  // The first run takes the reply with two records and the second takes the 500, so the order of
  // these pushes decides which run fails.
  server_.push(Reply::json(200, R"({"data":[{"ref":"a"},{"ref":"b"}]})"));
  server_.push(Reply::json(500, R"({"error":"down"})"));
  const auto c = created();
  const std::string path = "/api/api-connectors/" + id_of(c);
  const auto good = call("POST", path + "/run");
  ASSERT_EQ(good.status, 200) << good.body;
  const auto bad = call("POST", path + "/run");
  // The call to start a run succeeds even though the run itself fails; the failure is found only
  // in the run's status and error_message.
  ASSERT_EQ(bad.status, 200) << bad.body;
  const auto runs = json_of(call("GET", path + "/runs")).at("runs").as_array();
  ASSERT_EQ(runs.size(), 2u);
  // The list is newest first, so the failed second run comes before the completed one.
  EXPECT_EQ(runs[0].at("run_id"), json_of(bad).at("run_id"));
  EXPECT_EQ(runs[0].at("status"), "failed");
  EXPECT_EQ(runs[0].at("error_message"), "Internal error: ApiConnector endpoint returned HTTP 500");
  EXPECT_EQ(runs[1].at("status"), "completed");
  EXPECT_EQ(runs[1].at("rows_created"), 2);
  // The limit is clamped: 0 and negative give one run, a huge one all.
  for (const char* limit : {"0", "-5"})
    EXPECT_EQ(json_of(call("GET", path + "/runs?limit=" + limit)).at("runs").as_array().size(), 1u) << limit;
  EXPECT_EQ(json_of(call("GET", path + "/runs?limit=99999")).at("runs").as_array().size(), 2u);
  // Only numbers are clamped. Text that is no number is refused.
  EXPECT_EQ(call("GET", path + "/runs?limit=x").status, 400);

  // Either of the two rows will do, since the same run created both.
  const auto row =
      pool()
          .exec("SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 LIMIT 1", {pg::uuid(type_)})
          .one()
          .get<Uuid>(0);
  const auto origin = json_of(call("GET", "/api/api-connectors/row-origin/" + row.str())).at("origin");
  ASSERT_TRUE(origin.is_object()) << origin;
  EXPECT_EQ(origin.at("connector_name"), "Feed");
  // Inserted directly, with the kind 'api' beside the id, so that the delete has a schedule to
  // remove.
  pool().exec(
      "INSERT INTO workflow_schedules (user_id, name, cron_expression, connector_id, connector_kind) "
      "VALUES ($1, 'sync', '0 * * * *', $2, 'api')",
      {pg::uuid(default_user()), pg::uuid(*Uuid::parse(id_of(c)))});

  const auto deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(call("DELETE", path).status, 404);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1",
                     {pg::uuid(*Uuid::parse(id_of(c)))}),
            0);
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM workflow_schedules WHERE connector_id = $1",
                     {pg::uuid(*Uuid::parse(id_of(c)))}),
            0);
  // The delete removes the link between row and connector but not the data: the origin becomes
  // null while both rows of the good run are still counted below.
  EXPECT_TRUE(json_of(call("GET", "/api/api-connectors/row-origin/" + row.str())).at("origin").is_null());
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            2);
  EXPECT_EQ(call("POST", path + "/run").status, 404);
}

TEST_F(ApiConnectorRoutes, ThePreviewAnswersItsResultAndTheRegistryListsApiConnectorsFirst) {
  server_.set_fallback(Reply::json(200, R"({"data":[{"ref":"a"}]})"));
  const auto preview = call("POST", "/api/api-connectors/preview", create_body());
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(json_of(preview).at("record_count"), 1);
  // The preview found one record, yet the target type has no rows, so it reads and maps without
  // writing.
  EXPECT_EQ(count_of(pool(), "SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1",
                     {pg::uuid(type_)}),
            0);

  // The MCP server is inserted before the API connector is created, so finding the API connector
  // first cannot be explained by insertion order.
  pool().exec(
      "INSERT INTO mcp_servers (user_id, name, transport, command) VALUES ($1, 'Tools', 'stdio', 'x')",
      {pg::uuid(default_user())});
  const auto api = created();
  const auto all = json_of(call("GET", "/api/connectors")).at("connectors").as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("kind"), "api");
  EXPECT_EQ(all[0].at("connector_id"), api.at("connector_id"));
  // Each kind carries only its own fields: parameters and no transport for an API connector, no
  // url for an MCP server.
  EXPECT_TRUE(all[0].as_object().contains("parameters"));
  EXPECT_FALSE(all[0].as_object().contains("transport"));
  EXPECT_EQ(all[1].at("kind"), "mcp");
  EXPECT_FALSE(all[1].as_object().contains("url"));
  EXPECT_TRUE(all[1].at("description").is_null());
  // %20 is an encoded space, so the filter is trimmed before it is compared. An empty filter,
  // further down, lists both kinds, and "API" is refused because the case has to match.
  const auto mcp = json_of(call("GET", "/api/connectors?kind=%20mcp%20")).at("connectors").as_array();
  ASSERT_EQ(mcp.size(), 1u);
  EXPECT_EQ(mcp[0].at("kind"), "mcp");
  EXPECT_EQ(json_of(call("GET", "/api/connectors?kind=")).at("connectors").as_array().size(), 2u);
  const auto refused = call("GET", "/api/connectors?kind=API");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "unknown connector kind 'API' \u2014 expected 'api' or 'mcp'");
}

// A preview whose request is never sent answers 400 naming why, whatever refused it: this
// program's own port (also behind a redirect), a private address, localhost, a URL that does
// not parse. Nothing reaches the program's own API.
TEST_F(ApiConnectorRoutes, APreviewToARefusedAddressAnswersBadRequestNamingWhy) {
  const std::string own_target = backend_->url("/api/settings/browser-egress");
  // The port is a view into own_target and not a copy, so that string has to stay alive until the
  // message is built.
  const auto port = boost::urls::parse_uri(own_target)->port();
  const std::string own = "requests to this program's own port " + std::string(port) + " are not allowed";
  // own_target is captured by value because the fake server is a fixture member and outlives this
  // test's local variables.
  server_.set_responder([own_target](const zarvo_test::RecordedRequest&) -> std::optional<Reply> {
    return Reply::text(307, "").header("Location", own_target);
  });
  const struct {
    std::string url;
    std::string why;
  } cases[] = {
      {own_target, own},
      {server_.url("/hop"), "redirect to " + own_target + " refused: " + own},
      {"http://10.1.2.3/x", "requests to private/internal IP 10.1.2.3 are not allowed"},
      {"http://localhost:9/x", "requests to localhost are not allowed"},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The body names no target type, which a preview accepts although a create does not, so the
    // 400 comes from the address and not from a missing field.
    const auto answer = call("POST", "/api/api-connectors/preview",
                             R"({"name":"Feed","url":")" + c.url + R"(","response_parser":"$.data"})");
    EXPECT_EQ(answer.status, 400) << answer.body;
    const auto message = error_message(answer);
    EXPECT_TRUE(message.starts_with("ApiConnector request failed: ")) << message;
    if (!c.why.empty()) EXPECT_EQ(message, "ApiConnector request failed: " + c.why);
  }
  EXPECT_EQ(server_.requests().size(), 1u);  // the hop that redirected
}

TEST_F(ApiConnectorRoutes, RunsAgainstASilentServerHoldNoHandlerSlot) {
  // Held by pointer so that the test can destroy the server midway, which is what ends the waiting
  // runs.
  auto silent = std::make_unique<FakeLlmServer>();
  silent->set_fallback(Reply::silence());
  const auto c = json_of(call("POST", "/api/api-connectors",
                              R"({"name":"Silent","url":")" + silent->url("/x") +
                                  R"(","target_entity_type_id":")" + type_.str() + "\"}"))
                     .as_object();
  const std::string path = "/api/api-connectors/" + id_of(c) + "/run";
  // More runs than the server has handler slots, each waiting on the silent server: the runs
  // executor's few at once, the others queued without a thread.
  const auto running =
      static_cast<std::int64_t>(zarvo_backend::long_work::connectors().options().max_running);
  std::vector<std::thread> runs;
  // Each call blocks until its run has ended, so each needs a thread of its own. The threads use
  // path by reference, and it stays alive until they are joined.
  for (int i = 0; i < 20; ++i) runs.emplace_back([&] { call("POST", path); });
  // Waits until as many requests as the limit allows have arrived, so the checks below see the
  // executor full.
  ASSERT_TRUE(silent->wait_for_requests(static_cast<std::size_t>(running), std::chrono::seconds(20)));
  // Has to be answered while all the runs are still open. If a waiting run held a handler slot,
  // this call would hang behind them.
  const auto listed = call("GET", "/api/api-connectors");
  EXPECT_EQ(listed.status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a run past the limit would have begun
  // Exactly the limit is marked running, neither fewer nor more, so a queued run does not yet
  // count as running.
  EXPECT_EQ(
      count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1 AND status = 'running'",
               {pg::uuid(*Uuid::parse(id_of(c)))}),
      running);
  // The server goes away: every run ends, closed 'failed'.
  silent.reset();
  for (auto& t : runs) t.join();
  EXPECT_EQ(
      count_of(pool(), "SELECT count(*) FROM connector_runs WHERE connector_id = $1 AND status = 'failed'",
               {pg::uuid(*Uuid::parse(id_of(c)))}),
      20);
}

}  // namespace
