/*
 * Checks how output field mappings are read from JSON, stored, and applied to a row, and how the
 * template and run requests parse. Most tests walk a table of cases and compare compact JSON text
 * or the exact error message, so a change of wording or key order in the reader or writer shows up
 * here. Mappings are mostly read from an in-memory value with sorted keys, while the requests are
 * parsed straight from text. The row tests pass a mapping list and named inputs to one function
 * that edits the row in place.
 */
#include "models/workflows/orchestration_templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestration_test_util.hpp"

namespace {

using namespace zarvo_backend::models::orchestration;
using orchestration_test::json;
using orchestration_test::parse_error;
using orchestration_test::read_error;
using orchestration_test::text_of;

// Positional input takes the value third and the source fourth, yet the stored text has source
// before value. An explicit null value is stored like an absent one, with no key at all. The last
// two elements may be left off an array, and the mapping type may also be written as a one-key map
// such as {"static": null}.
TEST(OutputFieldMapping, IsStoredWithItsSetMembersInKeyOrder) {
  struct Case {
    std::string_view input, stored;
  };
  for (auto c : std::vector<Case>{
           {R"({"field_name": "status", "mapping_type": "static", "value": "new"})",
            R"({"field_name":"status","mapping_type":"static","value":"new"})"},
           {R"({"field_name": "status", "mapping_type": "static"})",
            R"({"field_name":"status","mapping_type":"static"})"},
           {R"({"field_name": "status", "mapping_type": "static", "value": null})",
            R"({"field_name":"status","mapping_type":"static"})"},
           {R"({"mapping_type": "copy_field", "source": "Lead.email", "field_name": "email"})",
            R"({"field_name":"email","mapping_type":"copy_field","source":"Lead.email"})"},
           {R"(["day", "current_date"])", R"({"field_name":"day","mapping_type":"current_date"})"},
           {R"(["x", {"static": null}, {"a": [1]}, "A.b"])",
            R"({"field_name":"x","mapping_type":"static","source":"A.b","value":{"a":[1]}})"},
       }) {
    auto m = platform::json::read<OutputFieldMapping>(json(c.input));
    EXPECT_EQ(text_of(platform::json::write(m)), c.stored) << c.input;
    // A list stores its elements in the same form as a single mapping, so the expected text is
    // just the case's text in brackets.
    EXPECT_EQ(text_of(stored_output_field_mappings(std::vector{m})), "[" + std::string(c.stored) + "]");
  }
}

// Type names are case-sensitive, so "Static" is refused. With both required fields absent,
// field_name is the one reported. An error inside a member carries that member's name as a prefix,
// while a missing field at the root has none.
TEST(OutputFieldMapping, RefusesWithTheReadersMessages) {
  struct Case {
    std::string_view input, message;
  };
  for (auto c : std::vector<Case>{
           {R"({"field_name": "a", "mapping_type": "Static"})",
            "mapping_type: unknown variant `Static`, expected one of `static`, `copy_field`, `current_date`"},
           {R"({"field_name": "a", "mapping_type": "copy"})",
            "mapping_type: unknown variant `copy`, expected one of `static`, `copy_field`, `current_date`"},
           {R"({"field_name": "a", "mapping_type": 3})",
            "mapping_type: invalid type: integer `3`, expected string or map"},
           {R"({"mapping_type": "static"})", "missing field `field_name`"},
           {R"({})", "missing field `field_name`"},
           {R"({"field_name": "a"})", "missing field `mapping_type`"},
           {R"(["a"])", "invalid length 1, expected struct OutputFieldMapping with 4 elements"},
           {R"(["a", "static", 1, "b", 2])", "invalid length 5, expected fewer elements in array"},
       }) {
    // An input that is wrongly accepted gives an empty string here, which differs from the
    // expected messages and fails the case.
    EXPECT_EQ(read_error<OutputFieldMapping>(c.input), c.message) << c.input;
  }
}

TEST(ApplyOutputFieldMappings, FillsMappedFieldsWithoutTheModel) {
  // The second name contains a dot, so that "Co.Ltd.name" can show that a source with two dots is
  // not resolved even when an input of that name exists.
  const NamedInputs inputs = {{"Lead", json(R"({"email": "a@b.c", "score": 7, "tags": ["x"]})")},
                              {"Co.Ltd", json(R"({"name": "Acme"})")}};
  // A fixed day makes the current_date case independent of the clock: it must give "2026-03-01".
  const auto today = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  struct Case {
    std::string_view name, row, mappings, result;
  };
  for (auto c : std::vector<Case>{
           {"static", R"({"a": 1})",
            R"([{"field_name": "status", "mapping_type": "static", "value": {"k": [true]}}])",
            R"({"a":1,"status":{"k":[true]}})"},
           {"static without a value is skipped", R"({"status": "model"})", R"([["status", "static"]])",
            R"({"status":"model"})"},
           {"copy", R"({"email": "model"})",
            R"([{"field_name": "email", "mapping_type": "copy_field", "source": "Lead.email"},
                {"field_name": "tags", "mapping_type": "copy_field", "source": "Lead.tags"}])",
            R"({"email":"a@b.c","tags":["x"]})"},
           {"copy from an entity name alone", R"({"email": "model"})",
            R"([{"field_name": "email", "mapping_type": "copy_field", "source": "Lead"}])",
            R"({"email":"model"})"},
           {"copy with two dots", R"({"email": "model"})",
            R"([{"field_name": "email", "mapping_type": "copy_field", "source": "Lead.email.x"}])",
            R"({"email":"model"})"},
           {"copy from an unknown input", R"({"email": "model"})",
            R"([{"field_name": "email", "mapping_type": "copy_field", "source": "Deal.email"}])",
            R"({"email":"model"})"},
           {"copy of a missing field", R"({"email": "model"})",
            R"([{"field_name": "email", "mapping_type": "copy_field", "source": "Lead.phone"}])",
            R"({"email":"model"})"},
           {"copy from a type whose name has a dot", R"({})",
            R"([{"field_name": "n", "mapping_type": "copy_field", "source": "Co.Ltd.name"}])", R"({})"},
           {"copy without a source", R"({})", R"([["n", "copy_field"]])", R"({})"},
           {"current date", R"({"day": "model"})", R"([["day", "current_date"]])", R"({"day":"2026-03-01"})"},
           {"the later mapping wins", R"({})", R"([["s", "static", 1], ["s", "static", 2]])", R"({"s":2})"},
           {"a row that is not an object is left alone", R"([1])", R"([["s", "static", 1]])", R"([1])"},
       }) {
    auto row = json(c.row);
    auto mappings = platform::json::read<std::vector<OutputFieldMapping>>(json(c.mappings));
    apply_output_field_mappings(row, mappings, inputs, today);
    // The expected texts have their keys in sorted order, so the row is sorted again after new
    // fields may have been added to it.
    platform::json::sort_keys(row);
    EXPECT_EQ(text_of(row), c.result) << c.name;
  }
}

