// Template chains against a fake OpenAI-compatible server on 127.0.0.1 with scripted answers and
// the real database: the row pipeline (prompt, strict parse, fill-in, queued change), the run of
// a workflow's template steps (combinations, step outputs as the next input, step results,
// events replayed after the run, stops and failures, the process gate), the stored chain runner
// over `workflow_runs`, and the start-up sweep of runs a stopped process left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "abort_handles.hpp"
#include "automation/workflows/template_chain_run.hpp"
#include "automation/workflows/workflow_run_control_service.hpp"
#include "automation/workflows/workflow_run_service.hpp"
#include "backend/entity_test_support.hpp"
#include "backend/workflows/run_stream_support.hpp"
#include "error.hpp"
#include "llm_core/openai.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"
#include "services/templates/template_service.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/unified_workflow_service.hpp"
#include "support/fake_llm_server.hpp"
#include "support/log_capture.hpp"
#include "support/openai_scripts.hpp"
#include "support/pg_harness.hpp"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
namespace pg = platform::pg;
namespace sse = zarvo_test::openai_sse;
namespace chain = zarvo_backend::services::unified_workflow_run_service;
namespace stored = zarvo_backend::services::workflow_run_service;
namespace gate = zarvo_backend::services::process_gate;
namespace orch = zarvo_backend::models::orchestration;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_run_test::drain;
using zarvo_run_test::Event;
using zarvo_run_test::names;
using zarvo_test::Reply;

// Exercises the chain runners by calling the services directly and then comparing three records of
// the same run: the events, the stored rows and the prompts the fake server received. The shared
// fixture supplies a user, a provider bound to that server and helpers for types, rows and
// templates. Derived fixtures add a prepared step context, unified workflows, or library chains.
// Replies have to be scripted before a run starts, because draining a run blocks until it is over.
constexpr const char* kNameFields = R"([{"name":"name","field_type":"text","required":true}])";
// Two fields with different duties: the title has to come from the model, while the optional
// company lets a test show a mapping overriding the model's value.
constexpr const char* kIdeaFields = R"([{"name":"title","field_type":"text","required":true},)"
                                    R"({"name":"company","field_type":"text","required":false}])";
constexpr const char* kScoreFields = R"([{"name":"stars","field_type":"integer","required":true}])";

// A complete reply with its text in a single chunk. Tests about chunking, silence or mid-stream
// errors build their replies by hand instead.
Reply answer(const std::string& text) {
  return Reply::sse({sse::text(text), sse::finish("stop"), sse::usage(5, 2), std::string(sse::kDone)});
}

// The prompt of each request the fake server received, in arrival order.
std::vector<std::string> prompts(const zarvo_test::FakeLlmServer& server) {
  // Arrival order is all the server knows, so a test whose rows run in parallel has to sort before
  // comparing.
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    out.emplace_back(bj::parse(r.body).at("messages").at(0).at("content").as_string());
  return out;
}

// The user and the fake server are new for each test, so counts by user and request totals start
// from zero.
class ChainSuite : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    // The types, rows and templates created later are stored for this user, so the row has to
    // exist before them.
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    // Built directly on the fake server's address, so no provider settings are needed in the
    // database.
    provider_ = std::make_shared<zarvo_llm_core::openai::OpenAIProvider>(
        zarvo_llm_core::openai::OpenAIProvider::with_base_url("k", llm_.url("/v1"), "m"));
  }

  // The helper behind this takes the fields before the name, the other way round from this method.
  // The name matters: placeholders such as {{Company.name}} refer to it.
  Uuid type(std::string_view name, std::string_view fields) const {
    return zarvo_entity_test::create_shared_type(pool(), user_, fields, name);
  }
  Uuid row(const Uuid& type_id, std::string_view data) const {
    return zarvo_entity_test::insert_shared_row(pool(), type_id, user_, data);
  }
  // Returns the ids in the order of the names, so a test can refer to a row by its position.
  std::vector<Uuid> named_rows(const Uuid& type_id, const std::vector<std::string>& names) const {
    std::vector<Uuid> out;
    for (const auto& n : names) out.push_back(row(type_id, bj::serialize(bj::object{{"name", n}})));
    return out;
  }

  // Goes through the template service rather than SQL. A template without an output type is
  // allowed here, and one test depends on that to stop a chain.
  Uuid make_template(const std::string& name, const std::string& prompt, const std::optional<Uuid>& output,
                     std::vector<orch::OutputFieldMapping> mappings = {}) const {
    orch::CreateTemplateRequest request;
    request.name = name;
    request.prompt_text = prompt;
    request.output_entity_type_id = output;
    request.output_field_mappings = std::move(mappings);
    return zarvo_backend::services::template_service::create_template(pool(), user_, request).template_id;
  }

  // The pending changes a run queued, oldest first.
  std::vector<bj::value> queued(const Uuid& run_id) const {
    // Restricted to pending creations that carry this run's id as their source. Oldest first, so
    // position i can be matched with the i-th model call when rows run one after another.
    std::vector<bj::value> out;
    for (auto r : pool().exec(
             "SELECT proposed_values::text FROM pending_entity_changes WHERE user_id = $1 AND source_type = "
             "'workflow' AND source_id = $2 AND change_type = 'create' AND status = 'pending' ORDER BY "
             "created_at",
             {pg::uuid(user_), pg::uuid(run_id)}))
      out.push_back(bj::parse(r.get<std::string>(0)));
    return out;
  }
  // Counts the user's changes whatever their run or status, so a change queued under a wrong run
  // id would be noticed too.
  std::int64_t all_queued() const {
    return pool()
        .exec("SELECT count(*) FROM pending_entity_changes WHERE user_id = $1", {pg::uuid(user_)})
        .one()
        .get<std::int64_t>(0);
  }

  Uuid user_;
  // Declared before the provider, so it is destroyed after this fixture's handle on the provider.
  zarvo_test::FakeLlmServer llm_;
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> provider_;
};

// ------------------------------------------------------------------------------------------------
// The row pipeline.

class TemplateChainRow : public ChainSuite {
 protected:
  // Prepares one context that the cases share. The type mixes a field the model may fill with a
  // uid and two default columns that the pipeline fills itself.
  void SetUp() override {
    ChainSuite::SetUp();
    notes_ = type("Note",
                  R"([{"name":"title","field_type":"text","required":false},)"
                  R"({"name":"key","field_type":"uid","required":false},)"
                  R"({"name":"created_at","field_type":"datetime","required":false,"default_column":true},)"
                  R"({"name":"updated_at","field_type":"datetime","required":false,"default_column":true}])");
    // Just an id: no run row is stored for it. The queued changes carry it as their source, which
    // is how queued() finds them.
    run_id_ = Uuid::v4();
    // One placeholder names a type the test supplies and the other a type it does not, so both
    // outcomes show in a single prompt.
    context_ = chain::prepare_step_context(shared_pool(), provider_, user_, run_id_, notes_, bj::array{},
                                           "About {{Company.name}} and {{Nobody.name}}.");
  }

