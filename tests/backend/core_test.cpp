// The backend core over a real listener: router, layers, middleware, errors, health,
// connections and statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app_state.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "middleware.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "route_table.hpp"
#include "router.hpp"
#include "routes/registry.hpp"
#include "services/account/db_stats_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/schedules/schedule_service.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace http = platform::http;
namespace pg = platform::pg;
using zarvo_backend::AppState;
using zarvo_backend::error::AppError;
using zarvo_test::http_request;

using zarvo_test::LogLines;
using zarvo_test::ScopedEnv;

// Checks what lies between a socket and a route handler: error bodies, allowed origins, the route
// table, the guards on host, origin and role, and the choice of connection. The plain tests call
// functions directly. The Backend fixture starts one server for its whole suite, on a port the
// system picks, and its tests mostly send real requests to it. Tests that need another registry or
// a frontend folder copy the shared AppState and replace pointers in the copy, which leaves the
// running server as it was. StartupSweeps needs a database but no server, and its tests alter
// tables.
TEST(AppErrorBody, EachVariantAnswersWithItsStatusCodeAndMessage) {
  struct Case {
    AppError error;
    int status;
    std::string code;
    std::string message;
    std::string display;
  };
  // message is what the client reads and display is the error's own text with a prefix. They carry
  // different details only for internal: "secret detail" stays in display while the body has a
  // fixed sentence. Three kinds share status 500, so the code is what tells them apart.
  const std::vector<Case> cases = {
      {AppError::bad_request("bad x"), 400, "BAD_REQUEST", "bad x", "Bad request: bad x"},
      {AppError::unauthorized("unauthorized"), 401, "UNAUTHORIZED", "unauthorized",
       "Unauthorized: unauthorized"},
      {AppError::not_found(""), 404, "NOT_FOUND", "", "Not found: "},
      {AppError::internal("secret detail"), 500, "INTERNAL_ERROR", "An internal error occurred",
       "Internal error: secret detail"},
      {AppError::conflict("taken"), 409, "CONFLICT", "taken", "Conflict: taken"},
      {AppError::database(pg::Error::row_not_found()), 500, "DATABASE_ERROR",
       "no rows returned by a query that expected to return at least one row",
       "Database error: no rows returned by a query that expected to return at least one row"},
      {AppError::forbidden("no"), 403, "FORBIDDEN", "no", "Forbidden: no"},
      {AppError::llm("rate limited"), 500, "LLM_ERROR", "rate limited", "LLM error: rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.display(), c.display);
    auto response = c.error.into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto body = boost::json::parse(response.body).as_object();
    ASSERT_EQ(body.size(), 1u);
    auto inner = body.at("error").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : inner) keys.emplace_back(kv.key());
    // Parsed members keep their order, so this fixes the order and also shows that no further
    // detail is sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "request_id"}));
    EXPECT_EQ(inner.at("code").as_string(), c.code);
    EXPECT_EQ(inner.at("message").as_string(), c.message);
    // The id changes with each response, so only its form is checked.
    EXPECT_TRUE(platform::Uuid::parse(inner.at("request_id").as_string().c_str()));
  }
  // The debug form has the variant's name and the quoted text, unlike display with its prefix in
  // words.
  EXPECT_EQ(AppError::not_found("x").debug(), "NotFound(\"x\")");
}

TEST(AppErrorBody, InternalLogsItsTextUnderTheRequestIdOfTheBody) {
  // Declared before the errors are turned into responses, so that the lines they log can be
  // matched below.
  LogLines logs;
  // Two errors with the same text must get different ids: the id belongs to the response, not to
  // the message.
  auto first = AppError::internal("the hidden cause").into_response();
  auto second = AppError::internal("the hidden cause").into_response();
  auto id1 = std::string(boost::json::parse(first.body).at("error").at("request_id").as_string());
  auto id2 = std::string(boost::json::parse(second.body).at("error").at("request_id").as_string());
  EXPECT_NE(id1, id2);
  auto lines = logs.matching("Internal error");
  ASSERT_EQ(lines.size(), 2u);
  // The id in the client's body is the one in the log line, which also holds the cause the body
  // leaves out. That is how a reported id leads back to the reason.
  EXPECT_THAT(lines[0], ::testing::HasSubstr("ERROR zarvo_backend::error: Internal error request_id=" + id1 +
                                             " error=the hidden cause"));
  EXPECT_TRUE(logs.matching("DATABASE").empty());
  // The response is dropped because only its effect on the log matters: the count of "Internal
  // error" lines must stay at two.
  AppError::database(pg::Error::row_not_found()).into_response();
  EXPECT_EQ(logs.matching("Internal error").size(), 2u);
}

