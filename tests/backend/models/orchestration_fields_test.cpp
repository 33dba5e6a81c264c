/*
 * Checks the record for a single field definition: its table of kinds, its JSON forms, the refusal
 * messages and the database column each kind maps to. Most tests are tables of inputs with the
 * expected text, run through a few helpers that read a definition and write it back or return the
 * reader's message. A definition can be written in two ways that differ in key order, as a JSON
 * value or directly as text, and both are covered. The list tests then set a strict read, which
 * throws, against a lenient one, which gives an empty list.
 */
#include "models/entities/orchestration_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestration_test_util.hpp"

namespace {

using namespace zarvo_backend::models::orchestration;
using orchestration_test::json;
using orchestration_test::read_error;
using orchestration_test::text_of;

// A definition read from a JSON value (as the stored list is) and written back as the stored text.
std::string stored_form(std::string_view text) {
  // Writing goes through a JSON value here, so the keys come out sorted. Calling to_string on the
  // record itself would give declaration order instead.
  return text_of(platform::json::write(platform::json::read<FieldDefinition>(json(text))));
}

// Builds the list of kinds as it stands in the reader's "unknown variant" message, in table order
// with each text in backquotes: `text`, `number` and so on. Deriving it from the table keeps the
// expected messages in step when a kind is added.
std::string all_kind_texts() {
  std::string out;
  for (auto t : all_field_types()) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(field_type_text(t)) + "`";
  }
  return out;
}

TEST(FieldType, TextsAndNamesFollowTheKindTable) {
  // A new kind changes this count, which is a reminder to extend the expectations that depend on
  // the table.
  ASSERT_EQ(all_field_types().size(), 32u);
  struct Case {
    FieldType type;
    std::string_view text, name;
  };
  // The samples lean towards kinds whose two spellings differ by more than a capital letter:
  // "multi_select" is named "MultiSelect", while "datetime" is one word and becomes "Datetime".
  for (auto c : std::vector<Case>{{FieldType::Text, "text", "Text"},
                                  {FieldType::Datetime, "datetime", "Datetime"},
                                  {FieldType::MultiSelect, "multi_select", "MultiSelect"},
                                  {FieldType::RichText, "rich_text", "RichText"},
                                  {FieldType::AutoIncrement, "auto_increment", "AutoIncrement"},
                                  {FieldType::GeoPolygon, "geo_polygon", "GeoPolygon"},
                                  {FieldType::Rrule, "rrule", "Rrule"},
                                  {FieldType::FileReference, "file_reference", "FileReference"}}) {
    EXPECT_EQ(field_type_text(c.type), c.text);
    EXPECT_EQ(field_type_name(c.type), c.name);
    EXPECT_EQ(field_type_from_text(c.text), c.type);
    EXPECT_EQ(text_of(platform::json::write(c.type)), "\"" + std::string(c.text) + "\"");
  }
  // Every kind's text reads back as that kind through the JSON reader.
  for (auto t : all_field_types()) {
    auto quoted = "\"" + std::string(field_type_text(t)) + "\"";
    EXPECT_EQ(platform::json::parse<FieldType>(quoted), t) << quoted;
  }
  // Matching is case-sensitive, so the name of a kind does not work as its text. This lookup
  // answers with no value, where the JSON reader throws for the same input.
  EXPECT_EQ(field_type_from_text("Text"), std::nullopt);
}

