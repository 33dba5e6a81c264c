// The registry routes over HTTP on 127.0.0.1 with real servers behind them: the answers and
// what is stored (env and header values sealed at rest), the live and the cached tool lists
// for the fixture and the npm server on both transports, a conversation's activation that
// spawns before it answers, an edit that ends the old process, and live listings of a
// server that never answers, which hold no handler slot.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "backend/auth/auth_test_support.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "platform/pg.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/mcp/process_pool.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace registry = zarvo_backend::services::mcp_server_service;
using platform::Uuid;
using zarvo_backend::services::mcp_process_pool::global_pool;

constexpr const char* kTestKey = "c2VjcmV0LWtleS1vZi10aGUtYmFja2VuZC0zMmJ5dGU=";

// Each test gets its own user and a running backend, and talks to it over HTTP. The backend runs
// inside the test process, so global_pool() here is the pool its routes use, and a test can
// compare process ids and holders with what the routes answered.
class McpRoutes : public zarvo_test::DatabaseSuite {
 protected:
  // The user row goes in before the backend starts, under the id that the environment already
  // names as the acting user.
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(zarvo_auth_test::state_on(shared_pool()));
  }
  // The backend goes first, so that no route can start a process after the pool is cleared. The
  // pool is global and outlives the fixture; without the clear, its processes would run on into
  // the next test.
  void TearDown() override {
    backend_.reset();
    global_pool()->clear();
  }
  // The content type is sent just when there is a body. The 415 check needs a body without that
  // header and therefore goes around this helper.
  zarvo_test::HttpAnswer call(const std::string& method, const std::string& path,
                              const std::optional<std::string>& body = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return zarvo_test::http_request(method, backend_->url(path), headers, body);
  }
  // A failed status is recorded without ending the test, because a fatal assertion cannot be used
  // in a function that returns a value. The body printed with it shows the cause.
  bj::value created(const std::string& body) const {
    auto a = call("POST", "/api/mcp-servers", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return bj::parse(a.body);
  }
  static std::string id_of(const bj::value& server) {
    return std::string(server.at("mcp_server_id").as_string());
  }
  // Reads the column straight from the table, past the service that opens sealed values. The
  // column name is joined into the SQL because an identifier cannot be a bound parameter, so pass
  // literals here, as the callers do.
  static std::string stored(const std::string& id, const std::string& column) {
    return pool()
        .exec("SELECT " + column + "::text FROM mcp_servers WHERE mcp_server_id = $1",
              {pg::uuid(Uuid::parse(id).value())})
        .one()
        .get<std::string>(0);
  }
  // The mode is the fixture program's first argument and picks how it behaves; env is given as the
  // text of a JSON object.
  static std::string fixture_body(const std::string& name, const std::string& mode,
                                  const std::string& env = "{}") {
    bj::object o{{"name", name},
                 {"command", zarvo_mcp_test::fixture()},
                 {"args", bj::array{bj::value(mode)}},
                 {"env", bj::parse(env)}};
    return bj::serialize(o);
  }
  static std::string error_message(const zarvo_test::HttpAnswer& a) {
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }

  // Declaration order matters: acting_ reads user_ in its initializer, so user_ has to come first.
  // Both environment values are in place before SetUp starts the backend.
  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", kTestKey};
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
};

