// Agent-mode workflow runs against the real database and a scripted OpenAI-compatible service on
// 127.0.0.1: the preparation of each row's session, the agent run of one session with its steps,
// messages, tokens and end-of-run row updates, and the run task with its events, concurrency
// modes, stops, process slot and the run's one closing status.
#include "automation/workflows/agent_workflow_run.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abort_handles.hpp"
#include "automation/workflows/workflow_run_control_service.hpp"
#include "backend/entity_test_support.hpp"
#include "backend/workflows/run_stream_support.hpp"
#include "error.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "services/llm/local_provider_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_run_streams.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
namespace gate = zarvo_backend::services::process_gate;
namespace streams = zarvo_backend::services::workflow_run_streams;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_run_test::drain;
using zarvo_run_test::Event;
using zarvo_run_test::names;
using zarvo_run_test::text_answer;
using zarvo_test::Reply;

// All three columns are optional, so a row made with a title alone is valid and has no status key
// until something writes one. The contact column is an email, which gives the end-of-run test a
// value that the row service refuses.
constexpr const char* kTaskFields = R"([{"name":"title","field_type":"text","required":false},
    {"name":"status","field_type":"text","required":false},
    {"name":"contact","field_type":"email","required":false}])";

// With the default finish the agent loop runs the tool and asks again, so a second reply must be
// queued. With another finish the same call arrives but the iteration counts as an error. The
// usage of 11 and 7 tokens is part of the sums checked later.
Reply tool_answer(const std::string& finish = "tool_calls") {
  return Reply::sse({sse::tool_calls({{0, "call_1", "list_entity_types", "{}"}}), sse::finish(finish),
                     sse::usage(11, 7), std::string(sse::kDone)});
}

// An answer a provider-side filter ended: the loop reports it as an error.
Reply filtered_answer() {
  // The text is cut short on purpose. The 2 output tokens come back in the expected error, which
  // ends with "Output: 2 tokens."
  return Reply::sse(
      {sse::text("half an answ"), sse::finish("content_filter"), sse::usage(5, 2), std::string(sse::kDone)});
}

// An answer with nothing in it and no output tokens.
Reply empty_answer() {
  // The 20 input tokens with no output are what the "no output" error reports, so a change here
  // changes the text that test expects.
  return Reply::sse({sse::finish("stop"), sse::usage(20, 0), std::string(sse::kDone)});
}

// Defaults give a valid workflow, so a test names only what it varies. An unset list is stored as
// SQL NULL, which is not the same as an empty array. The name holds quotes to show that it goes
// into prompts, messages and titles unescaped.
struct WorkflowSpec {
  std::string name = "Enrich \"tasks\"";
  std::optional<std::vector<std::string>> enabled_tools;
  std::string config = R"({"mode":"fast"})";
  std::string constraints = "[]";
  std::optional<std::vector<std::string>> read_roots;
};

// Each test gets its own scripted service, user and entity type. The abort handles and the run
// registry are shared with the run that start() launches, so a test can stop a session or attach
// to a run from outside while it goes on.
class AgentRuns : public zarvo_test::DatabaseSuite {
 protected:
  // The provider points at the scripted service, so no request leaves the machine. The type gets
  // its id here, and row() and workflow() need it.
  void SetUp() override {
    provider_ = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", server_.url("/v1"), "test-model"));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    type_ = zarvo_entity_test::create_shared_type(pool(), user_, kTaskFields, "Tasks");
  }

