// Tag-triggered workflow runs against the real database and a scripted OpenAI-compatible service
// on 127.0.0.1: the texts a tagged line's session is told, its preparation, the two events with
// their keys in byte order, a dry run whose writes wait for review, the workflow's spend caps and
// tool list, and the run's process slot.
#include "automation/workflows/tag_triggered_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
#include "error.hpp"
#include "llm_core/openai.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"
#include "services/workflows/workflow_run_streams.hpp"
#include "support/fake_llm_server.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
namespace gate = zarvo_backend::services::process_gate;
namespace streams = zarvo_backend::services::workflow_run_streams;
using platform::Uuid;
using zarvo_test::Reply;

constexpr const char* kNoteFields = R"([{"name":"title","field_type":"text","required":false}])";

// A scripted answer of plain text that ends the turn. The token counts go out in the usage chunk,
// after the finish reason and before the closing marker.
Reply said(const std::string& text, std::uint32_t in = 20, std::uint32_t out = 3) {
  return Reply::sse({sse::text(text), sse::finish("stop"), sse::usage(in, out), std::string(sse::kDone)});
}

// A scripted answer that asks for one tool call, with its arguments as JSON text. The agent then
// runs the tool and may ask the model again, so a test needs a further reply or a fallback behind
// it.
Reply calls(const std::string& tool, const std::string& args, std::uint32_t in = 11, std::uint32_t out = 7) {
  return Reply::sse({sse::tool_calls({{0, "call_1", tool, args}}), sse::finish("tool_calls"),
                     sse::usage(in, out), std::string(sse::kDone)});
}

struct TagRunEvent {
  std::string name;
  std::string data;
};

// Blocks until the channel yields nothing more, so it returns only after the run has sent its last
// event. The strings are copied out of each frame and outlive it.
std::vector<TagRunEvent> drain_tag_run(
    platform::Receiver<zarvo_backend::models::orchestration::SseFrame>& events) {
  std::vector<TagRunEvent> out;
  while (auto frame = events.receive()) out.push_back({std::string(frame->event), frame->data});
  return out;
}

std::vector<std::string> keys_of(const std::string& data) {
  std::vector<std::string> out;
  const auto parsed = bj::parse(data);
  // A Boost.JSON object keeps its members in the order they were parsed, so this is the order of
  // the keys in the text as sent.
  for (const auto& member : parsed.as_object()) out.emplace_back(member.key());
  return out;
}

wf::TagTriggeredInput tagged(std::string file_path = "notes/daily/2026-12-18.md",
                             std::string line = "- [ ] call Bob") {
  return {std::move(file_path), 12, std::move(line), "todo"};
}

struct TagWorkflowSpec {
  // The key "tag" is also one of the names a tagged line supplies, so a test can see that ${tag}
  // and ${workflow.config.tag} are answered separately.
  std::string config = R"({"tag":"from-config"})";
  // Left unset, it is stored as NULL, meaning no restriction: the model is then offered the
  // default tools. A list narrows the offer to the tools it names.
  std::optional<std::vector<std::string>> enabled_tools;
  bool require_approval = false;
  std::string input_types = "[]";
};

