// What an agent session of a workflow run is set up with: the model choice, the playbook, the
// time text of placeholders, the row-write guardrails and the end-of-run row updates; and the
// user's active cloud model read from a real database.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "error.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "services/workflows/unified_workflow_run_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;
using zarvo_backend::error::AppError;

// The start of a playbook without a description. With one, the description sits between the name
// and the instruction, so the test of every step kind spells out its own opening.
const std::string kOpening =
    "## Workflow Playbook\n\nFollow this workflow: **Tidy notes**\n\nExecute these steps in order, adapting "
    "the "
    "specific inputs based on the data context:\n\n";
// Ends both expected playbooks and is compared character by character, so a change of wording in
// the service, even of a line break, has to be repeated here.
const std::string kClosing =
    "Adapt the tool inputs to match the current data context. Use the same tool sequence but with "
    "appropriate "
    "values for the data you're working with.\n\n**Autonomous run \u2014 no user is available.** You are "
    "executing this workflow unattended; there is no human to answer clarifying questions. Do not ask the "
    "user "
    "anything. Make the most reasonable choice from the data you already have and proceed. If an input is "
    "missing, infer it from the Focused Data above; if a tool argument shows `${input_row.from_context}` it "
    "was "
    "deliberately blanked at extraction time and you should fill it from the input row's context.\n";

// Config and constraints come in as JSON text, so a test can give a workflow shapes that the
// service refuses or skips. Without config_json the config is left as constructed, and the default
// "[]" means no guardrails.
wf::UnifiedWorkflow workflow_with(std::optional<std::string> config_json,
                                  std::string constraints_json = "[]") {
  wf::UnifiedWorkflow w;
  w.workflow_id = Uuid::v4();
  w.name = "Tidy notes";
  if (config_json) w.config = platform::json::parse_value(*config_json);
  w.row_write_constraints = platform::json::parse_value(constraints_json);
  return w;
}

wf::UnifiedWorkflowStep step(std::int32_t order, std::string type) {
  wf::UnifiedWorkflowStep s;
  s.step_order = order;
  s.step_type = std::move(type);
  // Tool name, tool input and content stay unset unless a test fills them; the playbook must cope
  // with their absence.
  s.metadata = bj::object{};
  return s;
}

TEST(WorkflowRunSetup, PlaybookWithoutStepsOrDescription) {
  // With no steps and no description the fixed parts follow each other directly.
  EXPECT_EQ(runs::build_workflow_playbook("Tidy notes", std::nullopt, {}), kOpening + kClosing);
}

TEST(WorkflowRunSetup, PlaybookOfEveryStepKind) {
  auto templated = step(1, "template");
  templated.metadata = platform::json::parse_value(R"({"template_name":"Summary"})");
  auto unnamed_template = step(2, "template");
  // A template_name that is not a string is treated as absent, and the step is worded with the
  // fallback name "template".
  unnamed_template.metadata = platform::json::parse_value(R"({"template_name":5})");
  auto call = step(3, "tool_call");
  call.tool_name = "update_row";
  // The keys are given as row, then a, but the playbook prints a first: the input is shown with
  // sorted keys and an indent of two spaces.
  call.tool_input = platform::json::parse_value(R"({"row":{"b":1},"a":[1,2]})");
  // No tool name and no input either: the step is still listed, with `?` as the tool and an empty
  // block.
  auto nameless_call = step(3, "tool_call");  // repeated order shows as stored
  // Step numbers are printed as stored, negative ones included, and do not sort the list: this
  // step stays after both steps numbered 3.
  auto prompt = step(-1, "user_prompt");
  prompt.content = "Keep it short";
  // An empty prompt yields no line, and neither does the unknown step type below, although that
  // one has content. So seven steps go in and five come out.
  auto empty_prompt = step(5, "user_prompt");
  empty_prompt.content = "";
  auto other = step(6, "review");
  other.content = "ignored";

  const std::string got = runs::build_workflow_playbook(
      "Tidy notes", std::string("Cleans up notes"),
      {templated, unnamed_template, call, nameless_call, prompt, empty_prompt, other});
  const std::string expected =
      "## Workflow Playbook\n\nFollow this workflow: **Tidy notes**\nCleans up notes\n\nExecute these steps "
      "in "
      "order, adapting the specific inputs based on the data context:\n\n"
      "**Step 1.** Apply template \"Summary\" to generate structured output.\n\n"
      "**Step 2.** Apply template \"template\" to generate structured output.\n\n"
      "**Step 3.** Call `update_row` with these inputs:\n```json\n{\n  \"a\": [\n    1,\n    2\n  ],\n  "
      "\"row\": {\n"
      "    \"b\": 1\n  }\n}\n```\n\n"
      "**Step 3.** Call `?` with these inputs:\n```json\n\n```\n\n"
      "**Step -1.** (Context) The user asked: \"Keep it short\"\n\n" +
      kClosing;
  EXPECT_EQ(got, expected);
}

