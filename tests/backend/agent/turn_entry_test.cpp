// The turn entry: the registry it builds from the conversation's allow-list and, for local
// runs, from the cached tools of the conversation's MCP servers, against the real database
// and a scripted model service.
#include <future>

#include "agent/tool_sets.hpp"
#include "agent/tools/mcp_native.hpp"
#include "offered_tools.hpp"
#include "support/test_util.hpp"
#include "turn_harness.hpp"

namespace {

using namespace zarvo_turn_test;
namespace pg = platform::pg;
namespace mcp_native = zarvo_backend::agent::tools::mcp_native;
namespace registry = zarvo_backend::agent::registry;
using platform::Uuid;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Extends the suite with a users row for the fixture's random user_, a way to store a server with
// or without cached tools, and a way to run a turn through run_turn_owned instead of run_turn.
class TurnEntry : public TurnSuite {
 protected:
  void SetUp() override {
    TurnSuite::SetUp();
    // ON CONFLICT DO NOTHING lets the insert pass when a row for this user is already there.
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
  }
  // Stores one server for `owner`, or for user_ when it is null, and returns the id the database
  // generated. An empty `tools` writes no cache row at all, which is a different case from "[]", a
  // cached list with nothing in it.
  Uuid server_row(const std::string& name, const std::optional<std::string>& tools, bool enabled = true,
                  const Uuid* owner = nullptr) {
    const Uuid& user = owner ? *owner : user_;
    auto id = pool()
                  .exec(
                      "INSERT INTO mcp_servers (user_id, name, enabled) VALUES ($1, $2, $3) RETURNING "
                      "mcp_server_id",
                      {pg::uuid(user), pg::text(name), pg::boolean(enabled)})
                  .one()
                  .get<Uuid>(0);
    if (tools)
      pool().exec("INSERT INTO mcp_server_tools (mcp_server_id, user_id, tools) VALUES ($1, $2, $3)",
                  {pg::uuid(id), pg::uuid(user), pg::jsonb(*tools)});
    return id;
  }
  // Runs one turn through the entry and returns the events.
  std::vector<AgentEvent> run_owned(std::optional<std::string> text) {
    auto [tx, rx] = platform::channel<AgentEvent>(256);
    std::vector<AgentEvent> events;
    // The reader drains the channel while the turn runs on the calling thread. It ends when
    // receive() yields nothing, so tx has to be moved into the call below: a sender kept here
    // would leave join() waiting.
    std::thread reader([&events, rx = std::move(rx)]() mutable {
      while (auto e = rx.receive()) events.push_back(std::move(*e));
    });
    auto [state, receiver] = zarvo_backend::agent::agentic_loop::run_turn_owned(
        state_, ctx_, std::move(text), {}, provider_, std::move(tx), std::nullopt, {});
    reader.join();
    // The entry hands the conversation back in its result. Storing it lets a second run in the
    // same test carry on from the first.
    state_ = std::move(state);
    return events;
  }
};

TEST_F(TurnEntry, CachedToolsOfActiveServersBecomeNamespacedTools) {
  // The three entries differ in what they leave out: search has only a name, Read.Page has an
  // empty description, a schema of type array and a hint that is a string, and peek has a real
  // boolean hint.
  auto docs = server_row("docs", R"([{"name":"search"},
      {"name":"Read.Page","description":"","inputSchema":{"type":"array"},"annotations":{"readOnlyHint":"true"}},
      {"name":"peek","description":"Peeks.","annotations":{"readOnlyHint":true}}])");
  // "My Server" and "my-server" both reduce to the prefix my_server, so their `list` tools compete
  // for the single name my_server__list.
  auto first = server_row("My Server", R"([{"name":"list","description":"first"}])");
  auto second = server_row("my-server", R"([{"name":"list","description":"second"}])");
  auto empty = server_row("Empty", "[]");
  auto object = server_row("Object", R"({"name":"x"})");
  auto nameless = server_row("Nameless", R"([{"description":"no name"},{"name":"ok"}])");
  auto uncached = server_row("Uncached", std::nullopt);
  auto disabled = server_row("Off", R"([{"name":"tool"}])", false);
  auto other_user = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other_user)});
  auto foreign = server_row("Theirs", R"([{"name":"tool"}])", true, &other_user);

  registry::ToolRegistry reg;
  // The list mixes an id that has no row, docs twice, and servers that must add nothing: empty,
  // not an array, not cached, disabled, or owned by another user. None of them may raise an error
  // or stop the others from registering.
  mcp_native::register_active_mcp_tools(
      reg, pool(), user_,
      {Uuid::v4(), docs, first, second, empty, object, nameless, uncached, disabled, foreign, docs});
  // The dot in Read.Page becomes an underscore and its capitals stay, which sorts it before the
  // lower-case names. Nameless contributes nothing, not even its valid `ok` entry, because one
  // entry without a name discards that server's whole list.
  EXPECT_EQ(reg.tool_names(),
            (std::vector<std::string>{"docs__Read_Page", "docs__peek", "docs__search", "my_server__list"}));
  std::map<std::string, zarvo_llm_core::types::ToolDefinition> defs;
  for (auto& d : reg.definitions()) defs[d.name] = d;
  // A missing description is replaced by a generated sentence, while the empty one of Read.Page is
  // kept as it is.
  EXPECT_EQ(defs["docs__search"].description, "Tool 'search' exposed by MCP server 'docs'.");
  EXPECT_EQ(json::serialize(defs["docs__search"].input_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(defs["docs__Read_Page"].description, "");
  // The schema keeps its own type and only gains the absent `properties` member.
  EXPECT_EQ(json::serialize(defs["docs__Read_Page"].input_schema), R"({"properties":{},"type":"array"})");
  EXPECT_EQ(defs["my_server__list"].description, "second");  // the later server wins the shared name

  // The read-only flag: only the boolean true counts.
  registry::ToolRegistry one;
  mcp_native::register_active_mcp_tools(one, pool(), user_, {docs});
  ctx_.is_local = true;
  ctx_.require_approval = false;
  // Without approval every wrapped tool runs at once: this server has no command to run.
  auto ran = one.execute("docs__peek", json::value(nullptr), ctx_);
  // server_row stores no command, so this message shows that the call got as far as starting the
  // server and was not queued.
  EXPECT_EQ(ran.content, "Invalid input: this stdio MCP server has no command configured");
}

TEST_F(TurnEntry, UnderApprovalEveryCallIsQueuedWhateverTheServerClaims) {
  // One tool claims to be read-only and the other claims nothing. Both go through the same checks
  // below, so the hint must make no difference.
  auto docs = server_row("docs", R"([{"name":"peek","annotations":{"readOnlyHint":true}},{"name":"write"}])");
  registry::ToolRegistry reg;
  mcp_native::register_active_mcp_tools(reg, pool(), user_, {docs});
  auto session = new_session(false);
  ctx_.is_local = true;
  ctx_.require_approval = true;
  ctx_.session_id = session;
  ctx_.tool_use_id = "call_7";
  for (const char* name : {"docs__peek", "docs__write"}) {
    auto result = reg.execute(name, json::value(nullptr), ctx_);
    // Queueing counts as success: the result is JSON whose status is pending_approval and whose
    // pending_action_id names the stored row.
    ASSERT_FALSE(result.is_error()) << result.content;
    auto answer = json::parse(result.content).as_object();
    EXPECT_EQ(answer.at("status"), "pending_approval");
    auto row =
        pool()
            .exec(
                "SELECT tool_name, tool_input::text, display_summary, source_id, triggering_tool_call_id "
                "FROM pending_external_actions WHERE action_id = $1",
                {pg::uuid(Uuid::parse(std::string(answer.at("pending_action_id").as_string())).value())})
            .one();
    // The row carries one fixed tool name for MCP calls. Which tool was meant is found in the
    // input, under namespaced_name and mcp_server_id.
    EXPECT_EQ(row.get<std::string>(0), "mcp_tool_call");
    auto input = json::parse(row.get<std::string>(1));
    // The call passed null as its arguments, and they are stored as an empty object.
    EXPECT_EQ(input.at("arguments"), json::object());
    EXPECT_EQ(input.at("namespaced_name"), name);
    EXPECT_EQ(input.at("mcp_server_id"), json::value(docs.str()));
    EXPECT_EQ(row.get<std::string>(2),
              std::string("Agent wants to call MCP tool '") + name + "' on server 'docs'");
    EXPECT_EQ(row.get<Uuid>(3), session);
    EXPECT_EQ(row.get<std::string>(4), "call_7");
  }
  // Outside desktop turns the tools refuse.
  ctx_.is_local = false;
  // Approval is still switched on here, so the refusal also shows that the local check comes
  // before queueing.
  EXPECT_EQ(reg.execute("docs__write", json::object(), ctx_).content,
            "Invalid input: MCP tools run against locally-reachable servers — desktop-only.");
}

TEST_F(TurnEntry, ALocalRunOffersTheAllowedToolsPlusTheMcpTools) {
  auto docs = server_row("docs", R"([{"name":"search"}])");
  state_.session_id = new_session(false);
  // This is a list that is present but empty, not an absent one; the log line below prints it as
  // Some([]).
  state_.enabled_tools = std::vector<std::string>{};
  state_.active_mcp_servers = {docs};
  ctx_.is_local = true;
  server_.push(text_reply("hi"));
  // The log capture has to exist before the run, since the lines it checks are written while the
  // registry is built.
  zarvo_test::LogLines logs("info");
  auto events = run_owned("hello");
  ASSERT_EQ(server_.requests().size(), 1u);
  auto offered = offered_tools(server_, 0);
  std::sort(offered.begin(), offered.end());
  // The always-kept tools that are built, and the server's tool.
  std::vector<std::string> expected = {"add_checklist_item", "complete_checklist_item",
                                       "docs__search",       "mark_in_progress",
                                       "read_tool_result",   "skip_checklist_item"};
  // Names that is_built_tool does not know are dropped from the expectation. The server's tool is
  // exempt because it comes from the database. Erasing keeps the order, so the list still matches
  // the sorted `offered`.
  std::erase_if(expected, [](const std::string& n) {
    return n != "docs__search" && !zarvo_backend::agent::registry::is_built_tool(n);
  });
  EXPECT_EQ(offered, expected);
  // Exactly one match is required, so a registry built twice in one run would fail too.
  auto has = [&](const std::string& text) { return logs.count(text) == 1; };
  EXPECT_TRUE(has("build_filtered_registry: applying allowlist session_id=" + state_.session_id.str() +
                  " is_local=true enabled_tools=Some([])"));
  EXPECT_TRUE(has("build_filtered_registry: registry size after filter session_id=" +
                  state_.session_id.str() + " registry_size=" + std::to_string(expected.size())));
}

TEST_F(TurnEntry, ARunThatIsNotLocalNeverReadsTheMcpTables) {
  // The server and session rows must be written before the lock is taken, or the insert into
  // mcp_servers would itself wait for it.
  auto docs = server_row("docs", R"([{"name":"search"}])");
  state_.session_id = new_session(false);
  state_.enabled_tools = std::vector<std::string>{"grep", "verify_edits"};
  state_.active_mcp_servers = {docs};
  // Any read of the server rows waits behind this lock.
  auto lock = pool().begin();
  // ACCESS EXCLUSIVE conflicts with even a plain SELECT, so a single read of the table is enough
  // to hold up the run.
  lock.exec("LOCK TABLE mcp_servers IN ACCESS EXCLUSIVE MODE");
  ctx_.is_local = false;
  server_.push(text_reply("hi"));
  // The run goes on another thread so that a blocked one shows up as a timeout here.
  auto done = std::async(std::launch::async, [&] { return run_owned("hello"); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the run read the MCP tables";
  auto offered = offered_tools(server_, 0);
  EXPECT_TRUE(contains(offered, "grep"));
  // The allow-list names verify_edits, yet a run that is not local leaves it out. The local run at
  // the end offers it from the same list.
  EXPECT_FALSE(contains(offered, "verify_edits"));
  EXPECT_FALSE(contains(offered, "docs__search"));

  // A local run does read them: it waits for the lock.
  ctx_.is_local = true;
  server_.push(text_reply("hi"));
  auto local = std::async(std::launch::async, [&] { return run_owned("again"); });
  // Here the timeout is the expected result: after half a second the run must still be waiting.
  EXPECT_EQ(local.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // Ending the transaction releases the lock, and the waiting run can go on to its model request,
  // the second one the server sees.
  lock.rollback();
  ASSERT_EQ(local.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(contains(offered_tools(server_, 1), "docs__search"));
  EXPECT_TRUE(contains(offered_tools(server_, 1), "verify_edits"));
}

}  // namespace