  // The title and the extra members are pasted into the JSON text as they are, so the caller
  // escapes quotes and starts the extra part with a comma: row("Titled", ",\"name\":42") stores
  // {"title":"Titled","name":42}.
  Uuid row(const std::string& title, const std::string& extra = "") {
    return zarvo_entity_test::insert_shared_row(pool(), type_, user_,
                                                R"({"title":")" + title + "\"" + extra + "}");
  }

  // The same type serves as input and output. The workflow is written with plain SQL and then read
  // back through the service, so the run gets the model that the service builds from the stored
  // columns.
  wf::UnifiedWorkflow workflow(const WorkflowSpec& spec = {}) {
    const auto id =
        pool()
            .exec(
                "INSERT INTO unified_workflows (user_id, name, description, input_entity_type_ids, "
                "output_entity_type_id, enabled_tools, config, row_write_constraints, "
                "allowed_fs_roots) VALUES ($1, $2, 'Per task', $3, $4, $5, $6, $7, $8) "
                "RETURNING workflow_id",
                {pg::uuid(user_), pg::text(spec.name), pg::jsonb("[\"" + type_.str() + "\"]"),
                 pg::uuid(type_), spec.enabled_tools ? pg::text_array(*spec.enabled_tools) : pg::null(1009),
                 pg::jsonb(spec.config), pg::jsonb(spec.constraints),
                 spec.read_roots ? pg::text_array(*spec.read_roots) : pg::null(1009)})
            .one()
            .get<Uuid>(0);
    // Both steps hold placeholders that the preparation fills in. For a row titled "Titled" and
    // the default config they become {"row":"Titled","cfg":"fast"} and "Mark Titled done". The
    // tool step has no content and the prompt step has no tool, hence the NULLs.
    pool().exec(
        "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, tool_name, tool_input, "
        "content) VALUES ($1, 1, 'tool_call', 'get_row', "
        "'{\"row\":\"${input_row.title}\",\"cfg\":\"${workflow.config.mode}\"}', NULL), "
        "($1, 2, 'user_prompt', NULL, NULL, 'Mark ${input_row.title} done')",
        {pg::uuid(id)});
    return zarvo_backend::services::unified_workflow_service::get_workflow(pool(), id, user_).workflow;
  }

  // Preparation happens inside this call: a refused or failed one throws here, while what goes
  // wrong later arrives as an event on the returned receiver. The rows may still be running when
  // it returns, which lets a test act in the middle of a run.
  platform::Receiver<zarvo_backend::models::orchestration::SseFrame> start(
      const wf::UnifiedWorkflow& w, std::vector<Uuid> rows, wf::ConcurrencyMode mode = {},
      std::optional<std::vector<wf::EndOfRunRowUpdate>> updates = {}, Uuid process_id = {}) {
    runs::AgentWorkflowRun run;
    run.pool = shared_pool();
    run.provider = provider_;
    run.abort_handles = handles_;
    run.registry = registry_;
    run.gate = gate_;
    run.workflow = w;
    run.row_ids = std::move(rows);
    run.user_id = user_;
    run.process_id = process_id;
    // No test answers an approval request, so a tool that waited for one would hang the run.
    run.require_approval = false;
    run.concurrency = mode;
    run.end_of_run_row_updates = std::move(updates);
    return runs::run_agent_workflow(std::move(run));
  }

  // Reads the stream to its end, so use it only where every scripted reply finishes by itself. A
  // test that has to stop a row or watch it midway calls start() and drains later.
  std::vector<Event> run_all(const wf::UnifiedWorkflow& w, std::vector<Uuid> rows,
                             wf::ConcurrencyMode mode = {},
                             std::optional<std::vector<wf::EndOfRunRowUpdate>> updates = {}) {
    auto events = start(w, std::move(rows), mode, std::move(updates));
    return drain(events);
  }

  // The array comparison matches a session that carries exactly this one row. A row prepared twice
  // would have two such sessions, so call this only for a row that went through one preparation.
  Uuid session_of(const Uuid& row_id) {
    return pool()
        // A worker the row's session delegates to carries the same rows: the row's own session
        // is the one without a parent.
        .exec("SELECT session_id FROM agent_sessions WHERE input_row_ids = ARRAY[$1]::uuid[] "
              "AND parent_session_id IS NULL",
              {pg::uuid(row_id)})
        .one()
        .get<Uuid>(0);
  }
  // A session that was prepared but never ran gives just "workflow_start". The cancel tests use
  // that to tell a prepared row from a started one.
  std::vector<std::string> step_types(const Uuid& session) {
    std::vector<std::string> out;
    for (auto r : pool().exec("SELECT step_type FROM agent_steps WHERE session_id = $1 ORDER BY step_order",
                              {pg::uuid(session)}))
      out.push_back(r.get<std::string>(0));
    return out;
  }
  // The query takes the id as its single parameter and must return one 64-bit integer. count(*)
  // already does; a narrower column needs a cast to int8, as in the token check of the stopped
  // row.
  std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
  std::string run_status(const Uuid& run) {
    return pool()
        .exec("SELECT status::text FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run)})
        .one()
        .get<std::string>(0);
  }
  // An empty optional means the column is NULL, which is what completed and cancelled runs are
  // expected to keep.
  std::optional<std::string> run_error(const Uuid& run) {
    return pool()
        .exec("SELECT error_message FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run)})
        .one()
        .get<std::optional<std::string>>(0);
  }
  bj::value row_data(const Uuid& row) {
    return bj::parse(pool()
                         .exec("SELECT data::text FROM custom_entity_rows WHERE row_id = $1", {pg::uuid(row)})
                         .one()
                         .get<std::string>(0));
  }
  // Waits until a request whose body holds `needle` reached the service.
  bool wait_for_request_with(const std::string& needle) {
    // 2000 tries with 10 ms between them wait for about 20 seconds. After that the result is
    // false, so the caller's ASSERT fails with a clear place instead of the test hanging.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : server_.requests())
        if (r.body.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The index of the first request that holds `needle`; -1 when none does.
  int first_request_with(const std::string& needle) {
    // The list is copied once, so the indexes belong to one snapshot even if further requests
    // arrive. Comparing two results shows which request came first.
    auto all = server_.requests();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].body.find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  // Declared before the other members, so it is destroyed after them: the provider that holds its
  // URL goes first.
  zarvo_test::FakeLlmServer server_;
  std::shared_ptr<zarvo_llm_core::openai::OpenAIProvider> provider_;
  // Keyed by run ids and session ids alike. Stopping a run's entry ends the whole run, while a
  // session's entry ends that session alone.
  std::shared_ptr<zarvo_backend::AbortHandles> handles_ = std::make_shared<zarvo_backend::AbortHandles>();
  std::shared_ptr<streams::WorkflowRunRegistry> registry_ = std::make_shared<streams::WorkflowRunRegistry>();
  // Null unless a test loads one. The slot tests must set it before start(), because start()
  // copies the pointer into the run.
  std::shared_ptr<gate::ProcessGate> gate_;
  Uuid user_ = Uuid::v4();
  Uuid type_;
};

// ---- Preparation ---------------------------------------------------------------------------

TEST_F(AgentRuns, EachRowGetsASessionUnderTheRunWithItsValuesInThePlaybook) {
  // One character over the limit of the label: 61 characters are cut to 60 and get "..." after
  // them.
  const std::string long_title(61, 'x');
  struct Case {
    Uuid row;
    std::string label;
  };
  // The row has a usable title and a name that is a number. The expected label is neither of them
  // but the first eight characters of the row id, so a name that is not a string does not fall
  // through to the title.
  const Uuid numbered = row("Titled", R"(,"name":42)");
  const Case cases[] = {
      {row("Write \\\"docs\\\""), "Write \"docs\""},
      {numbered, numbered.str().substr(0, 8)},
      {row(long_title), std::string(60, 'x') + "..."},
  };
  // The guardrail and the read root have to travel from the workflow's columns into the tool
  // context of each prepared session, where they are checked below.
  auto w = workflow({.enabled_tools = std::vector<std::string>{"list_entity_types"},
                     .constraints = R"([{"entity_type_id":")" + type_.str() +
                                    R"(","column":"status","allowed_values":["done"]}])",
                     .read_roots = std::vector<std::string>{"/srv/notes"}});
  // The model is given with blanks around it and is expected trimmed, both in the state and in the
  // stored session. The last argument is the approval flag, true here although start() uses false,
  // so that its way into the tool context can be seen.
  auto setup = runs::agent_run_setup(
      shared_pool(), provider_, w,
      zarvo_backend::services::unified_workflow_service::load_steps(pool(), w.workflow_id),
      std::string("  pinned-model  "), true);
  // No run row is written in this test. The preparation only needs an id to store as the session's
  // entry point, so a fresh one will do.
  setup.run_id = Uuid::v4();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto data = zarvo_backend::services::entity_row_service::get_entity_row(pool(), user_, c.row);
    auto prep = runs::prepare_agent_run(setup, data);
    // Neither the workflow name nor the label is escaped inside the surrounding quotes, so doubled
    // quotes are expected: \"Enrich \"tasks\"\".
    EXPECT_EQ(prep.user_message,
              "Execute the \"Enrich \"tasks\"\" workflow on the row: \"" + c.label +
                  "\". The row data is in your context \u2014 use it directly, don't query "
                  "for it.");
    EXPECT_EQ(prep.input_row_id, c.row);
    EXPECT_EQ(prep.state.session_id, prep.session_id);
    EXPECT_EQ(prep.state.enabled_tools, std::vector<std::string>{"list_entity_types"});
    EXPECT_EQ(prep.state.model, "pinned-model");
    EXPECT_EQ(prep.tool_context.session_id, prep.session_id);
    EXPECT_TRUE(prep.tool_context.require_approval);
    EXPECT_FALSE(prep.tool_context.is_local);
    EXPECT_EQ(prep.tool_context.read_roots, std::vector<std::string>{"/srv/notes"});
    // The workflow's roots allow reading only. The write roots must stay empty, or a workflow with
    // read access could change files.
    EXPECT_TRUE(prep.tool_context.write_roots.empty());
    EXPECT_EQ(prep.tool_context.row_write_constraints.size(), 1u);
    EXPECT_EQ(prep.tool_context.llm, provider_);
    // The output type is already an input type: listed once.
    EXPECT_EQ(prep.state.scope.input_entity_type_ids, std::vector<Uuid>{type_});
    EXPECT_EQ(prep.state.scope.output_entity_type_ids, std::vector<Uuid>{type_});

    // The stored session has to agree with the state kept in memory, above all in prompt and
    // model: the loop works from the state, while later readers see only the table.
    auto session =
        pool()
            .exec(
                "SELECT entry_point, entry_point_id, title, enabled_tools, input_row_ids, "
                "input_entity_type_ids, system_prompt, model FROM agent_sessions WHERE session_id = $1",
                {pg::uuid(prep.session_id)})
            .one();
    EXPECT_EQ(session.get<std::string>(0), "workflow_run");
    EXPECT_EQ(session.get<Uuid>(1), setup.run_id);
    EXPECT_EQ(session.get<std::string>(2),
              "Workflow: Enrich \"tasks\" (row " + c.row.str().substr(0, 8) + ")");
    EXPECT_EQ(session.get<std::vector<std::string>>(3), std::vector<std::string>{"list_entity_types"});
    EXPECT_EQ(session.get<std::vector<Uuid>>(4), std::vector<Uuid>{c.row});
    EXPECT_EQ(session.get<std::vector<Uuid>>(5), std::vector<Uuid>{type_});
    const auto prompt = session.get<std::string>(6);
    EXPECT_EQ(prompt, prep.state.system_prompt);
    EXPECT_EQ(session.get<std::string>(7), "pinned-model");
    const std::string note =
        "\n\n**IMPORTANT:** You are running this workflow on a SPECIFIC row provided in the 'Focused Data' "
        "section above. Use that row's data directly \u2014 do NOT query the entire entity type. The data "
        "you "
        "need is already in your context.\n";
    // The size is in bytes: the em dash takes three in UTF-8. It guards the literal, which is
    // split over several lines, against a lost or doubled space.
    EXPECT_EQ(note.size(), 227u);
    // Without this check a prompt shorter than the note would make the unsigned subtraction below
    // wrap around, and substr would throw instead of giving a readable failure.
    ASSERT_GE(prompt.size(), note.size());
    EXPECT_EQ(prompt.substr(prompt.size() - note.size()), note);
    EXPECT_NE(prompt.find("Follow this workflow: **Enrich \"tasks\"**"), std::string::npos);
    EXPECT_NE(prompt.find("## Focused Data"), std::string::npos);
    // Every default tool is named in the prompt, whatever the allow-list.
    EXPECT_NE(prompt.find("write_file"), std::string::npos);

    // Preparation writes exactly one step. Its tool_input holds the whole playbook as a JSON array
    // with the placeholders already replaced, so the record shows what this row was asked to do.
    auto start =
        pool()
            .exec("SELECT step_type, content, tool_input::text FROM agent_steps WHERE session_id = $1",
                  {pg::uuid(prep.session_id)})
            .one();
    EXPECT_EQ(start.get<std::string>(0), "workflow_start");
    EXPECT_EQ(start.get<std::string>(1), "Workflow: Enrich \"tasks\"");
    auto steps = bj::parse(start.get<std::string>(2));
    // The title is read from the loaded row rather than from the label, since the long title is
    // shortened only in the label and goes into the playbook in full.
    const std::string title = bj::value_to<std::string>(data.data.at("title"));
    EXPECT_EQ(steps.at(0).at("tool_input"), (bj::object{{"row", title}, {"cfg", "fast"}}));
    EXPECT_EQ(steps.at(1).at("content"), bj::value("Mark " + title + " done"));
  }
}