// Besides the plain string, a kind may be written as an object with the kind as its single key and
// null as its value. The cases after that cover a value that is not null, too many keys, no key,
// and inputs that are neither string nor object.
TEST(FieldType, ReadsTheMapFormOfAKindAndRefusesOtherShapes) {
  EXPECT_EQ(platform::json::read<FieldType>(json(R"({"text": null})")), FieldType::Text);
  EXPECT_EQ(platform::json::read<FieldType>(json(R"({"geo_point": null})")), FieldType::GeoPoint);
  struct Case {
    std::string_view input, message;
  };
  for (auto c : std::vector<Case>{
           {R"({"text": 1})", "invalid type: integer `1`, expected unit"},
           {R"({"text": null, "date": null})", "invalid value: map, expected map with a single key"},
           {R"({})", "invalid value: map, expected map with a single key"},
           {"5", "invalid type: integer `5`, expected string or map"},
           {"null", "invalid type: null, expected string or map"},
       }) {
    EXPECT_EQ(read_error<FieldType>(c.input), c.message) << c.input;
  }
  // Both forms end in the same message for an unknown kind, so the object form looks its key up by
  // the same rules as the string.
  EXPECT_EQ(read_error<FieldType>(R"("Text")"),
            "unknown variant `Text`, expected one of " + all_kind_texts());
  EXPECT_EQ(read_error<FieldType>(R"({"Text": null})"),
            "unknown variant `Text`, expected one of " + all_kind_texts());
}

// Pairs each input with the exact text it would be stored as. Unset members are left out, but
// empty is not unset: options [] and validation {} survive.
TEST(FieldDefinition, ReadsAndWritesBackOnlyTheSetMembers) {
  struct Case {
    std::string_view input, stored;
  };
  // Several inputs change on the way through. The bound 5 is read as a floating point number and
  // stored as 5.0. A condition value of null disappears while false is kept. An upper-case UUID is
  // stored in lower case, and the kind given as {"text": null} is stored as plain "text". The key
  // reference_entity_type_ref is unknown to this record and is dropped.
  for (
      auto c : std::vector<Case>{
          {R"({"name": "title", "field_type": "text", "required": true})",
           R"({"field_type":"text","name":"title","required":true})"},
          // null optional members are none and left out; unknown keys are dropped.
          {R"({"name": "t", "field_type": "text", "required": false, "options": null, "validation": null,
                "visible_when": null, "reference_entity_type_ref": "x"})",
           R"({"field_type":"text","name":"t","required":false})"},
          {R"({"name": "s", "field_type": "select", "required": false, "options": [], "validation": {}})",
           R"({"field_type":"select","name":"s","options":[],"required":false,"validation":{}})"},
          {R"({"name": "n", "field_type": "number", "required": false, "validation": {"min": 5, "max": 7.5}})",
           R"({"field_type":"number","name":"n","required":false,"validation":{"max":7.5,"min":5.0}})"},
          {R"({"name": "v", "field_type": "text", "required": false,
                "visible_when": {"field": "kind", "operator": "equals", "value": null}})",
           R"({"field_type":"text","name":"v","required":false,"visible_when":{"field":"kind","operator":"equals"}})"},
          {R"({"name": "v", "field_type": "text", "required": false,
                "visible_when": {"field": "kind", "operator": "equals", "value": false}})",
           R"({"field_type":"text","name":"v","required":false,"visible_when":{"field":"kind","operator":"equals","value":false}})"},
          {R"({"name": "r", "field_type": {"text": null}, "required": true, "allow_new_options": true,
                "reference_entity_type_id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "formula": "=a*b"})",
           R"({"allow_new_options":true,"field_type":"text","formula":"=a*b","name":"r",)"
           R"("reference_entity_type_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","required":true})"},
          // The array form: the first three members, then optional ones left off the end.
          {R"(["title", "text", true])", R"({"field_type":"text","name":"title","required":true})"},
          {R"(["title", "tags", true, ["a", "b"]])",
           R"({"field_type":"tags","name":"title","options":["a","b"],"required":true})"},
          {R"({"name": "", "field_type": "uid", "required": false})",
           R"({"field_type":"uid","name":"","required":false})"},
      }) {
    EXPECT_EQ(stored_form(c.input), c.stored) << c.input;
  }
}

