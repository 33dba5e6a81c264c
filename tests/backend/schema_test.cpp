// The entity and orchestration tables after the migrations: seeds, and the constraints that
// other code relies on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;

// Shared fixture for this suite. Ids travel through these helpers as text and go back into SQL
// with a ::uuid cast. Rows that a test stores can still be there when another one runs, so a query
// over a whole table needs a filter such as is_system, a user id or the id of a row the test made
// itself.
class SchemaTest : public zarvo_test::DatabaseSuite {
 protected:
  // Takes a complete statement without parameters, so callers concatenate ids into it; those ids
  // are uuid texts the database itself returned. PostgreSQL's COUNT yields int8, hence the 64-bit
  // read, and a COUNT without GROUP BY gives exactly one row, even when nothing matches, which is
  // what one() relies on here.
  static std::int64_t count(const std::string& sql) { return pool().exec(sql).one().get<std::int64_t>(0); }

  // A fresh user, so tests of this suite do not see each other's rows.
  static std::string new_user() {
    // The ::text cast in RETURNING lets the uuid be read as a string, ready to be bound again as
    // $n::uuid.
    return pool()
        .exec("INSERT INTO users (user_id) VALUES (gen_random_uuid()) RETURNING user_id::text")
        .one()
        .get<std::string>(0);
  }
  // The user must already exist, since deleting a user is expected to reach the types stored here.
  // Columns other than owner and name take their defaults; a test that needs a group sets it
  // afterwards with an UPDATE.
  static std::string new_entity_type(const std::string& user, const std::string& name) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_types (user_id, name) VALUES ($1::uuid, $2) RETURNING "
            "entity_type_id::text",
            {pg::text(user), pg::text(name)})
        .one()
        .get<std::string>(0);
  }
};

// Reads the seeds by is_system and not by name, so an extra seed shows up as well as a missing
// one. User types stored by other tests do not disturb the list, because their is_system defaults
// to false.
TEST_F(SchemaTest, SeedsTheSevenSystemFieldTypesSortedAsTheListShowsThem) {
  auto rows = pool().exec(
      "SELECT name, base_type, user_id IS NULL AS no_owner, is_system, validation_rules->>'pattern' AS "
      "pattern "
      "FROM custom_field_types WHERE is_system ORDER BY name");
  std::vector<std::string> names;
  for (auto row : rows) {
    names.push_back(row.get<std::string>("name"));
    EXPECT_EQ(row.get<std::string>("base_type"), "text");
    EXPECT_TRUE(row.get<bool>("no_owner"));
    EXPECT_TRUE(row.get<bool>("is_system"));
  }
  // Comparing whole vectors checks number, spelling and order at once. The expected order does not
  // depend on whether the database sorts by bytes or by language rules: the closest names, IPv6
  // Address and ISBN, already differ at P and S.
  EXPECT_EQ(names, (std::vector<std::string>{"Duration (DD:HH:MM)", "Hex Color", "IPv4 Address",
                                             "IPv6 Address", "ISBN", "MAC Address", "US Postal Code"}));
  // The patterns hold single backslashes once read out of the JSON.
  EXPECT_EQ(
      pool()
          .exec("SELECT validation_rules->>'pattern' FROM custom_field_types WHERE name = 'US Postal Code'")
          .one()
          .get<std::string>(0),
      "^\\d{5}(-\\d{4})?$");
  // The text must match to the character, spaces included. It follows the order in which jsonb
  // prints keys, shorter ones first and equal lengths by bytes: monospace has 9 characters,
  // format_hint and placeholder have 11. The query filters by name alone, so a user type called
  // MAC Address stored by another test would add a second row to it.
  EXPECT_EQ(pool()
                .exec("SELECT display_config::text FROM custom_field_types WHERE name = 'MAC Address'")
                .one()
                .get<std::string>(0),
            R"({"monospace": true, "format_hint": "XX:XX:XX:XX:XX:XX", "placeholder": "AA:BB:CC:DD:EE:FF"})");
}

