// The blueprint routes over HTTP on 127.0.0.1 with the real database: the gallery of system
// blueprints and the caller's own, create and update with their manifest checks, system rows that
// cannot be changed, exports, applies with a prefix, and an apply that fails half-way leaving
// nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "backend/entities/api/entity_api_support.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace bj = boost::json;
using platform::Uuid;
using zarvo_test::HttpAnswer;

constexpr const char* kBlueprints = "/api/orchestration/blueprints";

// Adds direct SQL reads to the HTTP helpers of the base suite, so tests can compare what a route
// answers with what the tables hold.
class BlueprintRoutes : public zarvo_entity_api_test::EntityApiSuite {
 protected:
  static std::string at(const std::string& id, const std::string& tail = "") {
    return std::string(kBlueprints) + "/" + id + tail;
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a refusal
  // the helper still goes on to parse the error body.
  bj::object create(const std::string& body) const {
    auto answer = call("POST", kBlueprints, body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    return json(answer).as_object();
  }
  // The key can be changed because other records are read this way too, such as a group by its
  // group_id.
  static std::string id_of(const bj::object& record, const char* key = "blueprint_id") {
    return std::string(record.at(key).as_string());
  }
  // The statement must yield a single row whose first column is a 64-bit integer, as count(*)
  // does.
  static std::int64_t count(const std::string& sql, std::vector<pg::Param> params) {
    return pool().exec(sql, params).one().get<std::int64_t>(0);
  }
  // Picks by name order, so offset 0 is the first entry of the gallery. The offset is joined into
  // the SQL text and must be a plain number written by the test.
  static std::string system_blueprint(const std::string& offset = "0") {
    return pool()
        .exec(
            "SELECT blueprint_id::text FROM orchestration_blueprints WHERE is_system ORDER BY name OFFSET " +
            offset + " LIMIT 1")
        .one()
        .get<std::string>(0);
  }
  // What a failed apply must not leave: the caller's groups, types, relationships, views,
  // templates and type history, and the native tables of the whole database.
  std::string leftovers() const {
    // Seven counts joined by commas into one string, so a single comparison covers them all and a
    // failure prints which one moved. The last count is not limited to the caller, since pg_class
    // knows nothing of the application's users. The backslash makes LIKE take the underscore
    // literally and not as a wildcard for one character.
    return pool()
        .exec(
            "SELECT (SELECT count(*) FROM entity_groups WHERE user_id = $1) || ',' || (SELECT count(*) FROM "
            "custom_entity_types WHERE user_id = $1) || ',' || (SELECT count(*) FROM "
            "custom_entity_relationships WHERE user_id = $1) || ',' || (SELECT count(*) FROM saved_views "
            "WHERE user_id = $1) || ',' || (SELECT count(*) FROM prompt_templates WHERE user_id = $1) || ',' "
            "|| (SELECT count(*) FROM entity_type_change_history WHERE user_id = $1) || ',' || (SELECT "
            "count(*) FROM pg_class WHERE relkind = 'r' AND relname LIKE 'et\\_%')",
            {pg::uuid(caller_)})
        .one()
        .get<std::string>(0);
  }
};

TEST_F(BlueprintRoutes, TheGalleryListsSystemBlueprintsFirstThenTheCallersOwn) {
  std::vector<std::string> system_names;
  for (auto row : pool().exec("SELECT name FROM orchestration_blueprints WHERE is_system ORDER BY name"))
    system_names.push_back(row.get<std::string>(0));
  // Expected names come from the database itself, so without this check an empty table would match
  // an empty gallery. The number has to follow when system blueprints are added or removed.
  ASSERT_EQ(system_names.size(), 33u);

  auto names_of = [&](const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Kept in a variable because the loop walks an array inside it; a temporary in the loop header
    // could be destroyed before the first step.
    const auto listed = json(answer);
    std::vector<std::string> names;
    for (const auto& b : listed.at("data").as_array()) names.emplace_back(b.at("name").as_string());
    return names;
  };
  // The caller owns no blueprint yet, so the gallery is the system list alone.
  EXPECT_EQ(names_of(call("GET", kBlueprints)), system_names);

  const auto other = new_user();
  // Inserted with SQL because the routes act for the caller. Among the caller's own blueprints the
  // name 'AAA theirs' would sort first, so a leak would change the expected list.
  pool().exec(
      "INSERT INTO orchestration_blueprints (user_id, name, manifest) VALUES ($1, 'AAA theirs', "
      "'{\"name\":\"x\"}')",
      {pg::uuid(other)});
  // Zeta is made before Alpha but expected after it: the caller's part is ordered by name, not by
  // creation. Both come after the system ones, even though Alpha is early in the alphabet.
  create(R"({"name":"Zeta","manifest":{"name":"z"}})");
  create(R"({"name":"Alpha","manifest":{"name":"a"}})");
  auto expected = system_names;
  expected.push_back("Alpha");
  expected.push_back("Zeta");
  EXPECT_EQ(names_of(call("GET", kBlueprints)), expected);

  const auto system = json(call("GET", at(system_blueprint())));
  // A system row has no owner, yet the caller can read it by id.
  EXPECT_TRUE(system.at("user_id").is_null());
  EXPECT_TRUE(system.at("is_system").as_bool());
  EXPECT_EQ(system.at("name").as_string(), system_names.front());
}

TEST_F(BlueprintRoutes, CreateAndUpdateReadTheManifestAndKeepWhatTheyDoNotCarry) {
  const auto made = create(R"({"name":"Mine","manifest":{"name":"Inner","extra":[1,2]}})");
  // The body carried no version, so this is the default.
  EXPECT_EQ(made.at("version").as_string(), "1.0");
  EXPECT_FALSE(made.at("is_system").as_bool());
  EXPECT_EQ(made.at("user_id").as_string(), caller_.str());
  EXPECT_TRUE(made.at("description").is_null());
  // The unknown key 'extra' comes back too: the manifest is kept as sent, not reduced to the
  // fields the backend knows.
  EXPECT_EQ(made.at("manifest"), bj::parse(R"({"name":"Inner","extra":[1,2]})"));
  // The version is free text. The is_system flag in the body is ignored, so a caller cannot create
  // a system blueprint this way.
  const auto versioned =
      create(R"({"name":"V","manifest":{"name":"v"},"version":"anything","is_system":true})");
  EXPECT_EQ(versioned.at("version").as_string(), "anything");
  EXPECT_FALSE(versioned.at("is_system").as_bool());

  // Taken after the two creates that succeed and compared after the refused ones, to show that a
  // refusal stores nothing.
  const auto stored =
      count("SELECT count(*) FROM orchestration_blueprints WHERE user_id = $1", {pg::uuid(caller_)});
  // A number, a string, an object without a name, and one whose entity_types is not an array.
  for (const std::string manifest :
       {"5", R"("text")", R"({"entity_types":[]})", R"({"name":"n","entity_types":7})"}) {
    SCOPED_TRACE(manifest);
    auto refused = call("POST", kBlueprints, R"({"name":"Bad","manifest":)" + manifest + "}");
    EXPECT_EQ(refused.status, 400) << refused.body;
    // rfind with position 0 can match only at the start, so this is a starts-with test. The rest
    // of the message is left open.
    EXPECT_EQ(message(refused).rfind("Invalid manifest: ", 0), 0u) << message(refused);
  }
  EXPECT_EQ(count("SELECT count(*) FROM orchestration_blueprints WHERE user_id = $1", {pg::uuid(caller_)}),
            stored);
  // A missing manifest is a fault of the request body and gives 422; one that is present but
  // unreadable gives 400.
  EXPECT_EQ(call("POST", kBlueprints, R"({"name":"No manifest"})").status, 422);

  const auto id = id_of(made);
  auto same = call("PATCH", at(id), "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  auto after = json(same).as_object();
  // Even an empty PATCH moves updated_at. That field is then set back to its old value so the
  // remaining fields can be compared in one go.
  EXPECT_NE(after.at("updated_at"), made.at("updated_at"));
  after["updated_at"] = made.at("updated_at");
  EXPECT_EQ(after, made);

  const auto described =
      json(call("PATCH", at(id), R"({"description":"d","icon":"i","manifest":{"name":"New"}})"));
  // The manifest is replaced and not merged: 'extra' from the first version is gone.
  EXPECT_EQ(described.at("manifest"), bj::parse(R"({"name":"New"})"));
  // Null counts as absent here, so description and manifest keep their values and only the name
  // changes. A client cannot empty the description by sending null.
  const auto kept = json(call("PATCH", at(id), R"({"description":null,"manifest":null,"name":"Renamed"})"));
  EXPECT_EQ(kept.at("name").as_string(), "Renamed");
  EXPECT_EQ(kept.at("description").as_string(), "d");
  EXPECT_EQ(kept.at("icon").as_string(), "i");
  EXPECT_EQ(kept.at("manifest"), bj::parse(R"({"name":"New"})"));

  // Carries a good name next to a bad manifest. The name must not be saved on its own, which the
  // GET below confirms.
  auto unreadable = call("PATCH", at(id), R"({"name":"Lost","manifest":[]})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(message(unreadable).rfind("Invalid manifest: ", 0), 0u);
  EXPECT_EQ(json(call("GET", at(id))).at("name").as_string(), "Renamed");
}

TEST_F(BlueprintRoutes, SystemAndOtherUsersBlueprintsCannotBeChanged) {
  const auto system = system_blueprint();
  // The raw body is kept so that the later comparison covers each field, updated_at included.
  const auto before = call("GET", at(system)).body;
  // Refused even though an empty body would change no field; on an own blueprint the same request
  // gives 200 and a new updated_at.
  auto edit = call("PATCH", at(system), "{}");
  EXPECT_EQ(edit.status, 400);
  EXPECT_EQ(message(edit), "Cannot edit system blueprints");
  auto remove = call("DELETE", at(system));
  EXPECT_EQ(remove.status, 400);
  EXPECT_EQ(message(remove), "Cannot delete system blueprints");
  EXPECT_EQ(call("GET", at(system)).body, before);

  const auto other = new_user();
  const auto theirs =
      pool()
          .exec(
              "INSERT INTO orchestration_blueprints (user_id, name, manifest) VALUES ($1, 'T', "
              "'{\"name\":\"t\"}') RETURNING blueprint_id::text",
              {pg::uuid(other)})
          .one()
          .get<std::string>(0);
  // The four requests run in the order written, before the loop looks at the first answer. Another
  // user's blueprint gives 404, not the 400 of a system one, and it can be neither read nor
  // applied.
  for (const auto& answer : {call("GET", at(theirs)), call("PATCH", at(theirs), R"({"name":"mine"})"),
                             call("DELETE", at(theirs)), call("POST", at(theirs, "/apply"), "{}")}) {
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_EQ(message(answer), "not found");
  }
  // Still one row with its old name, so neither the PATCH nor the DELETE above got through.
  EXPECT_EQ(count("SELECT count(*) FROM orchestration_blueprints WHERE blueprint_id = $1 AND name = 'T'",
                  {pg::uuid(*Uuid::parse(theirs))}),
            1);
  // An id that is not a UUID is a bad request, while a well-formed one that is not found gives
  // 404.
  EXPECT_EQ(call("GET", at("not-a-uuid")).status, 400);

  const auto mine = id_of(create(R"({"name":"M","manifest":{"name":"m"}})"));
  EXPECT_EQ(call("DELETE", at(mine)).status, 204);
  EXPECT_EQ(call("DELETE", at(mine)).status, 404);
}

TEST_F(BlueprintRoutes, ExportsOfTypesAndOfGroups) {
  auto empty = call("POST", std::string(kBlueprints) + "/export", R"({"entity_type_ids":[],"name":"E"})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(message(empty), "At least one entity type ID is required");

  auto group = call("POST", "/api/orchestration/groups", R"({"name":"Crm","icon":"g"})");
  ASSERT_EQ(group.status, 201) << group.body;
  // Group records carry their id under group_id, so the default key would not be found.
  const auto group_id = id_of(json(group).as_object(), "group_id");
  const std::string export_group = "/api/orchestration/groups/" + group_id + "/export-blueprint";
  // Asked while the group is still empty, so this has to come before the types are moved into it.
  auto nothing = call("POST", export_group, R"({"name":"G"})");
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(message(nothing), "Group has no entity types to export");

  const auto deal = create_type("Deal", zarvo_entity_api_test::kNameField);
  const auto note = create_type("Note", zarvo_entity_api_test::kNameField);
  // The types are created outside the group and joined to it by PATCH. Group membership is what
  // decides the content of the export below.
  for (const auto& type : {deal, note})
    ASSERT_EQ(call("PATCH", "/api/orchestration/entity-types/" + type.str(),
                   R"({"group_id":")" + group_id + R"("})")
                  .status,
              200);
  auto from_group = call("POST", export_group, R"({"name":"From group","category":"c"})");
  ASSERT_EQ(from_group.status, 201) << from_group.body;
  const auto exported = json(from_group);
  EXPECT_EQ(exported.at("version").as_string(), "1.0");
  EXPECT_EQ(exported.at("user_id").as_string(), caller_.str());
  EXPECT_EQ(exported.at("category").as_string(), "c");
  EXPECT_TRUE(exported.at("icon").is_null());  // the group's own icon is not used
  // Sorted before comparing, because the test does not fix the order of types in an export. The
  // refs are the lower-case names: 'Deal' becomes 'deal'.
  std::vector<std::string> refs;
  for (const auto& t : exported.at("manifest").at("entity_types").as_array())
    refs.emplace_back(t.at("ref").as_string());
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"deal", "note"}));

  auto chosen = call("POST", std::string(kBlueprints) + "/export",
                     R"({"entity_type_ids":[")" + note.str() + R"("],"name":"Notes"})");
  ASSERT_EQ(chosen.status, 201) << chosen.body;
  // Only the requested type is exported, though Deal sits in the same group.
  EXPECT_EQ(json(chosen).at("manifest").at("entity_types").as_array().size(), 1u);

  const auto other = new_user();
  // This group is empty too, so if ownership were not checked first the answer would be the 400
  // for a group without types.
  const auto their_group =
      pool()
          .exec(
              "INSERT INTO entity_groups (user_id, name) VALUES ($1, 'Theirs') RETURNING "
              "group_id::text",
              {pg::uuid(other)})
          .one()
          .get<std::string>(0);
  auto foreign =
      call("POST", "/api/orchestration/groups/" + their_group + "/export-blueprint", R"({"name":"X"})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(message(foreign), "not found");
}

TEST_F(BlueprintRoutes, ApplyNamesWithThePrefixAndEachApplyMakesItsOwnGroup) {
  // The blueprint and its manifest have different names on purpose: the groups made below are
  // called after the blueprint, and 'ignored' does not appear.
  const auto id = id_of(create(R"({"name":"Sales Pipeline","description":"d","manifest":{"name":"ignored",
      "entity_types":[{"ref":"deal","name":"Deal","field_definitions":[{"name":"title","field_type":"text"}]}]}})"));
  auto prefixed = call("POST", at(id, "/apply"), R"({"name_prefix":"Project X"})");
  ASSERT_EQ(prefixed.status, 200) << prefixed.body;
  const auto first = json(prefixed);
  // The prefix is put in front with one space, for the group and for each type alike.
  EXPECT_EQ(first.at("group_name").as_string(), "Project X Sales Pipeline");
  EXPECT_EQ(first.at("entity_types_created").at(0).at("name").as_string(), "Project X Deal");
  // The ref stays as the manifest has it, without the prefix, so a client can still match created
  // types to manifest entries.
  EXPECT_EQ(first.at("entity_types_created").at(0).at("ref_name").as_string(), "deal");
  const auto type_id = std::string(first.at("entity_types_created").at(0).at("entity_type_id").as_string());
  EXPECT_EQ(json(call("GET", "/api/orchestration/entity-types/" + type_id)).at("name").as_string(),
            "Project X Deal");

  // Sent without a JSON body, so it is refused before anything is made; the count of three groups
  // below depends on that. An apply without options needs at least '{}'.
  EXPECT_EQ(zarvo_test::http_request("POST", backend_->url(at(id, "/apply"))).status, 415);
  auto plain = call("POST", at(id, "/apply"), "{}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(json(plain).at("group_name").as_string(), "Sales Pipeline");
  // An empty prefix works like none: the name is 'Deal', without a leading space.
  EXPECT_EQ(json(call("POST", at(id, "/apply"), R"({"name_prefix":""})"))
                .at("entity_types_created")
                .at(0)
                .at("name")
                .as_string(),
            "Deal");
  // Three applies succeeded: with a prefix, with '{}' and with an empty prefix. Each group
  // remembers the blueprint it came from.
  EXPECT_EQ(count("SELECT count(*) FROM entity_groups WHERE user_id = $1 AND source_blueprint_id = $2",
                  {pg::uuid(caller_), pg::uuid(*Uuid::parse(id))}),
            3);
  // Three distinct groups among the types, so a repeated apply does not add its type to an earlier
  // group.
  EXPECT_EQ(count("SELECT count(DISTINCT group_id) FROM custom_entity_types WHERE user_id = $1",
                  {pg::uuid(caller_)}),
            3);

  ASSERT_EQ(call("DELETE", at(id)).status, 204);
  // Deleting the blueprint keeps the groups it made and only clears their link to it.
  EXPECT_EQ(count("SELECT count(*) FROM entity_groups WHERE user_id = $1 AND source_blueprint_id IS NULL",
                  {pg::uuid(caller_)}),
            3);
}

// Each manifest fails at a later step than the one before it; the apply answers that step's error
// and leaves nothing it had made.
TEST_F(BlueprintRoutes, AnApplyThatFailsHalfWayLeavesNothingBehind) {
  // Type 'a' refers to 'b', which is listed after it, so the apply has to cope with a reference to
  // a type further down.
  const std::string types = R"("entity_types":[
      {"ref":"a","name":"A","field_definitions":[{"name":"to_b","field_type":"text","reference_entity_type_ref":"b"}]},
      {"ref":"b","name":"B","field_definitions":[{"name":"title","field_type":"text"}]}])";
  // The saved_views array is left open at the end, so a case can add a faulty view or close the
  // array and go on with templates.
  const std::string rest = R"("relationships":[{"name":"pairs","source_ref":"b","target_ref":"a"}],
      "saved_views":[{"entity_type_ref":"a","name":"V1","config":{},"is_default":true},
                     {"entity_type_ref":"b","name":"V2","config":{}})";
  struct Case {
    std::string manifest;
    std::string message;
  };
  // In each case something valid comes before the fault, such as type 'A' before 'B' or template
  // 'T1' before 'T2', so there is work to undo. The second case collides only once names are
  // turned into column form: 'Due Date' becomes 'due_date'.
  const std::vector<Case> cases = {
      {R"({"name":"N","entity_types":[{"ref":"a","name":"A"},
          {"ref":"b","name":"B","field_definitions":[{"name":"","field_type":"text"}]}]})",
       "Failed to create entity type 'B': Bad request: Field name must not be empty."},
      {R"({"name":"N","entity_types":[{"ref":"a","name":"A"},
          {"ref":"b","name":"B","field_definitions":[{"name":"Due Date","field_type":"text"},{"name":"due_date","field_type":"text"}]}]})",
       "Failed to create entity type 'B': Bad request: Field 'due_date' already exists on this entity type "
       "(collides with 'Due Date')."},
      {R"({"name":"N","entity_types":[{"ref":"a","name":"A"},
          {"ref":"b","name":"B","field_definitions":[{"name":"Amount","field_type":"decimal","validation":{"precision":0}}]}]})",
       ""},
      {"{\"name\":\"N\"," + types + "," + rest + R"(,{"entity_type_ref":"zzz","name":"V3","config":{}}]})",
       "Saved view 'V3' references unknown entity_type_ref 'zzz'"},
      {"{\"name\":\"N\"," + types + "," + rest + R"(],"templates":[
          {"name":"T1","prompt_text":"p","input_entity_type_refs":["a"],"output_entity_type_ref":"b"},
          {"name":"T2","prompt_text":"p","input_entity_type_refs":["a"],"output_entity_type_ref":"nope"}]})",
       "Template 'T2' references unknown output ref 'nope'"},
  };
  // One snapshot serves for the whole loop. Blueprints are not part of it, since each case stores
  // one that stays.
  const auto before = leftovers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto made = call("POST", kBlueprints, R"({"name":"Broken","manifest":)" + c.manifest + "}");
    // The create accepts these manifests: unknown refs and bad field definitions come to light
    // only on apply.
    ASSERT_EQ(made.status, 201) << made.body;
    auto failed = call("POST", at(id_of(json(made).as_object()), "/apply"), "{}");
    EXPECT_EQ(failed.status, 400) << failed.body;
    // The ending of this message is the database's own text, so only the part written by the
    // backend is compared.
    if (c.message.empty())  // the database's own refusal of the table, inside the wrapped message
      EXPECT_EQ(message(failed).rfind(
                    "Failed to create entity type 'B': Internal error: Failed to create native table", 0),
                0u)
          << message(failed);
    else
      EXPECT_EQ(message(failed), c.message);
    EXPECT_EQ(leftovers(), before);
  }

  // The same content without its fault applies in full.
  const auto whole = call("POST", kBlueprints,
                          "{\"name\":\"Whole\",\"manifest\":{\"name\":\"N\"," + types + "," + rest + "]}}");
  // The shared pieces are closed here without a faulty entry, which shows that the failures above
  // came from the added faults.
  auto applied = call("POST", at(id_of(json(whole).as_object()), "/apply"), "{}");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json(applied).at("views_created").as_int64(), 2);
  EXPECT_EQ(json(applied).at("relationships_created").as_int64(), 1);
  // Proves that the snapshot does notice an apply; otherwise the equal snapshots in the loop would
  // mean little.
  EXPECT_NE(leftovers(), before);
}

}  // namespace