TEST(ApplyOutputFieldMappings, UsesTodayInUtcByDefault) {
  auto row = json("{}");
  // With no day passed, the function falls back to its own default. Neither a value nor a source
  // is needed for this type.
  apply_output_field_mappings(row, {{"d", OutputFieldMappingType::CurrentDate, std::nullopt, std::nullopt}},
                              {});
  // The system clock counts in UTC, so flooring to whole days gives the UTC date whatever the
  // local time zone.
  auto expected = mapping_date_text(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  ASSERT_EQ(expected.size(), 10u);
  EXPECT_EQ(row.at("d").as_string(), expected);
  // The year is padded to four digits, which keeps the text at ten characters: 987 becomes "0987".
  EXPECT_EQ(mapping_date_text(std::chrono::sys_days{std::chrono::year{987} / 1 / 9}), "0987-01-09");
}

// Unlike a request, a stored value that doesn't read as mappings raises no error here: an unknown
// type or an object in place of the list gives an empty list.
TEST(OutputFieldMappings, AStoredValueOfAnotherShapeIsNoMappings) {
  EXPECT_EQ(output_field_mappings_or_empty(json(R"([["a", "current_date"]])")).size(), 1u);
  EXPECT_TRUE(output_field_mappings_or_empty(json(R"([["a", "bogus"]])")).empty());
  EXPECT_TRUE(output_field_mappings_or_empty(json(R"({"a": 1})")).empty());
  // A repeated name is listed once, so a, b, a gives a, b. These static mappings have no value and
  // would be skipped when applied, yet their fields still count as mapped.
  EXPECT_EQ(mapped_field_names(
                output_field_mappings_or_empty(json(R"([["a","static"],["b","static"],["a","static"]])"))),
            (std::vector<std::string>{"a", "b"}));
}

TEST(TemplateRequests, ReadOrRefuseWithTheReadersMessages) {
  struct Case {
    std::string_view input, message;
  };
  // An empty message marks an input that must be accepted. The positional form needs all six
  // elements, nulls included, whereas a mapping may omit its optional tail. Errors inside the list
  // name the index, as in output_field_mappings[1].
  for (auto c : std::vector<Case>{
           {R"({})", "missing field `name`"},
           {R"({"description": "d"})", "missing field `name`"},
           {R"({"name": "n"})", "missing field `prompt_text`"},
           {R"({"name": "n", "prompt_text": "p", "template_id": 5})", ""},
           {R"({"name": "n", "prompt_text": "p", "name": "m"})", "duplicate field `name`"},
           {R"({"name": "n", "prompt_text": "p", "output_field_mappings": [["a", "static"], ["b"]]})",
            "output_field_mappings[1]: invalid length 1, expected struct OutputFieldMapping with 4 elements"},
           {R"(["n", null, "p"])", "invalid length 3, expected struct CreateTemplateRequest with 6 elements"},
           {R"(["n", null, "p", null, null, null])", ""},
       }) {
    EXPECT_EQ(parse_error<CreateTemplateRequest>(c.input), c.message) << c.input;
  }
  // Null is accepted for both lists and is stored as an empty array, not as null.
  auto created = platform::json::parse<CreateTemplateRequest>(
      R"({"name": "n", "prompt_text": "p", "input_entity_type_ids": null, "output_field_mappings": null})");
  EXPECT_EQ(text_of(stored_input_entity_type_ids(created.input_entity_type_ids)), "[]");
  EXPECT_EQ(text_of(stored_output_field_mappings(created.output_field_mappings)), "[]");
  // Ids are stored in lower case, with order and repeats kept: 0B, 0a, 0b becomes 0b, 0a, 0b.
  auto ids = platform::json::parse<CreateTemplateRequest>(
      R"({"name": "n", "prompt_text": "p", "input_entity_type_ids": ["00000000-0000-0000-0000-00000000000B",
          "00000000-0000-0000-0000-00000000000a", "00000000-0000-0000-0000-00000000000b"]})");
  EXPECT_EQ(text_of(stored_input_entity_type_ids(ids.input_entity_type_ids)),
            R"(["00000000-0000-0000-0000-00000000000b","00000000-0000-0000-0000-00000000000a",)"
            R"("00000000-0000-0000-0000-00000000000b"])");

  // In an update, a null description reads as not set, but an empty mapping list counts as set. A
  // caller can therefore tell clearing the mappings from leaving them out.
  auto update =
      platform::json::parse<UpdateTemplateRequest>(R"({"description": null, "output_field_mappings": []})");
  EXPECT_FALSE(update.description);
  ASSERT_TRUE(update.output_field_mappings);
  EXPECT_TRUE(update.output_field_mappings->empty());
  EXPECT_EQ(parse_error<UpdateTemplateRequest>("{}"), "");

  EXPECT_EQ(parse_error<CreateFileTemplateRequest>(R"(["n", null, "b"])"),
            "invalid length 3, expected struct CreateFileTemplateRequest with 4 elements");
  EXPECT_FALSE(platform::json::parse<CreateFileTemplateRequest>(R"(["n", null, "b", null])").file_extension);
  EXPECT_EQ(parse_error<CreateFileTemplateRequest>(R"({"name": "n"})"), "missing field `body`");
}