TEST_F(McpRoutes, TheRegistryAnswersAndStoresAsTheUserSaid) {
  // A name is enough to create a server; the rest of these values are defaults.
  auto only_name = created(R"({"name":"docs"})");
  EXPECT_EQ(only_name.at("transport"), "stdio");
  EXPECT_EQ(only_name.at("enabled"), true);
  EXPECT_EQ(bj::serialize(only_name.at("args")), "[]");
  EXPECT_EQ(bj::serialize(only_name.at("env")), "{}");
  EXPECT_EQ(bj::serialize(only_name.at("headers")), "{}");
  EXPECT_EQ(only_name.at("description"), nullptr);
  // Names need not be unique, and an http server is accepted without a url.
  auto second = created(R"({"name":"docs","transport":"http"})");
  auto list = bj::parse(call("GET", "/api/mcp-servers").body).at("mcp_servers").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("mcp_server_id"), second.at("mcp_server_id"));  // newest first

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    long status;
    std::string message;  // the JSON error's message; empty: not a JSON error
  };
  const std::string id = id_of(only_name);
  // Two kinds of refusal: a body that does not read, with a missing name or a null transport, gets
  // 422, while a transport that reads but is unknown gets 400 with its text. The match is exact,
  // so upper case and a leading space are refused. The PATCH of an unknown id with a bad transport
  // gives 404, so existence is decided before the transport is judged.
  const Case cases[] = {
      {"POST", "/api/mcp-servers", R"({"description":"no name"})", 422, ""},
      {"POST", "/api/mcp-servers", R"({"name":"x","transport":"STDIO"})", 400,
       "transport must be one of stdio|sse|http, got 'STDIO'"},
      {"POST", "/api/mcp-servers", R"({"name":"x","transport":" stdio"})", 400,
       "transport must be one of stdio|sse|http, got ' stdio'"},
      {"POST", "/api/mcp-servers", R"({"name":"x","transport":null})", 422, ""},
      {"GET", "/api/mcp-servers/not-a-uuid", std::nullopt, 400, ""},
      {"GET", "/api/mcp-servers/" + Uuid::v4().str(), std::nullopt, 404, "not found"},
      {"PATCH", "/api/mcp-servers/" + Uuid::v4().str(), R"({"transport":"bad"})", 404, "not found"},
      {"PATCH", "/api/mcp-servers/" + id, R"({"transport":"bad"})", 400,
       "transport must be one of stdio|sse|http, got 'bad'"},
      {"GET", "/api/mcp-servers/" + Uuid::v4().str() + "/tools", std::nullopt, 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.message.empty()) EXPECT_EQ(error_message(a), c.message);
  }
  EXPECT_EQ(zarvo_test::http_request("POST", backend_->url("/api/mcp-servers"), {}, R"({"name":"x"})").status,
            415);
  // Still the two servers from the start: the refused creations stored nothing.
  EXPECT_EQ(bj::parse(call("GET", "/api/mcp-servers").body).at("mcp_servers").as_array().size(), 2u);

  // An empty update keeps every value and moves updated_at; null keeps; objects are replaced.
  std::this_thread::sleep_for(5ms);
  auto same = bj::parse(call("PATCH", "/api/mcp-servers/" + id, "{}").body);
  EXPECT_EQ(same.at("name"), "docs");
  EXPECT_NE(same.at("updated_at"), only_name.at("updated_at"));
  call("PATCH", "/api/mcp-servers/" + id, R"({"description":"d","env":{"A":"1","B":"2"}})");
  // The description is null and so stays "d". The env went from A and B to B alone, which shows
  // that the new object replaces the old one and is not merged into it.
  auto replaced =
      bj::parse(call("PATCH", "/api/mcp-servers/" + id, R"({"description":null,"env":{"B":"3"}})").body);
  EXPECT_EQ(replaced.at("description"), "d");
  EXPECT_EQ(bj::serialize(replaced.at("env")), R"({"B":"3"})");

  // Delete: 204, then 404, and the cached route answers null.
  EXPECT_EQ(call("DELETE", "/api/mcp-servers/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/mcp-servers/" + id).status, 404);
  // Unlike the live route, which gives 404 for an unknown server, the cached route has a plain
  // answer for an id that no longer exists.
  EXPECT_EQ(call("GET", "/api/mcp-servers/" + id + "/tools/cached").body, R"({"cached":null})");
}

