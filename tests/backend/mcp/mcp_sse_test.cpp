// The MCP server's two routes on 127.0.0.1: the endpoint event, replies on the stream in
// queue order, the HTTP answers of the message route, the session cap, keep-alive and idle
// ends, a client that leaves, a foreign Origin, bearer-token mode, and a client that stops
// reading its stream while POSTs keep coming.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "backend/agent/sse_reader.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "mcp/sse.hpp"
#include "platform/jwt.hpp"
#include "platform/pg.hpp"
#include "support/http_client.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_backend::mcp::sse;
using platform::Uuid;
using zarvo_test::SseReader;

class McpSse : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
    start(zarvo_auth_test::state_on(shared_pool()));
  }
  void start(zarvo_backend::AppState state) {
    backend_.reset();
    backend_ = std::make_unique<zarvo_auth_test::RunningBackend>(std::move(state));
    auto url = backend_->url("/");
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  sse::SessionMap& sessions() { return *backend_->state().mcp_sessions; }
  void limit(const std::function<void(sse::SessionLimits&)>& change) {
    auto l = sessions().limits();
    change(l);
    sessions().set_limits(l);
  }
  std::unique_ptr<SseReader> open(const std::vector<std::string>& headers = {}) {
    return std::make_unique<SseReader>(port_, "GET", "/api/mcp/sse", headers);
  }
  // The session id of a stream's first event.
  static std::string session_of(SseReader& reader) {
    auto first = reader.next(5s);
    EXPECT_TRUE(first) << "no endpoint event";
    if (!first) return "";
    EXPECT_TRUE(first->starts_with("event: endpoint\n")) << *first;
    auto data = SseReader::data_of(*first).value_or("");
    const std::string prefix = "/api/mcp/message?sessionId=";
    EXPECT_TRUE(data.starts_with(prefix)) << data;
    return data.substr(prefix.size());
  }
  zarvo_test::HttpAnswer post(const std::string& session, const std::string& body,
                              const std::string& content_type = "application/json") {
    return zarvo_test::http_request("POST", backend_->url("/api/mcp/message?sessionId=" + session),
                                    {{"Content-Type", content_type}}, body);
  }
  static std::string message_of(const zarvo_test::HttpAnswer& a) {
    return std::string(bj::parse(a.body).at("error").at("message").as_string());
  }
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (sessions().size() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  const Uuid user_ = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting_{"ZARVO_USER_ID", user_.str().c_str()};
  std::unique_ptr<zarvo_auth_test::RunningBackend> backend_;
  std::uint16_t port_ = 0;
};

TEST_F(McpSse, RepliesTravelOnTheStreamInOrderAndPostsAnswer202) {
  auto reader = open();
  ASSERT_EQ(reader->status(), 200);
  EXPECT_NE(reader->header().find("text/event-stream"), std::string::npos);
  const auto id = session_of(*reader);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(Uuid::parse(id)->str(), id);

  auto ping = post(id, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(ping.status, 202);
  EXPECT_EQ(ping.body, "");
  auto event = reader->next(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}");

  // A notification and an unknown method without id add nothing: the next event is the reply
  // that follows them.
  EXPECT_EQ(post(id, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(post(id, R"({"jsonrpc":"2.0","method":"nothing/here"})").status, 202);
  EXPECT_EQ(post(id, R"({"jsonrpc":"2.0","id":"u","method":"nothing/here"})").status, 202);
  EXPECT_EQ(post(id, R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})").status, 202);
  EXPECT_EQ(
      post(id, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_entity_types"}})")
          .status,
      202);
  EXPECT_EQ(SseReader::data_of(*reader->next(5s)),
            R"({"jsonrpc":"2.0","id":"u","error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(SseReader::data_of(*reader->next(5s)),
            R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Missing params for tools/call"}})");
  auto call = bj::parse(*SseReader::data_of(*reader->next(5s)));
  EXPECT_EQ(call.at("id"), 9);
  EXPECT_EQ(call.at("result").at("content").at(0).at("text"), "[]");

  struct Case {
    std::string session, body, content_type;
    long status;
    std::string start;  // of the body
  };
  const Case cases[] = {
      {Uuid::v4().str(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 404, ""},
      {id, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {id, "{nope", "application/json", 400, "Failed to parse the request body as JSON"},
      {id, R"({"jsonrpc":"2.0","id":1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {id, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.content_type);
    auto a = post(c.session, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 404) EXPECT_EQ(message_of(a), "not found");
    if (!c.start.empty()) EXPECT_TRUE(a.body.starts_with(c.start)) << a.body;
  }
  auto no_query = zarvo_test::http_request("POST", backend_->url("/api/mcp/message"),
                                           {{"Content-Type", "application/json"}},
                                           R"({"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(no_query.status, 400);
  EXPECT_TRUE(no_query.body.starts_with("Failed to deserialize query string")) << no_query.body;
  // None of the refused posts put anything on the stream.
  EXPECT_FALSE(reader->next(300ms));
}

TEST_F(McpSse, SessionsAreCappedAndEndWithTheirClient) {
  limit([](sse::SessionLimits& l) { l.max_sessions = 2; });
  auto a = open();
  auto b = open();
  session_of(*a);
  const auto id_b = session_of(*b);
  auto refused = zarvo_test::http_request("GET", backend_->url("/api/mcp/sse"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(message_of(refused), "Too many open MCP sessions (2); close one and try again");
  // A client that leaves ends its session at once, idle or not.
  b->reset();
  ASSERT_TRUE(wait_for_sessions(1));
  EXPECT_EQ(post(id_b, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 404);
  auto c = open();
  EXPECT_EQ(c->status(), 200);
  EXPECT_EQ(session_of(*c).size(), 36u);
}

TEST_F(McpSse, KeepAliveCommentsFillSilenceAndAnIdleSessionCloses) {
  limit([](sse::SessionLimits& l) {
    l.keep_alive = 100ms;
    l.idle_timeout = 700ms;
  });
  auto reader = open();
  const auto id = session_of(*reader);
  auto comment = reader->next(2s);
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, ": keep-alive");
  // Messages keep it open past the idle time ...
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(post(id, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  }
  EXPECT_EQ(sessions().size(), 1u);
  // ... and silence ends it: the stream's body ends and the id is forgotten.
  while (auto e = reader->next(3s)) EXPECT_EQ(*e, ": keep-alive");
  EXPECT_TRUE(reader->ended());
  EXPECT_TRUE(wait_for_sessions(0));
  EXPECT_EQ(post(id, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 404);
}

TEST_F(McpSse, ASessionKeepsTheUserThatOpenedIt) {
  auto reader = open();
  const auto id = session_of(*reader);
  pool().exec("INSERT INTO custom_entity_types (user_id, name, field_definitions) VALUES ($1, 'Mine', '[]')",
              {pg::uuid(user_)});
  // Later requests name another user; the session's calls still run as the one that opened it.
  const Uuid other = Uuid::v4();
  zarvo_auth_test::ScopedEnv acting{"ZARVO_USER_ID", other.str().c_str()};
  ASSERT_EQ(
      post(id, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_entity_types"}})")
          .status,
      202);
  auto reply = bj::parse(*SseReader::data_of(*reader->next(5s)));
  auto types = bj::parse(reply.at("result").at("content").at(0).at("text").as_string());
  ASSERT_EQ(types.as_array().size(), 1u);
  EXPECT_EQ(types.at(0).at("name"), "Mine");
  EXPECT_EQ(types.at(0).at("user_id").as_string(), user_.str());
}

TEST_F(McpSse, AForeignOriginCannotOpenASession) {
  auto evil =
      zarvo_test::http_request("GET", backend_->url("/api/mcp/sse"), {{"Origin", "http://evil.test"}});
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(sessions().size(), 0u);
  auto own = open({"Origin: app://host"});
  EXPECT_EQ(own->status(), 200);
  EXPECT_EQ(session_of(*own).size(), 36u);
}

TEST_F(McpSse, BearerTokenModeRefusesSessions) {
  auto key = zarvo_auth_test::TestKey::ec();
  auto state = zarvo_auth_test::state_on(shared_pool());
  state.jwt_key =
      std::make_shared<platform::jwt::PublicKey>(platform::jwt::PublicKey::from_pem(key.public_pem));
  start(std::move(state));
  auto a = zarvo_test::http_request("GET", backend_->url("/api/mcp/sse"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(message_of(a), "MCP is only available in the desktop app");
  EXPECT_EQ(bj::parse(a.body).at("error").at("code"), "FORBIDDEN");
  EXPECT_EQ(sessions().size(), 0u);
}

TEST_F(McpSse, AStreamNobodyReadsEndsItsSessionInsteadOfHoldingPosts) {
  limit([](sse::SessionLimits& l) {
    l.queue_capacity = 4;
    l.post_wait = 2s;
  });
  // A small receive buffer that is never read: the stream's writes stall once the kernel's
  // buffers are full, then the queue fills.
  SseReader stalled(port_, "GET", "/api/mcp/sse", {}, {}, 4096);
  const auto id = session_of(stalled);
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto started = [&] { return std::async(std::launch::async, [&] { return post(id, list); }); };
  // Posts answer 202 at once until the queue is full; the first that does not is waiting.
  std::future<zarvo_test::HttpAnswer> first;
  int accepted = 0;
  for (; accepted < 5000; ++accepted) {
    first = started();
    if (first.wait_for(500ms) == std::future_status::timeout) break;
    ASSERT_EQ(first.get().status, 202);
  }
  ASSERT_LT(accepted, 5000) << "the queue never filled";
  // Twenty more wait beside it, more than there are handler slots, and other routes still answer.
  std::vector<std::future<zarvo_test::HttpAnswer>> waits;
  for (int i = 0; i < 20; ++i) waits.push_back(started());
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(zarvo_test::http_request("GET", backend_->url("/health")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Each ends after the wait with 503, not sooner, and the session with them.
  auto answer = first.get();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(message_of(answer), "The MCP session's event stream is not being read; the session was closed");
  for (auto& w : waits) EXPECT_EQ(w.get().status, 503);
  EXPECT_EQ(sessions().size(), 0u);
  EXPECT_EQ(post(id, list).status, 404);
}

// The SDK's own client over its SSE transport (tests/support/peers/mcp_sse_check.mjs): connect,
// list and compile the schemas, queue a row, read one, write a document, a bad id, close.
TEST_F(McpSse, TheSdkClientGoesThroughASession) {
  const std::string peers = ZARVO_TEST_PEERS_DIR;
  if (!std::filesystem::exists(peers + "/node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "scripts/install-deps installs the npm test peers";
  const std::string command = "node " + peers + "/mcp_sse_check.mjs " +
                              backend_->url("/").substr(0, backend_->url("/").size() - 1) + " 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("FAIL"), std::string::npos) << output;
  EXPECT_NE(output.find("ok close() removes the session"), std::string::npos) << output;
  EXPECT_EQ(sessions().size(), 0u);
}

}  // namespace
