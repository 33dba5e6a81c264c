// The plain helpers of the transform run: the schema asked of the model, the combination
// product, generated and carried-over fields, field mappings and prompt placeholders.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "services/templates/template_service.hpp"
#include "services/templates/transform_service.hpp"

namespace {

namespace bj = boost::json;
namespace transform = zarvo_backend::services::transform_service;
namespace model = zarvo_backend::models::orchestration;
using platform::Uuid;

// Definitions as written here, "required" false where left out.
std::vector<model::FieldDefinition> fields(const std::string& json) {
  // Throws when the text is not a JSON array or an element is not an object, so a mistake in a
  // test's definitions ends that test at once.
  auto list = platform::json::parse_value(json);
  // A "required" that is already there is kept, which lets one list mix mandatory fields with ones
  // that leave the key out. The reader below then finds the key in each definition.
  for (auto& field : list.as_array())
    if (!field.as_object().contains("required")) field.as_object()["required"] = false;
  return model::read_field_definitions(list);
}

// Returns text, not a value, so a comparison with it also fixes the order of the keys, which
// equality of parsed objects ignores.
std::string schema(const std::string& json, const std::vector<std::string>& excluded = {}) {
  return bj::serialize(transform::build_output_schema(fields(json), excluded));
}

// Each case is a list of one definition with no name excluded. Only the property "f" of the
// resulting schema is compared, so "required" and the outer object are left to the next test.
TEST(TransformSchema, PropertiesByKindWithLimitsAndDescriptions) {
  struct Case {
    std::string field;  // one field definition
    std::string property;
  };
  // Some values are derived from the definition: a scale of 2 becomes a step of 10^-2, written
  // 1E-2, and a rating runs from 0 to 5 until rating_max replaces the 5. A percentage with max 50
  // keeps its own minimum of 0. For a datetime the fixed hint comes first and the instruction is
  // appended to it.
  const Case cases[] = {
      {R"({"name":"f","field_type":"text","validation":{"min_length":2,"max_length":9,"pattern":"^a"}})",
       R"({"type":"string","minLength":2,"maxLength":9,"pattern":"^a"})"},
      {R"({"name":"f","field_type":"number","validation":{"min":1,"max":5,"step":0.5}})",
       R"({"type":"number","minimum":1E0,"maximum":5E0,"multipleOf":5E-1})"},
      {R"({"name":"f","field_type":"decimal","validation":{"scale":2}})",
       R"({"type":"number","multipleOf":1E-2})"},
      {R"({"name":"f","field_type":"decimal"})", R"({"type":"number"})"},
      {R"({"name":"f","field_type":"rating"})", R"({"type":"integer","minimum":0,"maximum":5})"},
      {R"({"name":"f","field_type":"rating","validation":{"rating_max":10}})",
       R"({"type":"integer","minimum":0,"maximum":10})"},
      {R"({"name":"f","field_type":"datetime","display_format":"date_only","instruction":"When it began"})",
       R"({"type":"string","description":"ISO 8601 date. When it began"})"},
      {R"({"name":"f","field_type":"datetime"})",
       R"({"type":"string","description":"ISO 8601 date or datetime"})"},
      {R"({"name":"f","field_type":"duration","instruction":"How long"})",
       R"({"type":"string","description":"How long"})"},
      {R"({"name":"f","field_type":"select","options":[]})", R"({"type":"string","enum":[]})"},
      {R"({"name":"f","field_type":"multi_select","options":["a"]})",
       R"({"type":"array","items":{"type":"string","enum":["a"]}})"},
      {R"({"name":"f","field_type":"percentage","validation":{"max":50}})",
       R"({"type":"number","minimum":0,"maximum":5E1,"description":"Percentage value"})"},
      {R"({"name":"f","field_type":"currency","validation":{"currency_code":"EUR","min":0}})",
       R"({"type":"number","description":"Monetary value in EUR","minimum":0E0})"},
      {R"({"name":"f","field_type":"code","validation":{"language":"Go"},"instruction":"The body"})",
       R"({"type":"string","description":"The body"})"},
      {R"({"name":"f","field_type":"json"})", R"({})"},
      {R"({"name":"f","field_type":"email"})",
       R"({"type":"string","format":"email","description":"Valid email address"})"},
      {R"({"name":"f","field_type":"range"})",
       R"({"type":"object","properties":{"min":{"type":"number"},"max":{"type":"number"}},"required":["min","max"]})"},
      {R"({"name":"f","field_type":"geo_point"})",
       R"({"type":"object","description":"GeoJSON Point or MultiPoint (WGS 84). Coordinates are [longitude, latitude].",)"
       R"("properties":{"type":{"type":"string","enum":["Point","MultiPoint"]},"coordinates":{"type":"array"}},)"
       R"("required":["type","coordinates"]})"},
  };
  for (const auto& c : cases) {
    auto got = transform::build_output_schema(fields("[" + c.field + "]"), {});
    // Boost.JSON holds a double and an integer to be unequal, so the notation in the table
    // matters: limits taken from "validation" are doubles (1E0), while the built-in bounds of
    // rating and percentage are integers (0).
    auto want = platform::json::parse_value(c.property);
    EXPECT_EQ(got.at("properties").at("f"), want) << c.field << "\n got " << bj::serialize(got);
  }
}

// Six of the seven fields drop out, each for a different reason, and only "title" is left to the
// model. Four of the six are marked required, which shows that a dropped field leaves the
// "required" list too; otherwise the schema would demand a property it does not describe.
TEST(TransformSchema, GeneratedReferenceDefaultAndMappedFieldsAreLeftOut) {
  const std::string all = R"([{"name":"id","field_type":"uid","required":true},)"
                          R"({"name":"n","field_type":"auto_increment","required":true},)"
                          R"({"name":"ref","field_type":"text","reference_entity_type_id":")" +
                          Uuid::v4().str() +
                          R"(","required":true},)"
                          R"({"name":"made","field_type":"datetime","default_column":true},)"
                          R"({"name":"code","field_type":"text","auto_id":true},)"
                          R"({"name":"fixed","field_type":"text","required":true},)"
                          R"({"name":"title","field_type":"text","required":true}])";
  // "fixed" is defined exactly like "title", so its name in the excluded list is the one thing
  // that removes it.
  EXPECT_EQ(schema(all, {"fixed"}),
            R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"]})");
  // With nothing left to ask, both keys are still present and empty.
  EXPECT_EQ(schema(R"([{"name":"id","field_type":"uid"}])"),
            R"({"type":"object","properties":{},"required":[]})");
}