TEST_F(McpRoutes, EnvAndHeaderValuesAreSealedAtRestAndAnsweredInClear) {
  // N is a number on purpose, to show what happens to an env value that is not a string.
  auto server = created(
      R"({"name":"gh","transport":"http","env":{"TOKEN":"ghp_plain_token","N":5},"headers":{"Authorization":"Bearer sk-header-token"}})");
  const std::string id = id_of(server);
  EXPECT_EQ(server.at("env").at("TOKEN"), "ghp_plain_token");
  EXPECT_EQ(server.at("headers").at("Authorization"), "Bearer sk-header-token");
  // The names stay readable in the stored text; it is the string values that are sealed, and these
  // carry the enc:v1: prefix.
  const std::string env = stored(id, "env"), headers = stored(id, "headers");
  EXPECT_EQ(env.find("ghp_plain_token"), std::string::npos) << env;
  EXPECT_EQ(headers.find("sk-header-token"), std::string::npos) << headers;
  EXPECT_NE(env.find("enc:v1:"), std::string::npos);
  EXPECT_NE(env.find("\"N\": 5"), std::string::npos);  // not a string: kept as it is
  EXPECT_EQ(bj::parse(call("GET", "/api/mcp-servers/" + id).body).at("env").at("TOKEN"), "ghp_plain_token");

  // A row written in clear before is read as it is and sealed at its next write.
  auto legacy =
      pool()
          .exec(
              "INSERT INTO mcp_servers (user_id, name, env) VALUES ($1, 'old', '{\"T\":\"old-clear\"}') "
              "RETURNING mcp_server_id",
              {pg::uuid(user_)})
          .one()
          .get<Uuid>(0)
          .str();
  // The row was inserted by SQL, past the service, so its value has no seal when it is read here.
  EXPECT_EQ(bj::parse(call("GET", "/api/mcp-servers/" + legacy).body).at("env").at("T"), "old-clear");
  // The update names no env, yet the stored env is sealed afterwards: a write of the row seals
  // what it keeps as well as what it is given.
  auto renamed = bj::parse(call("PATCH", "/api/mcp-servers/" + legacy, R"({"name":"renamed"})").body);
  EXPECT_EQ(renamed.at("env").at("T"), "old-clear");
  EXPECT_EQ(stored(legacy, "env").find("old-clear"), std::string::npos);
}

TEST_F(McpRoutes, LiveToolsFillTheCacheAndAStdioServerSpawnsOnceForManyCalls) {
  auto server = created(fixture_body("fixture", "serve"));
  const std::string id = id_of(server);
  // Creating a server does not list its tools, so the cache is empty until the first live listing.
  EXPECT_EQ(call("GET", "/api/mcp-servers/" + id + "/tools/cached").body, R"({"cached":null})");
  auto live = call("GET", "/api/mcp-servers/" + id + "/tools");
  ASSERT_EQ(live.status, 200) << live.body;
  auto tools = bj::parse(live.body).at("tools");
  ASSERT_EQ(tools.as_array().size(), 3u);
  EXPECT_EQ(tools.at(0).at("name"), "echo");
  EXPECT_EQ(tools.at(0).at("input_schema"), bj::parse(R"({"type":"object"})"));
  auto cached = bj::parse(call("GET", "/api/mcp-servers/" + id + "/tools/cached").body).at("cached");
  // The live listing stored its own answer, so the two lists are equal in full, schemas included.
  EXPECT_EQ(cached.at("tools"), tools);
  EXPECT_TRUE(cached.at("fetched_at").is_string());
  const auto sid = Uuid::parse(id).value();
  const auto pids = global_pool()->pids(sid);
  ASSERT_EQ(pids.size(), 1u);
  // Each round uses the server twice, once through the route and once directly through the
  // service. The twenty uses must leave the process ids as they were, so both paths have to
  // resolve to the same launch.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(call("GET", "/api/mcp-servers/" + id + "/tools").status, 200);
    auto r = registry::invoke_tool(pool(), user_, sid, "echo", bj::object{{"message", "m"}});
    EXPECT_EQ(r.at("content").at(0).at("text"), "Echo: m");
  }
  EXPECT_EQ(global_pool()->pids(sid), pids);
  // Read again because the listings in the loop may have renewed the entry; the comparison after
  // the refusal needs its latest state.
  cached = bj::parse(call("GET", "/api/mcp-servers/" + id + "/tools/cached").body).at("cached");

  // Disabled: 400 with its text, nothing spawned or cached anew.
  call("PATCH", "/api/mcp-servers/" + id, R"({"enabled":false})");
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(pids[0]));  // a disabled server keeps no process
  auto refused = call("GET", "/api/mcp-servers/" + id + "/tools");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_message(refused), "MCP server 'fixture' is disabled — enable it before connecting.");
  EXPECT_TRUE(global_pool()->pids(sid).empty());
  // The whole entry is compared, fetched_at included, so a refused listing may not even renew the
  // time.
  EXPECT_EQ(bj::parse(call("GET", "/api/mcp-servers/" + id + "/tools/cached").body).at("cached"), cached);
}

