// The worker delegation tools called directly, with the caller's context, against the real
// database and a scripted OpenAI-compatible service on 127.0.0.1 that answers the worker's
// model calls in order.
#include <future>

#include "agent/loop/turn_context.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/orchestration/delegate_task.hpp"
#include "agent/tools/orchestration/spawn_subagents.hpp"
#include "backend/agent/turn_harness.hpp"
#include "models/agent_config/tool_preset.hpp"
#include "services/agent_config/persona_service.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "support/openai_scripts.hpp"

namespace {

using namespace zarvo_turn_test;
using namespace std::chrono_literals;
namespace pg = platform::pg;
namespace delegation = zarvo_backend::agent::tools::delegate_task;
namespace spawn = zarvo_backend::agent::tools::spawn_subagents;
namespace store = zarvo_backend::services::agent_session_service;
namespace presets = zarvo_backend::services::tool_preset_service;
namespace personas = zarvo_backend::services::persona_service;
namespace tool_sets = zarvo_backend::agent::registry;
using platform::Uuid;
using zarvo_backend::agent::tool::ToolError;
using zarvo_backend::agent::types::ConversationState;
using zarvo_llm_core::types::ContentBlock;
using zarvo_llm_core::types::Message;
using zarvo_llm_core::types::Role;

// A streamed answer with text beside its tool calls.
zarvo_test::Reply text_and_calls(const std::string& text,
                                 const std::vector<std::array<std::string, 3>>& calls) {
  std::vector<std::string> pieces{sse::text(text)};
  std::uint64_t index = 0;
  // The index increases with each call, because the streaming format uses it to tell the parts of
  // parallel calls apart.
  for (const auto& [id, name, args] : calls) pieces.push_back(sse::tool_calls({{index++, id, name, args}}));
  pieces.push_back(sse::finish("tool_calls"));
  pieces.push_back(sse::usage(5, 5));
  pieces.emplace_back(sse::kDone);
  return zarvo_test::Reply::sse(std::move(pieces));
}

// Looks in the default set first and then in the local-only one. A name in neither gives an empty
// string, which equals no category.
std::string category_of(const std::string& tool) {
  for (const auto& e : tool_sets::kDefaultToolSet)
    if (e.name == tool) return std::string(zarvo_backend::agent::tool::category_name(e.category));
  for (const auto& e : tool_sets::kLocalOnlyToolSet)
    if (e.name == tool) return std::string(zarvo_backend::agent::tool::category_name(e.category));
  return "";
}

// The tools are called directly, so this fixture supplies what a chat turn normally would: a
// parent conversation, the model provider, the id of the tool call and an event channel. Tests
// script the replies with server_, make a call, then compare the database rows, the recorded
// requests and the drained events.
class Delegation : public TurnSuite {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines below build on what it provides. The insert
    // tolerates a user that is already there.
    TurnSuite::SetUp();
    pool().exec("INSERT INTO users (user_id) VALUES ($1) ON CONFLICT DO NOTHING", {pg::uuid(user_)});
    parent_ = make_parent(std::vector<std::string>{"delegate_task", "spawn_subagents", "list_entity_types"});
    ctx_.session_id = parent_;
    ctx_.llm = provider_;
    ctx_.is_local = false;
    ctx_.tool_use_id = "toolu_parent";
    // The sender goes to the tools, the receiver stays here. The tests read it after a call has
    // returned, so the events wait in the channel, which has room for 256.
    auto [tx, rx] = platform::channel<AgentEvent>(256);
    ctx_.events = std::make_shared<zarvo_backend::agent::types::EventSender>(std::move(tx));
    events_rx_ = std::make_unique<platform::Receiver<AgentEvent>>(std::move(rx));
  }