// A cap that is negative, fractional or a string is read as 0 and does not refuse the run. A
// config that is JSON null instead of an object gives the same zeros, and the iteration limit and
// the default model are untouched by any of these configs.
TEST_F(AgentRuns, TheWorkflowsSpendCapsTakeOnlyIntegers) {
  struct Case {
    std::string config;
    std::uint64_t input, total, cost;
  };
  const Case cases[] = {
      {R"({"max_total_tokens":-5})", 0, 0, 0},
      {R"({"max_total_tokens":1.5})", 0, 0, 0},
      {R"({"max_total_tokens":"100"})", 0, 0, 0},
      {R"({"max_input_tokens":7,"max_total_tokens":100,"max_cost_micro_usd":2500})", 7, 100, 2500},
      {"null", 0, 0, 0},
  };
  // One row serves all the cases. Each preparation adds another session for it, which does no harm
  // here because the sessions are never looked up by row.
  const auto r = zarvo_backend::services::entity_row_service::get_entity_row(pool(), user_, row("capped"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto setup = runs::agent_run_setup(shared_pool(), provider_, workflow({.config = c.config}), {},
                                       std::nullopt, false);
    setup.run_id = Uuid::v4();
    const auto limits = runs::prepare_agent_run(setup, r).loop_limits;
    EXPECT_EQ(limits.max_input_tokens, c.input);
    EXPECT_EQ(limits.max_total_tokens, c.total);
    EXPECT_EQ(limits.max_cost_micro_usd, c.cost);
    EXPECT_EQ(limits.max_iterations, 12u);
    EXPECT_EQ(setup.model, "claude-sonnet-4-20250514");
  }
}

// A run with no model of its own talks in local mode to the active local provider, so it asks for
// that provider's model; the built-in cloud model is only the fallback of cloud providers.
TEST_F(AgentRuns, WithoutAModelOfItsOwnALocalModeRunUsesTheLocalProvidersModel) {
  namespace local = zarvo_backend::services::local_provider_service;
  const auto provider =
      local::create(pool(), user_, {"lab box", "custom", server_.url("/v1"), "qwen-lab", std::nullopt}).id;
  // The cases fix the precedence: a model named by the run or by the workflow beats the local
  // provider's model, and the local provider's model beats the built-in one, but only in local
  // mode.
  struct Case {
    std::string what;
    bool use_local;
    std::string config;
    std::optional<std::string> override_model;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"cloud mode, nothing pinned", false, "{}", std::nullopt, "claude-sonnet-4-20250514"},
           {"local mode", true, "{}", std::nullopt, "qwen-lab"},
           {"local mode, the workflow's own model", true, R"({"model_id":"wf-model"})", std::nullopt,
            "wf-model"},
           {"local mode, the run's own model", true, "{}", std::string("run-model"), "run-model"},
       }) {
    // The local provider is active in the cloud case too. An active provider alone must not change
    // the model; the use_local switch decides.
    local::set_active(pool(), user_, provider);
    local::set_use_local(pool(), user_, c.use_local);
    const auto setup = runs::agent_run_setup(shared_pool(), provider_, workflow({.config = c.config}), {},
                                             c.override_model, false);
    EXPECT_EQ(setup.model, c.expected) << c.what;
  }
}