TEST(CorsOrigins, ParsedFromTheVariableElseBuiltIn) {
  using V = std::vector<std::string>;
  // A null pointer stands for an unset variable, as getenv gives it. An empty value gives the same
  // built-in list.
  auto builtin = zarvo_backend::cors_origins(nullptr);
  EXPECT_EQ(zarvo_backend::cors_origins(""), builtin);
  EXPECT_THAT(builtin, ::testing::Contains("http://localhost:5174"));
  // The two spellings of the local host are separate origins. The CORS test further down relies on
  // this one not being allowed.
  EXPECT_THAT(builtin, ::testing::Not(::testing::Contains("http://127.0.0.1:5174")));
  for (const auto& o : builtin)
    EXPECT_TRUE(o.starts_with("http://localhost") || o.starts_with("http://127.0.0.1") ||
                o.starts_with("app://"))
        << o;
  // Blanks around an entry are cut off, so the stored origin can equal the header exactly.
  EXPECT_EQ(zarvo_backend::cors_origins(" http://localhost:5173 , http://localhost:5185"),
            (V{"http://localhost:5173", "http://localhost:5185"}));
  // An empty entry between commas is kept as an empty string, not skipped.
  EXPECT_EQ(zarvo_backend::cors_origins("a,,b"), (V{"a", "", "b"}));
  // An entry with a control character is dropped by itself and its neighbours stay.
  EXPECT_EQ(zarvo_backend::cors_origins("a,b\x01,c"), (V{"a", "c"}));
  // A lone wildcard among the entries makes the whole setting fail; it is not just left out.
  EXPECT_THROW(zarvo_backend::cors_origins("http://a, *"), std::runtime_error);
}

TEST(DbStats, SafeNativeTableNames) {
  // The accepted form is "et_" in lower case and exactly eight hex digits in either case. Seven
  // and nine digits fail, and so does g. The name ending in a two-byte letter has eight characters
  // after the prefix, but the last is no hex digit.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"et_0123abcd", true},  {"et_0123ABCD", true},
      {"et_0123abc", false},  {"et_0123abcde", false},
      {"et_0123abcg", false}, {"ET_0123abcd", false},
      {"xt_0123abcd", false}, {"et_0123abc\xc3\xa9", false},
      {"et_01;drop", false},  {"", false},
  };
  for (const auto& [name, safe] : cases)
    EXPECT_EQ(zarvo_backend::services::db_stats_service::is_safe_native_table_name(name), safe) << name;
}

TEST(RouteRegistry, EveryRegisteredRouteStandsInTheTable) {
  zarvo_backend::routes::RouteRegistry registry;
  zarvo_backend::routes::register_all(registry);  // throws for a route outside the table
  // total counts the table's endpoints by area, and done counts those the registry holds.
  std::map<std::string, int> total, done;
  for (const auto& ep : zarvo_backend::route_table::endpoints()) ++total[std::string(ep.area)];
  for (const auto& r : registry.all()) {
    ++done[std::string(r.endpoint->area)];
    EXPECT_GT(r.endpoint->body_limit, 0u);
  }
  // The null handler does not matter, since add throws before a route is stored. The next line
  // repeats a route that register_all has already added.
  EXPECT_THROW(registry.add("GET", "/api/not-a-route", nullptr), std::logic_error);
  EXPECT_THROW(registry.add("GET", "/health", nullptr), std::logic_error);  // twice
  std::size_t remaining = 0;
  std::string report;
  for (const auto& [area, n] : total) {
    // Reading done with an area that has no registered route inserts a zero, so the whole area
    // counts as remaining. The difference cannot be negative, because a route must be in the table
    // and can be added only once.
    remaining += n - done[area];
    if (n != done[area])
      report += "  " + area + ": " + std::to_string(n - done[area]) + " of " + std::to_string(n) + "\n";
  }
  // The report is printed and asserts nothing: endpoints without a route do not fail the test.
  std::cout << "Endpoints not registered yet: " << remaining << " of "
            << zarvo_backend::route_table::endpoints().size() << "\n"
            << report;
}

