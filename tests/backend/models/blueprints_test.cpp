/*
 * Checks how blueprint manifests and requests are read from JSON, which inputs are refused with
 * which message, and how answers are written. Manifest text goes through parse_value to a JSON
 * value and then through read_manifest to a record; write_manifest takes the way back, so that
 * round trips can be compared. Requests are parsed straight from text and carry their manifest as
 * raw JSON, which is checked only when read_manifest is called on it. The last tests read the
 * seeded system blueprints from the database along the same path and check that the references
 * inside each manifest resolve.
 */
#include "models/entities/orchestration_blueprints.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>
#include <string>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pj = platform::json;
namespace bj = boost::json;
using namespace zarvo_backend::models::orchestration;

// Keeps the order in which the object holds its keys. Comparing two JSON objects ignores that
// order, so tests that care about it compare these lists instead.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading: accepted inputs and what they read as.

TEST(BlueprintManifestJson, NameAloneIsAWholeManifestInBothForms) {
  // The second form is positional: the name is the first element, and everything after it may be
  // left off the end.
  for (const char* text : {R"({"name": "X"})", R"(["X"])"}) {
    SCOPED_TRACE(text);
    auto m = read_manifest(pj::parse_value(text));
    EXPECT_EQ(m.name, "X");
    // The default comes from the reader, since neither input mentions a version.
    EXPECT_EQ(m.version, "1.0");
    EXPECT_FALSE(m.description || m.icon || m.category);
    EXPECT_TRUE(m.entity_types.empty() && m.relationships.empty() && m.saved_views.empty() &&
                m.templates.empty());
    // Written back: optional members left out, keys sorted as a JSON value holds them.
    EXPECT_EQ(keys_of(write_manifest(m)), (std::vector<std::string>{"entity_types", "name", "relationships",
                                                                    "saved_views", "templates", "version"}));
  }
}

// Leaves out every member that has a default and looks at what the reader fills in. The input also
// holds an unknown member, "author", which must neither fail the read nor come back when the
// manifest is written.
TEST(BlueprintManifestJson, PartsTakeTheirDefaults) {
  auto m = read_manifest(pj::parse_value(R"({
    "name": "X", "author": "someone",
    "entity_types": [{"ref": "task", "name": "Task",
                      "field_definitions": [{"name": "due_date", "field_type": "date"}]}],
    "relationships": [{"name": "r", "source_ref": "task", "target_ref": "task"}],
    "saved_views": [{"entity_type_ref": "task", "name": "All", "config": null}],
    "templates": [{"name": "t", "prompt_text": "p"}]})"));
  ASSERT_EQ(m.entity_types.size(), 1u);
  const auto& field = m.entity_types[0].field_definitions.at(0);
  EXPECT_EQ(field.field_type, FieldType::Date);
  EXPECT_FALSE(field.required);
  // Exactly three members are written: `required` appears although the input lacked it, because it
  // has a default value, while optional members without a value are left out.
  EXPECT_EQ(pj::write(field),
            pj::parse_value(R"({"field_type": "date", "name": "due_date", "required": false})"));
  EXPECT_EQ(m.relationships.at(0).relationship_type, "one_to_many");
  EXPECT_FALSE(m.saved_views.at(0).is_default);
  // A null config is a value like any other and is kept. Leaving the key out is refused, as the
  // "view without config" case below shows.
  EXPECT_TRUE(m.saved_views.at(0).config.is_null());
  EXPECT_TRUE(m.templates.at(0).input_entity_type_refs.empty());
  EXPECT_TRUE(m.templates.at(0).output_field_mappings.empty());
  EXPECT_FALSE(m.templates.at(0).output_entity_type_ref.has_value());
  // The unknown "author" is not carried by the record.
  EXPECT_FALSE(write_manifest(m).as_object().contains("author"));
  // An entity type is written with sorted keys and without a none description.
  EXPECT_EQ(keys_of(pj::write(m.entity_types[0])),
            (std::vector<std::string>{"field_definitions", "name", "ref"}));
}