// Covers two separate rules: one name per user, and one name among the types without an owner. The
// first insert has to succeed although a system type called ISBN exists, which shows that the two
// sets of names do not collide.
TEST_F(SchemaTest, CustomFieldTypeNamesAreUniquePerOwnerAndAmongSystemTypes) {
  auto user = new_user();
  // A user may reuse a system type's name, once.
  pool().exec("INSERT INTO custom_field_types (user_id, name, base_type) VALUES ($1::uuid, 'ISBN', 'text')",
              {pg::text(user)});
  // The pattern used for refusals in this suite: FAIL() leaves the test if the insert goes
  // through, and the SQLSTATE check makes sure the refusal has the expected cause. 23505 is
  // PostgreSQL's unique_violation, so a missing column or a bad cast would not pass as success.
  try {
    pool().exec("INSERT INTO custom_field_types (user_id, name, base_type) VALUES ($1::uuid, 'ISBN', 'text')",
                {pg::text(user)});
    FAIL() << "a second user type of one name was stored";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
  }
  // This row has a null user_id. By default PostgreSQL treats nulls as distinct in a unique key,
  // so a plain key over user_id and name would let it in; the schema needs a rule of its own for
  // system types, and this insert guards it.
  try {
    pool().exec("INSERT INTO custom_field_types (name, base_type, is_system) VALUES ('ISBN', 'text', true)");
    FAIL() << "a second system type of one name was stored";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
  }
  // Stores the fewest columns a user type is given here and reads the defaults back: both JSON
  // columns start as empty objects, not null, and the type does not count as a system type.
  auto fresh =
      pool()
          .exec(
              "INSERT INTO custom_field_types (user_id, name, base_type) VALUES ($1::uuid, 'Plain', 'text') "
              "RETURNING validation_rules::text, display_config::text, is_system",
              {pg::text(user)})
          .one();
  EXPECT_EQ(fresh.get<std::string>(0), "{}");
  EXPECT_EQ(fresh.get<std::string>(1), "{}");
  EXPECT_FALSE(fresh.get<bool>(2));
}

// Row columns repeat values that are also in the manifest, so changing a seed means changing both
// places. Description and category are compared with IS DISTINCT FROM, which treats null as a
// value: null on both sides agrees, null on one side counts as a mismatch.
TEST_F(SchemaTest, HoldsTheThirtyThreeSystemBlueprintsOnce) {
  // The total and the distinct count have to be read together: 33 rows with 33 distinct names
  // leave no room for a duplicate, while a blueprint seeded twice would give 34 and 33.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orchestration_blueprints WHERE is_system"), 33);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT name) FROM orchestration_blueprints WHERE is_system"), 33);
  // System blueprints have no owner, and their icon column stays null even where the manifest
  // carries an icon, so code that wants a seeded icon has to look in the manifest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orchestration_blueprints WHERE is_system AND (user_id IS NOT NULL OR "
                  "icon IS NOT NULL)"),
            0);
  // Row and manifest agree on name, description, category and version.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM orchestration_blueprints WHERE is_system AND (manifest->>'name' <> name OR "
            "manifest->>'description' IS DISTINCT FROM description OR manifest->>'category' IS DISTINCT FROM "
            "category OR manifest->>'version' <> version)"),
      0);
  // The one seed that departs from the others. Together with the two counts of 1 further down,
  // these checks prove that no other system blueprint has a version besides 1.0 or an icon in its
  // manifest.
  auto first = pool()
                   .exec(
                       "SELECT version, manifest->>'icon' AS icon, category FROM orchestration_blueprints "
                       "WHERE is_system AND name = 'Zarvo Methodology'")
                   .one();
  EXPECT_EQ(first.get<std::string>("version"), "2.0");
  EXPECT_EQ(first.get<std::string>("icon"), "compass");
  EXPECT_EQ(first.get<std::string>("category"), "project-management");
  EXPECT_EQ(count("SELECT COUNT(*) FROM orchestration_blueprints WHERE is_system AND version <> '1.0'"), 1);
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM orchestration_blueprints WHERE is_system AND manifest->>'icon' IS NOT NULL"),
      1);
}