// Each test stores a workflow with workflow(), builds a run around it with run_of(), changes what
// it needs, and plays it to the end with run_all(). The stop handles and the registry are shared
// with the run, so a test can look into both afterwards.
class TagRuns : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("test-key", server_.url("/v1"), "test-model"));
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    type_ = zarvo_entity_test::create_shared_type(pool(), user_, kNoteFields, "Notes");
  }

  wf::UnifiedWorkflow workflow(const TagWorkflowSpec& spec = {}) {
    const auto id = pool()
                        .exec(
                            "INSERT INTO unified_workflows (user_id, name, description, execution_mode, "
                            "input_entity_type_ids, "
                            "output_entity_type_id, enabled_tools, config, require_approval) VALUES ($1, "
                            "'File \"todos\"', "
                            "'Per line', 'tag_triggered', $2, $3, $4, $5, $6) RETURNING workflow_id",
                            {pg::uuid(user_), pg::jsonb(spec.input_types), pg::uuid(type_),
                             spec.enabled_tools ? pg::text_array(*spec.enabled_tools) : pg::null(1009),
                             pg::jsonb(spec.config), pg::boolean(spec.require_approval)})
                        .one()
                        .get<Uuid>(0);
    // The placeholders are stored as written and filled in only when a run is prepared. The first
    // step has them inside a JSON tool input, the second in prompt text, and ${input_row.title}
    // has no answer in a tagged run.
    pool().exec(
        "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, tool_name, tool_input, "
        "content) "
        "VALUES ($1, 1, 'tool_call', 'create_row', "
        "'{\"data\":{\"title\":\"${line_text}\"},\"tag\":\"${tag}\"}', "
        "NULL), ($1, 2, 'user_prompt', NULL, NULL, "
        "'Line ${line_number} of ${file_path}: #${tag} / ${workflow.config.tag} / ${input_row.title}')",
        {pg::uuid(id)});
    // The workflow is read back through the service, so the run gets what the service makes of the
    // stored row, not a struct built by hand.
    return zarvo_backend::services::unified_workflow_service::get_workflow(pool(), id, user_).workflow;
  }

  runs::TagTriggeredRun run_of(const wf::UnifiedWorkflow& w, wf::TagTriggeredInput tag = tagged()) {
    runs::TagTriggeredRun run;
    run.pool = shared_pool();
    run.provider = provider_;
    run.abort_handles = handles_;
    run.registry = registry_;
    // Null unless a test loads a gate first. Without a gate and a process id the run goes ahead
    // with no slot.
    run.gate = gate_;
    run.workflow = w;
    run.tag_input = std::move(tag);
    run.user_id = user_;
    // The approval flag is copied from the workflow, while is_dry_run and process_id keep their
    // defaults for a test to set before it starts the run.
    run.require_approval = w.require_approval;
    return run;
  }

  // Takes the run by value because starting it consumes it. A test that needs a second run builds
  // a new one.
  std::vector<TagRunEvent> run_all(runs::TagTriggeredRun run) {
    auto events = runs::run_tag_triggered_workflow(std::move(run));
    return drain_tag_run(events);
  }

  // Columns by index: 0 status, 1 error message, 2 execution mode, 3 process id, 4 session ids.
  pg::Row run_row(const Uuid& run_id) {
    return pool()
        .exec(
            "SELECT status::text, error_message, execution_mode, process_id, session_ids FROM "
            "unified_workflow_runs "
            "WHERE run_id = $1",
            {pg::uuid(run_id)})
        .one();
  }
  // The query must take one id as $1 and return a single count.
  std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
  static Uuid id_in(const TagRunEvent& e, std::string_view key) {
    // The parse result is dereferenced unchecked, so the key must be present and hold a valid id.
    return *Uuid::parse(bj::value_to<std::string>(bj::parse(e.data).at(key)));
  }

  Uuid user_ = Uuid::v4();
  Uuid type_;
  // Declared before the provider that is pointed at it. Members are destroyed in reverse order, so
  // the fixture lets go of its provider before the server goes away.
  zarvo_test::FakeLlmServer server_;
  std::shared_ptr<zarvo_llm_core::openai::OpenAIProvider> provider_;
  std::shared_ptr<zarvo_backend::AbortHandles> handles_ = std::make_shared<zarvo_backend::AbortHandles>();
  std::shared_ptr<streams::WorkflowRunRegistry> registry_ = std::make_shared<streams::WorkflowRunRegistry>();
  std::shared_ptr<gate::ProcessGate> gate_;
};

TEST(TagRunTexts, TitleMessageAndPromptSection) {
  const auto tag = tagged("notes/daily/2026-12-18.md", "fix ```code``` here");
  // The title keeps at most the last two parts of the path, so "notes/daily/2026-12-18.md" becomes
  // "daily/2026-12-18.md" and "inbox.md" stays whole. The message and the prompt section carry the
  // full path.
  EXPECT_EQ(runs::tag_session_title(tag), "Tag #todo: daily/2026-12-18.md (L12)");
  EXPECT_EQ(runs::tag_session_title(tagged("inbox.md")), "Tag #todo: inbox.md (L12)");
  // Quotes in the workflow's name go into the message as they are, without escaping.
  EXPECT_EQ(runs::tag_user_message("File \"todos\"", tag),
            "Apply the \"File \"todos\"\" workflow to the tagged line shown in the system prompt (#todo in "
            "notes/daily/2026-12-18.md line 12).");
  EXPECT_EQ(runs::tag_user_message("Inbox", tagged("inbox.md")),
            "Apply the \"Inbox\" workflow to the tagged line shown in the system prompt (#todo in inbox.md "
            "line 12).");
  EXPECT_EQ(runs::tag_prompt_addendum(tag),
            "\n\n**Tag-triggered run.** This workflow was fired by the tag `#todo` found in "
            "`notes/daily/2026-12-18.md` at line 12.\n\nThe tagged line text is:\n\n```\nfix ```code``` "
            "here\n```\n\n"
            "Apply the workflow above to this single tagged line. Do NOT iterate over other rows or files "
            "\xE2\x80\x94 "
            "the tag context is the entire input.\n");
}

