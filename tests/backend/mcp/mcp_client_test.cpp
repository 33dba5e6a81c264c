// The MCP client against real servers: the fixture stdio server (its banner, a string id, a
// late reply, a crash, an exit, a 20 MiB line, endless notifications, a silent start), the
// npm reference server over stdio and streamable HTTP, and the framing pieces on their own
// (the line reader, the event-stream reader fed in every chunking).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "backend/auth/auth_test_support.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "error.hpp"
#include "models/agent_config/mcp_server.hpp"
#include "platform/own_ports.hpp"
#include "services/mcp/mcp_client.hpp"
#include "support/refusing_port.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace mc = zarvo_backend::services::mcp_client;
using zarvo_backend::error::AppError;
using zarvo_backend::models::mcp_server::McpServer;

using zarvo_mcp_test::failure;

mc::ResolvedLaunch fixture(const std::string& mode, mc::StringPairs env = {}) {
  return {zarvo_mcp_test::fixture(), {mode}, std::move(env)};
}

json::value echo_args(const std::string& message) {
  return json::object{{"message", message}};
}

std::string text_of(const json::value& result) {
  return std::string(result.at("content").at(0).at("text").as_string());
}

TEST(McpStdioClient, AWellBehavedServerAnswersAfterItsBannerAndKeepsOneProcess) {
  auto c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));
  const pid_t pid = c->pid();
  auto tools = c->list_tools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_EQ(json::serialize(*tools[0].annotations), R"({"readOnlyHint":true})");
  EXPECT_EQ(json::serialize(tools[0].input_schema), R"({"type":"object"})");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(text_of(c->call_tool("echo", echo_args(std::to_string(i)))), "Echo: " + std::to_string(i));
  EXPECT_EQ(c->pid(), pid);
  EXPECT_TRUE(c->is_alive());
  // An error reply and an "isError" result.
  EXPECT_EQ(failure([&] { c->call_tool("fail", json::object()); }),
            "Internal error: MCP server returned an error for 'tools/call': fixture failure");
  EXPECT_EQ(c->call_tool("is-error", json::object()).at("isError"), json::value(true));
  c.reset();
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(pid));
}

TEST(McpStdioClient, FaultsOfTheServerFailTheRequestWithTheirTexts) {
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 300ms, .request_limit = 2s, .max_message_bytes = 16u << 20});

  // A string id never matches: the handshake times out and leaves no process.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { mc::StdioMcpConnection::connect_resolved(fixture("string-id")); }),
            "Internal error: MCP server timed out responding to 'initialize'");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // A server that ends at once.
  auto gone = failure([&] { mc::StdioMcpConnection::connect_resolved(fixture("exit-now")); });
  EXPECT_TRUE(gone == "Internal error: MCP server closed the connection during 'initialize'" ||
              gone.starts_with("Internal error: writing to MCP server: "))
      << gone;
  EXPECT_EQ(
      failure([&] {
        mc::StdioMcpConnection::connect_resolved({"/nonexistent/mcp-server", {}, {}});
      }),
      "Internal error: failed to launch MCP server '/nonexistent/mcp-server': No such file or directory");
  EXPECT_EQ(
      failure([&] {
        mc::StdioMcpConnection::connect_resolved({"no-such-mcp-server-anywhere", {}, {}});
      }),
      "Internal error: failed to launch MCP server 'no-such-mcp-server-anywhere': No such file or directory");

  // A time-out breaks the connection: its process is ended at once, and the next request
  // fails with the same text instead of waiting on it again.
  auto c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));
  EXPECT_EQ(failure([&] {
              c->call_tool("slow", json::object{{"ms", 700}});
            }),
            "Internal error: MCP server timed out responding to 'tools/call'");
  EXPECT_FALSE(c->is_alive());
  EXPECT_EQ(failure([&] { c->call_tool("echo", echo_args("after")); }),
            "Internal error: MCP server timed out responding to 'tools/call'");
  c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));

  // A line over the cap is refused, and the connection counts as dead. Writing 16 MiB may take
  // the fixture longer than the short reply limit on a loaded or instrumented build.
  {
    zarvo_mcp_test::ScopedLimits roomy(
        {.response_timeout = 30s, .request_limit = 60s, .max_message_bytes = 16u << 20});
    EXPECT_EQ(failure([&] {
                c->call_tool("huge", json::object{{"mib", 20}});
              }),
              "Internal error: MCP server wrote a line over the 16 MiB limit during 'tools/call'");
  }
  EXPECT_FALSE(c->is_alive());

  // Endless notifications end at the overall limit of a request.
  c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));
  const auto chatty_start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      failure([&] { c->call_tool("chatty", json::object()); }),
      "Internal error: MCP server gave no reply to 'tools/call' within the 2-second limit of a request");
  EXPECT_LT(std::chrono::steady_clock::now() - chatty_start, 4s);

  // A crash during a call, then a write to the exited child: errors, and we live on.
  c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));
  EXPECT_EQ(failure([&] { c->call_tool("crash", json::object()); }),
            "Internal error: MCP server closed the connection during 'tools/call'");
  EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(c->pid()) || !c->is_alive());
  for (int i = 0; i < 200 && c->is_alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(c->is_alive());
  auto after = failure([&] { c->call_tool("echo", echo_args("x")); });
  EXPECT_TRUE(after.starts_with("Internal error: writing to MCP server: ") ||
              after == "Internal error: MCP server closed the connection during 'tools/call'")
      << after;
  c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));
  EXPECT_EQ(text_of(c->call_tool("exit-after-reply", json::object())), "called exit-after-reply");
  for (int i = 0; i < 200 && c->is_alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failure([&] { c->call_tool("echo", echo_args("x")); }),
            "Internal error: writing to MCP server: Broken pipe");
}