TEST_F(McpRoutes, TheNpmServerListsItsToolsOverBothTransports) {
  if (!zarvo_mcp_test::have_peers()) GTEST_SKIP() << "scripts/install-deps installs the npm test peers";
  zarvo_mcp_test::StreamableHttpPeer peer;
  // No transport is given, so this one runs on the default, stdio. The other reaches the peer
  // started above by its url.
  bj::object stdio{{"name", "everything"},
                   {"command", "node"},
                   {"args", bj::array{bj::value(zarvo_mcp_test::everything_index()), "stdio"}}};
  bj::object http{{"name", "everything http"}, {"transport", "http"}, {"url", peer.url()}};
  for (const auto& body : {bj::serialize(stdio), bj::serialize(http)}) {
    SCOPED_TRACE(body);
    const std::string id = id_of(created(body));
    auto live = call("GET", "/api/mcp-servers/" + id + "/tools");
    ASSERT_EQ(live.status, 200) << live.body;
    auto tools = bj::parse(live.body).at("tools").as_array();
    std::map<std::string, bj::value> by_name;
    for (const auto& t : tools) by_name[std::string(t.at("name").as_string())] = t;
    ASSERT_TRUE(by_name.contains("echo"));
    // One tool with the hint true and one with it false, so that a fixed or dropped value would
    // show on either transport.
    EXPECT_EQ(by_name["echo"].at("annotations").at("readOnlyHint"), true);
    EXPECT_EQ(by_name["toggle-simulated-logging"].at("annotations").at("readOnlyHint"), false);
    auto cached = bj::parse(call("GET", "/api/mcp-servers/" + id + "/tools/cached").body).at("cached");
    EXPECT_EQ(cached.at("tools").as_array(), tools);
  }
}