TEST_F(TagRuns, ThePreparationFillsTheTagIntoStepsSessionAndLimits) {
  auto w = workflow({.config = R"({"tag":"from-config","max_total_tokens":1000})",
                     .enabled_tools = std::vector<std::string>{"list_entity_types"}});
  auto setup = runs::agent_run_setup(
      shared_pool(), provider_, w,
      zarvo_backend::services::unified_workflow_service::load_steps(pool(), w.workflow_id), std::nullopt,
      true);
  // No run row is written here, so the id is made up. The session must carry it as its
  // entry_point_id, which is checked below.
  setup.run_id = Uuid::v4();
  const auto tag = tagged();
  auto prep = runs::prepare_tag_triggered_run(setup, tag);

  // A tagged line is not an entity row. The nil id here, the unset input_row_ids in the scope and
  // the NULL in the session's column all say the same thing.
  EXPECT_TRUE(prep.input_row_id.is_nil());
  EXPECT_EQ(prep.user_message, runs::tag_user_message(w.name, tag));
  EXPECT_EQ(prep.state.session_id, prep.session_id);
  EXPECT_EQ(prep.state.enabled_tools, std::vector<std::string>{"list_entity_types"});
  EXPECT_EQ(prep.loop_limits.max_total_tokens, 1000u);
  // The stored workflow does not ask for approval, so this flag comes from the argument given to
  // agent_run_setup.
  EXPECT_TRUE(prep.tool_context.require_approval);
  // No input types listed: the output type is both.
  EXPECT_EQ(prep.state.scope.input_entity_type_ids, std::vector<Uuid>{type_});
  EXPECT_EQ(prep.state.scope.output_entity_type_ids, std::vector<Uuid>{type_});
  EXPECT_FALSE(prep.state.scope.input_row_ids.has_value());

  auto session = pool()
                     .exec(
                         "SELECT entry_point, entry_point_id, title, enabled_tools, input_row_ids IS NULL, "
                         "system_prompt FROM agent_sessions WHERE session_id = $1",
                         {pg::uuid(prep.session_id)})
                     .one();
  EXPECT_EQ(session.get<std::string>(0), "tag_triggered_run");
  EXPECT_EQ(session.get<Uuid>(1), setup.run_id);
  EXPECT_EQ(session.get<std::string>(2), "Tag #todo: daily/2026-12-18.md (L12)");
  EXPECT_EQ(session.get<std::vector<std::string>>(3), std::vector<std::string>{"list_entity_types"});
  EXPECT_TRUE(session.get<bool>(4));
  const auto prompt = session.get<std::string>(5);
  // The prompt kept in the session and the one handed to the agent must be the same text.
  EXPECT_EQ(prompt, prep.state.system_prompt);
  const auto addendum = runs::tag_prompt_addendum(tag);
  // The sizes are unsigned. With a prompt shorter than the section, the subtraction below would
  // wrap around and substr would throw instead of giving a readable failure.
  ASSERT_GE(prompt.size(), addendum.size());
  // The tag section must be the very end of the prompt, after the playbook with the workflow's
  // steps, because it refers to "the workflow above".
  EXPECT_EQ(prompt.substr(prompt.size() - addendum.size()), addendum);
  EXPECT_NE(prompt.find("\n\n---\n\n## Workflow Playbook\n\nFollow this workflow: **File \"todos\"**"),
            std::string::npos);

  // one() also checks that the preparation writes a single step, the start marker, before the
  // agent has done anything.
  auto start = pool()
                   .exec("SELECT step_type, content, tool_input::text FROM agent_steps WHERE session_id = $1",
                         {pg::uuid(prep.session_id)})
                   .one();
  EXPECT_EQ(start.get<std::string>(0), "workflow_start");
  EXPECT_EQ(start.get<std::string>(1), "Tag-triggered: File \"todos\"");
  // The marker's tool_input holds the workflow's steps with the placeholders already filled:
  // "${line_text}" in the first step has become "- [ ] call Bob".
  auto steps = bj::parse(start.get<std::string>(2));
  EXPECT_EQ(steps.at(0).at("tool_input"),
            (bj::object{{"data", bj::object{{"title", "- [ ] call Bob"}}}, {"tag", "todo"}}));
  // The tag's own names are asked first; a configuration key of the same name keeps its place, and
  // a name nothing answers stays as written.
  EXPECT_EQ(steps.at(1).at("content"),
            bj::value("Line 12 of notes/daily/2026-12-18.md: #todo / from-config / ${input_row.title}"));
}