// The queries here count violations and expect 0, so a failure reports how many offenders there
// are but not which ones; dropping the COUNT and selecting b.name finds them. Manifests are
// unfolded with jsonb_array_elements, which gives no rows for an empty array, so a blueprint
// without templates passes the template check.
TEST_F(SchemaTest, SeededManifestsFollowTheCatalogueConventions) {
  // No explicit relationships; links are many-to-many text reference fields.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orchestration_blueprints WHERE is_system AND "
                  "jsonb_array_length(manifest->'relationships') <> 0"),
            0);
  // The ? operator asks whether the key exists, so ordinary fields are skipped and only reference
  // fields are held to the rule. A reference is stored as a text field whose extra keys name the
  // target type and the cardinality.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orchestration_blueprints b, "
                  "jsonb_array_elements(b.manifest->'entity_types') t, "
                  "jsonb_array_elements(t->'field_definitions') f WHERE b.is_system AND f ? "
                  "'reference_entity_type_ref' "
                  "AND (f->>'field_type' <> 'text' OR f->>'reference_cardinality' <> 'many_to_many')"),
            0);
  // Every reference names a ref of its own manifest.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orchestration_blueprints b, "
                  "jsonb_array_elements(b.manifest->'entity_types') t, "
                  "jsonb_array_elements(t->'field_definitions') f WHERE b.is_system AND f ? "
                  "'reference_entity_type_ref' "
                  "AND NOT EXISTS (SELECT 1 FROM jsonb_array_elements(b.manifest->'entity_types') o "
                  "WHERE o->>'ref' = f->>'reference_entity_type_ref')"),
            0);
  // Exactly one default view per entity type, every view on a type of its manifest.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM orchestration_blueprints b, "
            "jsonb_array_elements(b.manifest->'entity_types') t "
            "WHERE b.is_system AND (SELECT COUNT(*) FROM jsonb_array_elements(b.manifest->'saved_views') v "
            "WHERE v->>'entity_type_ref' = t->>'ref' AND (v->>'is_default')::boolean) <> 1"),
      0);
  // The ?& operator demands that all seven config keys be present. A view lacking viewMode is
  // caught by that half of the condition: NOT IN yields null for it, but null OR true is true, so
  // the row is still counted.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM orchestration_blueprints b, jsonb_array_elements(b.manifest->'saved_views') "
          "v "
          "WHERE b.is_system AND (v->'config'->>'viewMode' NOT IN ('board', 'table', 'calendar') OR NOT "
          "(v->'config' ?& ARRAY['viewMode', 'groupBy', 'sortBy', 'sortDir', 'hiddenColumns', 'nameFilter', "
          "'subGroupBy']))"),
      0);
  // Templates: one input, an output, static mappings only.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM orchestration_blueprints b, jsonb_array_elements(b.manifest->'templates') p "
          "WHERE b.is_system AND (jsonb_array_length(p->'input_entity_type_refs') <> 1 OR "
          "p->>'output_entity_type_ref' IS NULL OR EXISTS (SELECT 1 FROM "
          "jsonb_array_elements(p->'output_field_mappings') m WHERE m->>'mapping_type' <> 'static'))"),
      0);
}

// Expected values for one seeded blueprint, looked up by name. The three numbers are lengths of
// the manifest arrays of the same names.
struct CatalogueRow {
  const char* name;
  const char* category;
  int entity_types;
  int saved_views;
  int templates;
};