// The good row comes first in each run, so a refusal caused by the second row also shows that no
// session was already written for the first. The rows and the guardrails are therefore checked
// before the run row is inserted.
TEST_F(AgentRuns, AMissingOrForeignRowOrBadGuardrailsRefuseTheRunBeforeAnythingIsWritten) {
  const Uuid stranger = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(stranger)});
  // The stranger's type has the same columns as the user's own, so ownership is the only thing
  // that can refuse the row.
  const auto foreign_type = zarvo_entity_test::create_shared_type(pool(), stranger, kTaskFields, "Theirs");
  const auto foreign =
      zarvo_entity_test::insert_shared_row(pool(), foreign_type, stranger, R"({"title":"t"})");
  struct Case {
    std::string what;
    WorkflowSpec spec;
    Uuid bad_row;
    AppError::Kind kind;
    std::string text;
  };
  // A foreign row gives the same kind and text as a missing one, so the caller cannot learn that
  // it exists. In the guardrails case both rows are fine and the constraints are an object instead
  // of an array. Its empty text means that only the message's prefix is compared.
  const Case cases[] = {
      {"missing row", {}, Uuid::v4(), AppError::Kind::NotFound, "not found"},
      {"foreign row", {}, foreign, AppError::Kind::NotFound, "not found"},
      {"guardrails", {.constraints = R"({"column":"status"})"}, row("fine"), AppError::Kind::BadRequest, ""},
  };
  const auto sessions_before = count("SELECT count(*) FROM agent_sessions WHERE user_id = $1", user_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = workflow(c.spec);
    try {
      (void)start(w, {row("good"), c.bad_row});
      ADD_FAILURE() << "the run started";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (!c.text.empty()) EXPECT_EQ(e.text(), c.text);
      if (c.text.empty()) EXPECT_EQ(e.text().rfind("row_write_constraints: ", 0), 0u) << e.text();
    }
    EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE workflow_id = $1", w.workflow_id), 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM agent_sessions WHERE user_id = $1", user_), sessions_before);
  EXPECT_TRUE(server_.requests().empty());
}

// ---- One session's agent run ---------------------------------------------------------------

TEST_F(AgentRuns, ThreeRowsInTurnReportEachRowAndCloseTheRunOnceAsFailed) {
  // The default mode runs one row after another. The queued replies are handed out in order, so
  // they reach the intended rows only because of that; a parallel mode would mix them up.
  const auto a = row("alpha"), b = row("bravo"), c = row("charlie");
  // alpha: a tool call and an answer; bravo: two answers a filter ended; charlie: an empty answer.
  server_.push(tool_answer());
  server_.push(text_answer("Done with alpha"));
  // The first error does not end bravo's loop. The tool call ended by the filter is recorded as an
  // error and the loop asks again, which is why bravo uses two replies.
  server_.push(tool_answer("content_filter"));
  server_.push(filtered_answer());
  server_.push(empty_answer());
  auto events = run_all(workflow(), {a, b, c});

  // All the rows are announced before the first one finishes. A row_start therefore means that the
  // row's session exists, not that its agent has begun.
  ASSERT_EQ(names(events), (std::vector<std::string>{"run_start", "row_start", "row_start", "row_start",
                                                     "row_done", "row_done", "row_done", "run_done"}));
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  const std::vector<Uuid> sessions = {session_of(a), session_of(b), session_of(c)};
  bj::array session_texts;
  for (const auto& s : sessions) session_texts.emplace_back(s.str());
  EXPECT_EQ(events[0].data,
            (bj::object{{"run_id", run_id.str()}, {"total_rows", 3}, {"session_ids", session_texts}}));
  for (std::size_t i = 0; i < 3; ++i) {
    const Uuid rows[] = {a, b, c};
    EXPECT_EQ(events[1 + i].data, (bj::object{{"run_id", run_id.str()},
                                              {"row_id", rows[i].str()},
                                              {"session_id", sessions[i].str()},
                                              {"index", i},
                                              {"total", 3}}));
  }
  // A row that went well has no error_message member at all.
  EXPECT_EQ(events[4].data, (bj::object{{"run_id", run_id.str()},
                                        {"row_id", a.str()},
                                        {"session_id", sessions[0].str()},
                                        {"status", "ok"}}));
  EXPECT_EQ(events[5].data.at("status"), "error");
  // Iteration 2 is the filtered answer, with its 2 output tokens. The row reports its last error,
  // while the one from iteration 1 is kept only as a step.
  const std::string second_error =
      "LLM iteration 2 ended with an unrecognized finish_reason (often `content_filter`, a provider-side "
      "policy block, or an error chunk). Output: 2 tokens.";
  EXPECT_EQ(events[5].data.at("error_message"), bj::value(second_error));
  EXPECT_EQ(
      events[6].data.at("error_message"),
      bj::value(
          "agent loop produced no output (20 input tokens consumed, no assistant message, no error event) "
          "\u2014 likely an empty / timed-out LLM response. See backend logs at run_id=" +
          run_id.str() + " for the upstream provider error."));
  EXPECT_EQ(events[7].data.at("ok_count"), 1);
  EXPECT_EQ(events[7].data.at("error_count"), 2);
  EXPECT_TRUE(events[7].data.at("duration_ms").is_number());

  // One failed row is enough to fail the run, and the stored message counts them: 2 of 3. The
  // stream still ends with run_done, not with an error event.
  EXPECT_EQ(run_status(run_id), "failed");
  EXPECT_EQ(run_error(run_id), "2 of 3 rows failed");
  // The ids are stored in the order of the rows, not in the order in which they finish.
  EXPECT_EQ(pool()
                .exec("SELECT session_ids FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
                .one()
                .get<std::vector<Uuid>>(0),
            sessions);

  // alpha: the opening steps, then one step per event that marks one.
  EXPECT_EQ(step_types(sessions[0]), (std::vector<std::string>{"workflow_start", "user_message", "tool_call",
                                                               "tool_result", "assistant_message"}));
  auto steps = pool().exec(
      "SELECT tool_name, duration_ms, stop_reason, input_tokens, output_tokens, content FROM agent_steps "
      "WHERE session_id = $1 ORDER BY step_order",
      {pg::uuid(sessions[0])});
  EXPECT_EQ(
      steps[1].get<std::optional<std::string>>(5),
      "Execute the \"Enrich \"tasks\"\" workflow on the row: \"alpha\". The row data is in your context "
      "\u2014 use it directly, don't query for it.");
  EXPECT_EQ(steps[2].get<std::optional<std::string>>(0), "list_entity_types");
  EXPECT_TRUE(steps[3].get<std::optional<std::int32_t>>(1));
  EXPECT_TRUE(steps[4].get<std::optional<std::string>>(2));
  // The closing step carries the turn's totals, not those of the last answer: 11 + 20 = 31 input
  // and 7 + 3 = 10 output tokens over the two requests. The session's own totals must be the same.
  EXPECT_EQ(steps[4].get<std::optional<std::int32_t>>(3), 31);
  EXPECT_EQ(steps[4].get<std::optional<std::int32_t>>(4), 10);
  // The user message once, then the turn's own messages in order.
  std::vector<std::string> roles;
  for (auto r : pool().exec("SELECT role FROM agent_messages WHERE session_id = $1 ORDER BY seq",
                            {pg::uuid(sessions[0])}))
    roles.push_back(r.get<std::string>(0));
  // The second "user" message is the tool's result, which is sent back to the model in that role
  // between the call and the final answer.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"}));
  auto tokens =
      pool()
          .exec("SELECT total_input_tokens, total_output_tokens FROM agent_sessions WHERE session_id = $1",
                {pg::uuid(sessions[0])})
          .one();
  EXPECT_EQ(tokens.get<std::int32_t>(0), 31);
  EXPECT_EQ(tokens.get<std::int32_t>(1), 10);

  // bravo: both errors are steps; the row reports the second.
  std::vector<std::string> errors;
  for (auto r : pool().exec("SELECT content FROM agent_steps WHERE session_id = $1 AND step_type = 'error' "
                            "ORDER BY step_order",
                            {pg::uuid(sessions[1])}))
    errors.push_back(r.get<std::string>(0));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("LLM iteration 1 ended with an unrecognized finish_reason"), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[1], second_error);
  // charlie: only its user message is stored.
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", sessions[2]), 1);
  // These checks follow the drain directly, so the run has to remove its handles and its registry
  // entry before it ends the stream. An entry left behind would look like a run that can still be
  // stopped or joined.
  EXPECT_FALSE(handles_->contains(run_id));
  for (const auto& s : sessions) EXPECT_FALSE(handles_->contains(s));
  EXPECT_FALSE(registry_->contains(run_id));
}