  Uuid notes_;
  Uuid run_id_;
  std::shared_ptr<const chain::TemplateStepContext> context_;
};

// Each case pushes one reply through the same context and compares the returned variant, the queue
// and the reported messages. Success leaves a JSON object in the result, failure leaves a string.
TEST_F(TemplateChainRow, ParsesStrictlyFillsInAndQueuesOrFailsWithItsMessage) {
  struct Case {
    std::string label;
    Reply reply;
    std::string error_prefix;  // empty: the row succeeds
    std::string error_text;    // the whole message when it is known
  };
  // The split reply joins to a whole object with title "a" and a key the pipeline must replace.
  // The empty object succeeds because no field is required. Fenced JSON is not unwrapped, so it
  // fails to parse. The array is valid JSON and fails only when it is queued.
  const std::vector<Case> cases = {
      {"split over three chunks",
       Reply::sse({sse::text(R"({"ti)"), sse::text(R"(tle":"a","key":"fr)"), sse::text(R"(om the model"})"),
                   std::string(sse::kDone)}),
       "", ""},
      {"empty object", answer("{}"), "", ""},
      {"fenced", answer("```json\n{\"title\":\"a\"}\n```"), "Parse error: ", ""},
      {"empty answer", Reply::sse({sse::finish("stop"), std::string(sse::kDone)}), "Parse error: ", ""},
      {"text then an error",
       Reply::sse(
           {sse::text(R"({"title":"a"})"), sse::event(R"({"error":{"message":"overloaded","code":503}})")}),
       "LLM error: ", "LLM error: API error from openai: status 503 - overloaded"},
      {"array", answer("[1]"),
       "Enqueue error: ", "Enqueue error: Bad request: proposed_values must contain at least one field"},
  };
  const chain::RowCombination combination{{"Company", bj::parse(R"({"name":"Acme"})")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    llm_.push(c.reply);
    // The queue keeps growing over the cases, so each one is judged by the difference it makes.
    const auto before = all_queued();
    std::vector<std::string> reported;
    auto outcome = chain::run_template_chain_row(*context_, combination,
                                                 [&](const std::string& m) { reported.push_back(m); });
    // The input combination comes back unchanged whether the row succeeded or failed.
    EXPECT_EQ(outcome.row, combination);
    if (c.error_prefix.empty()) {
      // The streamed message is evaluated only when the check fails, and then the variant does
      // hold the string.
      ASSERT_TRUE(std::holds_alternative<bj::value>(outcome.result)) << std::get<std::string>(outcome.result);
      const auto& values = std::get<bj::value>(outcome.result).as_object();
      // The uid field is generated even when the model filled it; both default columns are set.
      ASSERT_TRUE(values.contains("key"));
      EXPECT_TRUE(Uuid::parse(values.at("key").as_string()).has_value());
      EXPECT_TRUE(values.at("created_at").is_string());
      EXPECT_TRUE(values.at("updated_at").is_string());
      EXPECT_EQ(all_queued(), before + 1);
      // The newest change must hold the same generated values as the returned row. Generating them
      // twice would make the two disagree.
      const auto stored = queued(run_id_).back();
      EXPECT_EQ(stored.at("key"), values.at("key"));
      EXPECT_EQ(stored.at("created_at"), values.at("created_at"));
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome.result));
      const auto& message = std::get<std::string>(outcome.result);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(message.rfind(c.error_prefix, 0), 0u) << message;
      if (!c.error_text.empty()) {
        EXPECT_EQ(message, c.error_text);
      }
      // A failed row queues nothing. That includes the reply whose text was already a complete
      // object when the error arrived.
      EXPECT_EQ(all_queued(), before);
      // Only a model failure goes through the callback here. Parse and enqueue errors are found in
      // the outcome alone.
      EXPECT_EQ(reported.size(), c.error_prefix == "LLM error: " ? 1u : 0u);
    }
  }
  const auto first = queued(run_id_).front();
  EXPECT_EQ(first.at("title").as_string(), "a");
  EXPECT_NE(first.at("key").as_string(), "from the model");

  // The combination's row fills its placeholder; one of a type not in it stays as written; the
  // schema leaves out what the model does not fill.
  const auto seen = prompts(llm_);
  // Exactly one request per case, so a reply that could not be used was not asked for again.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0], "About Acme and {{Nobody.name}}.");
  // The schema sent to the model offers the title but not the uid or the creation time, because
  // the pipeline sets those whatever the answer says.
  const auto schema = bj::serialize(bj::parse(llm_.requests()[0].body).at("response_format"));
  EXPECT_NE(schema.find("\"title\""), std::string::npos);
  EXPECT_EQ(schema.find("\"key\""), std::string::npos);
  EXPECT_EQ(schema.find("created_at"), std::string::npos);
}

// ------------------------------------------------------------------------------------------------
// Runs of template-chain workflows.

class TemplateChainRun : public ChainSuite {
 protected:
  struct StepSpec {
    std::int32_t order;
    std::string type;  // "template", "user_prompt", …
    // Empty for steps of other kinds, and also for the broken template step one test needs.
    std::optional<Uuid> template_id;
  };
  // What the runner takes as input, read back from the database instead of being assembled by
  // hand.
  struct Chain {
    wf::UnifiedWorkflow workflow;
    std::vector<wf::UnifiedWorkflowStep> steps;
  };
  struct RunRow {
    std::string status;
    std::optional<std::string> error;
    std::int32_t total = 0;
    std::optional<Uuid> process_id;
    // Tells whether the completion time is set, not whether the run succeeded: a failed run has it
    // as well.
    bool completed = false;
  };

  // The text "null" stands for no config and is stored as SQL NULL. Anything else has to be valid
  // JSON because of the cast.
  Chain make_chain(const std::vector<StepSpec>& specs, const std::string& config = "null") const {
    auto row =
        pool()
            .exec(
                "INSERT INTO unified_workflows (user_id, name, execution_mode, config) VALUES ($1, 'chain', "
                "'template_chain', $2::jsonb) RETURNING *",
                {pg::uuid(user_), pg::text(config == "null" ? std::nullopt : std::optional(config))})
            .one();
    Chain out{wf::UnifiedWorkflow::from_row(row), {}};
    for (const auto& s : specs)
      pool().exec(
          "INSERT INTO unified_workflow_steps (workflow_id, step_order, step_type, template_id, content) "
          "VALUES ($1, $2, $3, $4, 'hello')",
          {pg::uuid(out.workflow.workflow_id), pg::int4(s.order), pg::text(s.type), pg::uuid(s.template_id)});
    // Loaded after the inserts through the service, so the steps carry their stored form, ids
    // included.
    out.steps =
        zarvo_backend::services::unified_workflow_service::load_steps(pool(), out.workflow.workflow_id);
    return out;
  }

