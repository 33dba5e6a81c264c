// Placeholder substitution of workflow steps and template prompts: the scanner, the resolvers and
// their composition, the walk over JSON and steps, and the forward-reference check.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "error.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "services/workflows/workflow_placeholders.hpp"

namespace {

namespace bj = boost::json;
namespace runs = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
using platform::Uuid;
using zarvo_backend::error::AppError;

// Differs from the "id" member of the row data below ("data-id"), so a test can tell which of the
// two sources answered.
const Uuid kRow = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kRowType = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Chains three resolvers: the input row, the step outputs, then the workflow config. Their names
// start with different prefixes, so each answers its own, and a name unknown to all three leaves
// its placeholder in the text. The row gets no update time, which is what the updated_at case
// relies on.
runs::Resolver row_and_config() {
  platform::Timestamp created{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9) +
                              std::chrono::minutes(30) + std::chrono::milliseconds(250)};
  // The members are picked to stress the lookup: "id" competes with the row id, "a.b" with the
  // member b nested in a, and the empty key is reached by "${input_row.}". Between them the values
  // cover the JSON types whose text form the table checks.
  auto data = platform::json::parse_value(
      R"({"title":"Hello","id":"data-id","count":5,"none":null,"flag":true,"obj":{"b":1,"a":2},)"
      R"("a.b":"dotted","a":{"b":"nested"},"ratio":0.5,"list":[1,"x"],"":"empty-key"})");
  // Keyed by step order. The shape decides what "output.title" finds: step 1 is an array whose
  // first object answers, while the empty array of step 2 and the plain object of step 3 give no
  // answer although their whole output can be inserted.
  runs::StepOutputs outputs;
  outputs.emplace(1, platform::json::parse_value(R"([{"title":"First","n":7},{"title":"Second"}])"));
  outputs.emplace(2, platform::json::parse_value(R"([])"));
  outputs.emplace(3, platform::json::parse_value(R"({"title":"object output"})"));
  return runs::compose_resolvers(
      runs::compose_resolvers(runs::input_row_resolver(kRow, kRowType, created, std::nullopt, data),
                              runs::step_output_resolver(std::move(outputs))),
      runs::workflow_config_resolver(platform::json::parse_value(R"({"lang":"fr","depth":3})")));
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(WorkflowPlaceholders, SubstitutionTable) {
  const auto resolve = row_and_config();
  // A text without an answer must come back unchanged, because unresolved placeholders are left in
  // place, not blanked. A newline ends the search for "}": in "open
  // ${input_row.title\n}${input_row.count}" the first opener stays as text and scanning goes on,
  // so the count still becomes 5. A null member is an answer (empty text), unlike a missing one. A
  // step number may carry one leading "+", but a space, a second sign or a value as large as
  // 99999999999 leaves the placeholder unresolved.
  const Case cases[] = {
      {"", ""},
      {"no placeholders", "no placeholders"},
      {"T: ${input_row.title}!", "T: Hello!"},
      {"${input_row.missing}", "${input_row.missing}"},
      {"${input_row.id}", "11111111-2222-4333-8444-555555555555"},  // the row id beats data "id"
      {"${input_row.entity_type_id}", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
      {"${input_row.created_at}", "2025-03-01T09:30:00.250Z"},
      {"${input_row.updated_at}", "${input_row.updated_at}"},  // none: the data is not asked
      {"${input_row.a.b}", "dotted"},                          // one member whose name has a dot
      {"${input_row.}", "empty-key"},
      {"${input_row.count}", "5"},
      {"${input_row.none}|", "|"},
      {"${input_row.flag}", "true"},
      {"${input_row.obj}", "{\"a\":2,\"b\":1}"},
      {"${input_row.ratio}", "0.5"},
      {"${input_row.list}", "[1,\"x\"]"},
      {"${ input_row.title}", "${ input_row.title}"},
      {"${input_row.title }", "${input_row.title }"},
      {"${}", "${}"},
      {"$${input_row.title}", "$Hello"},  // no escape: the placeholder after a "$" resolves
      {"${input_row.${input_row.title}}", "${input_row.${input_row.title}}"},  // no nesting
      {"open ${input_row.title", "open ${input_row.title"},
      {"open ${input_row.title\n}${input_row.count}", "open ${input_row.title\n}5"},
      {"a ${x\nb ${input_row.title}", "a ${x\nb Hello"},
      {"${workflow.config.lang}", "fr"},
      {"${workflow.config.depth}", "3"},
      {"${workflow.config.none}", "${workflow.config.none}"},
      {"${workflow.config}", "${workflow.config}"},
      {"${steps[1].output}", R"([{"n":7,"title":"First"},{"title":"Second"}])"},
      {"${steps[1].output.title}", "First"},
      {"${steps[+1].output.title}", "First"},
      {"${steps[1 ].output.title}", "${steps[1 ].output.title}"},
      {"${steps[1].outputs}", "${steps[1].outputs}"},
      {"${steps[1].output.missing}", "${steps[1].output.missing}"},
      {"${steps[1].title}", "${steps[1].title}"},
      {"${steps[2].output}", "[]"},
      {"${steps[2].output.title}", "${steps[2].output.title}"},  // empty array
      {"${steps[3].output.title}", "${steps[3].output.title}"},  // object output
      {"${steps[9].output}", "${steps[9].output}"},
      {"${steps[].output}", "${steps[].output}"},
      {"${steps[+].output}", "${steps[+].output}"},
      {"${steps[99999999999].output}", "${steps[99999999999].output}"},
      {"${steps[--1].output}", "${steps[--1].output}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runs::substitute_str_with_resolver(c.text, resolve), c.expected) << c.text;
}

TEST(WorkflowPlaceholders, AnswersAreNeverScannedAgain) {
  // The value of "loop" is its own placeholder, so a scanner that went over its answers again
  // would not come to an end. "other" shows the same rule with a name that has no member to answer
  // it.
  auto data = platform::json::parse_value(R"({"loop":"${input_row.loop}","other":"${input_row.title}"})");
  auto resolve = runs::input_row_resolver(kRow, std::nullopt, std::nullopt, std::nullopt, data);
  EXPECT_EQ(runs::substitute_str_with_resolver("${input_row.loop}/${input_row.other}", resolve),
            "${input_row.loop}/${input_row.title}");
  // The row was built without an entity type, so this built-in name has no answer and stays.
  EXPECT_EQ(runs::substitute_str_with_resolver("${input_row.entity_type_id}", resolve),
            "${input_row.entity_type_id}");
}

TEST(WorkflowPlaceholders, StringifyKeepsTypesApart) {
  EXPECT_EQ(runs::stringify_json_for_substitution(bj::value(nullptr)), "");
  EXPECT_EQ(runs::stringify_json_for_substitution(bj::value(false)), "false");
  EXPECT_EQ(runs::stringify_json_for_substitution(bj::value(-12)), "-12");
  // The largest unsigned 64-bit number, 2^64 - 1: going through a signed integer or a double would
  // change its digits.
  EXPECT_EQ(runs::stringify_json_for_substitution(bj::value(18446744073709551615ull)),
            "18446744073709551615");
  EXPECT_EQ(runs::stringify_json_for_substitution(bj::value(0.1)), "0.1");
  // A string on its own is inserted raw, without quotes or escapes; strings inside an array or
  // object keep their JSON form.
  EXPECT_EQ(runs::stringify_json_for_substitution(bj::value("say \"hi\"\n")), "say \"hi\"\n");
  // Object keys are sorted at each depth, also inside arrays, so equal values give equal text
  // whatever order they were written in.
  EXPECT_EQ(runs::stringify_json_for_substitution(
                platform::json::parse_value(R"({"z":[1,{"y":2,"x":1}],"a":null})")),
            R"({"a":null,"z":[1,{"x":1,"y":2}]})");
}

TEST(WorkflowPlaceholders, StepsAndToolInputsKeepTheirShape) {
  wf::UnifiedWorkflowStep step;
  step.step_id = Uuid::v4();
  step.workflow_id = Uuid::v4();
  step.step_order = 4;
  step.step_type = "tool_call";
  // The tool name and the metadata carry resolvable placeholders on purpose: the test compares
  // both with the input to prove that only content and tool input are substituted.
  step.tool_name = "update_row ${input_row.title}";
  step.content = "Row ${input_row.title} of ${tag}";
  // The same placeholder stands as a key and inside a value. Keys must stay as they are; string
  // values are replaced at any depth, and numbers, booleans and nulls pass through.
  step.tool_input = platform::json::parse_value(
      R"({"${input_row.title}":"${input_row.count}","n":5,"nested":[true,null,"${input_row.title} and ${nope}"]})");
  step.metadata = platform::json::parse_value(R"({"template_name":"${input_row.title}"})");
  // A copy without content and tool input checks that unset members stay unset instead of turning
  // into empty ones.
  wf::UnifiedWorkflowStep bare = step;
  bare.content.reset();
  bare.tool_input.reset();

  wf::TagTriggeredInput tag{"/notes/a.md", 42, "- [ ] #todo call", "todo"};
  // The tag resolver comes first and does not know "input_row.title", so that name must fall
  // through to the row resolver.
  auto resolve = runs::compose_resolvers(runs::tag_resolver(tag), row_and_config());
  auto out = runs::substitute_steps_with_resolver({step, bare}, resolve);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].content, "Row Hello of todo");
  EXPECT_EQ(*out[0].tool_input,
            platform::json::parse_value(
                R"({"${input_row.title}":"5","n":5,"nested":[true,null,"Hello and ${nope}"]})"));
  // A string value stays a string even when its whole text was one placeholder for a number.
  EXPECT_TRUE((*out[0].tool_input).as_object().at("${input_row.title}").is_string());  // "5", not 5
  EXPECT_EQ(out[0].tool_name, step.tool_name);
  EXPECT_EQ(out[0].metadata, step.metadata);
  EXPECT_EQ(out[0].step_id, step.step_id);
  EXPECT_EQ(out[0].step_order, 4);
  EXPECT_FALSE(out[1].content);
  EXPECT_FALSE(out[1].tool_input);
}

TEST(WorkflowPlaceholders, FileAndTagResolversAnswerWholeNamesOnly) {
  auto file = runs::file_resolver("/data/in/a.txt", "a.txt", "txt", "in/a.txt", "/data");
  EXPECT_EQ(
      runs::substitute_str_with_resolver(
          "${file_path}|${file_name}|${file_extension}|${file_relative_path}|${folder_path}|${file_path.x}",
          file),
      "/data/in/a.txt|a.txt|txt|in/a.txt|/data|${file_path.x}");
  // Names are matched with their case, so "${Tag}" is not answered by the tag.
  auto tag = runs::tag_resolver({"/n.md", 7, "line #x", "x"});
  EXPECT_EQ(
      runs::substitute_str_with_resolver("${tag}@${line_number}: ${line_text} in ${file_path} ${Tag}", tag),
      "x@7: line #x in /n.md ${Tag}");
  // Without a configuration the config placeholder stays.
  EXPECT_EQ(runs::substitute_str_with_resolver("${workflow.config.lang}",
                                               runs::workflow_config_resolver(std::nullopt)),
            "${workflow.config.lang}");
}

TEST(WorkflowPlaceholders, ForwardReferencesAreRefused) {
  // Turns the outcome into text: "ok" when nothing is thrown, otherwise the error's message. The
  // kind is checked here so that each refusal below is also known to be a bad request.
  auto message = [](std::vector<runs::StepTexts> steps) -> std::string {
    try {
      runs::validate_step_output_refs(steps);
      return "ok";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      return e.text();
    }
  };
  // A step may not refer to itself: the reference 2 is not smaller than the step's own order 2.
  EXPECT_EQ(message({{2, {"use ${steps[2].output}"}}}),
            "step 2: forward reference to ${steps[2]...} (only steps before this one can be referenced)");
  EXPECT_EQ(message({{2, {"${steps[1].output.title} then ${steps[3].output}"}}}),
            "step 2: forward reference to ${steps[3]...} (only steps before this one can be referenced)");
  // Compares with the step's order, not its place in the list, so step 1 may come after step 2.
  // Brackets holding no number, such as "[]", "[x]" and "[+]", are passed over.
  EXPECT_EQ(message({{2, {"${steps[1].output}", "${steps[].output} ${steps[x].output} ${steps[-5].output}"}},
                     {1, {"${steps[+].output}"}}}),
            "ok");
  // The first offender in list order is reported.
  EXPECT_EQ(message({{1, {"${steps[0].output}"}}, {3, {"${steps[+7]"}}, {4, {"${steps[4]"}}}),
            "step 3: forward reference to ${steps[7]...} (only steps before this one can be referenced)");
  // A "${steps[" without "]" stops the check of that text only.
  EXPECT_EQ(message({{1, {"${steps[5"}}, {1, {"${steps[1]"}}}),
            "step 1: forward reference to ${steps[1]...} (only steps before this one can be referenced)");
}

}  // namespace