// Reads a field with its optional settings filled in, writes it, and expects the same members
// back. The field refers to entity type "b", which this manifest does not define, so reading alone
// does not check that references resolve; the seeded catalogue test does that itself.
TEST(BlueprintManifestJson, ReferenceFieldsKeepTheirSettingsThroughARoundTrip) {
  auto text =
      R"({"name": "X", "entity_types": [{"ref": "a", "name": "A", "description": "d", "field_definitions": [
      {"name": "b", "field_type": "text", "required": true, "reference_entity_type_ref": "b",
       "reference_cardinality": "many_to_many", "reference_display_field": "title",
       "validation": {"max_length": 80}, "visible_when": {"field": "kind", "operator": "equals", "value": "x"},
       "options": []}]}]})";
  auto m = read_manifest(pj::parse_value(text));
  const auto& f = m.entity_types.at(0).field_definitions.at(0);
  EXPECT_EQ(f.reference_entity_type_ref, "b");
  EXPECT_EQ(f.validation->max_length, 80u);
  // An empty list is kept apart from no list: it reads as present and is written back as [].
  ASSERT_TRUE(f.options.has_value());
  EXPECT_TRUE(f.options->empty());
  auto written = write_manifest(m);
  EXPECT_EQ(written.at("entity_types").at(0).at("field_definitions").at(0),
            pj::parse_value(R"({"name": "b", "field_type": "text", "required": true, "options": [],
              "reference_entity_type_ref": "b", "reference_cardinality": "many_to_many",
              "reference_display_field": "title", "validation": {"max_length": 80},
              "visible_when": {"field": "kind", "operator": "equals", "value": "x"}})"));
  // Reading what was written and writing it again must give the same value, so storing a manifest
  // repeatedly does not change it.
  auto again = read_manifest(written);
  EXPECT_EQ(write_manifest(again), written);
}