TEST_F(TagRuns, ARunSendsItsStartAndItsEndWithKeysInByteOrder) {
  server_.push(said("Filed."));
  auto w = workflow();
  auto events = run_all(run_of(w));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "tag_run_start");
  EXPECT_EQ(events[1].name, "tag_run_done");
  const Uuid run_id = id_in(events[0], "run_id");
  const Uuid session_id = id_in(events[0], "session_id");
  // Compared as raw text, so the order of the keys, the spacing and the number types are all
  // fixed, not just the values.
  EXPECT_EQ(events[0].data,
            R"({"file_path":"notes/daily/2026-12-18.md","is_dry_run":false,"line_number":12,"run_id":")" +
                run_id.str() + R"(","session_id":")" + session_id.str() + R"(","tag":"todo"})");
  EXPECT_EQ(keys_of(events[1].data), (std::vector<std::string>{"duration_ms", "error_message", "is_dry_run",
                                                               "run_id", "session_id", "status"}));
  const auto done = bj::parse(events[1].data);
  // The parser picks the integer kind, so either one is accepted. What matters is that the
  // duration is a whole number.
  EXPECT_TRUE(done.at("duration_ms").is_uint64() || done.at("duration_ms").is_int64());
  EXPECT_TRUE(done.at("error_message").is_null());
  EXPECT_EQ(done.at("status"), "ok");
  EXPECT_EQ(id_in(events[1], "run_id"), run_id);

  auto row = run_row(run_id);
  EXPECT_EQ(row.get<std::string>(0), "completed");
  EXPECT_EQ(row.get<std::string>(2), "tag_triggered");
  // The run was started without a process, so its row names none.
  EXPECT_TRUE(row.is_null(3));
  EXPECT_EQ(row.get<std::vector<Uuid>>(4), std::vector<Uuid>{session_id});
  // The model was asked with the opening message; the run is gone from the registry and the
  // stop handles.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(
      server_.requests()[0].body.find("workflow to the tagged line shown in the system prompt (#todo in "
                                      "notes/daily/2026-12-18.md line 12)."),
      std::string::npos);
  EXPECT_FALSE(registry_->attach(run_id).has_value());
  EXPECT_FALSE(handles_->contains(run_id));
  EXPECT_FALSE(handles_->contains(session_id));
}