TEST(WorkflowRunSetup, TimestampFractions) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{year{2025} / 3 / 1} + hours(9) + minutes(30);
  // The fraction is printed with 0, 3, 6 or 9 digits, the shortest of these that loses nothing.
  // 123400 microseconds are 0.1234 s, which needs more than three digits and is therefore padded
  // to .123400, while 5 ns needs all nine.
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2025-03-01T09:30:00Z"},
      {milliseconds(250), "2025-03-01T09:30:00.250Z"},
      {milliseconds(123), "2025-03-01T09:30:00.123Z"},
      {microseconds(1), "2025-03-01T09:30:00.000001Z"},
      {microseconds(123400), "2025-03-01T09:30:00.123400Z"},
      {nanoseconds(5), "2025-03-01T09:30:00.000000005Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(runs::format_timestamp_iso8601(base + c.fraction), c.text);
  // The stored times of rows (microseconds) convert without loss.
  const platform::Timestamp stored = floor<microseconds>(base) + microseconds(1);
  EXPECT_EQ(runs::format_timestamp_iso8601(stored), "2025-03-01T09:30:00.000001Z");
  // Half a second before the epoch. The seconds must be rounded down, giving 23:59:59 and a
  // fraction of .500; rounding towards zero would move the time into 1970.
  EXPECT_EQ(runs::format_timestamp_iso8601(sys_days{year{1969} / 12 / 31} + hours(23) + minutes(59) +
                                           seconds(59) + milliseconds(500)),
            "1969-12-31T23:59:59.500Z");
}

TEST(WorkflowRunSetup, ModelChoiceTable) {
  // A blank override or fallback counts as none, and otherwise both are trimmed. A model_id string
  // in the config is used exactly as stored, with its spaces or even empty, and goes before the
  // fallback. A model_id that is no string, or a config that is no object, is passed over. The
  // built-in model is the last resort.
  const struct {
    std::optional<std::string> config;
    std::optional<std::string> override_model;
    std::optional<std::string> fallback;
    const char* model;
  } cases[] = {
      {R"({"model_id":""})", "  ", std::nullopt, ""},
      {std::nullopt, "  gpt-x  ", "pinned", "gpt-x"},
      {R"({"model_id":"  spaced  "})", std::nullopt, "pinned", "  spaced  "},
      {std::nullopt, std::nullopt, std::nullopt, "claude-sonnet-4-20250514"},
      {R"({"model_id":5})", std::nullopt, " pinned ", "pinned"},
      {R"({"model_id":5})", std::nullopt, std::nullopt, "claude-sonnet-4-20250514"},
      {R"(["model_id"])", std::nullopt, "\t", "claude-sonnet-4-20250514"},
      {R"({"model_id":"from-config"})", "\n", "pinned", "from-config"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runs::resolve_agent_model(workflow_with(c.config), c.override_model, c.fallback), c.model)
        << c.config.value_or("(none)");
}

TEST(WorkflowRunSetup, EndOfRunUpdatesTable) {
  // The same update as a value and, on the next line, as stored JSON, so the table can show that
  // the one is read from the other.
  const std::vector<wf::EndOfRunRowUpdate> configured{{"is_summarized", bj::value(true)}};
  const std::string config = R"({"end_of_run_row_updates":[{"column":"is_summarized","value":true}]})";
  // An override that is present replaces the config even when it is empty: the first row expects
  // an empty list, not an unset one. From the config, an empty list, an object in place of the
  // list, or an element without a value all give unset, with no error raised.
  const struct {
    std::optional<std::string> config;
    std::optional<std::vector<wf::EndOfRunRowUpdate>> override_updates;
    std::optional<std::vector<wf::EndOfRunRowUpdate>> expected;
  } cases[] = {
      {config, std::vector<wf::EndOfRunRowUpdate>{}, std::vector<wf::EndOfRunRowUpdate>{}},
      {config, std::vector<wf::EndOfRunRowUpdate>{{"done", bj::value(nullptr)}},
       std::vector<wf::EndOfRunRowUpdate>{{"done", bj::value(nullptr)}}},
      {config, std::nullopt, configured},
      {R"({"end_of_run_row_updates":[]})", std::nullopt, std::nullopt},
      {R"({"end_of_run_row_updates":{"column":"x","value":1}})", std::nullopt, std::nullopt},
      {R"({"end_of_run_row_updates":[{"column":"x"}]})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runs::resolve_end_of_run_row_updates(workflow_with(c.config), c.override_updates), c.expected)
        << c.config.value_or("(none)");
}

TEST(WorkflowRunSetup, ConstraintsThatDoNotReadRefuseTheRun) {
  const std::string type = Uuid::v4().str();
  auto good = workflow_with(std::nullopt, R"([{"entity_type_id":")" + type +
                                              R"(","column":"is_summarized","allowed_values":[true]}])");
  auto read = runs::parse_workflow_constraints(good);
  EXPECT_FALSE(read.error);
  ASSERT_EQ(read.constraints.size(), 1u);
  EXPECT_EQ(read.constraints[0].column, "is_summarized");
  // The throwing form returns the same list as the reporting form when the constraints can be
  // read.
  EXPECT_EQ(runs::require_workflow_constraints(good), read.constraints);

  // [] is a workflow without guardrails.
  auto none = workflow_with(std::nullopt, "[]");
  EXPECT_FALSE(runs::parse_workflow_constraints(none).error);
  EXPECT_TRUE(runs::require_workflow_constraints(none).empty());

  // {} or a bad element: the run is refused instead of running without its guardrails.
  for (const char* stored : {"{}", R"([{"column":"x","allowed_values":[1]}])", "null", R"(["x"])"}) {
    auto bad = workflow_with(std::nullopt, stored);
    auto check = runs::parse_workflow_constraints(bad);
    // This has to be an ASSERT, since the error is dereferenced below.
    ASSERT_TRUE(check.error) << stored;
    // No partial list comes with an error, so a caller cannot go on with just the constraints that
    // happened to parse.
    EXPECT_TRUE(check.constraints.empty());
    EXPECT_TRUE(check.error->starts_with("row_write_constraints: ")) << *check.error;
    try {
      runs::require_workflow_constraints(bad);
      // Reached only if the call returned. A bad list must end in an exception, because an empty
      // result would look the same as a workflow without guardrails.
      ADD_FAILURE() << "ran without guardrails: " << stored;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.status(), 400);
      // Both forms report the same text, so a user who is refused a run sees what a prior check
      // would have shown.
      EXPECT_EQ(e.text(), *check.error);
    }
  }
}

