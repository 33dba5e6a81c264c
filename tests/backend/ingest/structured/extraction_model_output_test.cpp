// What an extraction run sends its model and reads back: passages cut within the budget at
// paragraph, line or word ends and never inside a character, and the model's answer read into
// rows with members that are no field the model fills dropped, and refused when it is not shaped
// as asked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "platform/json.hpp"
#include "services/ingest/structured/extraction_model_output.hpp"

namespace {

namespace out = zarvo_backend::services::extraction_model_output;
using zarvo_backend::models::orchestration::FieldDefinition;

// Five fields, of which the model fills only name and amount. The uid, the auto_increment and the
// default column are not asked of it, so the tests below expect them to be left out of the prompt
// and the schema and dropped from answers.
std::vector<FieldDefinition> fields() {
  return zarvo_backend::models::orchestration::field_definitions_or_empty(zarvo_entity_test::field_list(R"([
    {"name":"name","field_type":"text","required":true},
    {"name":"amount","field_type":"number"},
    {"name":"code","field_type":"uid"},
    {"name":"seq","field_type":"auto_increment"},
    {"name":"created_at","field_type":"datetime","default_column":true}])"));
}

TEST(ExtractionPassages, CutWithinTheBudgetAtTheBestBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> expected;
  };
  // Budgets are in bytes. With 14, "aaaa bbbb\n\ncccc dddd" is cut after byte 11, the end of the
  // paragraph, and the break stays with the first passage. With 11, "aaaa bbbb cccc" is cut after
  // the last space that fits, at 10. A budget of 0 still yields a passage, so the split always
  // moves forward. The euro sign's literal is closed before "ab" because a and b are hex digits
  // and would be read as part of the escape.
  const Case cases[] = {
      {"", 10, {}},
      {"  \n\n \t", 10, {}},
      {"short", 10, {"short"}},
      {"aaaa bbbb\n\ncccc dddd", 14, {"aaaa bbbb\n\n", "cccc dddd"}},
      {"aaaa bbbb\ncccc dddd", 14, {"aaaa bbbb\n", "cccc dddd"}},
      {"aaaa bbbb cccc", 11, {"aaaa bbbb ", "cccc"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      // "é" is two bytes: a hard cut moves back before it rather than split it.
      {"abc\xc3\xa9xyz", 4, {"abc", "\xc3\xa9xy", "z"}},
      {"x", 0, {"x"}},
      // A character wider than the budget is a passage of its own, whole.
      {"\xc3\xa9\xe2\x82\xac" "ab", 1, {"\xc3\xa9", "\xe2\x82\xac", "a", "b"}},
      {"a\xf0\x9f\x98\x80", 2, {"a", "\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(out::split_passages(c.text, c.max), c.expected) << c.text;
}

// The euro sign takes three bytes, so a cut made purely by size could fall inside it.
TEST(ExtractionPassages, EveryPassageFitsAndTogetherTheyAreTheText) {
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += "Line " + std::to_string(i) + " of the ledger \xe2\x82\xac" + (i % 7 ? "\n" : "\n\n");
  const auto passages = out::split_passages(text, 300);
  std::string joined;
  for (const auto& p : passages) {
    EXPECT_LE(p.size(), 300u);
    joined += p;
  }
  // Equality shows that the line breaks stay in the passages and that nothing is lost, repeated or
  // trimmed at a cut.
  EXPECT_EQ(joined, text);
  // The text is 10748 bytes, and 10748 / 300 gives 35 in whole numbers, so at least 36 passages
  // are needed.
  EXPECT_GT(passages.size(), text.size() / 300);
}

TEST(ExtractionModelRows, KeepsOnlyFieldsTheModelFillsAndSaneConfidences) {
  struct Case {
    const char* answer;
    const char* rows;  // the rows' values and confidences, as JSON with sorted keys
    std::size_t dropped;
    std::size_t empty;
  };
  // In the first case amount keeps its value 3, but its confidence of 2 is left out. The second is
  // a bare list with unwrapped rows and loses four members: colour, code, seq and created_at. The
  // third sits in a code fence, and its "confidence" is not counted as a dropped member. In the
  // fourth only colour counts as dropped; a null amount is no value, so the row is empty and is
  // left out.
  const Case cases[] = {
      {R"({"rows":[{"values":{"name":"A","amount":3},"confidence":{"name":0.9,"amount":2}}]})",
       R"([{"confidence":{"name":0.9},"values":{"amount":3,"name":"A"}}])", 0, 0},
      {R"([{"name":"B","colour":"red","code":"x","seq":4,"created_at":"2020-01-01"}])",
       R"([{"confidence":{},"values":{"name":"B"}}])", 4, 0},
      {"```json\n{\"rows\":[{\"name\":\"C\",\"confidence\":{\"name\":0.5,\"other\":1}}]}\n```",
       R"([{"confidence":{"name":0.5},"values":{"name":"C"}}])", 0, 0},
      {R"({"rows":[{"values":{"colour":"x","amount":null}},{"values":{"name":"D"}}]})",
       R"([{"confidence":{},"values":{"name":"D"}}])", 1, 1},
      {R"({"rows":[]})", "[]", 0, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = out::parse_model_rows(c.answer, fields());
    boost::json::array rows;
    for (const auto& r : parsed.rows)
      rows.push_back(boost::json::object{{"values", r.values}, {"confidence", r.confidence}});
    // Comparing text with sorted keys makes the order in which the model wrote the members
    // irrelevant.
    EXPECT_EQ(platform::json::to_string(boost::json::value(rows)), c.rows) << c.answer;
    EXPECT_EQ(parsed.members_dropped, c.dropped) << c.answer;
    EXPECT_EQ(parsed.rows_empty, c.empty) << c.answer;
  }
}

TEST(ExtractionModelRows, RefusesAnswersNotShapedAsAsked) {
  struct Case {
    const char* answer;
    const char* message;
  };
  // The third answer breaks off before its list is closed, so it is not JSON at all. A lone string
  // is valid JSON but has no list of rows. As "B" shows, one bad row refuses the whole answer and
  // the good row before it is not returned.
  const Case cases[] = {
      {"", "The model answered nothing"},
      {"Here are the rows: name A", "The model's answer is not JSON"},
      {R"({"rows":[{"name":"A"})", "The model's answer is not JSON"},
      {R"({"records":[]})", "The model's answer has no \"rows\" list"},
      {R"({"rows":{"name":"A"}})", "The model's answer has no \"rows\" list"},
      {R"("rows")", "The model's answer has no \"rows\" list"},
      {R"({"rows":[{"name":"A"},"B"]})", "Row 2 of the model's answer is not an object"},
      {R"({"rows":[{"values":["A"]}]})", "The values of row 1 of the model's answer are not an object"},
  };
  for (const auto& c : cases) {
    try {
      // Only ModelOutputError is caught, so an exception of another type also fails the test.
      out::parse_model_rows(c.answer, fields());
      ADD_FAILURE() << "accepted: " << c.answer;
    } catch (const out::ModelOutputError& e) {
      // Only the start of the message is compared, which leaves room for details after it.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

TEST(ExtractionPrompt, NamesOnlyTheFieldsTheModelFillsAndTheSchemaRequiresNoField) {
  // The passage index counts from 0, so 1 of 3 is shown to the model as part 2 of 3.
  const auto prompt = out::build_prompt("Invoice", fields(), "Amounts in euro.", "THE TEXT", 1, 3);
  EXPECT_NE(prompt.find("- name (text)"), std::string::npos);
  EXPECT_NE(prompt.find("- amount (number)"), std::string::npos);
  // The leading dash limits the search to the list of fields, as the word "code" could appear
  // elsewhere in the prompt.
  EXPECT_EQ(prompt.find("- code"), std::string::npos);
  EXPECT_EQ(prompt.find("created_at"), std::string::npos);
  EXPECT_NE(prompt.find("Amounts in euro."), std::string::npos);
  EXPECT_NE(prompt.find("(part 2 of 3):\nTHE TEXT"), std::string::npos);
  const auto schema = out::answer_schema(fields());
  const auto& values =
      schema.at("properties").at("rows").at("items").at("properties").at("values").as_object();
  // The type marks name as required, but the schema does not, so the model can leave out a value
  // that the text does not give.
  EXPECT_FALSE(values.contains("required"));
  EXPECT_EQ(values.at("properties").as_object().size(), 2u);
}

}  // namespace