TEST_F(TagRuns, ARunCancelledWhileItsSessionIsPreparedRunsNoAgent) {
  // Any request to the model would be answered, so the empty request list at the end shows that
  // none was made.
  server_.set_fallback(said("Filed."));
  auto w = workflow();
  // The sessions' table is held, so the run waits in its preparation with its row written.
  auto hold = pool().begin();
  // SHARE mode conflicts with the lock an INSERT takes but lets plain reads through, so the run
  // stops exactly where it writes its session.
  hold.exec("LOCK TABLE agent_sessions IN SHARE MODE");
  std::vector<TagRunEvent> events;
  std::thread starter([&] { events = run_all(run_of(w)); });
  // Returns once a statement is seen waiting for a lock. Cancelling earlier could find no run row
  // yet, and the query below would fail.
  zarvo_test::wait_for_lock_waits(url());
  // This connection can see the row only because the run committed it before it began the
  // preparation.
  const auto run_id =
      pool()
          .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1", {pg::uuid(w.workflow_id)})
          .one()
          .get<Uuid>(0);
  zarvo_backend::services::workflow_run_control_service::cancel_run(pool(), *handles_, user_, run_id);
  hold.commit();
  // The thread writes to events by reference, so it must be joined before they are read.
  starter.join();

  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "tag_run_done");
  // The two records differ on purpose of detail: the event knows only "ok" or "error", while the
  // row says "cancelled".
  EXPECT_EQ(bj::parse(events[1].data).at("status"), "error");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(run_row(run_id).get<std::string>(0), "cancelled");
  EXPECT_FALSE(handles_->contains(run_id));
  // The session's handle must be gone as well as the run's, even though its agent never started.
  EXPECT_FALSE(handles_->contains(id_in(events[0], "session_id")));
}

TEST_F(TagRuns, AFailedAgentRunFailsTheRunWithItsError) {
  // The reply has text and a normal end of stream; only the finish reason "content_filter" marks
  // it as failed. Partial text does not turn the run into a success.
  server_.push(Reply::sse(
      {sse::text("half"), sse::finish("content_filter"), sse::usage(5, 2), std::string(sse::kDone)}));
  auto events = run_all(run_of(workflow()));
  ASSERT_EQ(events.size(), 2u);
  const auto done = bj::parse(events[1].data);
  EXPECT_EQ(done.at("status"), "error");
  ASSERT_TRUE(done.at("error_message").is_string());
  const std::string error(done.at("error_message").as_string());
  auto row = run_row(id_in(events[0], "run_id"));
  EXPECT_EQ(row.get<std::string>(0), "failed");
  // The event and the row must carry the same message, so a client that missed the event can still
  // read the cause from the row.
  EXPECT_EQ(row.get<std::optional<std::string>>(1), error);
}

TEST_F(TagRuns, ADryRunQueuesTheAgentsWritesForReview) {
  const std::string args = R"({"entity_type_id":")" + type_.str() + R"(","data":{"title":"call Bob"}})";
  // A proposal waiting for review ends the turn; a direct write goes on to the closing answer.
  server_.set_fallback(said("Filed."));
  // The dry round has to come first. Both rounds use the same entity type, so a row written by the
  // real round would break the dry round's expected count of 0.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    server_.push(calls("create_row", args));
    // Approval is off in both rounds, so the dry run flag alone decides whether the write waits
    // for review.
    auto run = run_of(workflow({.require_approval = false}));
    run.is_dry_run = dry;
    auto events = run_all(std::move(run));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(bj::parse(events[0].data).at("is_dry_run"), dry);
    EXPECT_EQ(bj::parse(events[1].data).at("is_dry_run"), dry);
    EXPECT_EQ(bj::parse(events[1].data).at("status"), "ok");
    const Uuid session_id = id_in(events[0], "session_id");
    const Uuid run_id = id_in(events[0], "run_id");
    // Proposals are counted by session, and each round has its own. The dry round leaves 1
    // proposal and 0 rows, the real round 0 proposals and 1 row.
    EXPECT_EQ(count("SELECT count(*) FROM pending_entity_changes WHERE source_id = $1 AND status = 'pending'",
                    session_id),
              dry ? 1 : 0);
    EXPECT_EQ(count("SELECT count(*) FROM custom_entity_rows WHERE entity_type_id = $1", type_), dry ? 0 : 1);
    // What the session changes is journaled under its run.
    EXPECT_EQ(zarvo_backend::services::workflow_change_journal_service::resolve_workflow_run_id(
                  pool(), "agent", session_id),
              run_id);
  }
}