TEST(FieldDefinition, WritesDirectlyInDeclarationOrder) {
  FieldDefinition f;
  f.name = "price";
  f.field_type = FieldType::Currency;
  f.required = true;
  // The optional has to hold a validation before its members can be set through the arrow on the
  // next lines.
  f.validation = FieldValidation{};
  f.validation->currency_code = "EUR";
  f.validation->precision = 10;
  f.instruction = "Net price";
  // Members appear in the order they are declared, inside the nested validation too, and the unset
  // ones are left out instead of being written as null.
  EXPECT_EQ(platform::json::to_string(f),
            R"({"name":"price","field_type":"currency","required":true,"instruction":"Net price",)"
            R"("validation":{"currency_code":"EUR","precision":10}})");
}

// Pins the exact messages, including the path in front of them. An error inside a member starts
// with the way to it, as in "validation.decimal_places: ", while a member missing at the top level
// has no prefix. A member missing further down is reported under its parent: "visible_when:
// missing field `field`".
TEST(FieldDefinition, RefusesWithTheReadersMessages) {
  struct Case {
    std::string_view input;
    std::string message;
  };
  // When several members are missing, the first declared is named: with only `required` given, the
  // message is about `name`, not `field_type`. Whole numbers must be written as such, so 2.0 is
  // refused for an unsigned member as the wrong type, while -1 has the right type and is refused
  // for its value. An array may hold at most 18 elements, so 19 are too many, and two are too few
  // because `required` at position 2 has no default.
  for (
      auto c : std::vector<Case>{
          {R"({"field_type": "text", "required": true})", "missing field `name`"},
          {R"({"required": true})", "missing field `name`"},
          {R"({"name": "t", "required": true})", "missing field `field_type`"},
          {R"({"name": "t", "field_type": "text"})", "missing field `required`"},
          {R"({"name": "t", "field_type": "text", "required": null})",
           "required: invalid type: null, expected a boolean"},
          {R"({"name": "t", "field_type": "text", "required": true, "options": "a"})",
           R"(options: invalid type: string "a", expected a sequence)"},
          {R"({"name": "t", "field_type": "text", "required": true, "validation": {"decimal_places": 2.0}})",
           "validation.decimal_places: invalid type: floating point `2.0`, expected u32"},
          {R"({"name": "t", "field_type": "text", "required": true, "validation": {"decimal_places": -1}})",
           "validation.decimal_places: invalid value: integer `-1`, expected u32"},
          {R"({"name": "t", "field_type": "text", "required": true, "validation": {"start_at": 1.5}})",
           "validation.start_at: invalid type: floating point `1.5`, expected i64"},
          {R"({"name": "t", "field_type": "text", "required": true, "custom_type_id": "abc"})",
           "custom_type_id: UUID parsing failed: invalid length: expected length 32 for simple format, found "
           "3"},
          {R"({"name": "t", "field_type": "text", "required": true, "visible_when": {"operator": "is_set"}})",
           "visible_when: missing field `field`"},
          {R"({"name": "t", "field_type": "text", "required": true, "visible_when": ["kind"]})",
           "visible_when: invalid length 1, expected struct FieldVisibilityCondition with 3 elements"},
          {R"({"name": "t", "field_type": "text", "required": true, "validation": []})", ""},
          {R"(["title", "text"])", "invalid length 2, expected struct FieldDefinition with 18 elements"},
          {R"(["t","text",true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
           "invalid length 19, expected fewer elements in array"},
          {R"("title")", R"(invalid type: string "title", expected struct FieldDefinition)"},
          {R"({"name": "t", "field_type": "text", "required": true, "validation": 3})",
           "validation: invalid type: integer `3`, expected struct FieldValidation"},
          // Of two bad values, the one under the alphabetically earlier key is reported.
          {R"({"required": "yes", "field_type": "bad", "name": "t"})",
           "field_type: unknown variant `bad`, expected one of " + all_kind_texts()},
      }) {
    EXPECT_EQ(read_error<FieldDefinition>(c.input), c.message) << c.input;
  }
}

TEST(FieldDefinition, TheLaterOfTwoEqualKeysWins) {
  // The text becomes a JSON value first, and an object there holds one entry per key, so the
  // repeat is settled before the field reader sees it and "b" remains.
  auto f = platform::json::read<FieldDefinition>(
      platform::json::parse_value(R"({"name": "a", "field_type": "text", "required": true, "name": "b"})"));
  EXPECT_EQ(f.name, "b");
}