  // By default there is no gate and the process id is nil, so the run takes no permit and its row
  // keeps no process.
  platform::Receiver<orch::SseFrame> start(const Chain& c, const std::map<Uuid, std::vector<Uuid>>& rows,
                                           wf::ConcurrencyMode mode = {},
                                           std::shared_ptr<gate::ProcessGate> process_gate = nullptr,
                                           const Uuid& process_id = Uuid()) const {
    return chain::run_template_chain(shared_pool(), provider_, user_, c.workflow, c.steps, rows, mode,
                                     std::move(process_gate), process_id);
  }

  // The error a run throws, as its display text ("" when it does not throw).
  std::string refusal(const Chain& c, const std::map<Uuid, std::vector<Uuid>>& rows,
                      std::shared_ptr<gate::ProcessGate> process_gate = nullptr,
                      const Uuid& process_id = Uuid()) const {
    // Covers errors thrown by the call as well as those thrown while draining. Only AppError is
    // caught, so another exception still fails the test.
    try {
      (void)drain(start(c, rows, {}, std::move(process_gate), process_id));
      return "";
    } catch (const AppError& e) {
      return e.display();
    }
  }

  // The workflow's only run.
  RunRow run_row(const Chain& c) const {
    auto rows = pool().exec(
        "SELECT run_id, status::text, error_message, total_rows_created, process_id, completed_at IS NOT "
        "NULL, "
        "execution_mode FROM unified_workflow_runs WHERE workflow_id = $1",
        {pg::uuid(c.workflow.workflow_id)});
    EXPECT_EQ(rows.size(), 1u);
    // The count check above does not stop the function, so this return keeps it from reading a row
    // that is not there.
    if (rows.size() != 1) return {};
    const auto r = *rows.begin();
    // Checked on every read, so each test that looks at its run also confirms the recorded mode.
    EXPECT_EQ(r.get<std::string>(6), "template_chain");
    return {r.get<std::string>(1), r.get<std::optional<std::string>>(2), r.get<std::int32_t>(3),
            r.get<std::optional<Uuid>>(4), r.get<bool>(5)};
  }
  Uuid run_id(const Chain& c) const {
    return pool()
        .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1",
              {pg::uuid(c.workflow.workflow_id)})
        .one()
        .get<Uuid>(0);
  }
  // (status, rows_created) of the run's step results, oldest first.
  std::vector<std::pair<std::string, std::int32_t>> step_results(const Chain& c) const {
    // Step results refer to the run, not the workflow, hence the join. The result id settles ties
    // between equal creation times.
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (auto r :
         pool().exec("SELECT s.status::text, s.rows_created FROM unified_workflow_step_results s JOIN "
                     "unified_workflow_runs "
                     "r ON r.run_id = s.run_id WHERE r.workflow_id = $1 ORDER BY s.created_at, s.result_id",
                     {pg::uuid(c.workflow.workflow_id)}))
      out.emplace_back(r.get<std::string>(0), r.get<std::int32_t>(1));
    return out;
  }
};

// Two companies and three topics give 2 × 3 = 6 combinations. The six outputs of the first
// template step then become the six inputs of the second.
TEST_F(TemplateChainRun, CombinationsBecomeChangesAndTheNextStepRunsOncePerOutput) {
  const auto companies = type("Company", kNameFields);
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto scores = type("Score", kScoreFields);
  const auto company_rows = named_rows(companies, {"Acme", "Bolt"});
  const auto topic_rows = named_rows(topics, {"tea", "rust", "jazz"});
  // Copies the company from the input row into the output. The scripted answers all say "x" for
  // it, so a lost mapping would be visible.
  const auto first = make_template(
      "ideas", "Idea for {{Company.name}} about {{Topic.name}}", ideas,
      {{"company", orch::OutputFieldMappingType::CopyField, std::nullopt, std::string("Company.name")}});
  const auto second = make_template(
      "scores", "Rate {{Idea.title}} (first ${steps[1].output.title}, ${workflow.config.mood})", scores);
  // The prompt step in the middle is passed over but keeps its number, so the events speak of
  // steps 1 and 3.
  const auto c =
      make_chain({{1, "template", first}, {2, "user_prompt", std::nullopt}, {3, "template", second}},
                 R"({"mood":"calm"})");
  // Replies are handed out in push order, so all six ideas have to be scripted before the six
  // scores.
  for (int i = 1; i <= 6; ++i)
    llm_.push(answer(R"({"title":"I)" + std::to_string(i) + R"(","company":"x"})"));
  for (int i = 1; i <= 6; ++i) llm_.push(answer(R"({"stars":)" + std::to_string(i) + "}"));

  const auto events = drain(start(c, {{companies, company_rows}, {topics, topic_rows}}));
  const auto id = run_id(c);
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "step_done", "step_start", "step_done",
                                                     "workflow_done"}));
  EXPECT_EQ(events[0].data, bj::parse(R"({"step_order":1,"template_name":"ideas","row_count":6})"));
  EXPECT_EQ(events[1].data, bj::parse(R"({"step_order":1,"rows_created":6})"));
  EXPECT_EQ(events[2].data, bj::parse(R"({"step_order":3,"template_name":"scores","row_count":6})"));
  EXPECT_EQ(events[3].data, bj::parse(R"({"step_order":3,"rows_created":6})"));
  // The total covers both template steps: 6 + 6 = 12.
  EXPECT_EQ(events[4].data, (bj::value{{"run_id", id.str()}, {"total_rows_created", 12}}));

  // Each prompt of the first step is filled from its own combination.
  auto seen = prompts(llm_);
  ASSERT_EQ(seen.size(), 12u);
  // Sorted before comparing, since the input rows are keyed by type id and the ids decide which
  // type varies slowest.
  std::vector<std::string> first_step(seen.begin(), seen.begin() + 6);
  std::sort(first_step.begin(), first_step.end());
  EXPECT_EQ(first_step, (std::vector<std::string>{"Idea for Acme about jazz", "Idea for Acme about rust",
                                                  "Idea for Acme about tea", "Idea for Bolt about jazz",
                                                  "Idea for Bolt about rust", "Idea for Bolt about tea"}));
  // The second step runs once per output of the first, quoting the first output and the config.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[6 + i], "Rate I" + std::to_string(i + 1) + " (first I1, calm)");

  const auto changes = queued(id);
  ASSERT_EQ(changes.size(), 12u);
  // The expected company is read back from the prompt: the name starts after the 9 characters of
  // "Idea for ". In "Idea for Acme about tea" the word " about " begins at 13, so 13 - 9 = 4
  // characters give "Acme".
  for (int i = 0; i < 6; ++i) {
    // The mapping wins over the model: the company of each idea is that of its combination.
    const auto company = seen[i].substr(9, seen[i].find(" about ") - 9);
    EXPECT_EQ(changes[i].at("company").as_string(), company);
    EXPECT_EQ(changes[i].at("title").as_string(), "I" + std::to_string(i + 1));
    EXPECT_EQ(changes[6 + i].at("stars").as_int64(), i + 1);
  }
  // Half of the twelve changes belong to the score type, so each step queued under its own
  // template's output type.
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM pending_entity_changes WHERE source_id = $1 AND entity_type_id = $2",
                {pg::uuid(id), pg::uuid(scores)})
          .one()
          .get<std::int64_t>(0),
      6);
  const auto run = run_row(c);
  EXPECT_EQ(run.status, "completed");
  EXPECT_FALSE(run.error.has_value());
  EXPECT_EQ(run.total, 12);
  EXPECT_FALSE(run.process_id.has_value());
  EXPECT_TRUE(run.completed);
  EXPECT_EQ(step_results(c),
            (std::vector<std::pair<std::string, std::int32_t>>{{"completed", 6}, {"completed", 6}}));
}