// Complements the convention checks, which would still pass if a blueprint lost one of its
// templates. Adding or removing an entity type, view or template in a seed means editing its line
// here.
TEST_F(SchemaTest, CatalogueCountsMatchPerBlueprint) {
  // The table has 33 entries, the same number the seed count test expects, so a new system
  // blueprint needs a line here and a higher total there. Views are not fewer than entity types,
  // as each type has one default view: 13 types and 14 views in the first entry leave one view
  // beyond the defaults.
  const CatalogueRow rows[] = {
      {"Zarvo Methodology", "project-management", 13, 14, 1},
      {"Simple Task Tracker", "project-management", 2, 2, 0},
      {"Customer Feedback Analyzer", "product", 3, 4, 2},
      {"Sales Pipeline", "sales", 3, 5, 1},
      {"Research Literature Review", "research", 4, 5, 2},
      {"Event Planning Coordinator", "planning", 4, 6, 1},
      {"Product Launch Checklist", "product", 5, 6, 1},
      {"Habit & Wellness Tracker", "personal", 4, 6, 1},
      {"Inventory & Collection Manager", "organization", 3, 6, 1},
      {"Competitive Intelligence Tracker", "strategy", 3, 5, 1},
      {"Recruitment Pipeline", "hr", 4, 6, 2},
      {"Content Production System", "content", 4, 7, 2},
      {"Personal Finance Copilot", "finance", 5, 6, 2},
      {"Learning & Skill Tracker", "education", 5, 6, 2},
      {"Home Renovation Coordinator", "planning", 5, 6, 1},
      {"Meeting Notes & Actions", "productivity", 3, 5, 1},
      {"Bug Triage & QA Tracker", "engineering", 3, 4, 2},
      {"Recipe & Meal Planner", "personal", 3, 7, 1},
      {"Travel Planner", "planning", 4, 6, 2},
      {"Job Search Tracker", "career", 5, 9, 3},
      {"Investment Deal Pipeline", "investment", 5, 9, 2},
      {"Portfolio Company Monitor", "investment", 5, 8, 2},
      {"Fund Raising & LP Relations", "investment", 4, 7, 1},
      {"Market & Company Intelligence", "investment", 5, 9, 3},
      {"Compliance & Regulatory Tracker", "compliance", 4, 7, 1},
      {"Content Calendar", "marketing", 4, 6, 2},
      {"OKR Tracker", "strategy", 4, 6, 2},
      {"Client Project Manager", "freelance", 5, 7, 2},
      {"Bug & Issue Tracker", "engineering", 3, 6, 2},
      {"Personal Finance", "personal", 4, 6, 2},
      {"Competitive Intelligence", "strategy", 4, 7, 2},
      {"Course & Learning Tracker", "education", 4, 7, 2},
      {"Property Manager", "real-estate", 5, 9, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The name is matched exactly, which matters for pairs such as Personal Finance and Personal
    // Finance Copilot. jsonb_array_length returns a 4-byte integer, so it is cast to int8 to fit
    // the 64-bit reads below.
    auto row = pool()
                   .exec(
                       "SELECT category, jsonb_array_length(manifest->'entity_types')::int8, "
                       "jsonb_array_length(manifest->'saved_views')::int8, "
                       "jsonb_array_length(manifest->'templates')::int8 "
                       "FROM orchestration_blueprints WHERE is_system AND name = $1",
                       {pg::text(r.name)})
                   .maybe_one();
    // A fatal check, because the lines below dereference the optional. The first missing name
    // therefore ends the whole test, and the trace tells which one it was.
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->get<std::string>(0), r.category);
    EXPECT_EQ(row->get<std::int64_t>(1), r.entity_types);
    EXPECT_EQ(row->get<std::int64_t>(2), r.saved_views);
    EXPECT_EQ(row->get<std::int64_t>(3), r.templates);
  }
}

// Type A gets one dependent of each kind and is then deleted. Three outcomes are told apart: rows
// that go with the type, a template that stays but loses its output type, and history that stays
// unchanged. B is there to show that the deletion stops at the relationship.
TEST_F(SchemaTest, DeletingAnEntityTypeCascadesToItsDependentsAndClearsTemplateOutputs) {
  auto user = new_user();
  auto a = new_entity_type(user, "A");
  auto b = new_entity_type(user, "B");
  auto rel = pool()
                 .exec(
                     "INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, "
                     "target_entity_type_id, "
                     "relationship_type, name) VALUES ($1::uuid, $2::uuid, $3::uuid, 'many_to_many', 'r') "
                     "RETURNING relationship_id::text",
                     {pg::text(user), pg::text(a), pg::text(b)})
                 .one()
                 .get<std::string>(0);
  // The link refers to the relationship and not to the type, so it tests a cascade in two steps:
  // type to relationship, relationship to link. Its row ids are random, which works because the
  // link table does not demand that they exist.
  pool().exec(
      "INSERT INTO custom_entity_row_links (relationship_id, source_row_id, target_row_id) "
      "VALUES ($1::uuid, gen_random_uuid(), gen_random_uuid())",
      {pg::text(rel)});
  pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id) VALUES ($1::uuid, $2::uuid)",
              {pg::text(a), pg::text(user)});
  pool().exec(
      "INSERT INTO pending_entity_changes (user_id, entity_type_id, change_type, source_type) "
      "VALUES ($1::uuid, $2::uuid, 'create', 'agent')",
      {pg::text(user), pg::text(a)});
  // The history row names type A and must still do so after the delete, so entity_type_id cannot
  // be a foreign key that cascades or is set to null.
  pool().exec(
      "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type) "
      "VALUES (gen_random_uuid(), $1::uuid, $2::uuid, 'create')",
      {pg::text(a), pg::text(user)});
  auto tpl = pool()
                 .exec(
                     "INSERT INTO prompt_templates (user_id, name, prompt_text, output_entity_type_id) "
                     "VALUES ($1::uuid, 't', 'p', $2::uuid) RETURNING template_id::text",
                     {pg::text(user), pg::text(a)})
                 .one()
                 .get<std::string>(0);

  pool().exec("DELETE FROM custom_entity_types WHERE entity_type_id = $1::uuid", {pg::text(a)});

  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_relationships WHERE relationship_id = '" + rel + "'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_row_links WHERE relationship_id = '" + rel + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_rows WHERE entity_type_id = '" + a + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_entity_changes WHERE entity_type_id = '" + a + "'"), 0);
  // Row history outlives its type.
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_row_change_history WHERE entity_type_id = '" + a + "'"), 1);
  // Looks the template up by its own id and also asks for a null output, so the count is 1 only if
  // the row survived and the reference was cleared.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prompt_templates WHERE template_id = '" + tpl +
                  "' AND output_entity_type_id IS NULL"),
            1);
  // B was the target of the deleted relationship. A cascade runs from the referenced row to the
  // referring one, so removing the relationship must leave its other end alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_types WHERE entity_type_id = '" + b + "'"), 1);
}