// Each misbehaviour of a server, before or after its handshake: the request ends within its
// limits however much the server writes meanwhile, with its text; the connection is broken, its
// whole process group killed at once and the server collected with the connection; nothing is
// left running on the processor.
TEST(McpStdioClient, AMisbehavingServerEndsWithinTheLimitsAndLeavesNoProcess) {
  zarvo_mcp_test::ScopedLimits limits(zarvo_mcp_test::misbehaving_limits());
  const auto dir = std::filesystem::temp_directory_path() / ("mcp-misbehave-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& k : zarvo_mcp_test::misbehaving_modes()) {
    SCOPED_TRACE(k.mode);
    const auto helper_file = dir / (k.mode + ".pid");
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const std::string text = failure([&] {
      auto c = mc::StdioMcpConnection::connect_resolved(
          fixture(k.mode, {{"FIXTURE_HELPER_PID", helper_file.string()}}));
      pid = c->pid();
      try {
        c->list_tools();
      } catch (const AppError& e) {
        // Broken: a later request fails at once with the same text.
        EXPECT_FALSE(c->is_alive());
        EXPECT_EQ(failure([&] { c->list_tools(); }), e.display());
        throw;
      }
    });
    EXPECT_EQ(text, k.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    if (pid) EXPECT_TRUE(zarvo_mcp_test::reaped(pid)) << pid;
    // The helper in the server's group went with it.
    const pid_t helper = zarvo_mcp_test::read_pid_file(helper_file);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(zarvo_mcp_test::wait_until_gone(helper, 2s)) << helper;
  }
  std::filesystem::remove_all(dir);
  const auto before = zarvo_mcp_test::cpu_time();
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(zarvo_mcp_test::cpu_time() - before, 100ms);
}

TEST(McpStdioClient, TheCallersStopAndTheConnectionsEndCutARequestShort) {
  zarvo_mcp_test::ScopedLimits limits(
      {.response_timeout = 30s, .request_limit = 60s, .max_message_bytes = 16u << 20});
  auto c = mc::StdioMcpConnection::connect_resolved(fixture("serve"));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] {
              c->call_tool("slow", json::object{{"ms", 1500}}, mc::CallBounds::from_now(stop.get_token()));
            }),
            "Internal error: MCP request 'tools/call' was cancelled");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // The message had been written whole: the connection stays, and the late reply is skipped.
  EXPECT_TRUE(c->is_alive());
  EXPECT_EQ(text_of(c->call_tool("echo", echo_args("after"))), "Echo: after");
  // A stop already fired writes nothing.
  EXPECT_EQ(
      failure([&] { c->call_tool("echo", echo_args("never"), mc::CallBounds::from_now(stop.get_token())); }),
      "Internal error: MCP request 'tools/call' was cancelled");
  EXPECT_EQ(text_of(c->call_tool("echo", echo_args("still"))), "Echo: still");

  // A flooding server's request, ended from another thread (as a deleted server's is).
  auto f = mc::StdioMcpConnection::connect_resolved(fixture("flood"));
  const pid_t pid = f->pid();
  std::thread ender([&] {
    std::this_thread::sleep_for(300ms);
    f->end();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { f->list_tools(); }), "Internal error: MCP server was stopped during 'tools/list'");
  ender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1300ms);
  EXPECT_FALSE(f->is_alive());
  f.reset();
  EXPECT_TRUE(zarvo_mcp_test::reaped(pid));
}