TEST(FieldDefinitionList, TheStrictReadFailsOnTheFirstBadElementAndTheLenientOneGivesNoFields) {
  // Mixes the two forms in one list, since each element is read on its own and may be an object or
  // an array.
  auto good = json(R"([{"name": "a", "field_type": "text", "required": true}, ["b", "integer", false]])");
  auto fields = read_field_definitions(good);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "b");
  EXPECT_EQ(fields[1].field_type, FieldType::Integer);
  // For a good list the lenient read gives the same fields as the strict one; they differ only in
  // what they do on an error.
  EXPECT_EQ(field_definitions_or_empty(good), fields);
  EXPECT_EQ(
      text_of(write_field_definitions(fields)),
      R"([{"field_type":"text","name":"a","required":true},{"field_type":"integer","name":"b","required":false}])");

  auto bad =
      json(R"([{"name": "a", "field_type": "text", "required": true}, {"name": "b", "required": true}])");
  // The prefix is the zero-based index of the bad element, so the second one is reported as [1].
  EXPECT_EQ(read_error<std::vector<FieldDefinition>>(text_of(bad)), "[1]: missing field `field_type`");
  // The lenient read is all or nothing: the first element is valid, yet it is not returned either.
  // A caller cannot tell this result from a list that was empty to begin with.
  EXPECT_TRUE(field_definitions_or_empty(bad).empty());
  // Input that is not a list at all, here an object and then null, is treated like a bad element
  // and gives no fields instead of an exception.
  EXPECT_TRUE(field_definitions_or_empty(json(R"({"name": "a"})")).empty());
  EXPECT_TRUE(field_definitions_or_empty(json("null")).empty());
}

TEST(FieldDefinition, NativeColumnTypes) {
  auto field = [](std::string_view text) { return platform::json::read<FieldDefinition>(json(text)); };
  struct Case {
    std::string_view input, column;
  };
  // A reference decides the column before the kind does: a text field that points to an entity
  // type becomes UUID, not TEXT. For decimal and currency, precision and scale fall back
  // separately to 12 and 2, so precision 10 alone gives NUMERIC(10, 2) and scale 4 alone gives
  // NUMERIC(12, 4). An empty validation behaves like none.
  for (auto c : std::vector<Case>{
           {R"(["a", "text", false])", "TEXT"},
           {R"({"name": "a", "field_type": "text", "required": false,
                "reference_entity_type_id": "00000000-0000-0000-0000-000000000001"})",
            "UUID"},
           {R"(["a", "decimal", false])", "NUMERIC(12, 2)"},
           {R"({"name": "a", "field_type": "decimal", "required": false, "validation": {}})",
            "NUMERIC(12, 2)"},
           {R"({"name": "a", "field_type": "currency", "required": false, "validation": {"precision": 10}})",
            "NUMERIC(10, 2)"},
           {R"({"name": "a", "field_type": "decimal", "required": false, "validation": {"scale": 4}})",
            "NUMERIC(12, 4)"},
           {R"(["a", "multi_select", false])", "TEXT[]"},
           {R"(["a", "geo_line", false])", "geometry(Geometry, 4326)"},
           {R"(["a", "duration", false])", "INTERVAL"},
           {R"(["a", "auto_increment", false])", "BIGINT"},
           {R"(["a", "range", false])", "NUMRANGE"},
           {R"(["a", "uid", false])", "UUID"},
       }) {
    EXPECT_EQ(native_column_type(field(c.input)), c.column) << c.input;
  }
  // A uid column gets its value from the database when an insert leaves it out. A text field has
  // no default, which is reported as no value.
  EXPECT_EQ(native_column_default(field(R"(["a", "uid", false])")), "gen_random_uuid()");
  EXPECT_EQ(native_column_default(field(R"(["a", "text", false])")), std::nullopt);
}

}  // namespace