// The inserts themselves are the test: a foreign key on row_id or entity_row_id would refuse the
// random ids, and exec would throw pg::Error. As the database does not tie these ids to rows, code
// that deletes a row cannot count on a cascade to clear its bookmarks or pending changes.
TEST_F(SchemaTest, RowIdsCarryNoForeignKeyToTheSharedRowTable) {
  auto user = new_user();
  auto type = new_entity_type(user, "Native");
  // Ids of rows that are in no table: a type with a native table keeps its rows elsewhere.
  pool().exec(
      "INSERT INTO view_row_bookmarks (user_id, context_key, row_id) VALUES ($1::uuid, 'k', "
      "gen_random_uuid())",
      {pg::text(user)});
  pool().exec(
      "INSERT INTO pending_entity_changes (user_id, entity_type_id, entity_row_id, change_type, source_type, "
      "baseline) VALUES ($1::uuid, $2::uuid, gen_random_uuid(), 'update', 'template', '{\"title\": \"x\"}')",
      {pg::text(user), pg::text(type)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM view_row_bookmarks WHERE user_id = '" + user + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_entity_changes WHERE user_id = '" + user +
                  "' AND baseline ? 'title'"),
            1);
}

// A bookmark has one of two keys. Without a saved view it is unique per user and context; with
// one, the view counts and the context does not.
TEST_F(SchemaTest, BookmarksAreOnePerKeyAndGoWithTheirSavedView) {
  auto user = new_user();
  auto view = pool()
                  .exec(
                      "INSERT INTO saved_views (user_id, context_key, name) VALUES ($1::uuid, 'ctx', 'v') "
                      "RETURNING view_id::text",
                      {pg::text(user)})
                  .one()
                  .get<std::string>(0);
  // The row id is random on every execution, so a refusal below comes from the bookmark's key and
  // not from a repeated row.
  const std::string insert =
      "INSERT INTO view_row_bookmarks (user_id, context_key, view_id, row_id) VALUES ($1::uuid, $2, "
      "$3::uuid, "
      "gen_random_uuid())";
  // These two share user and context yet must both be stored: the first is the context's default
  // bookmark, the second belongs to the saved view.
  pool().exec(insert, {pg::text(user), pg::text("ctx"), pg::null(pg::oid::kText)});
  pool().exec(insert, {pg::text(user), pg::text("ctx"), pg::text(view)});
  struct Case {
    const char* what;
    std::string context;
    std::optional<std::string> view;
  };
  // The first case repeats the pair ctx and no view, which needs a rule that treats null views as
  // equal. The second changes the context to other but keeps the view, and is still refused, so
  // the context is no part of a view's key.
  const Case duplicates[] = {
      {"second default bookmark of a context", "ctx", std::nullopt},
      {"second bookmark of a saved view under another context", "other", view},
  };
  for (const auto& c : duplicates) {
    SCOPED_TRACE(c.what);
    try {
      // The view is an optional here: an empty one stands for the null of a default bookmark, like
      // the explicit pg::null above.
      pool().exec(insert, {pg::text(user), pg::text(c.context), pg::text(c.view)});
      FAIL() << "stored";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
    }
  }
  // The default bookmark of another context is its own key.
  pool().exec(insert, {pg::text(user), pg::text("other"), pg::null(pg::oid::kText)});
  pool().exec("DELETE FROM saved_views WHERE view_id = $1::uuid", {pg::text(view)});
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM view_row_bookmarks WHERE user_id = '" + user + "' AND view_id IS NOT NULL"),
      0);
  // The two left over are the default bookmarks of ctx and other. The refused inserts added
  // nothing, and deleting the view took its own bookmark without touching the default of the same
  // context.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM view_row_bookmarks WHERE user_id = '" + user + "' AND view_id IS NULL"), 2);
}