// A backend on a fresh database, served on 127.0.0.1 with a port of its own.
class Backend : public zarvo_test::DatabaseSuite {
 protected:
  static void SetUpTestSuite() {
    // Runs first, because the pool and the database address used below come from the base suite.
    DatabaseSuite::SetUpTestSuite();
    state_ = std::make_unique<AppState>();
    state_->pool = shared_pool();
    state_->database_url = url();
    // The argument is the id of the default connection. It must equal the id added on the next
    // line, or there would be no default to fall back to.
    auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
    registry->add({"default", "Local", shared_pool(), std::nullopt, std::nullopt});
    state_->connections = registry;
    state_->process_gate = zarvo_backend::services::process_gate::ProcessGate::load(shared_pool());
    server_ = std::make_unique<http::Server>();
    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // number is known only after bind.
    server_->bind("127.0.0.1", 0);
    // Stored before serving starts, because the host guard compares the port in a request's Host
    // header with this value.
    state_->server_port->store(server_->local_port());
    server_->serve(zarvo_backend::create_router(*state_));
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of the setup: the server first, as its handlers use the
    // state, then the state with its hold on the pool, then the database.
    server_.reset();
    state_.reset();
    DatabaseSuite::TearDownTestSuite();
  }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(server_->local_port()); }

  static std::unique_ptr<AppState> state_;
  static std::unique_ptr<http::Server> server_;
};
std::unique_ptr<AppState> Backend::state_;
std::unique_ptr<http::Server> Backend::server_;

TEST_F(Backend, HealthAnswersAndRefusesOtherMethods) {
  auto ok = http_request("GET", base() + "/health");
  EXPECT_EQ(ok.status, 200);
  // The raw text is compared, so the order of the members and the lack of blanks are part of the
  // check.
  EXPECT_EQ(
      ok.body,
      R"({"status":"healthy","database":"connected","version":"0.1.0","min_compatible_version":"0.1.0"})");
  EXPECT_EQ(ok.header("content-type"), "application/json");
  auto head = http_request("HEAD", base() + "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto del = http_request("DELETE", base() + "/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.header("allow"), "GET,HEAD");
  auto missing = http_request("GET", base() + "/api/nope");
  EXPECT_EQ(missing.status, 404);
  // An unknown path is answered by the router with no body, not with the JSON of an AppError.
  EXPECT_EQ(missing.body, "");
  // A trailing slash makes a different path; it is neither cut off nor redirected.
  EXPECT_EQ(http_request("GET", base() + "/health/").status, 404);
}

TEST_F(Backend, ConnectionsListTheDefaultConnection) {
  auto answer = http_request("GET", base() + "/api/connections");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"connections":[{"id":"default","name":"Local"}],"default":"default"})");
}

TEST_F(Backend, DatabaseStatsCountTheCallersData) {
  auto answer = http_request("GET", base() + "/api/settings/database-stats");
  // An ASSERT, so that an error answer ends the test with its body shown before the parsing below.
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto body = boost::json::parse(answer.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entity_type_count", "total_rows", "total_data_size_bytes",
                                            "agent_conversations", "agent_workflows", "tables"}));
  EXPECT_EQ(body.at("total_rows").as_int64(), 0);
  EXPECT_TRUE(body.at("tables").as_array().empty());
}