TEST_F(TagRuns, TheWorkflowsSpendCapsAndToolListApply) {
  // 1,100 tokens on the first answer pass the cap of 1,000: the turn ends there.
  server_.push(calls("list_entity_types", "{}", 600, 500));
  server_.set_fallback(said("more"));
  auto events = run_all(run_of(workflow({.config = R"({"max_total_tokens":1000})"})));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(bj::parse(events[1].data).at("error_message"),
            "Spend cap reached: 1100 total tokens (input + output) exceeds the limit of 1000 total tokens.");
  // The scripted tool call would normally lead to a second request, and the fallback stands ready
  // for it. A single request shows that the cap was applied before the model was asked again.
  EXPECT_EQ(server_.requests().size(), 1u);

  // One tool listed: the model is offered that tool alone; none listed: every default tool.
  auto offered = [&](std::optional<std::vector<std::string>> tools) {
    // The server keeps the requests of all runs so far, so the count taken before the run is the
    // index of that run's first request.
    const auto before = server_.requests().size();
    (void)run_all(run_of(workflow({.enabled_tools = std::move(tools)})));
    const auto request = server_.requests().at(before);
    std::vector<std::string> names;
    const auto body = bj::parse(request.body);
    for (const auto& t : body.at("tools").as_array())
      names.emplace_back(t.at("function").at("name").as_string());
    return names;
  };
  // The session aids every turn carries (checklist, read_tool_result) come along; of the default
  // tools only the listed one is offered.
  const auto listed = offered(std::vector<std::string>{"list_entity_types"});
  const auto all = offered(std::nullopt);
  auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(has(listed, "list_entity_types"));
  for (const auto* left_out : {"create_row", "update_row", "write_file", "list_rows"}) {
    EXPECT_FALSE(has(listed, left_out)) << left_out;
    // The same names must appear when no list is set. Otherwise a misspelt or removed tool would
    // pass the check above without proving anything.
    EXPECT_TRUE(has(all, left_out)) << left_out;
  }
  // A loose bound that leaves room for the session aids but would fail if the default set came
  // along.
  EXPECT_LT(listed.size(), 8u);
}

TEST_F(TagRuns, TheRunHoldsItsProcessSlotAndRunsNoAgentWithoutIt) {
  // Loaded before run_of() is called, since that copies the pointer into the run.
  gate_ = gate::ProcessGate::load(shared_pool());
  auto queued = [&] {
    return gate_->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "run", std::nullopt,
                          std::nullopt);
  };
  auto process_status = [&](const Uuid& p) {
    return pool().exec("SELECT status, error FROM processes WHERE process_id = $1", {pg::uuid(p)}).one();
  };
  server_.set_fallback(said("ok"));

  const auto admitted = queued();
  auto run = run_of(workflow());
  run.process_id = admitted;
  auto events = run_all(std::move(run));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(bj::parse(events[1].data).at("status"), "ok");
  // The row records which process the run belongs to.
  EXPECT_EQ(run_row(id_in(events[0], "run_id")).get<Uuid>(3), admitted);
  bool finished = false;
  // The process may be marked done only after the last event has gone out, so the status is
  // polled, 500 times at 10 ms or about 5 seconds at most.
  for (int i = 0; i < 500 && !finished; ++i) {
    finished = process_status(admitted).get<std::string>(0) == "done";
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished);

  // The user stopped the queued process: the agent never runs and the run fails.
  const auto stopped = queued();
  // Changing the row directly leaves the process in the state a stop by the user would, before the
  // run tries to take its slot.
  pool().exec("UPDATE processes SET status = 'failed', error = 'Stopped by user' WHERE process_id = $1",
              {pg::uuid(stopped)});
  // The first run already made requests, so the check compares with this count and not with zero.
  const auto requests_before = server_.requests().size();
  run = run_of(workflow());
  run.process_id = stopped;
  events = run_all(std::move(run));
  ASSERT_EQ(events.size(), 2u);
  // The reason names the status the process was found in, and the same text must reach both the
  // closing event and the run's row.
  const std::string message =
      "Bad request: Process " + stopped.str() + " left queue before acquire (status=failed)";
  const auto done = bj::parse(events[1].data);
  EXPECT_EQ(done.at("status"), "error");
  EXPECT_EQ(done.at("error_message"), bj::value(message));
  EXPECT_EQ(server_.requests().size(), requests_before);
  auto row = run_row(id_in(events[0], "run_id"));
  EXPECT_EQ(row.get<std::string>(0), "failed");
  EXPECT_EQ(row.get<std::optional<std::string>>(1), message);
  // A run that fails before its agent starts must leave the registry too, or a client could attach
  // to a run that sends nothing more.
  EXPECT_FALSE(registry_->attach(id_in(events[0], "run_id")).has_value());
}

}  // namespace
