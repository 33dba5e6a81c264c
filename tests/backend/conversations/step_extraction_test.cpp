// The step definitions a conversation's recorded steps stand for: which steps count, the
// numbering, and the placeholders that replace one row's values in tool inputs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "models/agent.hpp"
#include "models/workflows/workflow.hpp"
#include "platform/json.hpp"
#include "services/workflows/unified_workflow_service.hpp"

namespace {

namespace bj = boost::json;
using platform::Uuid;
using zarvo_backend::models::agent::AgentStep;
using zarvo_backend::services::unified_workflow_service::extract_step_definitions;

// Builds a recorded step from short positional arguments, with JSON given as text and parsed here.
// Omitted arguments leave their member unset, which the tests use to tell a missing value from an
// empty one. Steps go through extract, and the result is compared with JSON written by hand or by
// the call and prompt helpers.
AgentStep step(std::string type, std::optional<std::string> tool = std::nullopt,
               std::optional<std::string> input = std::nullopt,
               std::optional<std::string> content = std::nullopt,
               std::optional<std::string> pinned = std::nullopt) {
  AgentStep s;
  s.step_type = std::move(type);
  s.tool_name = std::move(tool);
  if (input) s.tool_input = bj::parse(*input);
  s.content = std::move(content);
  if (pinned) s.pinned_references = bj::parse(*pinned);
  return s;
}

// Fixed instead of random, because a case below changes the last digit to make an id that differs
// by one character.
const Uuid kRow = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kType = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Runs the extraction and writes each definition as JSON, so tests compare whole definitions. By
// default the row and type ids are known but there is no row data, so no field placeholder can
// apply.
bj::value extract(const std::vector<AgentStep>& steps, std::optional<Uuid> row = kRow,
                  std::optional<Uuid> type = kType, std::optional<std::string> data = std::nullopt) {
  std::optional<bj::value> row_data;
  if (data) row_data = bj::parse(*data);
  bj::array out;
  for (const auto& d : extract_step_definitions(steps, row, type, row_data))
    out.push_back(platform::json::write(d));
  return out;
}

// The input is pasted in as JSON and the tool name without escaping. Member order does not matter,
// as the text is parsed before comparing.
std::string call(int order, const std::string& tool, const std::string& input) {
  return R"({"content":null,"step_order":)" + std::to_string(order) +
         R"(,"step_type":"tool_call","template_id":null,"tool_input":)" + input + R"(,"tool_name":")" + tool +
         R"("})";
}
// Serializes the content instead of pasting it, since some expected prompts contain line breaks
// that need escaping.
std::string prompt(int order, const std::string& content) {
  return R"({"content":)" + bj::serialize(bj::value(content)) + R"(,"step_order":)" + std::to_string(order) +
         R"(,"step_type":"user_prompt","template_id":null,"tool_input":null,"tool_name":null})";
}