TEST(TransformProduct, FirstInputVariesSlowest) {
  // Sizes 2 and 3 give 2 * 3 = 6 combinations, and since the sizes differ, a product that varied
  // the wrong input fastest would show up in the order below.
  transform::Inputs inputs{{"A", {bj::value("a1"), bj::value("a2")}},
                           {"B", {bj::value("b1"), bj::value("b2"), bj::value("b3")}}};
  auto combos = transform::cross_product(inputs);
  std::vector<std::string> seen;
  for (const auto& c : combos) {
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].first, "A");
    EXPECT_EQ(c[1].first, "B");
    seen.push_back(std::string(c[0].second.as_string()) + std::string(c[1].second.as_string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a1b1", "a1b2", "a1b3", "a2b1", "a2b2", "a2b3"}));
  // No inputs at all give one empty combination, whereas a single input without values empties the
  // whole product, whatever the other inputs hold.
  EXPECT_EQ(transform::cross_product({}).size(), 1u);
  EXPECT_TRUE(transform::cross_product({{"A", {bj::value(1)}}, {"B", {}}}).empty());
}

TEST(TransformAutoFields, FreshIdsAndReferencesFromTheFirstRowThatHasThem) {
  // The list also holds entries that must have no effect: a null reference id does not make
  // "other" a reference, and the uid without a name and the bare 7 are passed over without an
  // exception.
  auto defs = platform::json::parse_value(
      R"([{"name":"id","field_type":"uid"},{"name":"code","field_type":"text","auto_id":true},)"
      R"({"name":"owner","field_type":"text","reference_entity_type_id":")" +
      Uuid::v4().str() +
      R"("},{"name":"other","field_type":"text","reference_entity_type_id":null},{"field_type":"uid"},7])");
  bj::value first = bj::parse(R"({"x":1})");
  // The first row has no "owner", so the search moves on and stops here with "o-2"; the third
  // row's "o-3" is not reached. "other" is offered as "n" but must not be copied, as its reference
  // id is null.
  bj::value second = bj::parse(R"({"owner":"o-2","other":"n"})");
  bj::value third = bj::parse(R"({"owner":"o-3"})");
  bj::value out = bj::parse(R"({"id":"model's","other":"kept"})");
  transform::inject_auto_fields(out, defs, {&first, &second, &third});
  const auto& o = out.as_object();
  ASSERT_TRUE(Uuid::parse(o.at("id").as_string()));
  // The model's own id is replaced, not kept as a fallback.
  EXPECT_NE(o.at("id").as_string(), "model's");
  ASSERT_TRUE(Uuid::parse(o.at("code").as_string()));
  EXPECT_EQ(o.at("owner").as_string(), "o-2");
  EXPECT_EQ(o.at("other").as_string(), "kept");
  // id, code, owner and other: the malformed definitions added no key, and neither did "x" from
  // the first row.
  EXPECT_EQ(o.size(), 4u);

  // An output that is not an object has no place for fields, so both helpers must return it
  // unchanged.
  bj::value array = bj::parse(R"([1,2])");
  transform::inject_auto_fields(array, defs, {&first});
  transform::apply_field_mappings(
      array, {{"f", model::OutputFieldMappingType::Static, bj::value(1), std::nullopt}}, {});
  EXPECT_EQ(bj::serialize(array), "[1,2]");
}