// Builds a chain of blueprint, group and type, then deletes from the top down. After each delete
// the next link must still exist with its reference set to null, so removing a blueprint or a
// group does not take the user's types with it.
TEST_F(SchemaTest, DeletingGroupsAndBlueprintsLeavesWhatWasMadeFromThem) {
  auto user = new_user();
  // Giving just owner, name and manifest also brings out the column defaults: version 1.0 and not
  // a system blueprint.
  auto blueprint =
      pool()
          .exec(
              "INSERT INTO orchestration_blueprints (user_id, name, manifest) VALUES ($1::uuid, 'mine', "
              "'{\"name\": \"mine\"}') RETURNING blueprint_id::text, version, is_system",
              {pg::text(user)})
          .one();
  EXPECT_EQ(blueprint.get<std::string>(1), "1.0");
  EXPECT_FALSE(blueprint.get<bool>(2));
  auto bp = blueprint.get<std::string>(0);
  auto group =
      pool()
          .exec(
              "INSERT INTO entity_groups (user_id, name, source_blueprint_id) VALUES ($1::uuid, 'g', "
              "$2::uuid) RETURNING group_id::text",
              {pg::text(user), pg::text(bp)})
          .one()
          .get<std::string>(0);
  auto type = new_entity_type(user, "Grouped");
  pool().exec("UPDATE custom_entity_types SET group_id = $1::uuid WHERE entity_type_id = $2::uuid",
              {pg::text(group), pg::text(type)});

  pool().exec("DELETE FROM orchestration_blueprints WHERE blueprint_id = $1::uuid", {pg::text(bp)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM entity_groups WHERE group_id = '" + group +
                  "' AND source_blueprint_id IS NULL"),
            1);
  pool().exec("DELETE FROM entity_groups WHERE group_id = $1::uuid", {pg::text(group)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_types WHERE entity_type_id = '" + type +
                  "' AND group_id IS NULL"),
            1);
  // A group id that names no group is refused.
  try {
    // 23503 is foreign_key_violation. The type's group_id became null a moment ago, so this shows
    // that null is allowed while an id without a group is not.
    pool().exec("UPDATE custom_entity_types SET group_id = gen_random_uuid() WHERE entity_type_id = $1::uuid",
                {pg::text(type)});
    FAIL() << "a dangling group id was stored";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "23503");
  }
}

// Fills tables that hang off a user directly, and workflow_steps, which is reached through its
// parents. A new table with user data belongs in this test, with an insert here and its name in
// the loop below.
TEST_F(SchemaTest, DeletingAUserRemovesTheirEntityData) {
  auto user = new_user();
  auto type = new_entity_type(user, "Mine");
  pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id) VALUES ($1::uuid, $2::uuid)",
              {pg::text(type), pg::text(user)});
  pool().exec("INSERT INTO saved_views (user_id, context_key, name) VALUES ($1::uuid, 'c', 'v')",
              {pg::text(user)});
  pool().exec("INSERT INTO entity_groups (user_id, name) VALUES ($1::uuid, 'g')", {pg::text(user)});
  pool().exec("INSERT INTO file_templates (user_id, name, body) VALUES ($1::uuid, 'f', 'b')",
              {pg::text(user)});
  auto tpl = pool()
                 .exec(
                     "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES ($1::uuid, 't', 'p') "
                     "RETURNING template_id::text",
                     {pg::text(user)})
                 .one()
                 .get<std::string>(0);
  auto wf =
      pool()
          .exec("INSERT INTO workflows (user_id, name) VALUES ($1::uuid, 'w') RETURNING workflow_id::text",
                {pg::text(user)})
          .one()
          .get<std::string>(0);
  // The step refers to a workflow and a template, and both go when the user is deleted. Neither
  // reference may block that delete.
  pool().exec(
      "INSERT INTO workflow_steps (workflow_id, template_id, step_order) VALUES ($1::uuid, $2::uuid, 1)",
      {pg::text(wf), pg::text(tpl)});

  pool().exec("DELETE FROM users WHERE user_id = $1::uuid", {pg::text(user)});
  // Table names cannot be bound as parameters, so they are concatenated from this fixed list.
  // Tables with a user_id column fit the loop; the steps are counted by workflow id afterwards.
  for (const char* table : {"custom_entity_types", "custom_entity_rows", "saved_views", "entity_groups",
                            "file_templates", "prompt_templates", "workflows"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = '" + user + "'"), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_steps WHERE workflow_id = '" + wf + "'"), 0);
}