TEST(McpStdioClient, TheChildGetsTheAllowListAndItsRowsEnvNeverTheBackendsSecrets) {
  zarvo_auth_test::ScopedEnv key("ENCRYPTION_KEY", "c2VjcmV0LWtleS1vZi10aGUtYmFja2VuZC0zMmJ5dGU=");
  zarvo_auth_test::ScopedEnv openai("OPENAI_API_KEY", "sk-backend-only");
  zarvo_auth_test::ScopedEnv google("GOOGLE_CLIENT_SECRET", "google-backend-only");
  zarvo_auth_test::ScopedEnv lang("LANG", "C.UTF-8");
  auto c = mc::StdioMcpConnection::connect_resolved(fixture("serve", {{"FIXTURE_TOKEN", "row-token"}}));
  auto answer = json::parse(text_of(c->call_tool(
      "get-env", json::object{{"names", json::array{"FIXTURE_TOKEN", "ENCRYPTION_KEY", "OPENAI_API_KEY",
                                                    "GOOGLE_CLIENT_SECRET", "LANG", "PATH"}}})));
  EXPECT_EQ(answer.at("FIXTURE_TOKEN"), "row-token");
  EXPECT_EQ(answer.at("ENCRYPTION_KEY"), nullptr);
  EXPECT_EQ(answer.at("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(answer.at("GOOGLE_CLIENT_SECRET"), nullptr);
  EXPECT_EQ(answer.at("LANG"), "C.UTF-8");
  EXPECT_TRUE(answer.at("PATH").is_string());
  // A row may not smuggle a secret variable in either.
  auto d = mc::StdioMcpConnection::connect_resolved(fixture("serve", {{"ENCRYPTION_KEY", "from-row"}}));
  auto again =
      json::parse(text_of(d->call_tool("get-env", json::object{{"names", json::array{"ENCRYPTION_KEY"}}})));
  EXPECT_EQ(again.at("ENCRYPTION_KEY"), nullptr);
}

TEST(McpClientPieces, LaunchesFingerprintsAndSmallHelpers) {
  McpServer row;
  row.command = "  npx  ";
  row.args = json::parse(R"([" a ", 1, null, "b"])");
  row.env = json::parse(R"({"Z":"1","A":"2","N":3})");
  auto launch = mc::ResolvedLaunch::from_server(row);
  EXPECT_EQ(launch.command, "npx");
  EXPECT_EQ(launch.args, (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(launch.env, (mc::StringPairs{{"A", "2"}, {"Z", "1"}}));
  row.command = "   ";
  EXPECT_EQ(failure([&] { mc::ResolvedLaunch::from_server(row); }),
            "Bad request: this stdio MCP server has no command configured");

  mc::ResolvedLaunch a{"cmd", {"x", "y"}, {{"A", "1"}, {"B", "2"}}};
  mc::ResolvedLaunch b{"cmd", {"x", "y"}, {{"B", "2"}, {"A", "1"}}};
  mc::ResolvedLaunch swapped{"cmd", {"y", "x"}, {{"A", "1"}, {"B", "2"}}};
  mc::ResolvedLaunch joined{"cmd", {"xy"}, {{"A", "1"}, {"B", "2"}}};
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  EXPECT_NE(a.fingerprint(), swapped.fingerprint());
  EXPECT_NE(a.fingerprint(), joined.fingerprint());

  EXPECT_EQ(mc::truncate(std::string(300, 'a'), 300), std::string(300, 'a'));
  EXPECT_EQ(mc::truncate(std::string(301, 'a'), 300), std::string(300, 'a') + "…");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(mc::truncate(wide, 300), wide);

  EXPECT_EQ(failure([] { mc::extract_result(json::parse(R"({"id":1,"error":null})"), "tools/call"); }),
            "Internal error: MCP server returned an error for 'tools/call': unknown error");
  EXPECT_EQ(mc::extract_result(json::parse(R"({"id":1})"), "m"), nullptr);
  EXPECT_EQ(
      mc::message_text(7, "tools/call", json::parse(R"({"name":"n","arguments":{"b":1,"a":2}})")),
      R"({"id":7,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"n"}})");
  EXPECT_EQ(mc::message_text(std::nullopt, "notifications/initialized", json::object()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(mc::message_id(json::parse(R"({"id":"1"})")), std::nullopt);
  EXPECT_EQ(mc::message_id(json::parse(R"({"id":1.0})")), std::nullopt);
  EXPECT_EQ(mc::message_id(json::parse(R"({"id":9223372036854775807})")), INT64_MAX);
  EXPECT_EQ(mc::read_tools_list(json::parse(R"({"nextCursor":"x"})")).size(), 0u);
  EXPECT_TRUE(failure([] {
                mc::read_tools_list(json::parse(R"({"tools":[{"description":"no name"}]})"));
              }).starts_with("Internal error: malformed tools/list response: "));

  mc::LineFramer lines(8);
  lines.feed("ab\ncd");
  EXPECT_EQ(lines.next_line(), "ab");
  EXPECT_EQ(lines.next_line(), std::nullopt);
  lines.feed("ef\n");
  EXPECT_EQ(lines.next_line(), "cdef");
  lines.feed("123456789");
  EXPECT_EQ(lines.next_line(), std::nullopt);
  EXPECT_TRUE(lines.overflowed());
}

// Every way of cutting `stream` into two or three chunks yields the same reply.
void expect_reply_in_every_chunking(const std::string& stream, std::int64_t id, const std::string& reply) {
  for (std::size_t i = 0; i <= stream.size(); ++i)
    for (std::size_t j = i; j <= stream.size(); j += 7) {
      mc::SseReplyReader reader(id, 1 << 20);
      std::optional<json::value> got = reader.feed(stream.substr(0, i));
      if (!got) got = reader.feed(stream.substr(i, j - i));
      if (!got) got = reader.feed(stream.substr(j));
      ASSERT_TRUE(got) << "cut at " << i << " and " << j;
      EXPECT_EQ(json::serialize(*got), reply) << "cut at " << i << " and " << j;
    }
}

TEST(McpClientPieces, TheEventStreamReaderFindsTheReplyHoweverTheStreamIsCut) {
  expect_reply_in_every_chunking(
      ": comment\r\nevent: message\r\ndata: "
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\r\n\r\n"
      "id: 4\r\ndata:{\"id\":3,\"result\":{\"text\":\r\ndata: \"gr\xc3\xbc\xc3\x9f \xe2\x82\xac "
      "\xf0\x9f\x98\x80\"}}\r\n\r\n"
      "data: {\"id\":3,\"result\":\"second\"}\n\n",
      3, "{\"id\":3,\"result\":{\"text\":\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"}}");
  // Another id, data that is not JSON, a bare "data" line: all skipped.
  expect_reply_in_every_chunking(
      "data: {\"id\":2}\n\ndata: not json\n\ndata\n\ndata: {\"id\":5,\"result\":1}\n\n", 5,
      R"({"id":5,"result":1})");
  // The reply's data line without its closing blank line is no reply.
  mc::SseReplyReader open(1, 1 << 20);
  EXPECT_FALSE(open.feed("data: {\"id\":1,\"result\":1}\n"));
  // An invalid byte becomes U+FFFD; a stream over the cap is refused.
  mc::SseReplyReader bad(1, 1 << 20);
  auto r = bad.feed(
      "data: {\"id\":1,\"result\":\"a\xff"
      "b\"}\n\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("result"),
            "a\xef\xbf\xbd"
            "b");
  mc::SseReplyReader small(1, 64);
  EXPECT_FALSE(small.feed("data: " + std::string(100, 'x')));
  EXPECT_TRUE(small.overflowed());
}

TEST(McpNpmPeer, TheReferenceServerListsAndCallsItsToolsOverStdio) {
  if (!zarvo_mcp_test::have_peers()) GTEST_SKIP() << "scripts/install-deps installs the npm test peers";
  auto c =
      mc::StdioMcpConnection::connect_resolved({"node", {zarvo_mcp_test::everything_index(), "stdio"}, {}});
  auto tools = c->list_tools();
  std::map<std::string, mc::McpToolDef> by_name;
  for (auto& t : tools) by_name[t.name] = t;
  ASSERT_TRUE(by_name.contains("echo"));
  EXPECT_EQ(by_name["echo"].annotations->at("readOnlyHint"), json::value(true));
  ASSERT_TRUE(by_name.contains("toggle-simulated-logging"));
  EXPECT_EQ(by_name["toggle-simulated-logging"].annotations->at("readOnlyHint"), json::value(false));
  EXPECT_EQ(text_of(c->call_tool("echo", echo_args("hi"))), "Echo: hi");
}

TEST(McpNpmPeer, TheReferenceServerAnswersOverStreamableHttp) {
  if (!zarvo_mcp_test::have_peers()) GTEST_SKIP() << "scripts/install-deps installs the npm test peers";
  zarvo_mcp_test::StreamableHttpPeer peer;
  McpServer row;
  row.transport = "http";
  row.url = "  " + peer.url() + " ";
  row.headers = json::parse(R"({"X-Fixture":"yes","X-Number":5})");
  auto c = mc::HttpMcpConnection::connect(row);
  EXPECT_TRUE(c->session_id());
  EXPECT_FALSE(c->protocol_version().empty());
  auto tools = c->list_tools();
  EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [](const auto& t) { return t.name == "echo"; }));
  EXPECT_EQ(text_of(c->call_tool("echo", echo_args("over http"))), "Echo: over http");
  // Through McpConnection, twice: two sessions.
  auto first = mc::HttpMcpConnection::connect(row);
  EXPECT_NE(first->session_id(), c->session_id());

  // Refusals: no URL, a bad header name, nobody listening, a path the server does not serve.
  McpServer none;
  none.transport = "http";
  EXPECT_EQ(failure([&] { mc::McpConnection::connect(none); }),
            "Bad request: this http MCP server has no URL configured");
  McpServer spaced = row;
  spaced.headers = json::parse(R"({"Bad Name":"v"})");
  EXPECT_EQ(failure([&] { mc::McpConnection::connect(spaced); }),
            "Internal error: MCP HTTP request failed: invalid header name 'Bad Name'");
  McpServer refused;
  refused.transport = "http";
  refused.url = "http://127.0.0.1:" + std::to_string(zarvo_test::RefusingPort().port()) + "/mcp";
  EXPECT_TRUE(failure([&] {
                mc::McpConnection::connect(refused);
              }).starts_with("Internal error: MCP HTTP request failed: "));
  // A URL that leads to a port of this program: refused before a connection, answered with why
  // (the peer stands in for the program's own server).
  const auto own =
      static_cast<std::uint16_t>(std::stoi(peer.url().substr(std::string("http://127.0.0.1:").size())));
  platform::own_ports::add(own);
  EXPECT_EQ(failure([&] { mc::McpConnection::connect(row); }),
            "Bad request: MCP HTTP request failed: requests to this program's own port " +
                std::to_string(own) + " are not allowed");
  platform::own_ports::remove(own);
  McpServer missing = row;
  missing.url = peer.url() + "-not-here";
  EXPECT_TRUE(failure([&] {
                mc::McpConnection::connect(missing);
              }).starts_with("Internal error: MCP server returned HTTP 404 for 'initialize'"));
  McpServer sse;
  sse.transport = "sse";
  EXPECT_TRUE(failure([&] {
                mc::McpConnection::connect(sse);
              }).starts_with("Bad request: the legacy 'sse' transport isn't supported yet"));
  McpServer upper;
  upper.transport = "STDIO";
  EXPECT_EQ(failure([&] { mc::McpConnection::connect(upper); }),
            "Bad request: unknown MCP transport 'STDIO'");
}

}  // namespace