// The broken step is discovered only when the chain reaches it, so the first step's work has
// already been done and is kept.
TEST_F(TemplateChainRun, AStepWithoutTemplateStopsTheChainAfterTheEarlierStepsWork) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto rows = named_rows(topics, {"a", "b", "c"});
  const auto first = make_template("ideas", "Idea about {{Topic.name}}", ideas);
  const auto c = make_chain({{1, "template", first}, {2, "template", std::nullopt}});
  llm_.set_fallback(answer(R"({"title":"t"})"));

  const auto events = drain(start(c, {{topics, rows}}));
  // The second step has no step_start: its error comes first, and the closing event is still sent.
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "step_done", "error", "workflow_done"}));
  EXPECT_EQ(events[2].data.at("message").as_string(), "Step 2 is a template step but has no template_id");
  EXPECT_EQ(events[3].data.at("total_rows_created").as_int64(), 3);
  const auto run = run_row(c);
  EXPECT_EQ(run.status, "failed");
  // A failed run still records what it created, and the figure agrees with the last event.
  EXPECT_EQ(run.total, 3);
  // The step that could not start leaves no result row, so only the first step is listed.
  EXPECT_EQ(step_results(c).size(), 1u);
  EXPECT_EQ(queued(run_id(c)).size(), 3u);
}

// Failing every row fails the run, yet the chain goes on: the next step starts with nothing to
// work on.
TEST_F(TemplateChainRun, AStepWhoseRowsAllFailFailsTheRunAndLeavesTheNextStepWithoutRows) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto scores = type("Score", kScoreFields);
  const auto rows = named_rows(topics, {"a", "b"});
  const auto c = make_chain({{1, "template", make_template("ideas", "{{Topic.name}}", ideas)},
                             {2, "template", make_template("scores", "{{Idea.title}}", scores)}});
  // Two different failures: the first text is not JSON, the second parses but holds no field to
  // propose.
  llm_.push(answer("not json"));
  llm_.push(answer("[]"));

  const auto events = drain(start(c, {{topics, rows}}));
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "error", "error", "step_done",
                                                     "step_start", "step_done", "workflow_done"}));
  // The lengths 13 and 15 are those of the two prefixes with their trailing space. What follows
  // the parse prefix is left unchecked.
  EXPECT_EQ(events[1].data.at("message").as_string().subview(0, 13), "Parse error: ");
  EXPECT_EQ(events[2].data.at("message").as_string().subview(0, 15), "Enqueue error: ");
  EXPECT_EQ(events[4].data.at("row_count").as_int64(), 0);
  const auto run = run_row(c);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "Step 1: all 2 rows failed");
  // A step without input counts as completed with 0 rows. The run stays failed because of the
  // first step.
  EXPECT_EQ(step_results(c),
            (std::vector<std::pair<std::string, std::int32_t>>{{"failed", 0}, {"completed", 0}}));
  EXPECT_EQ(llm_.requests().size(), 2u);
}

// These problems surface as exceptions instead of events, and the run row must still end as failed
// with the same text.
TEST_F(TemplateChainRun, EarlyErrorsFailTheRunBeforeAnyModelCall) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto rows = named_rows(topics, {"a"});
  const auto other_user = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other_user)});
  // Inserted by SQL for the second user, since make_template() creates templates for the test's
  // own user.
  const auto foreign_template = pool()
                                    .exec(
                                        "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES "
                                        "($1, 'x', 'y') RETURNING template_id",
                                        {pg::uuid(other_user)})
                                    .one()
                                    .get<Uuid>(0);
  struct Case {
    std::string label;
    std::vector<StepSpec> steps;
    std::map<Uuid, std::vector<Uuid>> rows;
    std::string error;
  };
  // The missing row sits beside a valid one, so a single bad id refuses the whole run. The foreign
  // type comes with an empty row list, so the type itself must be checked even when it brings no
  // rows.
  const std::vector<Case> cases = {
      {"a prompt quoting its own step",
       {{1, "template", make_template("self", "Again ${steps[1].output}", ideas)}},
       {{topics, rows}},
       "Bad request: step 1: forward reference to ${steps[1]...} (only steps before this one can be "
       "referenced)"},
      {"another user's template",
       {{1, "template", foreign_template}},
       {{topics, rows}},
       "Not found: not found"},
      {"a missing row",
       {{1, "template", make_template("ok", "{{Topic.name}}", ideas)}},
       {{topics, {rows[0], Uuid::v4()}}},
       "Not found: not found"},
      {"a foreign input type",
       {{1, "template", make_template("ok2", "{{Topic.name}}", ideas)}},
       {{zarvo_entity_test::create_shared_type(pool(), other_user, kNameFields, "Theirs"), {}}},
       "Not found: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new chain per case, because run_row() expects exactly one run for its workflow.
    const auto made = make_chain(c.steps);
    EXPECT_EQ(refusal(made, c.rows), c.error);
    // The run row exists although the run was refused, so it is created before these checks and
    // closed when one of them throws.
    const auto run = run_row(made);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.error, c.error);
    EXPECT_TRUE(run.completed);
  }
  EXPECT_TRUE(llm_.requests().empty());
  EXPECT_EQ(all_queued(), 0);
}