// 23514 is check_violation. The ids in the refused statements are real, so the one unknown value
// is the cause of the refusal and not a missing parent row.
TEST_F(SchemaTest, CheckConstraintsRefuseUnknownValues) {
  auto user = new_user();
  auto type = new_entity_type(user, "Checked");
  struct Case {
    const char* what;
    std::string sql;
  };
  // One bad value per statement. Some come close to valid ones: many_to_one beside the
  // many_to_many used in other tests, and Pending with a capital, which shows that the status is
  // matched by case. The relationship case uses one type at both ends.
  const Case cases[] = {
      {"relationship type",
       "INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, "
       "target_entity_type_id, relationship_type, name) VALUES ('" +
           user + "', '" + type + "', '" + type + "', 'many_to_one', 'x')"},
      {"change type",
       "INSERT INTO pending_entity_changes (user_id, entity_type_id, change_type, source_type) VALUES ('" +
           user + "', '" + type + "', 'upsert', 'agent')"},
      {"source type",
       "INSERT INTO pending_entity_changes (user_id, entity_type_id, change_type, source_type) VALUES ('" +
           user + "', '" + type + "', 'create', 'human')"},
      {"status",
       "INSERT INTO pending_entity_changes (user_id, entity_type_id, change_type, source_type, status) "
       "VALUES ('" +
           user + "', '" + type + "', 'create', 'agent', 'Pending')"},
      {"history change type",
       "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, "
       "change_type) VALUES (gen_random_uuid(), '" +
           type + "', '" + user + "', 'rename')"},
      {"sync status",
       "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type, "
       "sync_status) VALUES (gen_random_uuid(), '" +
           type + "', '" + user + "', 'create', 'done')"},
  };
  // The statements run one by one outside a common transaction, since in PostgreSQL an error makes
  // a transaction refuse further statements until it is rolled back. FAIL() returns from the test,
  // so cases after a wrongly stored one are not tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      pool().exec(c.sql);
      FAIL() << "stored";
    } catch (const pg::Error& e) {
      EXPECT_EQ(e.sqlstate(), "23514");
    }
  }
  // The accepted values of the widest sets.
  for (const char* source : {"agent", "template", "workflow", "ingest", "extraction"}) {
    // No assertion is needed, because a refused value would throw and fail the test. This also
    // covers add_column as an accepted change type.
    pool().exec(
        "INSERT INTO pending_entity_changes (user_id, entity_type_id, change_type, source_type) VALUES "
        "($1::uuid, $2::uuid, 'add_column', $3)",
        {pg::text(user), pg::text(type), pg::text(source)});
  }
  // Reads the defaults of a history row. Its source defaults to human, a word that source_type of
  // pending changes refuses above, so the two columns do not share one set of values.
  auto history =
      pool()
          .exec(
              "INSERT INTO entity_row_change_history (entity_row_id, entity_type_id, user_id, change_type) "
              "VALUES (gen_random_uuid(), $1::uuid, $2::uuid, 'delete') "
              "RETURNING changed_fields::text, source, sync_status, near_conflict",
              {pg::text(type), pg::text(user)})
          .one();
  EXPECT_EQ(history.get<std::string>(0), "{}");
  EXPECT_EQ(history.get<std::string>(1), "human");
  EXPECT_EQ(history.get<std::string>(2), "pending");
  EXPECT_FALSE(history.get<bool>(3));
}