// Whether the updates are applied depends on whether the agent reported an error, not on the
// row_done status: a filtered answer and an empty answer both end as "error", but only the
// filtered one skips them.
TEST_F(AgentRuns, EndOfRunUpdatesFollowTheRowsOutcome) {
  using Updates = std::vector<wf::EndOfRunRowUpdate>;
  struct Case {
    std::string what;
    std::vector<Reply> replies;
    std::optional<Updates> updates;
    std::string status_after;  // "" when the row keeps no status
    std::string row_done;
    std::string log;
  };
  // Both updates name the same column. The row ends with "final" and the journal holds one entry
  // with that value, so they are merged before the write and not stored one after the other.
  const Updates twice = {{"status", "done"}, {"status", "final"}};
  // A value the row service refuses leaves the row "ok": the agent did its work, and the failed
  // update shows up only as a warning in the log.
  const Case cases[] = {
      {"the later value wins", {text_answer("ok")}, twice, "final", "ok", "end-of-run row updates applied"},
      {"an error skips them", {filtered_answer()}, twice, "", "error", ""},
      {"no output still applies them",
       {empty_answer()},
       twice,
       "final",
       "error",
       "end-of-run row updates applied"},
      {"a refused value is logged",
       {text_answer("ok")},
       Updates{{"contact", "not an email"}},
       "",
       "ok",
       "end-of-run row updates failed to apply"},
      {"an empty list writes nothing", {text_answer("ok")}, Updates{}, "", "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case and before the run starts, so the counts below include no line
    // from an earlier case.
    zarvo_test::LogLines logs("info");
    const auto r = row("item");
    for (const auto& reply : c.replies) server_.push(reply);
    auto events = run_all(workflow(), {r}, {}, c.updates);
    // One row gives run_start, row_start, row_done and run_done, so index 2 is the row's result.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2].data.at("status"), bj::value(c.row_done));
    const auto data = row_data(r);
    if (c.status_after.empty())
      EXPECT_FALSE(data.as_object().contains("status")) << data;
    else
      EXPECT_EQ(data.at("status"), bj::value(c.status_after));
    EXPECT_FALSE(data.as_object().contains("contact"));
    // An applied update is in the run's journal, with the value it stored.
    const auto journaled = pool().exec(
        "SELECT j.new_state FROM workflow_change_journal j JOIN unified_workflow_runs u ON u.run_id = "
        "j.workflow_run_id WHERE j.target_row_id = $1 AND j.mutation_kind = 'entity_update'",
        {pg::uuid(r)});
    // An ASSERT, because the next check reads the first entry. Skipped, refused and empty updates
    // must leave no journal entry at all.
    ASSERT_EQ(journaled.size(), c.status_after.empty() ? 0u : 1u);
    if (!c.status_after.empty())
      EXPECT_EQ(bj::parse(journaled[0].get<std::string>(0)), (bj::object{{"status", c.status_after}}));
    const int applied = logs.count("end-of-run row updates applied");
    const int refused = logs.count("end-of-run row updates failed to apply");
    // Exactly one of the two lines appears when there was something to apply, and neither when the
    // updates were skipped or the list was empty.
    EXPECT_EQ(applied + refused, c.log.empty() ? 0 : 1);
    if (!c.log.empty()) {
      ASSERT_EQ(logs.count(c.log), 1);
      const auto line = logs.matching(c.log).front();
      EXPECT_NE(line.find(r.str()), std::string::npos) << line;
      // The log names the column of every requested update, so the column appears twice although
      // only one value was stored.
      if (applied) EXPECT_NE(line.find(R"(["status","status"])"), std::string::npos) << line;
      if (refused) EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    }
  }
}

// ---- The run task --------------------------------------------------------------------------

TEST_F(AgentRuns, ABoundOfTwoNeverLetsAThirdRowAskAndStartsRowsInOrder) {
  // The titles differ so that each request can be found by its text. With two slots neighbouring
  // rows may ask in either order, so row i is compared with row i + 2: alpha before charlie, bravo
  // before delta, charlie before echo.
  const std::vector<std::string> titles = {"alpha", "bravo", "charlie", "delta", "echo"};
  std::vector<Uuid> rows;
  for (const auto& t : titles) rows.push_back(row(t));
  // The pauses keep the replies open long enough to overlap. Without them the rows could finish
  // one by one, and the peak of exactly 2 would not be reached.
  server_.set_fallback(text_answer("ok").pause_each(std::chrono::milliseconds(80)));
  auto events = run_all(workflow(), rows, {wf::ConcurrencyMode::Kind::ParallelBounded, 2});
  EXPECT_EQ(events.back().name, "run_done");
  EXPECT_EQ(events.back().data.at("ok_count"), 5);
  EXPECT_EQ(server_.requests().size(), 5u);
  EXPECT_EQ(server_.peak_concurrent_replies(), 2);
  // A row starts only after an earlier one freed its slot.
  for (std::size_t i = 0; i + 2 < titles.size(); ++i)
    EXPECT_LT(first_request_with("row: \\\"" + titles[i]), first_request_with("row: \\\"" + titles[i + 2]))
        << titles[i];
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  EXPECT_EQ(run_status(run_id), "completed");
}

// The stream has 1 + 100 + 100 + 1 = 202 events. Nothing reads the receiver until start() has
// returned, so sending must not wait for a reader, or the call would never come back.
TEST_F(AgentRuns, AHundredRowsAreAnnouncedAndFinishWithoutAReaderWaiting) {
  std::vector<Uuid> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(row("r" + std::to_string(i)));
  server_.set_fallback(text_answer("ok"));
  auto receiver = start(workflow(), rows, {wf::ConcurrencyMode::Kind::ParallelUnbounded, 0});
  auto events = drain(receiver);
  ASSERT_EQ(events.size(), 202u);
  EXPECT_EQ(events.front().name, "run_start");
  // The announcements come in row order with an index from 0. The rows then finish in whatever
  // order the parallel replies allow, so for row_done only the name is checked.
  for (std::size_t i = 1; i <= 100; ++i) {
    ASSERT_EQ(events[i].name, "row_start");
    EXPECT_EQ(events[i].data.at("index"), i - 1);
  }
  for (std::size_t i = 101; i < 201; ++i) EXPECT_EQ(events[i].name, "row_done");
  EXPECT_EQ(events.back().data.at("ok_count"), 100);
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  EXPECT_EQ(run_status(run_id), "completed");
  EXPECT_FALSE(run_error(run_id));
}

TEST_F(AgentRuns, ARowStoppedMidTurnSendsNoRowDoneAndFailsTheRun) {
  const auto a = row("alpha"), b = row("bravo"), c = row("charlie");
  // Bravo's reply never ends by itself, so only the stop can finish that row. The search text is
  // written as it stands in the JSON body, where the quote before the title is escaped with a
  // backslash.
  server_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    if (r.body.find("row: \\\"bravo") != std::string::npos) return Reply::silence();
    return text_answer("ok");
  });
  auto receiver = start(workflow(), {a, b, c}, {wf::ConcurrencyMode::Kind::ParallelBounded, 2});
  // Waiting for bravo's request makes sure that the stop hits the row in the middle of its turn
  // and not before it started.
  ASSERT_TRUE(wait_for_request_with("row: \\\"bravo"));
  const auto bravo = session_of(b);
  auto source = handles_->take(bravo);
  ASSERT_TRUE(source);
  source->request_stop();
  auto events = drain(receiver);
  std::vector<std::string> done_rows;
  for (const auto& e : events)
    if (e.name == "row_done") done_rows.push_back(bj::value_to<std::string>(e.data.at("row_id")));
  // Alpha and charlie can finish in either order, so both lists are sorted before they are
  // compared.
  std::sort(done_rows.begin(), done_rows.end());
  std::vector<std::string> expected = {a.str(), c.str()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(done_rows, expected);
  // The stopped row is in neither count: 2 ok and 0 errors for three rows. The run's status still
  // treats it as failed, "1 of 3", because a row without a result does not make a complete run.
  EXPECT_EQ(events.back().data.at("ok_count"), 2);
  EXPECT_EQ(events.back().data.at("error_count"), 0);
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  EXPECT_EQ(run_status(run_id), "failed");
  EXPECT_EQ(run_error(run_id), "1 of 3 rows failed");
  // Nothing after the stop: no turn messages, no tokens.
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages WHERE session_id = $1", bravo), 1);
  EXPECT_EQ(count("SELECT total_input_tokens::int8 FROM agent_sessions WHERE session_id = $1", bravo), 0);
  EXPECT_FALSE(handles_->contains(run_id));
  EXPECT_FALSE(handles_->contains(session_of(a)));
}