  // The scope fields get values of their own, so a test can tell that a worker's row was filled
  // from this one and not left at defaults. An absent tools value creates a conversation without a
  // tool list.
  Uuid make_parent(std::optional<std::vector<std::string>> tools) {
    store::NewSession s;
    s.user_id = user_;
    s.model = "m";
    s.system_prompt = "You direct.";
    s.enabled_tools = std::move(tools);
    s.input_entity_type_ids = {type_in_};
    s.output_entity_type_ids = {type_out_};
    s.input_row_ids = std::vector<Uuid>{row_in_};
    s.input_files = {"/tmp/notes.md"};
    s.write_folders = {"/tmp/out"};
    s.scope_to_paths = true;
    return store::create_session(pool(), s).session_id;
  }
  // No turn runs for the parent in these tests, so its process row is inserted by hand. It lets a
  // test watch the status go from running to delegating and back.
  Uuid running_parent_process() {
    return pool()
        .exec(
            "INSERT INTO processes (user_id, kind, status, object_id, label, priority, started_at) VALUES "
            "($1, "
            "'conversation', 'running', $2, 'parent', 1, now()) RETURNING process_id",
            {pg::uuid(user_), pg::uuid(parent_)})
        .one()
        .get<Uuid>(0);
  }
  std::string status_of(const Uuid& process) {
    return pool()
        .exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(process)})
        .one()
        .get<std::string>(0);
  }
  // Lists the workers of the current parent_, oldest first. A test that replaces parent_ no longer
  // sees those of the former one.
  std::vector<Uuid> workers() {
    std::vector<Uuid> out;
    for (auto row :
         pool().exec("SELECT session_id FROM agent_sessions WHERE parent_session_id = $1 ORDER BY created_at",
                     {pg::uuid(parent_)}))
      out.push_back(row.get<Uuid>(0));
    return out;
  }
  std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
  std::string delegate(const std::string& args) {
    return delegation::DelegateTaskTool().call(json::parse(args), ctx_).content;
  }
  // The last text is a marker: if the tool accepts the input, the comparison with the expected
  // message fails and shows it. Exceptions other than ToolError pass through.
  std::string refusal(const zarvo_backend::agent::tool::AgentTool& tool, const std::string& args) {
    try {
      tool.call(json::parse(args), ctx_);
    } catch (const ToolError& e) {
      return e.display();
    }
    return "(no refusal)";
  }
  // Takes what is queued now and does not wait, so call it after the tool has returned. A second
  // call gives just the events sent since.
  std::vector<AgentEvent> drain_events() {
    std::vector<AgentEvent> out;
    while (auto e = events_rx_->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  Uuid make_persona(const std::string& name, std::string_view template_name) {
    std::optional<Uuid> preset;
    if (!template_name.empty()) preset = make_preset(template_name).preset_id;
    zarvo_backend::models::persona::CreatePersonaRequest req;
    req.name = name;
    req.system_prompt = "You are " + name + ".";
    req.tool_preset_id = preset;
    return personas::create_persona(pool(), user_, req).persona_id;
  }
  // The template name must exist, since t is dereferenced directly. The random suffix lets one
  // test make several presets from the same template under different names.
  zarvo_backend::models::tool_preset::ToolPreset make_preset(std::string_view template_name) {
    const auto* t = zarvo_backend::models::tool_preset::find_template(template_name);
    zarvo_backend::models::tool_preset::CreateToolPresetRequest req;
    req.name = std::string(template_name) + " " + Uuid::v4().str().substr(0, 6);
    for (auto c : t->included_categories) req.included_categories.emplace_back(c);
    return presets::create_preset(pool(), user_, req);
  }
  // Stores a preset and resolves it against the catalogue for a non-local caller, so the result is
  // the tool list such a caller would get from it.
  std::vector<std::string> expansion(std::string_view template_name) {
    auto preset = make_preset(template_name);
    return *presets::resolve_preset_to_tool_names(pool(), user_, preset.preset_id,
                                                  tool_sets::catalog_pairs(tool_sets::tool_catalog(false)));
  }

  // Not const, because a test may switch to another parent; it then has to set ctx_.session_id as
  // well, which is what the tools read.
  Uuid parent_;
  const Uuid type_in_ = Uuid::v4(), type_out_ = Uuid::v4(), row_in_ = Uuid::v4();
  std::unique_ptr<platform::Receiver<AgentEvent>> events_rx_;
};

// ---- The pieces of a worker run ---------------------------------------------------------

TEST_F(Delegation, ChildToolsDropBothDelegationToolsAndNeverExceedTheCaller) {
  // No list is given, so there is nothing to narrow by, and what comes back is the full set
  // without the two delegation tools.
  auto all = delegation::compute_child_tools(std::nullopt, false);
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(std::count(all.begin(), all.end(), "delegate_task"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "spawn_subagents"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "read_file"), 1);
  auto local = delegation::compute_child_tools(std::nullopt, true);
  EXPECT_GT(local.size(), all.size());
  EXPECT_EQ(std::count(local.begin(), local.end(), "verify_edits"), 1);

  struct Case {
    std::optional<std::vector<std::string>> persona, parent;
    std::vector<std::string> expected;
  };
  using V = std::vector<std::string>;
  // The result is the persona's list, limited to what the caller has, minus both delegation tools.
  // Names are not looked up: no_such_tool passes when the caller has no list. Without a persona
  // list the caller's is used. An empty caller list is a limit of nothing, so write_file is
  // dropped, whereas a missing one sets no limit.
  const Case cases[] = {
      {V{"delegate_task", "grep", "delegate_task", "no_such_tool"}, std::nullopt, V{"grep", "no_such_tool"}},
      {std::nullopt, V{"spawn_subagents", "read_file"}, V{"read_file"}},
      {V{"write_file", "read_file", "execute_command", "delegate_task"}, V{"read_file", "delegate_task"},
       V{"read_file"}},
      {V{"write_file"}, V{}, V{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(delegation::bounded_child_tools(c.persona, c.parent, false), c.expected);
  // A persona without tools under a caller without a list: everything but the two.
  EXPECT_EQ(delegation::bounded_child_tools(std::nullopt, std::nullopt, false), all);
}

TEST_F(Delegation, PromptFirstMessageTitleAndFixedTexts) {
  // The fixed lengths make an edit that changes the size of either prompt text show up here.
  EXPECT_EQ(delegation::WORKER_FALLBACK_IDENTITY.size(), 392u);
  EXPECT_EQ(delegation::kFinalMessageInstruction.size(), 288u);
  // The identity's trailing spaces and newlines are cut and exactly one blank line follows, so a
  // persona's own spacing does not pile up.
  auto prompt = delegation::assemble_worker_prompt("You are X.  \n\n", {"read_file"});
  EXPECT_EQ(prompt.rfind("You are X.\n\n", 0), 0u) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n\n" + std::string(delegation::kFinalMessageInstruction)));

  EXPECT_EQ(delegation::build_first_user_message("t", "s", std::nullopt),
            "--- Task ---\nt\n\n--- Expected output shape ---\ns");
  EXPECT_EQ(delegation::build_first_user_message("t", "s", std::string("c")),
            "--- Task ---\nt\n\n--- Expected output shape ---\ns\n\n--- Success criteria ---\nc");
  // An empty string still prints the heading, unlike no value. delegate_task therefore has to turn
  // blank criteria into no value itself, as the run with one-space criteria further down shows.
  EXPECT_EQ(delegation::build_first_user_message("t", "s", std::string()),
            "--- Task ---\nt\n\n--- Expected output shape ---\ns\n\n--- Success criteria ---\n");

  std::string thirty(30, 'a');
  EXPECT_EQ(delegation::worker_title(thirty), "Worker: " + thirty);
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\u00e4b";
  auto title = delegation::worker_title(umlauts);
  // The title keeps 50 characters, not 50 bytes: 25 pairs of a two-byte and a one-byte letter make
  // 75 bytes. Ending in b shows the last pair is whole.
  EXPECT_EQ(title.size(), std::string("Worker: ").size() + 25 * 3);
  EXPECT_TRUE(title.ends_with("b"));
}

TEST_F(Delegation, OutcomeOfTheLastAssistantMessage) {
  auto text = [](std::string t) { return ContentBlock(ContentBlock::Text{std::move(t)}); };
  auto call = ContentBlock(ContentBlock::ToolUse{"c1", "grep", json::object()});
  struct Case {
    std::vector<Message> messages;
    std::string status, text;
  };
  // What decides is the last assistant message, even when a user message follows it. Its text
  // blocks are joined by a newline and the result is trimmed, so "  a" and "b  " give a, newline,
  // b. A tool call in it means the worker was cut off while still working, hence exhausted, with
  // or without text. Whitespace alone counts as no answer.
  const Case cases[] = {
      {{Message::user("task")}, "error", "Worker produced no assistant message."},
      {{Message{Role::Assistant, {text("  a"), text("b  ")}}, Message::user("later")}, "success", "a\nb"},
      {{Message{Role::Assistant, {text("so far"), call}}},
       "exhausted",
       "Worker hit max_iterations. Partial output:\n\nso far"},
      {{Message{Role::Assistant, {call}}},
       "exhausted",
       "Worker hit max_iterations without producing a final answer."},
      {{Message{Role::Assistant, {text(" \n ")}}}, "error", "Worker terminated with an empty final message."},
  };
  for (const auto& c : cases) {
    ConversationState state(user_, "s", {}, "m");
    for (const auto& m : c.messages) state.push_message(m, std::nullopt);
    auto outcome = delegation::extract_worker_outcome(state);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.text, c.text);
  }
}

TEST_F(Delegation, BothToolsAreOfferedAndTheirPersonaPropertiesTakeTheUsersPersonas) {
  make_persona("Analyst", "");
  auto registry = tool_sets::build_default_registry();
  // The checks below sit inside name tests, so a missing tool would skip them unnoticed without
  // these assertions.
  ASSERT_TRUE(registry.has_tool("delegate_task"));
  ASSERT_TRUE(registry.has_tool("spawn_subagents"));
  auto definitions = registry.definitions();
  // Changes the definitions in place for this user. With one stored persona, the enum has to be a
  // list of that single name.
  zarvo_backend::agent::agentic_loop::inject_persona_enum_into_delegation_tools(definitions, &pool(), user_);
  for (const auto& d : definitions) {
    if (d.name == "delegate_task") {
      EXPECT_EQ(d.input_schema.at_pointer("/properties/persona/enum"), json::parse(R"(["Analyst"])"));
      EXPECT_EQ(d.input_schema.at("required"),
                json::parse(R"(["task_description","expected_output_shape"])"));
    }
    if (d.name == "spawn_subagents") {
      EXPECT_EQ(d.input_schema.at_pointer("/properties/tasks/items/properties/persona/enum"),
                json::parse(R"(["Analyst"])"));
      EXPECT_EQ(d.input_schema.at_pointer("/properties/tasks/maxItems"), 10);
    }
  }
}

// ---- delegate_task -----------------------------------------------------------------------

TEST_F(Delegation, AWorkerRunsInItsOwnConversationAndHandsBackOnlyItsAnswer) {
  auto parent_process = running_parent_process();
  // The worker first asks for a tool; its second reply is held back for 600 ms, the window in
  // which the statuses below are read.
  server_.push(tool_reply({{"w1", "list_entity_types", "{}"}}));
  server_.push(text_reply("  the answer  ").pause_head(600ms));
  // delegate blocks until the worker has finished, so it runs on another thread while this one
  // looks at the database.
  auto run = std::async(std::launch::async, [&] {
    return delegate(
        R"({"task_description":"  x  ","expected_output_shape":"one line","success_criteria":" "})");
  });
  // While the worker's second model call waits: the parent delegates, the worker runs and
  // shows its last tool.
  ASSERT_TRUE(server_.wait_for_requests(2, 10s));
  EXPECT_EQ(status_of(parent_process), "delegating");
  // The forwarder writes the progress beside the turn: wait until it has.
  pg::Result during;
  // At most 400 tries 25 ms apart, about ten seconds. workers() is asked again each time, and the
  // row counts once its detail is written.
  for (int i = 0; i < 400; ++i) {
    during = pool().exec(
        "SELECT status, detail::text FROM processes WHERE object_id = ANY($1) AND detail IS NOT NULL",
        {pg::uuid_array(workers())});
    if (during.size() == 1) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(during.size(), 1);
  EXPECT_EQ(during[0].get<std::string>(0), "running");
  EXPECT_EQ(
      json::parse(during[0].get<std::string>(1)),
      json::parse(R"({"current_tool":"list_entity_types","iteration":1,"job_kind":"delegated_task_iteration",
                            "target_id":"1","target_kind":"delegated_task","target_label":"x"})"));
  // The answer comes back trimmed. get also waits for the thread, so the call is over before the
  // rows below are read.
  EXPECT_EQ(run.get(), "the answer");
  EXPECT_EQ(status_of(parent_process), "running");

  auto ids = workers();
  ASSERT_EQ(ids.size(), 1u);
  const Uuid worker = ids[0];
  auto row = store::get_session(pool(), worker, user_);
  EXPECT_EQ(row.parent_session_id, parent_);
  EXPECT_EQ(row.entry_point, "delegated_task");
  EXPECT_EQ(row.title, "Worker: x");
  EXPECT_EQ(row.model, "m");
  EXPECT_EQ(row.status, "active");
  // The caller's whole scope, entity types and rows included.
  EXPECT_EQ(row.input_entity_type_ids, std::vector<Uuid>{type_in_});
  EXPECT_EQ(row.output_entity_type_ids, std::vector<Uuid>{type_out_});
  EXPECT_EQ(row.input_row_ids, std::vector<Uuid>{row_in_});
  EXPECT_EQ(row.input_files, std::vector<std::string>{"/tmp/notes.md"});
  EXPECT_EQ(row.write_folders, std::vector<std::string>{"/tmp/out"});
  EXPECT_TRUE(row.scope_to_paths);
  EXPECT_EQ(row.enabled_tools, std::vector<std::string>{"list_entity_types"});
  EXPECT_TRUE(row.system_prompt.ends_with(delegation::kFinalMessageInstruction));
  EXPECT_EQ(row.total_input_tokens, 31);
  EXPECT_EQ(row.total_output_tokens, 10);

  auto messages = store::load_messages(pool(), worker);
  ASSERT_EQ(messages.size(), 4u);
  // The task is trimmed to x, and the one-space criteria leave no section of their own.
  EXPECT_EQ(json::serialize(messages[0].content),
            R"([{"text":"--- Task ---\nx\n\n--- Expected output shape ---\none line","type":"text"}])");
  EXPECT_EQ(
      count("SELECT count(*) FROM agent_steps WHERE session_id = $1 AND step_type = 'tool_call'", worker), 1);
  // The caller's conversation gets none of the worker's steps or messages; it learns the result
  // through the returned text.
  EXPECT_EQ(count("SELECT count(*) FROM agent_steps WHERE session_id = $1", parent_), 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", parent_), 0);

  // current_tool stays in detail after the end, so the last tool remains visible on a finished
  // process.
  auto after = pool().exec(
      "SELECT status, label, stopped_at IS NOT NULL, detail->>'current_tool', model_name "
      "FROM processes WHERE object_id = $1",
      {pg::uuid(worker)});
  ASSERT_EQ(after.size(), 1);
  EXPECT_EQ(after[0].get<std::string>(0), "done");
  EXPECT_EQ(after[0].get<std::string>(1), "Delegated Task \u00b7 x");
  EXPECT_TRUE(after[0].get<bool>(2));
  EXPECT_EQ(after[0].get<std::string>(3), "list_entity_types");

  auto events = drain_events();
  // One start and one end: the worker's own tool and text events are not passed on to the caller's
  // channel.
  ASSERT_EQ(events.size(), 2u);
  const auto* started = events[0].get_if<AgentEvent::DelegationStarted>();
  const auto* ended = events[1].get_if<AgentEvent::DelegationEnded>();
  ASSERT_TRUE(started && ended);
  EXPECT_EQ(started->tool_use_id, "toolu_parent");
  EXPECT_EQ(started->worker_session_id, worker);
  EXPECT_EQ(started->task_description, "x");
  EXPECT_EQ(ended->status, "success");
  // The worker's first model request carries its prompt and never a delegation tool.
  auto first = json::parse(server_.requests()[0].body);
  std::vector<std::string> offered;
  for (const auto& t : first.at("tools").as_array())
    offered.emplace_back(t.at("function").at("name").as_string());
  EXPECT_NE(std::find(offered.begin(), offered.end(), "list_entity_types"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "delegate_task"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "spawn_subagents"), offered.end());
}

TEST_F(Delegation, AWorkerThatKeepsCallingToolsIsExhaustedAndOneWithoutTextIsAnError) {
  // Twelve replies, each with text and another tool call, equal the worker's limit: the twelfth is
  // the last request and its text, step 11, becomes the partial output. The arguments differ from
  // reply to reply.
  for (int i = 0; i < 12; ++i)
    server_.push(text_and_calls("step " + std::to_string(i), {{"c" + std::to_string(i), "list_entity_types",
                                                               "{\"i\":" + std::to_string(i) + "}"}}));
  EXPECT_EQ(delegate(R"({"task_description":"loop","expected_output_shape":"s"})"),
            "Worker hit max_iterations. Partial output:\n\nstep 11");
  EXPECT_EQ(server_.requests().size(), 12u);
  auto exhausted = workers();
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(pool()
                .exec("SELECT status FROM processes WHERE object_id = $1", {pg::uuid(exhausted[0])})
                .one()
                .get<std::string>(0),
            "failed");
  const auto events = drain_events();  // `ended` points into it
  auto ended = events.back().get_if<AgentEvent::DelegationEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "exhausted");

  server_.push(text_reply("   "));
  EXPECT_EQ(delegate(R"({"task_description":"blank","expected_output_shape":"s"})"),
            "Worker terminated with an empty final message.");
}

TEST_F(Delegation, InputChecksComeFirstAndWriteNothing) {
  delegation::DelegateTaskTool tool;
  struct Case {
    std::string args, message;
  };
  // Checks run from task_description to expected_output_shape to persona. A number or a non-object
  // argument reads as a missing field, while a present but blank string has its own message.
  const Case cases[] = {
      {R"({})", "Invalid input: missing 'task_description'"},
      {R"([1,2])", "Invalid input: missing 'task_description'"},
      {R"({"task_description":7,"expected_output_shape":"s"})", "Invalid input: missing 'task_description'"},
      {R"({"task_description":" \n ","expected_output_shape":"s"})",
       "Invalid input: 'task_description' must not be empty"},
      {R"({"task_description":"t"})", "Invalid input: missing 'expected_output_shape'"},
      {R"({"task_description":"t","expected_output_shape":"  "})",
       "Invalid input: 'expected_output_shape' must not be empty"},
      {R"({"task_description":"t","expected_output_shape":"s","persona":"nobody"})",
       "Invalid input: unknown persona: 'nobody' \u2014 see the 'Available Personas' section of your system "
       "prompt for valid names"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(tool, c.args), c.message) << c.args;
  // Letter case counts in a persona name.
  make_persona("Coder", "");
  EXPECT_NE(refusal(tool, R"({"task_description":"t","expected_output_shape":"s","persona":"coder"})")
                .find("unknown persona: 'coder'"),
            std::string::npos);
  // The arguments are empty as well, so this shows that the session is checked before the input.
  ctx_.session_id.reset();
  EXPECT_EQ(refusal(tool, "{}"),
            "Internal error: delegate_task called outside an agent session \u2014 no session_id on context");
  EXPECT_TRUE(workers().empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(Delegation, ANamedPersonaCannotWidenAReadOnlyCallersTools) {
  auto coding = expansion("Coding");
  // The fixture is meaningful only if the persona's own preset holds the tools in question.
  EXPECT_NE(std::find(coding.begin(), coding.end(), "write_file"), coding.end());
  EXPECT_NE(std::find(coding.begin(), coding.end(), "create_row"), coding.end());
  // Both have to change: the tool finds its caller through ctx_.session_id, while workers()
  // searches by parent_.
  parent_ = make_parent(expansion("Read-only"));
  ctx_.session_id = parent_;
  make_persona("Engineer", "Coding");
  server_.push(text_reply("done"));
  EXPECT_EQ(delegate(R"({"task_description":"t","expected_output_shape":"s","persona":" Engineer "})"),
            "done");
  auto ids = workers();
  ASSERT_EQ(ids.size(), 1u);
  auto row = store::get_session(pool(), ids[0], user_);
  ASSERT_TRUE(row.enabled_tools);
  // An empty list would let the loop below pass without checking a tool.
  EXPECT_FALSE(row.enabled_tools->empty());
  for (const auto& name : *row.enabled_tools) {
    // The persona's preset holds write_file and create_row, but the caller's read-only list has to
    // win, so no tool from the writing or executing categories may remain.
    auto category = category_of(name);
    EXPECT_TRUE(category != "entity_write" && category != "filesystem" && category != "execution") << name;
    EXPECT_NE(name, "delegate_task");
    EXPECT_NE(name, "spawn_subagents");
  }
  EXPECT_TRUE(row.system_prompt.starts_with("You are Engineer."));
  EXPECT_TRUE(row.persona_id);
}

// ---- spawn_subagents ----------------------------------------------------------------------

TEST_F(Delegation, ABatchRunsEveryTaskAndCountsAFailedOneAsAnError) {
  auto parent_process = running_parent_process();
  // Two replies for three tasks: b names an unknown persona and fails before a model call, so the
  // second reply goes to c.
  server_.push(text_reply("first"));
  server_.push(text_reply("third"));
  // A blank label falls back to Task 2 and a blank persona counts as none, but a non-blank label
  // is kept with its spaces.
  auto result = json::parse(spawn::SpawnSubagentsTool()
                                .call(json::parse(R"({"tasks":[
      {"task_description":"a","expected_output_shape":"s"},
      {"task_description":"b","expected_output_shape":"s","persona":"Ghost","label":"  "},
      {"task_description":"c","expected_output_shape":"s","label":" L ","persona":"  "}]})"),
                                      ctx_)
                                .content);
  // A failed task does not throw or stop the batch; it is counted and the task after it still
  // runs.
  EXPECT_EQ(result.at("summary"), "2/3 succeeded, 0 exhausted, 1 errored");
  EXPECT_EQ(result.at("success_count"), 2);
  EXPECT_EQ(result.at("error_count"), 1);
  EXPECT_EQ(result.at("total"), 3);
  const auto& tasks = result.at("tasks").as_array();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].at("summary"), "first");
  EXPECT_EQ(tasks[0].at("label"), "Task 1");
  // No conversation was created for b, so there is no id to report.
  EXPECT_TRUE(tasks[1].at("child_session_id").is_null());
  EXPECT_EQ(tasks[1].at("label"), "Task 2");
  EXPECT_EQ(tasks[1].at("status"), "error");
  EXPECT_EQ(
      tasks[1].at("summary"),
      "unknown persona: 'Ghost' \u2014 see the 'Available Personas' section of your system prompt for valid "
      "names");
  EXPECT_EQ(tasks[2].at("label"), " L ");
  EXPECT_EQ(tasks[2].at("index"), 2);
  EXPECT_EQ(workers().size(), 2u);
  EXPECT_EQ(status_of(parent_process), "running");
  auto labels = pool().exec("SELECT label FROM processes WHERE object_id = ANY($1) ORDER BY started_at",
                            {pg::uuid_array(workers())});
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[1].get<std::string>(0), "Subagent \u00b7  L  \u00b7 c");
  auto events = drain_events();
  // Two events for each task that ran; b sends none. The start of c comes after the end of a, so
  // the tasks run one after another.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].get_if<AgentEvent::DelegationStarted>());
  EXPECT_TRUE(events[1].get_if<AgentEvent::DelegationEnded>());
  EXPECT_TRUE(events[2].get_if<AgentEvent::DelegationStarted>());
}

TEST_F(Delegation, ABatchIsCheckedWholeBeforeAnyTaskRuns) {
  spawn::SpawnSubagentsTool tool;
  std::string eleven = R"({"tasks":[)";
  for (int i = 0; i < 11; ++i)
    eleven += std::string(i ? "," : "") + R"({"task_description":"t","expected_output_shape":"s"})";
  eleven += "]}";
  struct Case {
    std::string args, message;
  };
  // Null and an object are refused as the wrong type, while an absent tasks is reported as
  // missing. Errors inside the array name the entry by its index from 0. In the last row both
  // entries are faulty and the first one is reported.
  const Case cases[] = {
      {R"({})", "Invalid input: missing 'tasks' array"},
      {R"({"tasks":null})",
       "Invalid input: invalid 'tasks' array: invalid type, expected an array of task objects"},
      {R"({"tasks":{"task_description":"t"}})",
       "Invalid input: invalid 'tasks' array: invalid type, expected an array of task objects"},
      {R"({"tasks":[]})", "Invalid input: 'tasks' must contain at least one entry"},
      {eleven, "Invalid input: too many tasks (11); the per-call cap is 10"},
      {R"({"tasks":[{"expected_output_shape":"s"}]})",
       "Invalid input: invalid 'tasks' array: tasks[0]: missing field `task_description`"},
      {R"({"tasks":[{"task_description":"t","expected_output_shape":"s","label":3}]})",
       "Invalid input: invalid 'tasks' array: tasks[0].label: invalid type, expected a string"},
      {R"({"tasks":[{"task_description":"t","expected_output_shape":" "},{"task_description":" ","expected_output_shape":"s"}]})",
       "Invalid input: tasks[0].expected_output_shape must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(tool, c.args), c.message) << c.args;
  // The refusal comes before a conversation, a process or a model request is made for an entry.
  EXPECT_TRUE(workers().empty());
  EXPECT_EQ(count("SELECT count(*) FROM processes WHERE user_id = $1", user_), 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Delegation, AStoppedBatchStartsNoFurtherTaskAndLeavesNothingRunning) {
  auto parent_process = running_parent_process();
  std::stop_source stop;
  ctx_.stop = stop.get_token();
  // The first worker's model stays silent, so the batch is held in task a until the stop.
  server_.push(zarvo_test::Reply::silence());
  auto run = std::async(std::launch::async, [&] {
    return spawn::SpawnSubagentsTool().call(json::parse(R"({"tasks":[
      {"task_description":"a","expected_output_shape":"s"},
      {"task_description":"b","expected_output_shape":"s"}]})"),
                                            ctx_);
  });
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  EXPECT_EQ(status_of(parent_process), "delegating");
  stop.request_stop();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  // get rethrows an exception from the thread, so the batch has to return normally after a stop.
  run.get();
  auto ids = workers();
  // b gets no conversation, and no model request is sent for it.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(server_.requests().size(), 1u);
  // The stopped_at condition is part of the check: without an end time no row would come back.
  EXPECT_EQ(pool()
                .exec("SELECT status FROM processes WHERE object_id = $1 AND stopped_at IS NOT NULL",
                      {pg::uuid(ids[0])})
                .one()
                .get<std::string>(0),
            "failed");
  EXPECT_EQ(status_of(parent_process), "running");
  // The task message the worker got is stored.
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1 AND role = 'user'", ids[0]), 1);
}

}  // namespace
