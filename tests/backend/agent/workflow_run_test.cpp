// Recorded workflows run on rows from the chat: one background conversation per row against a
// fake OpenAI-compatible server, queued under the process gate; the row labels, the playbook
// text, and the tool context the runs get.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "agent/turns/conversation_context.hpp"
#include "automation/workflows/workflow_run_session.hpp"
#include "backend/entity_test_support.hpp"
#include "background_turn_support.hpp"
#include "models/agent.hpp"
#include "routes/chat/background_turn_services.hpp"
#include "routes/workflows/agent_workflows.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace {

using namespace zarvo_background_test;
namespace store = zarvo_backend::services::agent_session_service;
namespace routes = zarvo_backend::routes::agent;

TEST(WorkflowRunTexts, RowLabels) {
  // The first eight characters, 12345678, are the label a row falls back to when its data yields
  // none.
  const Uuid row = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");
  struct Case {
    // No value stands for a row without data, which is different from data that lacks the wanted
    // keys.
    std::optional<std::string> data;
    std::string label;
  };
  // The cases fix the order of choice and the limit of 60 bytes. A title wins over a description.
  // A name that is present but not a string does not pass the choice on to the title: the label
  // falls back to the id. 70 letters are cut to 60 plus dots, while exactly 60 stay whole.
  const Case cases[] = {
      {R"({"title":"A title","description":"d"})", "A title"},
      {R"({"name":42,"title":"A title"})", "12345678"},
      {R"({"name":")" + std::string(70, 'n') + R"("})", std::string(60, 'n') + "..."},
      {R"({"name":")" + std::string(60, 'n') + R"("})", std::string(60, 'n')},
      {R"({"description":"Only a description"})", "Only a description"},
      {R"({"other":"x"})", "12345678"},
      {R"(["name"])", "12345678"},
      {std::nullopt, "12345678"},
      // 59 ASCII bytes and a two-byte letter: the cut does not split it.
      {R"({"name":")" + std::string(59, 'a') + "\u00e9" + R"(tail"})", std::string(59, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.value_or("none"));
    std::optional<bj::value> data;
    if (c.data) data = bj::parse(*c.data);
    EXPECT_EQ(zarvo_backend::services::unified_workflow_run_service::workflow_row_label(data, row), c.label);
  }
}

TEST(WorkflowRunTexts, PlaybookGolden) {
  zarvo_backend::models::agent::AgentWorkflow w;
  w.name = "Enrich";
  // Well-formed and broken steps are mixed. The prompt with empty content, the plain string and
  // the step whose type is a number are left out of the text. The call without order, name or
  // input is kept, shown as step 0 with "?" and an empty block, and the order -2 is shown as 0
  // too.
  w.steps = bj::parse(
      R"([{"step_order":1,"step_type":"tool_call","tool_name":"get_row","tool_input":{"row_id":"${input_row.id}"}},)"
      R"({"step_type":"tool_call"},)"
      R"({"step_order":3,"step_type":"user_prompt","content":""},)"
      R"({"step_order":4,"step_type":"user_prompt","content":"Be brief"},)"
      R"({"step_order":-2,"step_type":"tool_call","tool_name":"grep","tool_input":[]},)"
      R"("not an object",{"step_type":7}])");
  // The text is compared in full, so a change of a blank line or a space breaks the test. Steps
  // appear in array order and are not sorted by number: 1, 0, 4, 0.
  const std::string expected =
      "## Workflow Playbook\n\nFollow this workflow: **Enrich**\n\nExecute these steps in order, adapting "
      "the "
      "specific inputs based on the data context:\n\n"
      "**Step 1.** Call `get_row` with inputs similar to:\n```json\n{\n  \"row_id\": "
      "\"${input_row.id}\"\n}\n```\n\n"
      "**Step 0.** Call `?` with inputs similar to:\n```json\n\n```\n\n"
      "**Step 4.** (Context) The user asked: \"Be brief\"\n\n"
      "**Step 0.** Call `grep` with inputs similar to:\n```json\n[]\n```\n\n"
      "Adapt the tool inputs to match the current data context. Use the same tool sequence but with "
      "appropriate "
      "values for the data you're working with.\n";
  EXPECT_EQ(zarvo_backend::agent::turns::build_workflow_playbook(w), expected);
  // The same workflow is rendered again with a description, which goes on a line of its own
  // between the name and the instructions.
  w.description = "Looks rows up";
  EXPECT_NE(
      zarvo_backend::agent::turns::build_workflow_playbook(w).find("**Enrich**\nLooks rows up\n\nExecute"),
      std::string::npos);
}

class WorkflowRun : public BackgroundTurnSuite {
 protected:
  // Stores a workflow with a single get_row step for the test user and returns its new id. An
  // absent input or output type is stored as NULL.
  Uuid recorded(bool require_approval, const std::optional<Uuid>& input, const std::optional<Uuid>& output) {
    return pool()
        .exec(
            "INSERT INTO agent_workflows (user_id, name, input_entity_type_id, output_entity_type_id, steps, "
            "require_approval) VALUES ($1, 'Enrich', $2, $3, '[{\"step_order\":1,\"step_type\":\"tool_call\","
            "\"tool_name\":\"get_row\"}]', $4) RETURNING workflow_id",
            {pg::uuid(user_), pg::uuid(input), pg::uuid(output), pg::boolean(require_approval)})
        .one()
        .get<Uuid>(0);
  }
};

TEST_F(WorkflowRun, TwoRowsRunInOrderAndTheSecondWaitsForTheGate) {
  Uuid type = zarvo_entity_test::create_shared_type(pool(), user_, R"([{"name":"title","type":"text"}])");
  Uuid first_row = zarvo_entity_test::insert_shared_row(pool(), type, user_, R"({"title":"First row"})");
  // The name is the number 7, so the label cannot use it and does not move on to "Second"; the
  // first eight characters of the row id are expected instead.
  Uuid second_row =
      zarvo_entity_test::insert_shared_row(pool(), type, user_, R"({"name":7,"title":"Second"})");
  Uuid workflow = recorded(false, type, type);
  // The limit is set before the request, so both runs meet a gate with a single permit.
  state().process_gate->set_limit(1);
  // The delay keeps the first turn busy long enough for the other one to be seen in the queue.
  llm_.push(answer("Done with the first.", 150ms));
  llm_.push(answer("Done with the second."));

  auto a = call("POST", "/api/agent/workflows/" + workflow.str() + "/run",
                R"({"input_row_ids":[")" + first_row.str() + R"(",")" + second_row.str() + R"("]})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto answer_json = bj::parse(a.body);
  EXPECT_EQ(answer_json.at("runs").as_int64(), 2);
  EXPECT_EQ(answer_json.at("status").as_string(), "started");
  const auto& ids = answer_json.at("session_ids").as_array();
  ASSERT_EQ(ids.size(), 2u);
  // Position 1 is right after the opening brace, so "runs" has to be the first key of the
  // response.
  EXPECT_EQ(a.body.find("\"runs\""), 1u);
  Uuid first = *Uuid::parse(std::string(ids[0].as_string()));
  Uuid second = *Uuid::parse(std::string(ids[1].as_string()));

  // One permit: while one turn runs, the other stays queued.
  ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
  // A multiset compares the two statuses without saying which of the runs got the permit.
  EXPECT_EQ(std::multiset<std::optional<std::string>>({process_status(first), process_status(second)}),
            (std::multiset<std::optional<std::string>>{"queued", "running"}));
  // The POST answers "started" while the runs go on in the background, so the test polls until
  // both have finished.
  ASSERT_TRUE(eventually([&] { return finished(first) && finished(second); }));
  EXPECT_EQ(llm_.requests().size(), 2u);

  for (const auto& [id, row, label] : {std::tuple{first, first_row, std::string("First row")},
                                       std::tuple{second, second_row, second_row.str().substr(0, 8)}}) {
    auto session = store::get_session(pool(), id, user_);
    // The title takes the id prefix for both rows, while the label with the row's data appears in
    // the user message checked below.
    EXPECT_EQ(session.title, "Workflow: Enrich (row " + row.str().substr(0, 8) + ")");
    EXPECT_EQ(session.entry_point, "workflow_run");
    EXPECT_EQ(session.entry_point_id, workflow);
    EXPECT_EQ(session.input_entity_type_ids, std::vector<Uuid>{type});
    EXPECT_EQ(session.output_entity_type_ids, std::vector<Uuid>{type});
    EXPECT_EQ(session.input_row_ids, std::vector<Uuid>{row});
    EXPECT_NE(session.system_prompt.find("## Workflow Playbook"), std::string::npos);
    EXPECT_NE(session.system_prompt.find("**IMPORTANT:** You are running this workflow on a SPECIFIC row"),
              std::string::npos);
    // The messages are polled for separately, as a finished process status alone does not show
    // that both are stored.
    ASSERT_TRUE(eventually([&] { return store::load_messages(pool(), id).size() == 2; }));
    auto messages = store::load_messages(pool(), id);
    EXPECT_EQ(messages[0].role, "user");
    EXPECT_EQ(messages[0].content.at(0).at("text").as_string(),
              "Execute the \"Enrich\" workflow on the row: \"" + label +
                  "\". The row data is in your context \u2014 use it directly, don't query for it.");
    EXPECT_EQ(messages[1].role, "assistant");
    auto steps = store::load_steps(pool(), id);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0].step_type, "workflow_start");
    EXPECT_EQ(steps[0].content, "Workflow: Enrich");
    EXPECT_EQ(steps[1].step_type, "user_message");
    // The process is found through its object_id, which is the id of the conversation.
    auto process = pool().exec("SELECT kind, priority FROM processes WHERE object_id = $1", {pg::uuid(id)});
    EXPECT_EQ(process[0].get<std::string>(0), "conversation");
    EXPECT_EQ(process[0].get<std::int32_t>(1), 10);
  }
}