// Three rows times 167 make 501 combinations, one more than the limit allows.
TEST_F(TemplateChainRun, MoreThanFiveHundredCombinationsStopTheRun) {
  const auto pairs = type("Pair", kNameFields);
  const auto many = type("Many", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  std::vector<Uuid> many_rows;
  // One statement creates all 167 rows, which avoids a round trip for each.
  for (auto r : pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) SELECT $1, $2, "
                            "jsonb_build_object('name', "
                            "'n' || g) FROM generate_series(1, 167) g RETURNING row_id",
                            {pg::uuid(many), pg::uuid(user_)}))
    many_rows.push_back(r.get<Uuid>(0));
  const auto c = make_chain({{1, "template", make_template("ideas", "{{Pair.name}} {{Many.name}}", ideas)}});

  const auto events = drain(start(c, {{pairs, named_rows(pairs, {"x", "y", "z"})}, {many, many_rows}}));
  // Unlike the early errors this one is not thrown: it arrives as an event, without a step_start,
  // and the closing event follows.
  ASSERT_EQ(names(events), (std::vector<std::string>{"error", "workflow_done"}));
  EXPECT_EQ(events[0].data.at("message").as_string(), "Cross-product produces 501 combinations, max is 500");
  const auto run = run_row(c);
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "Cross-product produces 501 combinations, max is 500");
  // The limit is applied before the step begins, so neither a step result nor a model call exists.
  EXPECT_TRUE(step_results(c).empty());
  EXPECT_TRUE(llm_.requests().empty());
}

// Separates two kinds of empty run: a chain without template steps reports only its end, while a
// template step without rows still starts and finishes.
TEST_F(TemplateChainRun, OnlyTemplateStepsRunAndAnEmptyInputGivesEmptySteps) {
  const auto ideas = type("Idea", kIdeaFields);
  const auto none = make_chain({{1, "user_prompt", std::nullopt}, {2, "tool_call", std::nullopt}});
  auto events = drain(start(none, {}));
  ASSERT_EQ(names(events), (std::vector<std::string>{"workflow_done"}));
  EXPECT_EQ(run_row(none).status, "completed");

  // The prompt has no placeholder, yet no input rows means no combinations rather than one call
  // with the fixed text.
  const auto empty = make_chain({{1, "template", make_template("ideas", "x", ideas)}});
  events = drain(start(empty, {}));
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "step_done", "workflow_done"}));
  EXPECT_EQ(events[0].data.at("row_count").as_int64(), 0);
  EXPECT_EQ(run_row(empty).status, "completed");
  EXPECT_EQ(step_results(empty), (std::vector<std::pair<std::string, std::int32_t>>{{"completed", 0}}));
  EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(TemplateChainRun, ABoundedModeWithMaxZeroRunsOneRowAtATime) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto rows = named_rows(topics, {"a", "b", "c", "d"});
  // The pause stretches each reply, so rows running side by side would overlap at the server and
  // raise its peak count.
  llm_.set_fallback(Reply::sse({sse::text(R"({"title")"), sse::text(R"(:"t"})"), std::string(sse::kDone)})
                        .pause_each(20ms));
  const auto bounded = make_chain({{1, "template", make_template("ideas", "{{Topic.name}}", ideas)}});
  // A bound of 0 is treated as 1: all four rows finish, and never more than one reply is open.
  auto events = drain(start(bounded, {{topics, rows}}, {wf::ConcurrencyMode::Kind::ParallelBounded, 0}));
  EXPECT_EQ(events[1].data.at("rows_created").as_int64(), 4);
  EXPECT_EQ(llm_.peak_concurrent_replies(), 1);

  // A second workflow, because run_id() expects a single run per workflow. Its peak is not
  // checked, only that all four rows are delivered.
  const auto unbounded = make_chain({{1, "template", make_template("ideas2", "{{Topic.name}}", ideas)}});
  events = drain(start(unbounded, {{topics, rows}}, {wf::ConcurrencyMode::Kind::ParallelUnbounded, 0}));
  EXPECT_EQ(events[1].data.at("rows_created").as_int64(), 4);
  EXPECT_EQ(queued(run_id(unbounded)).size(), 4u);
  auto seen = prompts(llm_);
  // The first four prompts belong to the bounded run. Only the later ones are sorted, as parallel
  // rows may arrive in any order.
  std::sort(seen.begin() + 4, seen.end());
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

// The event count is exact: 1 step_start, 37 errors, 1 step_done and 1 workflow_done make 40. A
// lost or reordered event would shift the positions below.
TEST_F(TemplateChainRun, EveryEventOfALongRunIsDeliveredInOrder) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  std::vector<std::string> labels;
  for (int i = 0; i < 38; ++i) labels.push_back("r" + std::to_string(i));
  const auto rows = named_rows(topics, labels);
  const auto c = make_chain({{1, "template", make_template("ideas", "{{Topic.name}}", ideas)}});
  // Only the first call gets usable JSON. The fallback is not JSON, so the other 37 rows each fail
  // with one error.
  llm_.push(answer(R"({"title":"only one"})"));
  llm_.set_fallback(answer("no"));

  const auto events = drain(start(c, {{topics, rows}}));
  ASSERT_EQ(events.size(), 40u);
  EXPECT_EQ(events.front().name, "step_start");
  for (std::size_t i = 1; i < 38; ++i) EXPECT_EQ(events[i].name, "error") << i;
  EXPECT_EQ(events[38].data, bj::parse(R"({"step_order":1,"rows_created":1})"));
  EXPECT_EQ(events[39].name, "workflow_done");
  // One good row out of 38 is enough for the run to complete. It fails on row errors only when a
  // step loses all of them.
  EXPECT_EQ(run_row(c).status, "completed");
}