TEST_F(SchemaTest, UpdatedAtTriggersFireOnEveryTableThatHasTheColumn) {
  // Every table of this area with an updated_at column, and one row of each.
  auto user = new_user();
  auto type = new_entity_type(user, "Timed");
  // The insert must yield the id of one row in its first column, and key names the column that
  // finds this row again.
  struct Case {
    const char* table;
    const char* key;
    std::string insert;
  };
  // The entity type already exists, so its entry just selects the id; the others insert a row and
  // return its key. A table that gains an updated_at column needs an entry here and its name in
  // the catalogue query at the end.
  const Case cases[] = {
      {"custom_entity_types", "entity_type_id", "SELECT '" + type + "'::uuid"},
      {"custom_entity_rows", "row_id",
       "INSERT INTO custom_entity_rows (entity_type_id, user_id) VALUES ('" + type + "', '" + user +
           "') RETURNING row_id"},
      {"prompt_templates", "template_id",
       "INSERT INTO prompt_templates (user_id, name, prompt_text) VALUES ('" + user +
           "', 't', 'p') RETURNING template_id"},
      {"file_templates", "template_id",
       "INSERT INTO file_templates (user_id, name, body) VALUES ('" + user +
           "', 'f', 'b') RETURNING template_id"},
      {"workflows", "workflow_id",
       "INSERT INTO workflows (user_id, name) VALUES ('" + user + "', 'w') RETURNING workflow_id"},
      {"saved_views", "view_id",
       "INSERT INTO saved_views (user_id, context_key, name) VALUES ('" + user +
           "', 'c', 'v') RETURNING view_id"},
      {"view_row_bookmarks", "bookmark_id",
       "INSERT INTO view_row_bookmarks (user_id, context_key, row_id) VALUES ('" + user +
           "', 'timed', gen_random_uuid()) RETURNING bookmark_id"},
      {"entity_groups", "group_id",
       "INSERT INTO entity_groups (user_id, name) VALUES ('" + user + "', 'g') RETURNING group_id"},
      {"custom_field_types", "type_id",
       "INSERT INTO custom_field_types (user_id, name, base_type) VALUES ('" + user +
           "', 'Timed', 'text') RETURNING type_id"},
      {"orchestration_blueprints", "blueprint_id",
       "INSERT INTO orchestration_blueprints (user_id, name, manifest) VALUES ('" + user +
           "', 'b', '{}') RETURNING blueprint_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Insert and back-dating share one transaction, and the commit has to come before the touch,
    // so that the touch gets a later now().
    auto tx = pool().begin();
    auto id = tx.exec(c.insert).one().get<std::string>(0);
    // now() is the transaction's start: back-date the row, then touch it in a later transaction.
    tx.exec(std::string("UPDATE ") + c.table +
            " SET created_at = now() - interval '1 day', updated_at = now() - "
            "interval '1 day' WHERE " +
            c.key + " = '" + id + "'");
    tx.commit();
    // Setting created_at to itself changes nothing but is still an UPDATE, so row triggers fire.
    // Say the row was back-dated to noon yesterday: a trigger that stamps updated_at makes it
    // about noon today, well past 1 pm yesterday, and the result is true. Without one both columns
    // stay at noon yesterday, and the result is false.
    auto touched = pool()
                       .exec(std::string("UPDATE ") + c.table + " SET created_at = created_at WHERE " +
                             c.key + " = '" + id + "' RETURNING updated_at > created_at + interval '1 hour'")
                       .one();
    EXPECT_TRUE(touched.get<bool>(0));
  }
  // Tables of this area that have updated_at but no trigger would be missed above.
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM information_schema.columns c WHERE c.column_name = 'updated_at' AND "
          "c.table_schema = 'public' AND c.table_name IN ('custom_entity_types', 'custom_entity_rows', "
          "'prompt_templates', 'file_templates', 'workflows', 'saved_views', 'view_row_bookmarks', "
          "'entity_groups', 'custom_field_types', 'orchestration_blueprints') AND NOT EXISTS (SELECT 1 FROM "
          "pg_trigger t WHERE t.tgrelid = (c.table_name)::regclass AND NOT t.tgisinternal)"),
      0);
}

}  // namespace