TEST(RunTransformRequest, ReadsRowIdsByEntityType) {
  // The two keys differ only in letter case, so they are different JSON keys but the same UUID
  // once parsed.
  auto r = platform::json::parse<RunTransformRequest>(
      R"({"input_rows": {"00000000-0000-0000-0000-0000000000AA": ["00000000-0000-0000-0000-000000000001"],
                         "00000000-0000-0000-0000-0000000000aa": ["00000000-0000-0000-0000-000000000002"]}})");
  ASSERT_EQ(r.input_rows.rows.size(), 1u);  // the later list replaces the earlier
  EXPECT_EQ(
      platform::json::to_string(r),
      R"({"input_rows":{"00000000-0000-0000-0000-0000000000aa":["00000000-0000-0000-0000-000000000002"]}})");
  struct Case {
    std::string_view input, message;
  };
  // The location in a message is built from the key text and then the index, so a bad key is
  // reported under its own name and a bad row id under its entity type followed by [0].
  for (auto c : std::vector<Case>{
           {R"({})", "missing field `input_rows`"},
           {R"({"input_rows": {"abcd": []}})",
            "input_rows.abcd: UUID parsing failed: invalid length: expected length 32 for simple format, "
            "found 4"},
           {R"({"input_rows": {"00000000-0000-0000-0000-0000000000aa": ["a"]}})",
            "input_rows.00000000-0000-0000-0000-0000000000aa[0]: UUID parsing failed: invalid length: "
            "expected "
            "length 32 for simple format, found 1"},
           {R"({"input_rows": []})", "input_rows: invalid type: sequence, expected a map"},
           {R"([])", "invalid length 0, expected struct RunTransformRequest with 1 element"},
       }) {
    EXPECT_EQ(parse_error<RunTransformRequest>(c.input), c.message) << c.input;
  }
}

}  // namespace