// Follows a process through three endings: a finished run, a failure after admission, and a
// process that was stopped before its run began.
TEST_F(TemplateChainRun, TheRunHoldsThePermitAndARefusedOrFailedRunFailsItsProcess) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto rows = named_rows(topics, {"a"});
  auto process_gate = gate::ProcessGate::load(shared_pool());
  auto process = [&] {
    return process_gate->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt, "chain",
                                 std::nullopt, std::nullopt);
  };
  // Polls for up to 500 × 10 ms, about five seconds, since the process may change state slightly
  // after the run has returned. Running and queued count as not settled.
  auto settled = [&](const Uuid& id) {
    for (int i = 0; i < 500; ++i) {
      auto s = pool()
                   .exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(id)})
                   .one()
                   .get<std::string>(0);
      if (s != "running" && s != "queued") return s;
      std::this_thread::sleep_for(10ms);
    }
    return std::string("unsettled");
  };
  llm_.set_fallback(answer(R"({"title":"t"})"));

  const auto ok = make_chain({{1, "template", make_template("ideas", "{{Topic.name}}", ideas)}});
  const auto admitted = process();
  auto events = drain(start(ok, {{topics, rows}}, {}, process_gate, admitted));
  EXPECT_EQ(names(events).back(), "workflow_done");
  // The run row keeps the process id it was started with, which ties the two records together.
  EXPECT_EQ(run_row(ok).process_id, admitted);
  EXPECT_EQ(settled(admitted), "done");

  // A template the caller does not have, after the permit was taken: the permit goes back.
  const auto missing = make_chain({{1, "template", make_template("gone", "{{Topic.name}}", ideas)}});
  const auto other_user = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(other_user)});
  // The template is moved to another user only after the chain was built with it, so the lookup
  // fails during the run and not at creation.
  pool().exec("UPDATE prompt_templates SET user_id = $2 WHERE template_id = $1",
              {pg::uuid(*missing.steps[0].template_id), pg::uuid(other_user)});
  const auto failing = process();
  EXPECT_EQ(refusal(missing, {{topics, rows}}, process_gate, failing), "Not found: not found");
  EXPECT_EQ(settled(failing), "failed");
  EXPECT_EQ(run_row(missing).status, "failed");
  // All permits are back after one finished and one failed run. A permit kept by the failure would
  // leave the count below the limit.
  EXPECT_EQ(process_gate->permits(), static_cast<std::size_t>(process_gate->limit()));

  // A process that left the queue: no permit, so no model call and the run fails.
  const auto refused = make_chain({{1, "template", make_template("late", "{{Topic.name}}", ideas)}});
  const auto removed = process();
  // Stopped while still queued, which marks the process failed. That status is quoted in the
  // refusal below.
  ASSERT_TRUE(gate::stop_row(pool(), removed));
  // Earlier runs in this test have used the server, so the check is that the total does not grow.
  const auto calls = llm_.requests().size();
  EXPECT_EQ(refusal(refused, {{topics, rows}}, process_gate, removed),
            "Bad request: Process " + removed.str() + " left queue before acquire (status=failed)");
  EXPECT_EQ(run_row(refused).status, "failed");
  EXPECT_EQ(llm_.requests().size(), calls);
}

// Waits (up to ten seconds) until `done` holds.
template <class Fn>
bool eventually(Fn done) {
  // 1000 rounds of 10 ms make the ten seconds, plus the time the condition itself takes. The last
  // call after the loop catches a condition that turned true during the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST_F(TemplateChainRun, ACancelReachesTheRunQueuedForTheGateOrBetweenItsModelCalls) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto rows = named_rows(topics, {"a", "b", "c", "d"});
  // Shared by the runs and the cancel calls: a run registers itself here, and a cancel reaches it
  // through the same object.
  auto live = std::make_shared<zarvo_backend::AbortHandles>();
  auto process_gate = gate::ProcessGate::load(shared_pool());
  // With a single permit, one holder is enough to keep the next process waiting.
  process_gate->set_limit(1);
  // Waits for the run row and for its entry among the live handles. A cancel sent between the two
  // would find no handle to act on. The result is empty if no row appeared in time.
  auto run_of = [&](const Chain& c) {
    std::optional<Uuid> id;
    eventually([&] {
      auto row = pool()
                     .exec("SELECT run_id FROM unified_workflow_runs WHERE workflow_id = $1",
                           {pg::uuid(c.workflow.workflow_id)})
                     .maybe_one();
      if (row) id = row->get<Uuid>(0);
      return id && live->contains(*id);
    });
    return id;
  };
  auto start_live = [&](const Chain& c, const Uuid& process_id) {
    // Started on its own thread because draining blocks until the run ends. The chain and the
    // process id are captured by value, so they do not depend on the caller's arguments, while the
    // rest refers to locals of the test.
    return std::async(std::launch::async, [&, c, process_id] {
      return drain(chain::run_template_chain(shared_pool(), provider_, user_, c.workflow, c.steps,
                                             {{topics, rows}}, {}, process_gate, process_id, std::nullopt,
                                             live));
    });
  };

  // Queued behind a workload that holds the only permit: the cancel ends the wait, the process
  // fails unstarted and no model request is made.
  const auto holder = process_gate->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt,
                                            "long", std::nullopt, std::nullopt);
  // Kept in an optional so that the permit can be given back at a chosen point, before the second
  // half of the test.
  std::optional<gate::ProcessPermit> held(process_gate->acquire(pool(), holder));
  const auto queued_chain = make_chain({{1, "template", make_template("queued", "{{Topic.name}}", ideas)}});
  const auto waiting = process_gate->enqueue(pool(), user_, gate::ProcessKind::WorkflowRun, std::nullopt,
                                             "chain", std::nullopt, std::nullopt);
  auto queued_run = start_live(queued_chain, waiting);
  const auto queued_id = run_of(queued_chain);
  ASSERT_TRUE(queued_id);
  // A timeout is the expected result here: the run must still be waiting for the permit when the
  // cancel is sent.
  EXPECT_EQ(queued_run.wait_for(100ms), std::future_status::timeout);
  zarvo_backend::services::workflow_run_control_service::cancel_run(pool(), *live, user_, *queued_id);
  ASSERT_EQ(queued_run.wait_for(10s), std::future_status::ready);
  const auto queued_events = queued_run.get();
  // No step_start, as the run never got past the gate, but the reader still gets a closing event
  // with a total of 0.
  EXPECT_EQ(names(queued_events), (std::vector<std::string>{"error", "workflow_done"}));
  EXPECT_EQ(queued_events.back().data.at("total_rows_created"), bj::value(0));
  EXPECT_EQ(run_row(queued_chain).status, "cancelled");
  // The process was never admitted, and it still must not stay queued after the cancel.
  EXPECT_EQ(pool()
                .exec("SELECT status FROM processes WHERE process_id = $1", {pg::uuid(waiting)})
                .one()
                .get<std::string>(0),
            "failed");
  EXPECT_TRUE(llm_.requests().empty());
  // The handle is removed when the run ends, so finished runs do not pile up among the live ones.
  EXPECT_FALSE(live->contains(*queued_id));
  held.reset();

  // Running over four rows one at a time: the first row is queued, the second's model call is
  // under way when the cancel comes. The call is dropped, no further request is made, nothing is
  // queued after the cancel, and the row and the stream agree on one change.
  llm_.push(answer(R"({"title":"first"})"));
  // The second reply never comes, which holds the run inside a model call until the cancel
  // interrupts it.
  llm_.push(Reply::silence());
  const auto running_chain = make_chain({{1, "template", make_template("running", "{{Topic.name}}", ideas)},
                                         {2, "template", make_template("next", "{{Idea.title}}", ideas)}});
  auto running = start_live(running_chain, Uuid());
  const auto running_id = run_of(running_chain);
  ASSERT_TRUE(running_id);
  // Rows run one at a time, so the second request means that the first row is finished. Cancelling
  // earlier could leave no change to count.
  ASSERT_TRUE(eventually([&] { return llm_.requests().size() == 2; }));
  zarvo_backend::services::workflow_run_control_service::cancel_run(pool(), *live, user_, *running_id);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const auto events = running.get();
  // The server sees its open connection closed early, which shows that the call was dropped and
  // not waited out.
  EXPECT_TRUE(llm_.wait_for_early_closes(1, 5s));
  EXPECT_EQ(llm_.requests().size(), 2u);
  EXPECT_EQ(queued(*running_id).size(), 1u);
  const auto done = events.back();
  ASSERT_EQ(done.name, "workflow_done");
  EXPECT_EQ(done.data.at("total_rows_created"), bj::value(1));
  const auto row = run_row(running_chain);
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_EQ(row.total, 1);
  // One step ran (one output), the second never started.
  EXPECT_EQ(step_results(running_chain),
            (std::vector<std::pair<std::string, std::int32_t>>{{"completed", 1}}));
}

