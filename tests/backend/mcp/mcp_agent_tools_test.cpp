// The agent's MCP tools in chat turns against the scripted OpenAI-compatible server: an
// active server's tool runs at once without approval and is queued (unseen by the server)
// with it, "call_mcp_tool" alike, "list_mcp_servers" shows masks only, and the argument and
// desktop checks of the registry tools.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "agent/loop/agentic_loop.hpp"
#include "agent/tools/mcp_registry.hpp"
#include "backend/agent/turn_harness.hpp"
#include "backend/auth/auth_test_support.hpp"
#include "backend/mcp/mcp_test_support.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/mcp/process_pool.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace library = zarvo_backend::agent::tools::library;
namespace servers = zarvo_backend::services::mcp_server_service;
using platform::Uuid;
using zarvo_turn_test::text_reply;
using zarvo_turn_test::tool_reply;

// Drives an agent's MCP tools end to end: a scripted model asks for a tool, the agent loop runs or
// queues the call, and the tests look at what the model was told, what was queued and which
// methods the fixture server logged. A server has to be created and its tools discovered before a
// turn can use them, and its id must be in the state's active list for its namespaced tools. The
// fixture's log file ties the parts together, since it shows from the server's side whether a call
// arrived. The last test skips the model and calls the registry tools directly.
class McpAgentTools : public zarvo_turn_test::TurnSuite {
 protected:
  // The base suite goes first because the insert needs its pool and user. The log name is random,
  // so tests never read each other's lines. The local flag must be set, as "call_mcp_tool" refuses
  // every call without it.
  void SetUp() override {
    TurnSuite::SetUp();
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
    log_ = std::filesystem::temp_directory_path() / ("mcp-fixture-" + Uuid::v4().str() + ".log");
    ctx_.is_local = true;
  }
  void TearDown() override {
    // Removing a file that does not exist is no error, which matters for tests that never start
    // the fixture.
    std::filesystem::remove(log_);
    // The pool is global to the process, so a server left in it would outlive this test and its
    // log file.
    zarvo_backend::services::mcp_process_pool::global_pool()->clear();
  }
  // Returns with discovery already done, so the log holds that handshake's lines and the server's
  // process is warm. The env and header values are markers that the masking test searches for.
  Uuid fixture_server(const std::string& name) {
    zarvo_backend::models::mcp_server::CreateMcpServerRequest r;
    r.name = name;
    r.command = zarvo_mcp_test::fixture();
    r.args = bj::array{"serve"};
    r.env = bj::object{{"FIXTURE_LOG", log_.string()}, {"API_TOKEN", "tok-never-shown"}};
    r.headers = bj::object{{"Authorization", "Bearer hdr-never-shown"}};
    auto id = servers::create_mcp_server(pool(), user_, r).mcp_server_id;
    servers::discover_tools(pool(), user_, id);
    return id;
  }
  // One entry per logged line, in order. A missing log gives an empty list, because the stream
  // fails to open and the first read ends the loop.
  std::vector<std::string> methods_seen() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Runs one user message in a new session. The state is kept between calls, so active servers set
  // once apply to later turns too.
  std::vector<zarvo_turn_test::AgentEvent> turn(const std::string& tool, const std::string& args) {
    state_.session_id = new_session(false);
    // A queued call ends the turn; a call that ran gets the fallback's text answer.
    server_.push(tool_reply({{"call_1", tool, args}}));
    server_.set_fallback(text_reply("done"));
    auto [tx, rx] = platform::channel<zarvo_turn_test::AgentEvent>(256);
    std::vector<zarvo_turn_test::AgentEvent> events;
    // Drains the events while the turn runs. The sender is moved into the turn, so no copy here
    // keeps the channel open and the loop can end.
    std::thread reader([&events, rx = std::move(rx)]() mutable {
      while (auto e = rx.receive()) events.push_back(std::move(*e));
    });
    // A chat turn's window: the local catalogue's definitions alone take most of the 32k
    // default, and a compaction would spend the scripted answers.
    zarvo_backend::agent::loop_limits::LoopConfig config;
    config.context_window = 200000;
    auto [state, receiver] = zarvo_backend::agent::agentic_loop::run_turn_owned(
        state_, ctx_, std::string("go"), config, provider_, std::move(tx), std::nullopt, {});
    // The reader fills the vector without a lock, so it must have finished before the events are
    // returned.
    reader.join();
    state_ = std::move(state);
    return events;
  }
  // What the model was told the tool answered: the last tool message of the turn's last request.
  std::string last_request_body() const {
    // Needs at least one request to have reached the scripted server. Searching from the back
    // finds the newest tool answer; without one the result is empty.
    auto messages = bj::parse(server_.requests().back().body).at("messages").as_array();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->at("role") == "tool") return std::string(it->at("content").as_string());
    return "";
  }
  // Rows stay for the whole test, so the count adds up over turns.
  long queued() const {
    return pool()
        .exec(
            "SELECT count(*) FROM pending_external_actions WHERE user_id = $1 AND tool_name = "
            "'mcp_tool_call'",
            {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  }

  // As a member it is set before SetUp and lasts until after TearDown, which covers every creation
  // and launch of a server.
  zarvo_auth_test::ScopedEnv key_{"ENCRYPTION_KEY", "c2VjcmV0LWtleS1vZi10aGUtYmFja2VuZC0zMmJ5dGU="};
  std::filesystem::path log_;
};

TEST_F(McpAgentTools, AnActiveServersToolRunsAtOnceWithoutApproval) {
  if (!zarvo_mcp_test::have_peers()) GTEST_SKIP() << "scripts/install-deps installs the npm test peers";
  zarvo_backend::models::mcp_server::CreateMcpServerRequest r;
  r.name = "everything";
  r.command = "node";
  r.args = bj::array{bj::value(zarvo_mcp_test::everything_index()), "stdio"};
  auto id = servers::create_mcp_server(pool(), user_, r).mcp_server_id;
  servers::discover_tools(pool(), user_, id);
  state_.active_mcp_servers = {id};
  turn("everything__echo", R"({"message":"hello from the turn"})");
  // The first request is answered with the tool call, the second carries the tool's output and
  // gets "done". A queued call would have stopped at one.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_NE(last_request_body().find("Echo: hello from the turn"), std::string::npos) << last_request_body();
  EXPECT_EQ(queued(), 0);
}

TEST_F(McpAgentTools, UnderApprovalTheCallIsQueuedAndTheServerSeesNoCall) {
  auto id = fixture_server("Fixture");
  state_.active_mcp_servers = {id};
  ctx_.require_approval = true;
  std::filesystem::remove(log_);  // the discovery's lines
  turn("fixture__echo", R"({"message":"x"})");
  EXPECT_EQ(queued(), 1);
  // The padded " echo " must be queued trimmed, and with the same namespaced name that the direct
  // call uses.
  turn("call_mcp_tool",
       R"({"mcp_server_id":")" + id.str() + R"(","tool_name":" echo ","arguments":{"message":"y"}})");
  EXPECT_EQ(queued(), 2);
  auto input = bj::parse(pool()
                             .exec("SELECT tool_input::text FROM pending_external_actions WHERE user_id = $1 "
                                   "ORDER BY created_at DESC LIMIT 1",
                                   {pg::uuid(user_)})
                             .one()
                             .get<std::string>(0));
  // Parsed values are compared, so key order and spacing in the stored text do not matter.
  EXPECT_EQ(input, bj::parse(R"({"arguments":{"message":"y"},"mcp_server_id":")" + id.str() +
                             R"(","namespaced_name":"fixture__echo","tool_name":"echo"})"));
  // An empty log passes too; the count of two further down shows that the fixture still logs after
  // the file was removed.
  for (const auto& m : methods_seen()) EXPECT_NE(m, "tools/call");

  // Without approval both run at once, through the one warm process.
  ctx_.require_approval = false;
  turn("call_mcp_tool",
       R"({"mcp_server_id":")" + id.str() + R"(","tool_name":"echo","arguments":{"message":"z"}})");
  EXPECT_NE(last_request_body().find("Echo: z"), std::string::npos) << last_request_body();
  turn("fixture__echo", R"({"message":"w"})");
  EXPECT_NE(last_request_body().find("Echo: w"), std::string::npos);
  auto seen = methods_seen();
  // Exactly the calls with "z" and "w"; the queued "x" and "y" never reached the server.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tools/call"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "initialize"), 0);  // the process of the discovery
  EXPECT_EQ(queued(), 2);
}