TEST(BlueprintRequestsJson, OptionalMembersAndDefaults) {
  // The manifest stays an unread JSON value in the request. That is why an empty object passes
  // here, even though a manifest needs a name.
  auto create = pj::parse<CreateBlueprintRequest>(R"({"name": "X", "manifest": {}})");
  EXPECT_EQ(create.manifest, bj::value(bj::object{}));
  EXPECT_FALSE(create.version.has_value());
  // The request reads; the empty manifest is what the service refuses.
  EXPECT_THROW(read_manifest(create.manifest), pj::ReadError);

  auto update = pj::parse<UpdateBlueprintRequest>("{}");
  EXPECT_FALSE(update.name || update.description || update.icon || update.category || update.manifest ||
               update.version);
  // An explicit null reads the same as an absent member, so the record cannot tell "clear this"
  // from "leave it alone".
  auto update_null = pj::parse<UpdateBlueprintRequest>(R"({"manifest": null, "name": null})");
  EXPECT_FALSE(update_null.manifest.has_value() || update_null.name.has_value());
  // In the array form the position decides: "cat" is fourth and lands in category, and "2" is
  // sixth and lands in version. The nulls hold the places of members that are not set.
  auto update_array = pj::parse<UpdateBlueprintRequest>(R"([null, null, null, "cat", {"name": "Y"}, "2"])");
  EXPECT_EQ(update_array.category, "cat");
  EXPECT_EQ(update_array.version, "2");

  // The request's single member is optional, so even the empty array is accepted, unlike the
  // update request, which refuses an array that stops early.
  for (const char* text : {"{}", "[]", R"({"name_prefix": null})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(pj::parse<ApplyBlueprintRequest>(text).name_prefix.has_value());
  }
  EXPECT_EQ(pj::parse<ApplyBlueprintRequest>(R"(["Team"])").name_prefix, "Team");

  // The reader accepts an empty id list; only leaving the key out is an error.
  auto exp = pj::parse<ExportBlueprintRequest>(R"({"entity_type_ids": [], "name": "N"})");
  EXPECT_TRUE(exp.entity_type_ids.empty());
  // All four positions are given, because the array form of this request may not be cut short even
  // where the members are null.
  auto from_group = pj::parse<ExportBlueprintFromGroupRequest>(R"(["N", null, "i", null])");
  EXPECT_EQ(from_group.icon, "i");
}

// ---------------------------------------------------------------------------------------------
// Refusals: each input with the reader's message.

struct Refusal {
  const char* what;
  // Runs one read and drops its result; the case passes only if the read throws.
  std::function<void()> read;
  std::string message;
};

TEST(BlueprintJson, RefusalsCarryTheReadersMessages) {
  // Returns a function instead of reading at once, so that the error is thrown inside the loop's
  // try block and not while the table is being built. Only the pointer is captured, which works
  // because the callers pass string literals.
  auto manifest = [](const char* text) { return [text] { read_manifest(pj::parse_value(text)); }; };
  // In "invalid length" messages for short arrays, the number is the position of the first member
  // that may not be left off, not the count of elements given. The view array ["a", "v"] has two
  // elements but reports 3: position 2 can be left off, config at position 3 cannot. An array that
  // is too long reports its real length, here 10 against 9 members. Null is refused for members
  // with a default, since the default only stands in for an absent key.
  const Refusal cases[] = {
      {"null relationships", manifest(R"({"name": "X", "relationships": null})"),
       "invalid type: null, expected a sequence"},
      {"null version", manifest(R"({"name": "X", "version": null})"),
       "invalid type: null, expected a string"},
      {"numeric version", manifest(R"({"name": "X", "version": 2})"),
       "invalid type: integer `2`, expected a string"},
      {"manifest without name", manifest(R"({"version": "1.0"})"), "missing field `name`"},
      {"manifest of the wrong kind", manifest(R"("X")"),
       "invalid type: string \"X\", expected struct BlueprintManifest"},
      {"empty manifest array", manifest("[]"),
       "invalid length 0, expected struct BlueprintManifest with 9 elements"},
      {"manifest array too long", manifest(R"(["X", null, "1.0", null, null, [], [], [], [], 1])"),
       "invalid length 10, expected fewer elements in array"},
      {"text required",
       manifest(R"({"name": "X", "entity_types": [{"ref": "a", "name": "A", "field_definitions":
          [{"name": "f", "field_type": "text", "required": "yes"}]}]})"),
       "invalid type: string \"yes\", expected a boolean"},
      {"unknown kind",
       manifest(R"({"name": "X", "entity_types": [{"ref": "a", "name": "A", "field_definitions":
          [{"name": "f", "field_type": "Text"}]}]})"),
       "unknown variant `Text`, expected one of `text`, `number`, `date`, `datetime`, `boolean`, `select`, "
       "`uid`, "
       "`integer`, `decimal`, `currency`, `percentage`, `multi_select`, `email`, `url`, `phone`, "
       "`rich_text`, "
       "`rating`, `json`, `duration`, `time`, `color`, `auto_increment`, `code`, `image_url`, `file_url`, "
       "`geo_point`, `geo_line`, `geo_polygon`, `tags`, `range`, `rrule`, `file_reference`"},
      {"field without kind", manifest(R"({"name": "X", "entity_types": [{"ref": "a", "name": "A",
          "field_definitions": [{"name": "f"}]}]})"),
       "missing field `field_type`"},
      {"relationship without source",
       manifest(R"({"name": "X", "relationships": [{"name": "r", "target_ref": "b"}]})"),
       "missing field `source_ref`"},
      {"view without config",
       manifest(R"({"name": "X", "saved_views": [{"entity_type_ref": "a", "name": "v"}]})"),
       "missing field `config`"},
      {"view array stops before config", manifest(R"({"name": "X", "saved_views": [["a", "v"]]})"),
       "invalid length 3, expected struct BlueprintSavedView with 4 elements"},
      {"template of its name alone",
       [] { pj::read<BlueprintTemplate>(pj::parse_value(R"(["Classify Feedback"])")); },
       "invalid length 2, expected struct BlueprintTemplate with 6 elements"},
      {"template without prompt", manifest(R"({"name": "X", "templates": [{"name": "t"}]})"),
       "missing field `prompt_text`"},
      {"entity type without ref", manifest(R"({"name": "X", "entity_types": [{"name": "A"}]})"),
       "missing field `ref`"},
      {"mapping of an unknown type", manifest(R"({"name": "X", "templates": [{"name": "t", "prompt_text": "p",
          "output_field_mappings": [{"field_name": "s", "mapping_type": "Static"}]}]})"),
       "unknown variant `Static`, expected one of `static`, `copy_field`, `current_date`"},
      {"create without manifest", [] { pj::parse<CreateBlueprintRequest>(R"({"name": "X"})"); },
       "missing field `manifest`"},
      {"create with a name twice",
       [] { pj::parse<CreateBlueprintRequest>(R"({"name": "X", "name": "Y", "manifest": {}})"); },
       "duplicate field `name`"},
      {"create array too short", [] { pj::parse<CreateBlueprintRequest>(R"(["X", null, null, null, {}])"); },
       "invalid length 5, expected struct CreateBlueprintRequest with 6 elements"},
      {"update array too short", [] { pj::parse<UpdateBlueprintRequest>("[null]"); },
       "invalid length 1, expected struct UpdateBlueprintRequest with 6 elements"},
      {"apply of the wrong kind", [] { pj::parse<ApplyBlueprintRequest>("5"); },
       "invalid type: integer `5`, expected struct ApplyBlueprintRequest"},
      {"export without ids", [] { pj::parse<ExportBlueprintRequest>(R"({"name": "N"})"); },
       "missing field `entity_type_ids`"},
      {"export with a bad id",
       [] { pj::parse<ExportBlueprintRequest>(R"({"entity_type_ids": [5], "name": "N"})"); },
       "invalid type: integer `5`, expected a*"},
      {"export array too short", [] { pj::parse<ExportBlueprintRequest>(R"([[], "N"])"); },
       "invalid length 2, expected struct ExportBlueprintRequest with 5 elements"},
      {"group export array too short", [] { pj::parse<ExportBlueprintFromGroupRequest>(R"(["N"])"); },
       "invalid length 1, expected struct ExportBlueprintFromGroupRequest with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.read();
      // Records the failure without leaving the loop, so the remaining cases still run. An
      // exception that is not a ReadError is not caught here and ends the test.
      ADD_FAILURE() << "read without error";
    } catch (const pj::ReadError& e) {
      // A trailing '*' compares only the beginning (the UUID reader's wording is the platform's).
      if (c.message.ends_with('*'))
        EXPECT_TRUE(e.message().starts_with(c.message.substr(0, c.message.size() - 1))) << e.message();
      else
        EXPECT_EQ(e.message(), c.message);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writing the answers.

TEST(BlueprintJson, AnswersAreWrittenWholeInDeclarationOrder) {
  // Unlike a manifest, an answer writes its empty optional members as null, so a client finds the
  // same keys in each blueprint. The test leaves user_id, description, icon and category unset to
  // show this.
  Blueprint b;
  b.blueprint_id = platform::Uuid::parse("6f1c1f0e-3f5c-4a55-9d8e-0a1b2c3d4e5f").value();
  b.name = "Simple";
  b.manifest = pj::parse_value(R"({"name": "Simple"})");
  b.is_system = true;
  b.version = "1.0";
  // 1767225600 seconds after the Unix epoch is midnight UTC on 1 January 2026, which the expected
  // text shows with a Z suffix and no fraction.
  b.created_at = b.updated_at = platform::json::Timestamp{std::chrono::seconds{1767225600}};
  // Writing the record directly to text keeps the declaration order. A JSON value built by
  // write_manifest has sorted keys instead, so the two ways are not interchangeable where the text
  // is compared.
  EXPECT_EQ(pj::to_string(b),
            R"({"blueprint_id":"6f1c1f0e-3f5c-4a55-9d8e-0a1b2c3d4e5f","user_id":null,"name":"Simple",)"
            R"("description":null,"icon":null,"category":null,"manifest":{"name":"Simple"},"is_system":true,)"
            R"("version":"1.0","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");

  ApplyBlueprintResponse r;
  r.group_id = b.blueprint_id;
  r.group_name = "Team Simple";
  // The values go in by position: id, then the created name with its prefix, then the ref used
  // inside the manifest.
  r.entity_types_created.push_back({b.blueprint_id, "Team Task", "task"});
  r.relationships_created = 1;
  r.views_created = 2;
  r.templates_created = 0;
  EXPECT_EQ(pj::to_string(r),
            R"({"group_id":"6f1c1f0e-3f5c-4a55-9d8e-0a1b2c3d4e5f","group_name":"Team Simple",)"
            R"("entity_types_created":[{"entity_type_id":"6f1c1f0e-3f5c-4a55-9d8e-0a1b2c3d4e5f",)"
            R"("name":"Team Task","ref_name":"task"}],"relationships_created":1,"views_created":2,)"
            R"("templates_created":0})");
  // An answer without blueprints still carries its data key with an empty array.
  EXPECT_EQ(pj::to_string(BlueprintListResponse{}), R"({"data":[]})");
}

// ---------------------------------------------------------------------------------------------
// The seeded catalogue, read the way the apply operation reads it.

class SeededBlueprints : public zarvo_test::DatabaseSuite {};

// Goes through each seeded blueprint twice over: the row's own columns must agree with the copy of
// the same facts inside the manifest, and the refs within the manifest must point at entity types
// it defines.
TEST_F(SeededBlueprints, EverySystemManifestReadsBackAndHoldsTogether) {
  auto rows = pool().exec(
      "SELECT blueprint_id, user_id, name, description, icon, category, manifest, is_system, version, "
      "created_at, "
      "updated_at FROM orchestration_blueprints WHERE is_system ORDER BY name");
  // The exact number of system blueprints the migrated database holds. It has to be changed along
  // with any migration that adds or removes one, and it keeps the loop from passing on an empty
  // result.
  ASSERT_EQ(rows.size(), 33);
  for (auto row : rows) {
    auto b = Blueprint::from_row(row);
    SCOPED_TRACE(b.name);
    // System blueprints belong to nobody, so the owner column must be null.
    EXPECT_FALSE(b.user_id.has_value());
    EXPECT_FALSE(b.icon.has_value());
    // Declared outside the assertion, because the macro runs its statement in a block of its own
    // and `m` is needed afterwards.
    BlueprintManifest m;
    ASSERT_NO_THROW(m = read_manifest(b.manifest));
    EXPECT_EQ(m.name, b.name);
    EXPECT_EQ(m.version, b.version);
    EXPECT_EQ(m.category, b.category);
    EXPECT_EQ(m.description, b.description);
    // Written and read again, the manifest is unchanged.
    EXPECT_EQ(write_manifest(read_manifest(write_manifest(m))), write_manifest(m));

    // Collected in a separate pass before the fields are checked, because a field may refer to an
    // entity type that comes later in the list.
    std::set<std::string> refs;
    for (const auto& t : m.entity_types) {
      EXPECT_TRUE(refs.insert(t.ref).second) << "duplicate ref " << t.ref;
      ASSERT_FALSE(t.field_definitions.empty()) << t.name;
    }
    for (const auto& t : m.entity_types) {
      // Starts empty for each entity type: field names must be unique within a type, but two types
      // may both have a field of the same name.
      std::set<std::string> names;
      for (const auto& f : t.field_definitions) {
        EXPECT_TRUE(names.insert(f.name).second) << t.name << "." << f.name;
        // A choice field needs choices. An absent list and an empty one are both failures here,
        // although the reader accepts either.
        if (f.field_type == FieldType::Select || f.field_type == FieldType::MultiSelect) {
          EXPECT_TRUE(f.options && !f.options->empty()) << t.name << "." << f.name;
        }
        if (f.reference_entity_type_ref) {
          EXPECT_TRUE(refs.count(*f.reference_entity_type_ref)) << f.name;
        }
      }
      // Counts the default views of this entity type. Exactly one is required, so a type with no
      // default fails just like one with two.
      int defaults = 0;
      for (const auto& v : m.saved_views)
        if (v.entity_type_ref == t.ref && v.is_default) ++defaults;
      EXPECT_EQ(defaults, 1) << t.name;
    }
    // The count above passes over views whose ref matches no entity type; this line is what finds
    // them.
    for (const auto& v : m.saved_views) EXPECT_TRUE(refs.count(v.entity_type_ref)) << v.name;
    for (const auto& p : m.templates) {
      // Has to stop the test on failure, because the next line takes the first element.
      ASSERT_EQ(p.input_entity_type_refs.size(), 1u) << p.name;
      EXPECT_TRUE(refs.count(p.input_entity_type_refs[0])) << p.name;
      // Also fatal, since the optional is dereferenced right after it.
      ASSERT_TRUE(p.output_entity_type_ref.has_value()) << p.name;
      EXPECT_TRUE(refs.count(*p.output_entity_type_ref)) << p.name;
      for (const auto& mapping : p.output_field_mappings) {
        // The reader knows copy_field and current_date too, but seeded templates are held to
        // static mappings, which need a value to write.
        EXPECT_EQ(mapping.mapping_type, OutputFieldMappingType::Static) << p.name;
        EXPECT_TRUE(mapping.value.has_value()) << p.name;
      }
    }
  }
}

// The query names every column of the test above except updated_at. The mapping must then throw
// instead of leaving the timestamp at a default, so a query that forgets a column fails at once.
TEST_F(SeededBlueprints, RowMappingRefusesAMissingColumn) {
  auto row = pool()
                 .exec(
                     "SELECT blueprint_id, user_id, name, description, icon, category, manifest, is_system, "
                     "version, "
                     "created_at FROM orchestration_blueprints WHERE is_system LIMIT 1")
                 .one();
  EXPECT_THROW(Blueprint::from_row(row), platform::pg::Error);
}

}  // namespace