class ActiveCloudModel : public zarvo_test::DatabaseSuite {
 protected:
  // A new user for each call, with nothing but an id, so the pin starts as NULL and tests do not
  // share model entries.
  static Uuid user() {
    Uuid id = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(id)});
    return id;
  }
  static Uuid entry(const Uuid& owner, const std::string& model_id) {
    return pool()
        .exec(
            "INSERT INTO user_model_registry (user_id, provider, model_id, display_name) "
            "VALUES ($1, 'openai', $2, 'Entry') RETURNING id",
            {pg::uuid(owner), pg::text(model_id)})
        .one()
        .get<Uuid>(0);
  }
  // Writes the pin directly without checking who owns the entry, which is what lets the test pin
  // one user's entry for another.
  static void pin(const Uuid& owner, const std::optional<Uuid>& entry_id) {
    pool().exec("UPDATE users SET active_cloud_model_id = $2 WHERE user_id = $1",
                {pg::uuid(owner), pg::uuid(entry_id)});
  }
};

TEST_F(ActiveCloudModel, PinnedEntryOfTheUserOnly) {
  const Uuid alice = user();
  const Uuid bob = user();
  EXPECT_EQ(runs::resolve_active_cloud_model(pool(), alice), std::nullopt);  // NULL pin
  // An unset pin is passed on as the fallback, and the choice then ends at the built-in model.
  EXPECT_EQ(runs::resolve_agent_model(workflow_with(std::nullopt), std::nullopt,
                                      runs::resolve_active_cloud_model(pool(), alice)),
            "claude-sonnet-4-20250514");
  EXPECT_EQ(runs::resolve_active_cloud_model(pool(), Uuid::v4()), std::nullopt);  // no user row

  const Uuid spaced = entry(alice, "  gpt-spaced  ");
  pin(alice, spaced);
  // The stored text comes back with its spaces; trimming is left to resolve_agent_model, which
  // gives "gpt-spaced" from the same value just below.
  EXPECT_EQ(runs::resolve_active_cloud_model(pool(), alice), "  gpt-spaced  ");
  EXPECT_EQ(runs::resolve_agent_model(workflow_with(std::nullopt), std::nullopt,
                                      runs::resolve_active_cloud_model(pool(), alice)),
            "gpt-spaced");

  // A pin naming another user's entry gives nothing.
  pin(bob, spaced);
  EXPECT_EQ(runs::resolve_active_cloud_model(pool(), bob), std::nullopt);

  // Deleting the pinned entry unpins it.
  pool().exec("DELETE FROM user_model_registry WHERE id = $1", {pg::uuid(spaced)});
  EXPECT_EQ(runs::resolve_active_cloud_model(pool(), alice), std::nullopt);
}

}  // namespace