TEST_F(McpAgentTools, TheRegistryToolsMaskSecretsAndCheckTheirArguments) {
  auto id = fixture_server("Fixture");
  library::ListMcpServersTool list;
  auto listed = list.call(bj::object(), ctx_);
  ASSERT_FALSE(listed.is_error()) << listed.content;
  EXPECT_EQ(listed.content.find("tok-never-shown"), std::string::npos);
  EXPECT_EQ(listed.content.find("hdr-never-shown"), std::string::npos);
  auto answer = bj::parse(listed.content);
  EXPECT_EQ(answer.at("count"), 1);
  // Every value is masked whatever its key, even the harmless log path, while the keys stay
  // readable.
  EXPECT_EQ(answer.at("mcp_servers").at(0).at("env"),
            bj::parse(R"({"API_TOKEN":"********","FIXTURE_LOG":"********"})"));
  EXPECT_EQ(answer.at("mcp_servers").at(0).at("headers"), bj::parse(R"({"Authorization":"********"})"));
  // A row's stored env holds no plain token.
  auto stored = pool()
                    .exec("SELECT env::text FROM mcp_servers WHERE mcp_server_id = $1", {pg::uuid(id)})
                    .one()
                    .get<std::string>(0);
  EXPECT_EQ(stored.find("tok-never-shown"), std::string::npos);

  library::ListMcpToolsTool tools;
  auto found = bj::parse(tools.call(bj::object{{"mcp_server_id", id.str()}}, ctx_).content);
  EXPECT_EQ(found.at("count"), 3);
  EXPECT_EQ(found.at("tools").at(0).at("name"), "echo");

  library::CallMcpToolTool call;
  struct Case {
    std::string args;
    std::string text;
  };
  // The first three fail before any call is made: a name that is blank once trimmed, arguments of
  // the wrong type, an id that no row has. The last passes those checks and brings back the
  // server's own error.
  const Case cases[] = {
      {R"({"mcp_server_id":")" + id.str() + R"(","tool_name":"   "})",
       "Invalid input: missing or empty 'tool_name'"},
      {R"({"mcp_server_id":")" + id.str() + R"(","tool_name":"echo","arguments":[1]})",
       "Invalid input: 'arguments' must be an object matching the tool's inputSchema"},
      {R"({"mcp_server_id":")" + Uuid::v4().str() + R"(","tool_name":"echo"})",
       "Invalid input: no MCP server with that id"},
      {R"({"mcp_server_id":")" + id.str() + R"(","tool_name":"fail"})",
       "Internal error: MCP server returned an error for 'tools/call': fixture failure"},
  };
  zarvo_backend::agent::registry::ToolRegistry reg;
  reg.register_tool(std::make_unique<library::CallMcpToolTool>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = reg.execute("call_mcp_tool", bj::parse(c.args), ctx_);
    EXPECT_TRUE(r.is_error());
    EXPECT_EQ(r.content, c.text);
  }
  // Null arguments are accepted. A result flagged "isError" is still a successful call whose
  // content the model reads, unlike the protocol error of "fail" above.
  auto ok = call.call(
      bj::parse(R"({"mcp_server_id":")" + id.str() + R"(","tool_name":"is-error","arguments":null})"), ctx_);
  EXPECT_FALSE(ok.is_error());
  EXPECT_EQ(bj::parse(ok.content).at("isError"), true);
  ctx_.is_local = false;
  // The empty object would also fail the argument checks, so this text shows that the desktop
  // check comes first.
  auto remote = reg.execute("call_mcp_tool", bj::object(), ctx_);
  EXPECT_EQ(
      remote.content,
      "Invalid input: MCP consumption is currently desktop-only (the agent connecting out to MCP servers).");
  EXPECT_FALSE(list.call(bj::object(), ctx_).is_error());  // reading the registry works anywhere
}

}  // namespace