TEST_F(AgentRuns, AWorkerOfARowIsRegisteredWhileItRunsAndItsStopReachesTheRowAsStopped) {
  const auto a = row("alpha");
  // The replies are chosen by the body, since the row and its worker share the service. The
  // worker's request holds the task text. The row's second request holds the tool result about the
  // stop. What remains is the row's first request, which must be answered with the delegation.
  server_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    if (r.body.find("--- Task ---") != std::string::npos) return Reply::silence();  // the worker streams on
    if (r.body.find("stopped before it finished") != std::string::npos) return text_answer("ok");
    return Reply::sse(
        {sse::tool_calls({{0, "call_d", "delegate_task",
                           R"({"task_description":"Check it","expected_output_shape":"a word"})"}}),
         sse::finish("tool_calls"), sse::usage(20, 3), std::string(sse::kDone)});
  });
  WorkflowSpec spec;
  spec.enabled_tools = std::vector<std::string>{"delegate_task"};
  auto receiver = start(workflow(spec), {a});
  // Once the worker has sent its request its session is in the table, so the lookup by parent
  // below finds it.
  ASSERT_TRUE(wait_for_request_with("--- Task ---"));
  const auto row_session = session_of(a);
  const auto worker =
      pool()
          .exec("SELECT session_id FROM agent_sessions WHERE parent_session_id = $1", {pg::uuid(row_session)})
          .one()
          .get<Uuid>(0);
  // The worker's own entry, beside the row's: stopping it stops the worker alone.
  const bool registered = handles_->contains(worker);
  EXPECT_TRUE(registered);
  EXPECT_TRUE(handles_->request_stop(registered ? worker : row_session));  // (the row: not to hang)
  auto events = drain(receiver);
  // The row counts as ok: for its agent the stopped worker is just a tool result, and it goes on
  // to give its own answer. The next check finds that result in a request the row sent.
  EXPECT_EQ(events.back().data.at("ok_count"), 1);
  EXPECT_GE(first_request_with("The worker was stopped before it finished; it gave no answer."), 0);
  EXPECT_FALSE(handles_->contains(worker));
}