TEST_F(Backend, CorsPreflightAndOriginHeaders) {
  ScopedEnv role("ZARVO_ORG_ROLE", "viewer");  // a preflight never reaches the write guard
  auto preflight =
      http_request("OPTIONS", base() + "/api/connections",
                   {{"Origin", "http://localhost:5185"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200);
  // The caller's own origin is sent back, not a wildcard.
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:5185");
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(preflight.header("access-control-allow-headers"),
            "content-type,authorization,accept,x-zarvo-connection,x-zarvo-tenant");
  // An origin outside the list still gets its answer, but without the allow header, so a browser
  // keeps the body from the page. Vary is sent even then, so that a cache does not reuse this
  // answer for another origin.
  auto other = http_request("GET", base() + "/health", {{"Origin", "http://127.0.0.1:5174"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.header("access-control-allow-origin"));
  EXPECT_TRUE(other.header("vary"));
}

TEST_F(Backend, ViewerRoleIsRefusedWritesWithThePlainText) {
  struct Case {
    const char* role;
    std::string method;
    long status;
  };
  // The route takes only GET and HEAD, so a 405 means the write got past the role guard and a 403
  // means the guard stopped it. The role is compared without regard to case but with its blanks: "
  // viewer" is not the viewer role. An unset role may write.
  const std::vector<Case> cases = {
      {"viewer", "POST", 403}, {"VIEWER", "DELETE", 403}, {"viewer", "GET", 200},  {" viewer", "POST", 405},
      {"editor", "POST", 405}, {"owner", "PUT", 405},     {nullptr, "PATCH", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role ? c.role : "(unset)") + " " + c.method);
    // Set anew for each case while the same server keeps running, so the role has to be read at
    // the time of the request.
    ScopedEnv role("ZARVO_ORG_ROLE", c.role);
    auto answer = http_request(c.method, base() + "/health");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Read-only access: your role does not allow write operations");
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(Backend, ForeignHostsAndCrossSiteWritesAreRefused) {
  const std::string port = std::to_string(server_->local_port());
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", {{"Host", "evil.example:" + port}}, 403},       {"GET", {{"Host", "127.0.0.1:1"}}, 403},
      {"GET", {{"Host", "localhost:" + port}}, 200},          {"GET", {{"Host", "[::1]:" + port}}, 200},
      {"DELETE", {{"Origin", "https://evil.example"}}, 403},  {"DELETE", {{"Origin", "null"}}, 403},
      {"DELETE", {{"Origin", "http://localhost:5173"}}, 405}, {"DELETE", {}, 405},
      {"GET", {{"Origin", "https://evil.example"}}, 200},
  };
  for (const auto& c : cases) {
    auto answer = http_request(c.method, base() + "/health", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST_F(Backend, ConnectionHeaderPicksTheConnectionOrFallsBackToTheDefault) {
  // An unknown id or a value with bytes outside ASCII does not fail the request; the default
  // connection serves it.
  for (const char* value : {"default", "unknown", "", "caf\xc3\xa9"}) {
    auto answer = http_request("GET", base() + "/health", {{"X-Zarvo-Connection", value}});
    EXPECT_EQ(answer.status, 200) << value;
  }
  // The chosen connection cannot be seen in an HTTP answer, so the middleware is called directly
  // from here on.
  http::Request request;
  request.headers.add("x-zarvo-connection", "default");
  request.headers.add("x-zarvo-tenant", "anyone");
  http::Response seen;
  zarvo_backend::connection_registry::ResolvedConnection resolved;
  // Each middleware takes the request and the next step. The tenant step is nested inside the
  // connection step, so it runs on a request that already carries the resolved connection.
  auto chain = zarvo_backend::middleware::resolve_connection(*state_);
  chain(request, [&](http::Request& r) {
    auto tenant = zarvo_backend::middleware::resolve_tenant(*state_);
    return tenant(r, [&](http::Request& inner) {
      // Copied out of the request so that it can be checked after the chain has returned.
      resolved = *inner.extension<zarvo_backend::connection_registry::ResolvedConnection>();
      // The tenant header names no known tenant, so no context is attached, and the request still
      // goes through.
      EXPECT_EQ(inner.extension<zarvo_backend::connection_registry::TenantContext>(), nullptr);
      return http::Response::empty(200);
    });
  });
  EXPECT_EQ(resolved.connection_id, "default");
  EXPECT_EQ(resolved.pool, shared_pool());
}

TEST_F(Backend, FrontendFilesAreServedBehindTheSameGuards) {
  zarvo_test::TempDir folder;
  {
    // The stream is a temporary: it is closed at the end of the statement, so the file is complete
    // before a request asks for it.
    std::ofstream(folder.path / "index.html") << "<html>app</html>";
    std::ofstream(folder.path / "app.js") << "run()";
  }
  http::Server server;
  server.bind("127.0.0.1", 0);
  AppState state = *state_;
  // A new counter is put in, not a new value in the old one. The copied state shares the pointer
  // with the running server, so storing this port there would make that server's host guard refuse
  // its own clients.
  state.server_port = std::make_shared<std::atomic<std::uint16_t>>(server.local_port());
  server.serve(zarvo_backend::create_router(state, folder.path));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.local_port());
  const std::string own_host = "127.0.0.1:" + std::to_string(server.local_port());

  struct Case {
    std::string path;
    std::optional<std::string> host;  // nullopt: no Host field at all
    int status;
    std::string body;
  };
  // A path that matches no file gets index.html unless it is /api or lies below it, where a 404
  // with no body is kept. The host guard comes before both files and routes, so even /health is
  // refused without a Host.
  const Case cases[] = {
      {"/", own_host, 200, "<html>app</html>"},
      {"/app.js", own_host, 200, "run()"},
      {"/some/page", own_host, 200, "<html>app</html>"},  // the web UI's own route
      {"/api/nope", own_host, 404, ""},
      {"/api", own_host, 404, ""},
      {"/app.js", "evil.example:80", 403, "Refused: the Host header does not name this server"},
      {"/", "evil.example", 403, "Refused: the Host header does not name this server"},
      {"/", std::nullopt, 403, "Refused: the Host header does not name this server"},
      {"/health", std::nullopt, 403, "Refused: the Host header does not name this server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " host=" + c.host.value_or("(none)"));
    // libcurl drops a header given with an empty value: "Host:" sends none.
    auto answer = http_request("GET", base + c.path, {{"Host", c.host.value_or("")}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(Backend, HealthIsDegradedWhenTheDatabaseIsGone) {
  zarvo_test::TestDatabase doomed;
  AppState state = *state_;
  auto registry = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  registry->add({"default", "Local", doomed.shared_pool(), std::nullopt, std::nullopt});
  state.connections = registry;
  // No listener is needed: the request is handed straight to the router.
  auto router = zarvo_backend::create_router(state);
  {
    // Connects through the admin address, since PostgreSQL does not drop the database a session is
    // connected to. FORCE ends the sessions the pool may still hold, which would otherwise block
    // the drop.
    auto admin = pg::Connection::connect(zarvo_test::admin_url());
    admin->exec("DROP DATABASE " + pg::quote_ident(doomed.name()) + " WITH (FORCE)");
  }
  http::Request request;
  request.path = "/health";
  // The copied state still shares the port of the suite's server, so the host guard expects that
  // port here.
  request.headers.add("host", "127.0.0.1:" + std::to_string(server_->local_port()));
  auto response = router.handle(request);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(
      response.body,
      R"({"status":"degraded","database":"disconnected","version":"0.1.0","min_compatible_version":"0.1.0"})");
}

TEST_F(Backend, DbPoolWithoutAnyConnectionIsAnInternalError) {
  AppState state = *state_;
  // The registry knows the name of its default but holds no connection of that name.
  state.connections = std::make_shared<zarvo_backend::connection_registry::ConnectionRegistry>("default");
  http::Request request;
  try {
    zarvo_backend::connection_registry::db_pool(request, state);
    // Reached only if no error is thrown; without it the test would pass in silence.
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    EXPECT_EQ(e.text(), "No database connection available");
  }
}

TEST(ConnectionRegistry, ListsByIdInByteOrderAndReplacesOnAdd) {
  zarvo_backend::connection_registry::ConnectionRegistry registry("default");
  // Added out of order on purpose. In byte order A (65) comes before a (97) and b (98).
  for (const char* id : {"b", "A", "a"})
    registry.add({id, std::string("n") + id, nullptr, std::nullopt, std::nullopt});
  // The same id again replaces the entry, so the list has three members and not four.
  registry.add({"a", "renamed", nullptr, std::nullopt, std::nullopt});
  auto list = registry.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "A");
  EXPECT_EQ(list[1].id, "a");
  EXPECT_EQ(list[1].name, "renamed");
  EXPECT_EQ(list[2].id, "b");
  // No connection has this id, nor the default one, and both lookups give null where they could
  // have thrown.
  EXPECT_EQ(registry.get("Default"), nullptr);
  EXPECT_EQ(registry.default_pool(), nullptr);
  EXPECT_FALSE(registry.get_tenant("anything"));
}

// A suite with its own database, because its tests drop a table and empty another, which would
// disturb the server tests.
class StartupSweeps : public zarvo_test::DatabaseSuite {};

TEST_F(StartupSweeps, ProcessGateLoadFailsInterruptedWorkAndMakesAtLeastOnePermit) {
  // Three unfinished rows in different states and one finished. Row a already has an error text,
  // to show that the sweep overwrites it.
  pool().exec(
      "INSERT INTO processes (user_id, kind, status, label, error) VALUES "
      "($1, 'conversation', 'running', 'a', 'old'), ($1, 'transform', 'stopping', 'b', NULL), "
      "($1, 'transform', 'queued', 'c', NULL), ($1, 'transform', 'done', 'd', NULL)",
      {pg::uuid(platform::Uuid::v4())});
  auto gate = zarvo_backend::services::process_gate::ProcessGate::load(shared_pool());
  // The stored limit is 1, as the settings below show, and the gate opens with that many permits.
  EXPECT_EQ(gate->permits(), 1u);
  auto rows =
      pool().exec("SELECT label, status, error, stopped_at IS NOT NULL FROM processes ORDER BY label");
  ASSERT_EQ(rows.size(), 4);
  for (int i : {0, 1, 2}) {  // a queued row has no waiter after a restart either
    EXPECT_EQ(rows[i].get<std::string>(1), "failed");
    EXPECT_EQ(rows[i].get<std::string>(2), "Interrupted by server restart");
    EXPECT_TRUE(rows[i].get<bool>(3));
  }
  // A finished row is left as it was.
  EXPECT_EQ(rows[3].get<std::string>(1), "done");
  auto settings = gate->settings_at_load();
  EXPECT_EQ(platform::json::to_string(settings),
            R"({"concurrency_limit":1,"priority_enabled":true,"history_ttl_minutes":30,)"
            R"("default_row_concurrency":{"kind":"sequential"}})");
  // The database itself refuses a second settings row, so load never has to choose between two.
  EXPECT_THROW(pool().exec("INSERT INTO process_gate_settings (id) VALUES (2)"), pg::Error);

  // With the single row gone, load throws and does not fall back to defaults. It comes last
  // because no gate could be loaded after it.
  pool().exec("DELETE FROM process_gate_settings");
  EXPECT_THROW(zarvo_backend::services::process_gate::ProcessGate::load(shared_pool()), AppError);
}

// A database whose migrations have not made the schedule table yet (this suite's own database,
// the table dropped) is swept without an error.
TEST_F(StartupSweeps, SweepsOfMissingTablesAreSkippedWithoutAnError) {
  pool().exec("DROP TABLE workflow_schedules CASCADE");
  // to_regclass gives NULL for a missing table where a plain query would fail. The ASSERT makes
  // sure the sweep really meets a database without the table.
  ASSERT_TRUE(pool().exec("SELECT to_regclass('workflow_schedules') IS NULL").one().get<bool>(0));
  EXPECT_EQ(zarvo_backend::services::schedule_service::sweep_orphaned_running_flags(pool()), 0);
}

}  // namespace