TEST(StepExtraction, PlaceholdersByCase) {
  // Three members share one value to test the choice of name: alias and label, at five letters,
  // beat name at four, and alias sorts before label.
  const std::string row_data =
      R"({"name":"Acme Corporation","alias":"Acme Corporation","label":"Acme Corporation","email":"x@acme.example",)"
      R"("nm":"short"})";
  struct Case {
    std::string tool;
    std::string input;
    std::string expected;
  };
  // Most cases pair a replacement with a near miss: a row id with one digit changed stays, and so
  // does a path holding \"://\", one starting with \"/_\" or \"/-\", or one inside a nested
  // object. The data object is emptied for create_row and update_row but kept for get_row.
  const Case cases[] = {
      {"get_row", R"({"row_id":")" + kRow.str() + R"("})", R"({"row_id":"${input_row.id}"})"},
      {"get_row", R"({"row_id":")" + kRow.str().substr(0, 35) + R"(6"})",
       R"({"row_id":")" + kRow.str().substr(0, 35) + R"(6"})"},
      {"list_rows", R"({"entity_type_id":")" + kType.str() + R"("})",
       R"({"entity_type_id":"${input_row.entity_type_id}"})"},
      // The longest member name wins; among equal lengths the first in byte order.
      {"search", R"({"q":"Acme Corporation"})", R"({"q":"${input_row.alias}"})"},
      {"search", R"({"q":"x@acme.example"})", R"({"q":"${input_row.email}"})"},
      // Seven bytes or fewer are never replaced by a field.
      {"search", R"({"q":"short"})", R"({"q":"short"})"},
      {"create_row", R"({"entity_type_id":")" + kType.str() + R"(","data":{"name":"Acme"}})",
       R"({"data":{},"entity_type_id":"${input_row.entity_type_id}"})"},
      {"update_row", R"({"row_id":")" + kRow.str() + R"(","data":{"x":1}})",
       R"({"data":{},"row_id":"${input_row.id}"})"},
      {"get_row", R"({"data":{"x":1}})", R"({"data":{"x":1}})"},
      {"youtube_transcript_fetcher", R"({"video":"abc","lang":"en"})",
       R"({"lang":"en","video":"${input_row.from_context}"})"},
      {"read_file", R"({"path":"/Users/me/notes.md"})", R"({"path":"${input_row.from_context}"})"},
      {"read_file", R"({"path":"~/notes"})", R"({"path":"${input_row.from_context}"})"},
      {"read_file", R"({"path":"/_x"})", R"({"path":"/_x"})"},
      {"read_file", R"({"path":"/.hidden/x"})", R"({"path":"${input_row.from_context}"})"},
      {"read_file", R"({"path":"/-x/y"})", R"({"path":"/-x/y"})"},
      {"read_file", R"({"path":"/a/b://c"})", R"({"path":"/a/b://c"})"},
      {"fetch_url", R"({"url":"https://example.com/a"})", R"({"url":"https://example.com/a"})"},
      {"read_file", R"({"nested":{"path":"/Users/me/x"},"n":3})",
       R"({"n":3,"nested":{"path":"/Users/me/x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    auto got = extract({step("tool_call", c.tool, c.input)}, kRow, kType, row_data);
    // One step must give one definition; stopping here protects the index below.
    ASSERT_EQ(got.as_array().size(), 1u);
    EXPECT_EQ(got.as_array()[0].at("tool_input"), bj::parse(c.expected));
  }
  // Without row data the same string is kept; with two entity types (none chosen) the type id too.
  auto plain =
      extract({step("tool_call", "search", R"({"q":"Acme Corporation","t":")" + kType.str() + R"("})")}, kRow,
              std::nullopt, std::nullopt);
  // The row id is still passed, but neither string equals it, so the input must come through
  // untouched.
  EXPECT_EQ(plain.as_array()[0].at("tool_input"),
            bj::parse(R"({"q":"Acme Corporation","t":")" + kType.str() + R"("})"));
}

// Thirteen steps give seven definitions, numbered 1 to 7 without gaps: steps that are dropped use
// up no number. Tool results, thinking, the read_tool_result pair and a user message with neither
// text nor references give nothing.
TEST(StepExtraction, WhichStepsCountAndTheirNumbers) {
  std::vector<AgentStep> steps{
      step("user_message", std::nullopt, std::nullopt, "Find the company"),
      step("tool_call", "read_tool_result", R"({"ref_id":"r1"})"),
      step("tool_result", "read_tool_result", R"({})"),
      step("tool_call", "search", R"({"q":"x"})"),
      step("tool_result", "search", R"({})"),
      step("tool_result", "search", R"({})"),  // no call before it: nothing
      step("thinking", std::nullopt, std::nullopt, "hmm"),
      step("tool_call", "count_rows", R"("not an object")"),
      step("tool_call", std::nullopt, R"({"q":"x"})"),
      step("user_message", std::nullopt, std::nullopt, std::nullopt),
      step("user_message", std::nullopt, std::nullopt, "",
           R"({"directory_paths":["/data/in//","",7],"file_paths":["/data/a.md"]})"),
      step("user_message", std::nullopt, std::nullopt, "Compare these",
           R"({"file_paths":["/data/b.md","/data/c.md"]})"),
      step("user_message", std::nullopt, std::nullopt, "Only text", R"(["not","an","object"])"),
  };
  // A call without object input or without a tool name is kept with a null input, so it still
  // takes a number. In prompt 5 directories come before files, \"/data/in//\" ends up with one
  // slash, and the empty string and the 7 are skipped. Prompt 6 puts its references after a blank
  // line; prompt 7 ignores references that are not an object.
  bj::array expected{
      bj::parse(prompt(1, "Find the company")),
      bj::parse(call(2, "search", R"({"q":"x"})")),
      bj::parse(
          R"({"content":null,"step_order":3,"step_type":"tool_call","template_id":null,"tool_input":null,)"
          R"("tool_name":"count_rows"})"),
      bj::parse(
          R"({"content":null,"step_order":4,"step_type":"tool_call","template_id":null,"tool_input":null,)"
          R"("tool_name":null})"),
      bj::parse(prompt(5, "@file/data/in/ @file/data/a.md")),
      bj::parse(prompt(6, "Compare these\n\n@file/data/b.md @file/data/c.md")),
      bj::parse(prompt(7, "Only text")),
  };
  EXPECT_EQ(extract(steps), bj::value(expected));
}

TEST(StepExtraction, OnlyReadsOfStoredResultsGiveNothing) {
  // Assistant text gives no definition either, so a conversation of such steps ends as an empty
  // array and not as an error.
  EXPECT_TRUE(extract({step("tool_call", "read_tool_result", R"({"ref_id":"r"})"),
                       step("tool_result", "read_tool_result", "{}"),
                       step("assistant_text", std::nullopt, std::nullopt, "done")})
                  .as_array()
                  .empty());
  EXPECT_TRUE(extract({}).as_array().empty());
}

}  // namespace