TEST_F(McpRoutes, AConversationsActivationSpawnsBeforeItAnswersAndAnEditEndsTheOldProcess) {
  // These two, with the ENCRYPTION_KEY of the fixture, are set in the backend's own environment,
  // from which the server process must not inherit them.
  zarvo_auth_test::ScopedEnv openai("OPENAI_API_KEY", "sk-openai-of-the-backend");
  zarvo_auth_test::ScopedEnv google("GOOGLE_CLIENT_SECRET", "google-secret-of-the-backend");
  // The token is stored with the server, so it is the one value of the four asked for below that
  // its process should see.
  const std::string id = id_of(created(fixture_body("fixture", "serve", R"({"FIXTURE_TOKEN":"row-token"})")));
  const Uuid sid = Uuid::parse(id).value();
  zarvo_backend::services::agent_session_service::NewSession s;
  s.user_id = user_;
  s.model = "m";
  s.system_prompt = "p";
  // Activation needs a conversation that exists, owned by the acting user.
  const Uuid conversation =
      zarvo_backend::services::agent_session_service::create_session(pool(), s).session_id;
  auto patched = call("PATCH", "/api/agent/conversations/" + conversation.str() + "/mcp-servers",
                      R"({"active_mcp_servers":[")" + id + R"("]})");
  EXPECT_EQ(patched.status, 204) << patched.body;
  const auto pids = global_pool()->pids(sid);
  ASSERT_EQ(pids.size(), 1u);  // spawned and initialised before the answer
  // The conversation holds the entry, so idling alone would not end this process while the server
  // stays active.
  EXPECT_EQ(global_pool()->holders(sid), std::set<Uuid>{conversation});
  auto env = registry::invoke_tool(
      pool(), user_, sid, "get-env",
      bj::object{
          {"names", bj::array{"FIXTURE_TOKEN", "ENCRYPTION_KEY", "OPENAI_API_KEY", "GOOGLE_CLIENT_SECRET"}}});
  auto values = bj::parse(env.at("content").at(0).at("text").as_string());
  // The fixture's tool gives null for a variable that is not set: the row's token arrives and the
  // backend's three secrets do not.
  EXPECT_EQ(values, bj::parse(R"({"FIXTURE_TOKEN":"row-token","ENCRYPTION_KEY":null,"OPENAI_API_KEY":null,)"
                              R"("GOOGLE_CLIENT_SECRET":null})"));
  // The tool call used the process that the activation had started.
  EXPECT_EQ(global_pool()->pids(sid), pids);

  // A new command for the server ends the process of the old launch.
  auto edited = call("PATCH", "/api/mcp-servers/" + id, R"({"args":["serve","--edited"]})");
  EXPECT_EQ(edited.status, 200);
  // The process ends although the conversation still holds it: a changed launch outweighs a hold.
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(pids[0]));
  // The edit starts no replacement. The new launch waits for its first use, which is the echo call
  // below.
  EXPECT_TRUE(global_pool()->pids(sid).empty());
  // Deleting a server ends its processes too.
  registry::invoke_tool(pool(), user_, sid, "echo", bj::object{{"message", "x"}});
  const auto fresh = global_pool()->pids(sid);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/mcp-servers/" + id).status, 204);
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(fresh[0]));
}

TEST_F(McpRoutes, LiveListingsOfASilentServerHoldNoHandlerSlot) {
  // The handshake runs into the 1.5 s response limit; the 10 s request limit is far enough away
  // not to be what ends it.
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 1500ms, .request_limit = 10s, .max_message_bytes = 1 << 20});
  const std::string id = id_of(created(fixture_body("silent", "silent")));
  // Collecting starts before the listings, because their cause is checked in the log afterwards.
  zarvo_auth_test::LogLines logs;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<zarvo_test::HttpAnswer>> listings;
  for (int i = 0; i < 16; ++i)
    listings.push_back(
        std::async(std::launch::async, [&] { return call("GET", "/api/mcp-servers/" + id + "/tools"); }));
  std::this_thread::sleep_for(200ms);
  // By now the listings have had 200 ms to reach the silent server, so this request is timed while
  // they wait.
  const auto me_start = std::chrono::steady_clock::now();
  auto me = call("GET", "/api/me");
  const auto me_took = std::chrono::steady_clock::now() - me_start;
  EXPECT_EQ(me.status, 200) << me.body;
  // Waiting for a handler slot would take the silent server's 1.5 s.
  EXPECT_LT(me_took, 1000ms);
  for (auto& l : listings) {
    auto a = l.get();
    EXPECT_EQ(a.status, 500) << a.body;
    // The client gets a general text; the time-out itself is looked for in the log below.
    EXPECT_EQ(error_message(a), "An internal error occurred");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Just under the 1.5 s limit, to allow for timer slack. A shorter time would mean that the
  // listings failed for some other reason than the time-out.
  EXPECT_GE(took, 1400ms);
  // One after another the sixteen would take 24 s.
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(logs.matching("MCP server timed out responding to 'initialize'").empty());
  // The failed handshakes leave no process in the pool.
  EXPECT_TRUE(global_pool()->pids(Uuid::parse(id).value()).empty());
}

}  // namespace