TEST(TransformMappings, StaticCopyAndDateOverrideTheModel) {
  model::NamedInputs inputs{{"Deal", bj::parse(R"({"name":"Acme"})")}};
  // A copy path starts with the input's name and goes on to the field. "Deal.name.x" tries to go
  // below the string "Acme" and "Lead" is not among the inputs, so neither can be resolved.
  std::vector<model::OutputFieldMapping> mappings{
      {"title", model::OutputFieldMappingType::Static, bj::value("fixed"), std::nullopt},
      {"deal", model::OutputFieldMappingType::CopyField, std::nullopt, std::string("Deal.name")},
      {"bad", model::OutputFieldMappingType::CopyField, std::nullopt, std::string("Deal.name.x")},
      {"other", model::OutputFieldMappingType::CopyField, std::nullopt, std::string("Lead.name")},
      {"day", model::OutputFieldMappingType::CurrentDate, std::nullopt, std::nullopt},
  };
  bj::value out = bj::parse(R"({"title":"model","deal":"model"})");
  transform::apply_field_mappings(out, mappings, inputs);
  EXPECT_EQ(out.at("title").as_string(), "fixed");
  EXPECT_EQ(out.at("deal").as_string(), "Acme");
  // A path that leads nowhere adds no key, not even a null one.
  EXPECT_FALSE(out.as_object().contains("bad"));
  EXPECT_FALSE(out.as_object().contains("other"));
  // The system clock counts from the epoch in UTC, so cutting it to whole days gives the UTC date,
  // not the local one.
  EXPECT_EQ(
      out.at("day").as_string(),
      model::mapping_date_text(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())));
}

TEST(TemplatePrompt, PlaceholdersFilledByKindAndOthersLeftAsWritten) {
  using zarvo_backend::services::template_service::resolve_prompt;
  // Beside an object with a value of each JSON kind there is an input whose name contains a dot
  // and one that is plain text and so has no fields.
  model::NamedInputs inputs{
      {"Deal", bj::parse(R"({"name":"Acme","size":12.5,"n":3,"open":true,"gone":null,"tags":["a","b"],)"
                         R"("meta":{"k":1}})")},
      {"a.b", bj::parse(R"({"c":"dotted"})")},
      {"Text", bj::value("not an object")},
  };
  struct Case {
    std::string text;
    std::string filled;
  };
  // Strings go in without quotes, null becomes empty text, and arrays and objects become compact
  // JSON. "{{a.b.c}}" resolves through input "a.b" and field "c", so a dot in the input's name is
  // allowed. A space, line break or extra brace next to the name is not forgiven, and a
  // placeholder that finds no value stays visible in the prompt.
  const Case cases[] = {
      {"Deal {{Deal.name}} of {{Deal.size}}/{{Deal.n}}", "Deal Acme of 12.5/3"},
      {"{{Deal.open}}|{{Deal.gone}}|{{Deal.tags}}|{{Deal.meta}}", R"(true||["a","b"]|{"k":1})"},
      {"{{Deal.missing}} {{Lead.name}} {{Text.x}}", "{{Deal.missing}} {{Lead.name}} {{Text.x}}"},
      {"{{a.b.c}}", "dotted"},
      {"{{Deal\n.name}} {{Deal.name}", "{{Deal\n.name}} {{Deal.name}"},
      {"{{{Deal.name}}", "{{{Deal.name}}"},
      {"{{ Deal.name}}", "{{ Deal.name}}"},
      {"x{{Deal.name}}{{Deal.name}}y", "xAcmeAcmey"},
      {"{{x}} and {{Deal.name}}",
       "{{x}} and {{Deal.name}}"},  // one match from the first braces: name "x}} and {{Deal"
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_prompt(c.text, inputs), c.filled) << c.text;
  EXPECT_EQ(resolve_prompt("{{Deal.name}}", {}), "{{Deal.name}}");
}

}  // namespace