// ------------------------------------------------------------------------------------------------
// The stored chain runner.

class StoredChainRun : public ChainSuite {
 protected:
  // Stores a library chain by SQL with orders 1 to n in list order. An empty list gives a chain
  // without steps, which the refusal test needs.
  Uuid make_stored_chain(const std::vector<Uuid>& templates) const {
    const auto id =
        pool()
            .exec("INSERT INTO workflows (user_id, name) VALUES ($1, 'library') RETURNING workflow_id",
                  {pg::uuid(user_)})
            .one()
            .get<Uuid>(0);
    for (std::size_t i = 0; i < templates.size(); ++i)
      pool().exec("INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1, $2, $3)",
                  {pg::uuid(id), pg::uuid(templates[i]), pg::int4(static_cast<std::int32_t>(i + 1))});
    return id;
  }
  // The runner is given only the chain's id and the input rows, and loads the steps itself. This
  // differs from the unified runner, which is handed them.
  std::vector<Event> run(const Uuid& chain_id, const std::map<Uuid, std::vector<Uuid>>& rows) const {
    orch::RunWorkflowRequest request;
    request.input_rows.rows = rows;
    return drain(stored::run_workflow(shared_pool(), provider_, user_, chain_id, request));
  }
  std::string refusal(const Uuid& chain_id, const std::map<Uuid, std::vector<Uuid>>& rows) const {
    // An empty string means that the run did not throw. Failures reported as events do not count
    // as refusals here.
    try {
      (void)run(chain_id, rows);
      return "";
    } catch (const AppError& e) {
      return e.display();
    }
  }
  // (status, error_message) of the chain's runs, oldest first.
  std::vector<std::pair<std::string, std::optional<std::string>>> runs(const Uuid& chain_id) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (auto r : pool().exec("SELECT status::text, error_message FROM workflow_runs WHERE workflow_id = $1 "
                              "ORDER BY created_at",
                              {pg::uuid(chain_id)}))
      out.emplace_back(r.get<std::string>(0), r.get<std::optional<std::string>>(1));
    return out;
  }
  // Takes the newest run, so it also works for a chain that has run more than once.
  Uuid last_run(const Uuid& chain_id) const {
    return pool()
        .exec("SELECT run_id FROM workflow_runs WHERE workflow_id = $1 ORDER BY created_at DESC LIMIT 1",
              {pg::uuid(chain_id)})
        .one()
        .get<Uuid>(0);
  }
};

// Covers the order of the calls, their strict sequence, and a failure of one row that does not
// stop the others.
TEST_F(StoredChainRun, SixCombinationsOneRequestAtATimeThenTheNextStep) {
  const auto companies = type("Company", kNameFields);
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto scores = type("Score", kScoreFields);
  // The second prompt also mentions the company, a type of the original request, to show what a
  // later step can still see.
  const auto id = make_stored_chain({make_template("ideas", "{{Company.name}}/{{Topic.name}}", ideas),
                                     make_template("scores", "{{Idea.title}} {{Company.name}}", scores)});
  // Each title arrives in two chunks with a pause, which leaves a reply open long enough for an
  // overlapping request to be noticed.
  for (int i = 1; i <= 6; ++i)
    llm_.push(Reply::sse({sse::text(R"({"title":)"), sse::text(R"("I)" + std::to_string(i) + R"("})"),
                          std::string(sse::kDone)})
                  .pause_each(10ms));
  // The first answer of the second step arrives beside an error: its row fails, nothing queued.
  llm_.push(
      Reply::sse({sse::text(R"({"stars":1})"), sse::event(R"({"error":{"message":"cut","code":500}})")}));
  // Serves the five remaining rows of the second step after its first one has failed.
  llm_.set_fallback(answer(R"({"stars":2})"));

  const auto events = run(
      id, {{companies, named_rows(companies, {"A", "B"})}, {topics, named_rows(topics, {"x", "y", "z"})}});
  const auto run_id = last_run(id);
  ASSERT_EQ(names(events), (std::vector<std::string>{"step_start", "step_done", "step_start", "error",
                                                     "step_done", "workflow_done"}));
  EXPECT_EQ(events[0].data, bj::parse(R"({"step_order":1,"template_name":"ideas","row_count":6})"));
  EXPECT_EQ(events[1].data, bj::parse(R"({"step_order":1,"rows_created":6})"));
  EXPECT_EQ(events[2].data.at("row_count").as_int64(), 6);
  EXPECT_EQ(events[3].data.at("message").as_string(), "LLM error: API error from openai: status 500 - cut");
  EXPECT_EQ(events[4].data, bj::parse(R"({"step_order":2,"rows_created":5})"));
  // Six ideas and five scores make 11. The failed row is left out of the total.
  EXPECT_EQ(events[5].data, (bj::value{{"run_id", run_id.str()}, {"total_rows_created", 11}}));
  EXPECT_EQ(llm_.peak_concurrent_replies(), 1);

  const auto seen = prompts(llm_);
  ASSERT_EQ(seen.size(), 12u);
  // In combination order, the first type varying slowest; the request's types are gone later.
  std::vector<std::string> first(seen.begin(), seen.begin() + 6);
  const std::vector<std::string> companies_slowest{"A/x", "A/y", "A/z", "B/x", "B/y", "B/z"};
  const std::vector<std::string> topics_slowest{"A/x", "B/x", "A/y", "B/y", "A/z", "B/z"};
  // Input types are visited in the order of their ids, which are not known in advance, so the id
  // that sorts first decides which of the two lists applies.
  EXPECT_EQ(first, companies.str() < topics.str() ? companies_slowest : topics_slowest);
  // Only the previous step's output is available now, so the company placeholder stays as written.
  EXPECT_EQ(seen[6], "I1 {{Company.name}}");
  EXPECT_EQ(queued(run_id).size(), 11u);
  // One failed row leaves no error on the run: it completes, and the failure shows only in the
  // events and the step count.
  EXPECT_EQ(runs(id),
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"completed", std::nullopt}}));
  EXPECT_EQ(
      pool()
          .exec("SELECT string_agg(status::text || ':' || rows_created, ',' ORDER BY created_at, result_id) "
                "FROM workflow_step_results WHERE run_id = $1",
                {pg::uuid(run_id)})
          .one()
          .get<std::string>(0),
      "completed:6,completed:5");
}