TEST_F(WorkflowRun, EmptyRowsStartNothingAndUnknownWorkflowsAreMissing) {
  Uuid workflow = recorded(true, std::nullopt, std::nullopt);
  // An empty list is a valid request: it answers 200 with zero runs and creates no session.
  auto none = call("POST", "/api/agent/workflows/" + workflow.str() + "/run", R"({"input_row_ids":[]})");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"runs":0,"session_ids":[],"status":"started"})");
  // The list is empty here too, yet the answer is 404, so an empty list does not hide an unknown
  // workflow.
  auto missing = call("POST", "/api/agent/workflows/" + Uuid::v4().str() + "/run", R"({"input_row_ids":[]})");
  EXPECT_EQ(missing.status, 404);
  // Leaving the key out is an error, unlike sending an empty list.
  EXPECT_EQ(call("POST", "/api/agent/workflows/" + workflow.str() + "/run", R"({})").status, 422);
  EXPECT_EQ(
      pool()
          .exec("SELECT count(*) FROM agent_sessions WHERE entry_point = 'workflow_run' AND user_id = $1",
                {pg::uuid(user_)})
          .one()
          .get<std::int64_t>(0),
      0);
}

TEST_F(WorkflowRun, TheToolContextCarriesTheApprovalFlag) {
  zarvo_backend::agent::types::AgentContextScope scope;
  // Both values are tried, so a context that ignored the argument and used a fixed flag would fail
  // one of the rounds.
  for (bool require : {true, false}) {
    auto ctx = zarvo_backend::agent::turns::background_tool_context(
        routes::background_turn_services(state()), shared_pool(), user_, scope, Uuid::v4(), nullptr, require);
    EXPECT_EQ(ctx.require_approval, require);
    // This stays false in both rounds: not requiring approval does not switch on automatic
    // approval, since the two flags are separate.
    EXPECT_FALSE(ctx.auto_approve);
    EXPECT_TRUE(ctx.read_roots.empty());
    EXPECT_TRUE(ctx.write_roots.empty());
    EXPECT_FALSE(ctx.agent_shell);
    EXPECT_TRUE(ctx.is_local);  // no gateway
  }
}

}  // namespace