// The rows run one at a time, so the stop comes while bravo waits and charlie has not begun.
// Charlie was announced and has a session, but must send no request and record no step beyond its
// start.
TEST_F(AgentRuns, ARunStoppedInItsSecondRowStartsNoThirdAndStaysCancelled) {
  const auto a = row("alpha"), b = row("bravo"), c = row("charlie");
  server_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    if (r.body.find("row: \\\"bravo") != std::string::npos) return Reply::silence();
    return text_answer("ok");
  });
  auto w = workflow();
  // The run id is read from the table and not from the stream, because the stream is drained only
  // after the stop.
  auto receiver = start(w, {a, b, c});
  ASSERT_TRUE(wait_for_request_with("row: \\\"bravo"));
  const auto run_id =
      pool()
          .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(w.workflow_id)})
          .one()
          .get<Uuid>(0);
  // What the cancel route does: the status, then the run's stop.
  pool().exec("UPDATE unified_workflow_runs SET status = 'cancelled', completed_at = now() WHERE run_id = $1",
              {pg::uuid(run_id)});
  auto source = handles_->take(run_id);
  ASSERT_TRUE(source);
  source->request_stop();
  auto events = drain(receiver);
  // A stopped run still closes its stream with run_done. Only alpha has a row_done, since a
  // stopped row and a row that never started send none.
  EXPECT_EQ(names(events), (std::vector<std::string>{"run_start", "row_start", "row_start", "row_start",
                                                     "row_done", "run_done"}));
  EXPECT_EQ(events[4].data.at("row_id"), bj::value(a.str()));
  EXPECT_EQ(first_request_with("row: \\\"charlie"), -1);
  EXPECT_EQ(step_types(session_of(c)), std::vector<std::string>{"workflow_start"});
  // The closing of the run must not replace a status that is already final. If it did, "cancelled"
  // would turn into "failed" with a message about failed rows.
  EXPECT_EQ(run_status(run_id), "cancelled");
  EXPECT_FALSE(run_error(run_id));
}

TEST_F(AgentRuns, ARunCancelledWhileItsSessionsArePreparedStartsNoRow) {
  const auto a = row("alpha"), b = row("bravo");
  server_.set_fallback(text_answer("ok"));
  auto w = workflow();
  // The sessions' table is held, so the run waits in its preparation with its row written.
  auto hold = pool().begin();
  // SHARE mode lets others read the table but blocks their inserts, so the run gets stuck exactly
  // at its first session.
  hold.exec("LOCK TABLE agent_sessions IN SHARE MODE");
  std::optional<platform::Receiver<zarvo_backend::models::orchestration::SseFrame>> receiver;
  // The call blocks in its preparation, so it runs on its own thread and leaves the receiver in
  // the optional. An ASSERT before the join would leave the function with a joinable thread, which
  // ends the program.
  std::thread starter([&] { receiver.emplace(start(w, {a, b})); });
  // The run row is written before the sessions, so once the run waits for the lock its id can be
  // read.
  zarvo_test::wait_for_lock_waits(url());
  const auto run_id =
      pool()
          .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(w.workflow_id)})
          .one()
          .get<Uuid>(0);
  zarvo_backend::services::workflow_run_control_service::cancel_run(pool(), *handles_, user_, run_id);
  // The cancel is complete before the lock is released. The preparation then finishes normally for
  // both rows, and the run has to notice the stop before it starts the first of them.
  hold.commit();
  starter.join();
  ASSERT_TRUE(receiver);
  auto events = drain(*receiver);

  // The rows are announced because their sessions were written after the lock was gone, but no
  // row_done follows and the service gets no request.
  EXPECT_EQ(names(events), (std::vector<std::string>{"run_start", "row_start", "row_start", "run_done"}));
  EXPECT_TRUE(server_.requests().empty());
  for (const auto& r : {a, b})
    EXPECT_EQ(step_types(session_of(r)), std::vector<std::string>{"workflow_start"});
  EXPECT_EQ(run_status(run_id), "cancelled");
  EXPECT_FALSE(handles_->contains(run_id));
}

TEST_F(AgentRuns, ALateSubscriberReplaysTheRunFromItsStart) {
  const auto a = row("alpha"), b = row("bravo");
  // Alpha's answer is held back for 300 ms, so the run is still going when the test attaches. The
  // registry drops a run when it ends, and a later attach would find nothing.
  server_.set_responder([](const zarvo_test::RecordedRequest& r) -> std::optional<Reply> {
    if (r.body.find("row: \\\"alpha") != std::string::npos)
      return text_answer("ok").pause_head(std::chrono::milliseconds(300));
    return text_answer("ok");
  });
  auto w = workflow();
  auto receiver = start(w, {a, b});
  ASSERT_TRUE(wait_for_request_with("row: \\\"alpha"));
  const auto run_id =
      pool()
          .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(w.workflow_id)})
          .one()
          .get<Uuid>(0);
  auto attached = registry_->attach(run_id);
  ASSERT_TRUE(attached);
  std::vector<std::string> seen;
  // The history holds what was sent before the attach and the subscription delivers the rest.
  // Reading them in this order must give each event once, without a gap or a repeat at the seam.
  for (const auto& e : attached->history) seen.push_back(e->event);
  while (true) {
    auto batch = attached->subscription.next(std::chrono::seconds(30));
    for (const auto& e : batch.events) seen.push_back(e->event);
    // Tested after the events are added, because the batch that reports the end may still carry
    // some.
    if (batch.ended) break;
  }
  // The first receiver is read only now, after the other subscriber has finished, so a slow reader
  // neither holds up the run nor loses events.
  const auto direct = names(drain(receiver));
  EXPECT_EQ(seen, direct);
  EXPECT_EQ(seen, (std::vector<std::string>{"run_start", "row_start", "row_start", "row_done", "row_done",
                                            "run_done"}));
  EXPECT_FALSE(registry_->contains(run_id));
}