// Distinguishes refusals that leave no run at all from failures that happen once a run has been
// stored.
TEST_F(StoredChainRun, RefusalsAbortedRunsAndAStepWithoutOutputType) {
  const auto topics = type("Topic", kNameFields);
  const auto ideas = type("Idea", kIdeaFields);
  const auto rows = named_rows(topics, {"a"});

  EXPECT_EQ(refusal(make_stored_chain({}), {{topics, rows}}), "Bad request: Workflow has no steps");
  EXPECT_EQ(refusal(Uuid::v4(), {}), "Not found: not found");
  // Neither the chain without steps nor the unknown id stored a run, so both are checked before
  // the run row is inserted.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflow_runs WHERE user_id = $1", {pg::uuid(user_)})
                .one()
                .get<std::int64_t>(0),
            0);

  // A missing row: the run exists and ends failed with the error.
  const auto chain_id = make_stored_chain({make_template("ideas", "{{Topic.name}}", ideas)});
  // Input rows are checked later than the chain itself: the call throws as well, but this time a
  // run row remains and is closed as failed.
  EXPECT_EQ(refusal(chain_id, {{topics, {rows[0], Uuid::v4()}}}), "Not found: not found");
  EXPECT_EQ(
      runs(chain_id),
      (std::vector<std::pair<std::string, std::optional<std::string>>>{{"failed", "Not found: not found"}}));

  // Rows that all fail fail the run; a template without output type stops the chain.
  llm_.set_fallback(answer("[]"));
  const auto stops = make_stored_chain({make_template("ideas", "{{Topic.name}}", ideas),
                                        make_template("no output", "{{Idea.title}}", std::nullopt)});
  const auto events = run(stops, {{topics, rows}});
  // The first step ends with its only row failed. The second stops at its missing output type and
  // so has an error but no step_start.
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"step_start", "error", "step_done", "error", "workflow_done"}));
  EXPECT_EQ(events[1].data.at("message").as_string(),
            "Enqueue error: Bad request: proposed_values must contain at least one field");
  EXPECT_EQ(events[3].data.at("message").as_string(), "Step 2 template has no output entity type");
  // Two things went wrong, and the stored message is the first one, about the failed rows. The
  // later stop does not overwrite it.
  EXPECT_EQ(runs(stops), (std::vector<std::pair<std::string, std::optional<std::string>>>{
                             {"failed", "Step 1: all 1 rows failed"}}));
  // Whatever way the runs ended, none may stay marked as running.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM workflow_runs WHERE status = 'running' AND user_id = $1",
                      {pg::uuid(user_)})
                .one()
                .get<std::int64_t>(0),
            0);
}

// ------------------------------------------------------------------------------------------------
// The start-up sweep.

class OrphanRunSweep : public ChainSuite {};

// Seeds both run tables with runs in different states, sweeps once, and checks every row against
// its expected state.
TEST_F(OrphanRunSweep, FailsUnfinishedRunsOfBothKindsAndKeepsTheOthers) {
  // The two run tables belong to different workflow tables, so each kind of run needs a parent of
  // its own.
  const auto workflow =
      pool()
          .exec("INSERT INTO unified_workflows (user_id, name) VALUES ($1, 'w') RETURNING workflow_id",
                {pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  const auto library =
      pool()
          .exec("INSERT INTO workflows (user_id, name) VALUES ($1, 'c') RETURNING workflow_id",
                {pg::uuid(user_)})
          .one()
          .get<Uuid>(0);
  struct Case {
    std::string table;
    std::string status;
    std::optional<std::string> error;
    std::string expected_status;
    std::optional<std::string> expected_error;
  };
  const std::string restarted = "Backend restarted before run completed";
  // Running and pending rows are the unfinished ones, two in each table, which makes four to
  // sweep. An error text already present is kept, and the restart message fills only an empty one.
  const std::vector<Case> cases = {
      {"unified_workflow_runs", "running", std::nullopt, "failed", restarted},
      {"unified_workflow_runs", "pending", "kept", "failed", "kept"},
      {"unified_workflow_runs", "completed", std::nullopt, "completed", std::nullopt},
      {"unified_workflow_runs", "cancelled", std::nullopt, "cancelled", std::nullopt},
      {"unified_workflow_runs", "skipped_no_matches", std::nullopt, "skipped_no_matches", std::nullopt},
      {"workflow_runs", "running", std::nullopt, "failed", restarted},
      {"workflow_runs", "pending", "kept", "failed", "kept"},
      {"workflow_runs", "failed", "old", "failed", "old"},
      {"workflow_runs", "completed", std::nullopt, "completed", std::nullopt},
  };
  std::vector<Uuid> ids;
  // The ids are collected in the order of the cases, so the checking loop can pair the two lists
  // by index.
  for (const auto& c : cases)
    ids.push_back(pool()
                      .exec("INSERT INTO " + c.table +
                                " (workflow_id, user_id, status, error_message) VALUES ($1, $2, "
                                "$3::workflow_run_status, $4) RETURNING run_id",
                            {pg::uuid(c.table == "workflow_runs" ? library : workflow), pg::uuid(user_),
                             pg::text(c.status), pg::text(c.error)})
                      .one()
                      .get<Uuid>(0));
  {
    // The block ends this capture before the second sweep, so each capture sees the messages of
    // one sweep.
    zarvo_test::LogCapture log;
    chain::sweep_orphan_runs(pool());
    EXPECT_TRUE(log.contains("marked orphan workflow runs as failed at startup"));
    EXPECT_TRUE(log.contains("orphaned_runs=4"));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].table + " " + cases[i].status);
    auto r = pool()
                 .exec("SELECT status::text, error_message, completed_at IS NOT NULL FROM " + cases[i].table +
                           " WHERE run_id = $1",
                       {pg::uuid(ids[i])})
                 .one();
    EXPECT_EQ(r.get<std::string>(0), cases[i].expected_status);
    EXPECT_EQ(r.get<std::optional<std::string>>(1), cases[i].expected_error);
    // The seeded rows have no completion time, even the finished ones. Only a swept row gets one:
    // "running" turned "failed" expects true, while "failed" kept as "failed" expects false.
    EXPECT_EQ(r.get<bool>(2), cases[i].expected_status == "failed" && cases[i].status != "failed");
  }
  zarvo_test::LogCapture again;
  // A second sweep finds nothing, so running it again after a restart does not touch rows that
  // were already closed.
  chain::sweep_orphan_runs(pool());
  EXPECT_TRUE(again.contains("no orphan workflow runs to sweep"));
}

}  // namespace