TEST_F(AgentRuns, ARunIsClosedAfterItsLastRowAndItsValidatorsRunOnce) {
  auto w = workflow();
  // The validator is attached to the workflow, not to a row. Three rows and one validator must
  // therefore give one result: the evaluation belongs to the end of the run, and one after each
  // row would give three.
  pool().exec(
      "INSERT INTO workflow_validators (workflow_id, sort_order, kind, config) VALUES ($1, 0, "
      "'output_row_created', $2)",
      {pg::uuid(w.workflow_id), pg::jsonb(R"({"entity_type_id":")" + type_.str() + R"("})")});
  const auto a = row("alpha"), b = row("bravo"), c = row("charlie");
  server_.set_fallback(text_answer("ok"));
  auto events = run_all(w, {a, b, c});
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  EXPECT_EQ(run_status(run_id), "completed");
  EXPECT_EQ(count("SELECT count(*) FROM workflow_validator_results WHERE run_id = $1", run_id), 1);
  // Closed after the last row's bookkeeping, not when the first row ended.
  EXPECT_EQ(count("SELECT count(*) FROM agent_messages m JOIN unified_workflow_runs r ON m.session_id = "
                  "ANY(r.session_ids) WHERE r.run_id = $1 AND m.created_at > r.completed_at",
                  run_id),
            0);
  // The evaluation time is set on the run as well, which marks that the validators have been dealt
  // with.
  EXPECT_EQ(count("SELECT count(*) FROM unified_workflow_runs WHERE run_id = $1 AND outcome_evaluated_at IS "
                  "NOT NULL",
                  run_id),
            1);
}

// ---- The process slot ----------------------------------------------------------------------

TEST_F(AgentRuns, TheRunHoldsItsProcessSlotAndAStoppedOrFailedStartFailsTheRun) {
  gate_ = gate::ProcessGate::load(shared_pool());
  // Gives a new process that waits in the queue. The run that gets its id must acquire the slot
  // before any row starts, and the three parts of this test differ in what becomes of that
  // process.
  auto queued = [&] {
    return gate_->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "run", std::nullopt,
                          std::nullopt);
  };
  auto process_status = [&](const Uuid& p) {
    return pool().exec("SELECT status, error FROM processes WHERE process_id = $1", {pg::uuid(p)}).one();
  };
  server_.set_fallback(text_answer("ok"));

  // A run with a slot: the process ends 'done' once the run gave it back.
  const auto done = queued();
  auto receiver = start(workflow(), {row("alpha")}, {}, {}, done);
  auto events = drain(receiver);
  EXPECT_EQ(events.back().name, "run_done");
  bool finished = false;
  // The slot may be given back slightly after the stream ends, so the status is polled, 500 times
  // 10 ms or about 5 seconds at most.
  for (int i = 0; i < 500 && !finished; ++i) {
    finished = process_status(done).get<std::string>(0) == "done";
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished);

  // The user stopped the queued process: no row runs, the run fails with the gate's answer.
  const auto stopped = queued();
  pool().exec("UPDATE processes SET status = 'failed', error = 'Stopped by user' WHERE process_id = $1",
              {pg::uuid(stopped)});
  // The first part has already sent requests, so the check compares with this count and not with
  // zero.
  const auto requests_before = server_.requests().size();
  auto w = workflow();
  // This start succeeds: the slot is acquired by the run task, after the preparation, so the
  // refusal comes as an event and not as an exception.
  auto refused = start(w, {row("bravo")}, {}, {}, stopped);
  events = drain(refused);
  const std::string message =
      "Bad request: Process " + stopped.str() + " left queue before acquire (status=failed)";
  // The "error" event takes the place of run_done as the last event. Its message is also what the
  // run stores, so the stream and the table tell the same story.
  ASSERT_EQ(names(events), (std::vector<std::string>{"run_start", "row_start", "error"}));
  EXPECT_EQ(events[2].data, (bj::object{{"message", message}}));
  EXPECT_EQ(server_.requests().size(), requests_before);
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  EXPECT_EQ(run_status(run_id), "failed");
  EXPECT_EQ(run_error(run_id), message);
  // The run's failure must not overwrite the reason the process already had, or the user's stop
  // would be lost.
  EXPECT_EQ(process_status(stopped).get<std::optional<std::string>>(1), "Stopped by user");

  // A preparation that fails on the second row: the run and its queued process fail with the
  // error; the first row's session stays.
  const auto failing = queued();
  const auto first = row("first"), second = row("second");
  // Session titles end with "(row " and the first eight characters of the row id, so the trigger
  // can pick out the second row. The first session is inserted before the error, which makes the
  // preparation fail halfway.
  pool().exec(
      "CREATE FUNCTION refuse_second_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.title LIKE '%(row " +
      second.str().substr(0, 8) +
      ")' THEN RAISE EXCEPTION 'no session for this row'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_second_session BEFORE INSERT ON agent_sessions FOR EACH ROW EXECUTE FUNCTION "
      "refuse_second_session()");
  auto failing_workflow = workflow();
  std::string error;
  try {
    (void)start(failing_workflow, {first, second}, {}, {}, failing);
  } catch (const AppError& e) {
    error = e.display();
  }
  pool().exec("DROP TRIGGER refuse_second_session ON agent_sessions");
  EXPECT_NE(error.find("no session for this row"), std::string::npos) << error;
  const auto failed_run = pool()
                              .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1",
                                    {pg::uuid(failing_workflow.workflow_id)})
                              .one()
                              .get<Uuid>(0);
  // Unlike a bad row, which is found before anything is written, this failure comes after the run
  // row exists. The run and its process therefore have to be closed with the error before it is
  // thrown on; otherwise the run would look active and the process would stay queued.
  EXPECT_EQ(run_status(failed_run), "failed");
  EXPECT_EQ(run_error(failed_run), error);
  auto failed_process = process_status(failing);
  EXPECT_EQ(failed_process.get<std::string>(0), "failed");
  EXPECT_EQ(failed_process.get<std::optional<std::string>>(1), error);
  EXPECT_EQ(step_types(session_of(first)), std::vector<std::string>{"workflow_start"});
}

// The gate is loaded but start() gets an empty process id. A gate alone must not make the run
// create or acquire a process, and the run's process_id has to be NULL, not an all-zero id.
TEST_F(AgentRuns, ARunWithoutAProcessNeverTouchesTheProcessTable) {
  gate_ = gate::ProcessGate::load(shared_pool());
  const auto before = count("SELECT count(*) FROM processes WHERE user_id = $1", user_);
  server_.set_fallback(text_answer("ok"));
  auto events = run_all(workflow(), {row("alpha")});
  EXPECT_EQ(events.back().name, "run_done");
  EXPECT_EQ(count("SELECT count(*) FROM processes WHERE user_id = $1", user_), before);
  const auto run_id = *Uuid::parse(bj::value_to<std::string>(events[0].data.at("run_id")));
  EXPECT_TRUE(pool()
                  .exec("SELECT process_id FROM unified_workflow_runs WHERE run_id = $1", {pg::uuid(run_id)})
                  .one()
                  .is_null(0));
}

}  // namespace
