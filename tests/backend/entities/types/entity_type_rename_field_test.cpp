/*
 * Exercises renaming a field of an entity type against a real database, both the check alone
 * (preflight_rename_field) and the rename itself. The tests set up types, relationships, templates
 * and views, partly through the service and partly with direct SQL, then compare stored rows,
 * table columns, relationship keys and history entries before and after. Accepted renames must
 * carry the column, the field list and the references of pointing types together; refused ones
 * must leave all of them as they were. One test runs a rename against a concurrent append to show
 * that the two do not overwrite each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_ddl.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_json.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;

using zarvo_test::json;

using zarvo_test::error_of;

// Static helpers shared by the tests: the first ones make users and types, the others read back
// state with plain SQL so that the checks do not lean on the service under test.
class EntityTypeRenameFieldTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Makes a type with a table of its own. The default name suits tests where the name plays no
  // part; tests with several types, or with references by type name, pass one.
  static svc::CustomEntityType create(const Uuid& user, std::string_view fields, std::string name = "Tasks") {
    CreateEntityTypeRequest request{name, std::nullopt, json(fields)};
    return svc::create_entity_type_with_group(pool(), user, request, std::nullopt);
  }

  // Makes a type without its own table, whose rows live in shared storage. Only the id comes back,
  // so callers pass that id to the service.
  static Uuid create_shared(const Uuid& user, std::string_view fields) {
    return zarvo_entity_test::create_shared_type(pool(), user, fields);
  }

  // The complete row as JSON text. Comparing two of these catches a change in any column of the
  // type, including ones the tests do not name.
  static std::string stored(const Uuid& type) {
    return pool()
        .exec("SELECT row_to_json(t)::text FROM custom_entity_types t WHERE entity_type_id = $1",
              {pg::uuid(type)})
        .one()
        .get<std::string>(0);
  }

  static std::vector<std::string> columns_of(const std::string& table) {
    std::vector<std::string> out;
    for (auto row : pool().exec("SELECT column_name FROM information_schema.columns WHERE table_name = $1 "
                                "ORDER BY ordinal_position",
                                {pg::text(table)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // Reads only rename_column entries, so the entry written by the creation does not count and a
  // type that was never renamed gives an empty list.
  static std::vector<std::string> history_of(const Uuid& type) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT change_data::text FROM entity_type_change_history WHERE entity_type_id = "
                     "$1 AND change_type = 'rename_column' ORDER BY created_at",
                     {pg::uuid(type)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // Inserted directly, not derived from a reference field, so that a test can pick the direction
  // and the foreign_key_field freely, even for types without a matching reference.
  static Uuid relationship(const Uuid& user, const Uuid& source, const Uuid& target, std::string_view fk) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, target_entity_type_id, "
            "relationship_type, name, foreign_key_field) VALUES ($1, $2, $3, 'one_to_many', 'r', $4) "
            "RETURNING relationship_id",
            {pg::uuid(user), pg::uuid(source), pg::uuid(target), pg::text(fk)})
        .one()
        .get<Uuid>(0);
  }

  static std::string fk_of(const Uuid& relationship) {
    return pool()
        .exec("SELECT foreign_key_field FROM custom_entity_relationships WHERE relationship_id = $1",
              {pg::uuid(relationship)})
        .one()
        .get<std::string>(0);
  }
};

// Field lists used by the table of preflight cases.
constexpr std::string_view kFields = R"([
  {"name":"notes","field_type":"text","required":false},
  {"name":"email","field_type":"text","required":false},
  {"name":"Full name","field_type":"text","required":false},
  {"name":"first_name","field_type":"text","required":false},
  {"name":"Status","field_type":"text","required":false},
  {"name":"a","field_type":"text","required":false},
  {"name":"Total","field_type":"number","required":false,"formula":"{price} * tax"},
  {"name":"price","field_type":"number","required":false}])";

TEST_F(EntityTypeRenameFieldTest, PreflightTable) {
  const Uuid user = new_user();
  const auto type = create(user, kFields);
  const std::string before = stored(type.entity_type_id);
  // One rename to try on the same type. Since the preflight changes nothing, the cases do not
  // affect each other and their order is free.
  struct Case {
    std::string old_name, new_name;
    std::string error;  // empty: accepted
  };
  // The old name must match exactly, so "Notes" does not find "notes". The new name is compared by
  // the column it would get: "First Name" becomes first_name and meets the existing field of that
  // name. Status to status keeps its column and is accepted, and so is created_at, although each
  // table has a system column of that name. The formula check is a plain text search, so 'a' is
  // refused because of the letter in "tax".
  const std::vector<Case> cases = {
      {"missing", "x", "field 'missing' not found on this entity type"},
      {"Notes", "x", "field 'Notes' not found on this entity type"},
      {"notes", "Email", "field 'Email' already exists on this entity type (collides with 'email')"},
      {"Full name", "First Name",
       "field 'First Name' already exists on this entity type (collides with 'first_name')"},
      {"notes", "EMAIL", "field 'EMAIL' already exists on this entity type (collides with 'email')"},
      {"Status", "status", ""},
      {"notes", "notes", ""},
      {"notes", "created_at", ""},
      {"notes", "Comments", ""},
      {"price", "cost",
       "Rename refused — the following dependents reference 'price':\n- field 'Total' has a formula "
       "referencing 'price' — edit/remove the formula first"},
      // One letter is found inside "{price} * tax".
      {"a", "b",
       "Rename refused — the following dependents reference 'a':\n- field 'Total' has a formula "
       "referencing 'a' — edit/remove the formula first"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      // An accepted preflight shows itself only by not throwing; no return value is looked at.
      EXPECT_NO_THROW(svc::preflight_rename_field(pool(), user, type.entity_type_id, c.old_name, c.new_name))
          << c.old_name << " -> " << c.new_name;
      continue;
    }
    const auto e = error_of(
        [&] { svc::preflight_rename_field(pool(), user, type.entity_type_id, c.old_name, c.new_name); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.old_name;
    EXPECT_EQ(e.text(), c.error) << c.old_name << " -> " << c.new_name;
  }
  // Accepted and refused cases alike must leave the row as it was, since a preflight only reads.
  EXPECT_EQ(stored(type.entity_type_id), before);
}

TEST_F(EntityTypeRenameFieldTest, CaseOnlyRenameScansNoOtherField) {
  // Two fields sharing a column can only live in the shared row table.
  const Uuid user = new_user();
  // Status and STATUS both map to the column status, which a table of its own could not hold
  // twice.
  const Uuid type = create_shared(user, R"([{"name":"Status","field_type":"text","required":false},
      {"name":"STATUS","field_type":"text","required":false}])");
  // The old and the new name give the same column, so STATUS is not reported as a collision
  // although it maps there too.
  EXPECT_NO_THROW(svc::preflight_rename_field(pool(), user, type, "Status", "status"));
  // A rename that changes the column is checked against every other field.
  pool().exec(
      "UPDATE custom_entity_types SET field_definitions = field_definitions || "
      "'[{\"name\":\"state\",\"field_type\":\"text\",\"required\":false}]'::jsonb WHERE entity_type_id = $1",
      {pg::uuid(type)});
  // Here the column would change from status to state, so the comparison with the other fields
  // runs and finds the lower-case field appended above.
  const auto clash = error_of([&] { svc::preflight_rename_field(pool(), user, type, "Status", "State"); });
  EXPECT_EQ(clash.text(), "field 'State' already exists on this entity type (collides with 'state')");
  // The same rule seen from the second field: STATUS to status keeps its column, so neither Status
  // nor the new field state stands in the way.
  EXPECT_NO_THROW(svc::preflight_rename_field(pool(), user, type, "STATUS", "status"));
}

TEST_F(EntityTypeRenameFieldTest, DependentsOfEveryKindInOneMessage) {
  const Uuid user = new_user();
  // price has a formula that names itself, which must be reported as well, so the field being
  // renamed is not left out of the formula scan. The type name Orders matters because a template
  // below refers to Orders.price.
  const auto type = create(user, R"([{"name":"price","field_type":"number","required":false,
      "formula":"{price} + 1"},{"name":"Total","field_type":"number","required":false,"formula":"{price}*2"}])",
                           "Orders");
  // Set by direct SQL. The second list holds price behind another entry, so the check has to look
  // past the first element.
  pool().exec(
      "UPDATE custom_entity_types SET match_key_fields = ARRAY['price'], mcp_response_fields = ARRAY['x', "
      "'price'] WHERE entity_type_id = $1",
      {pg::uuid(type.entity_type_id)});
  // One template by "<type name>.<field>", one by field_name, one unrelated; another user's is not counted.
  const auto add_template = [&](const Uuid& owner, std::string_view mappings) {
    pool().exec(
        "INSERT INTO prompt_templates (user_id, name, prompt_text, output_field_mappings) VALUES ($1, 't', "
        "'p', $2)",
        {pg::uuid(owner), pg::jsonb(mappings)});
  };
  const Uuid stranger = new_user();
  // Of these four templates two count for the caller: the one with Orders.price in its value and
  // the one whose field_name is price. The one for "other" does not mention the field, and the
  // last belongs to the stranger, hence the 2 in the expected message.
  add_template(user, R"([{"field_name":"x","mapping_type":"static","value":"{{Orders.price}}"}])");
  add_template(user, R"([{"field_name":"price","mapping_type":"static","value":"1"}])");
  add_template(user, R"([{"field_name":"other","mapping_type":"static","value":"1"}])");
  add_template(stranger, R"([{"field_name":"price","mapping_type":"static","value":"1"}])");
  // A view of an unrelated context counts too.
  pool().exec(
      "INSERT INTO saved_views (user_id, context_key, name, config) VALUES ($1, 'elsewhere', 'v', $2)",
      {pg::uuid(user), pg::jsonb(R"({"columns":["price"]})")});
  const std::string before = stored(type.entity_type_id);

  // Both entry points must refuse with the very same text, so a caller who asks first is told what
  // the rename would say. The rename comes second, and the checks after the loop then show that it
  // wrote nothing.
  for (bool rename : {false, true}) {
    const auto e = error_of([&] {
      if (rename)
        svc::rename_field_on_entity_type(pool(), user, type.entity_type_id, "price", "cost");
      else
        svc::preflight_rename_field(pool(), user, type.entity_type_id, "price", "cost");
    });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
    // All reasons are gathered before the refusal is raised, in a fixed order: formulas in field
    // order, match keys, response fields, templates, views. Stopping at the first reason would
    // fail this comparison.
    EXPECT_EQ(
        e.text(),
        "Rename refused — the following dependents reference 'price':\n"
        "- field 'price' has a formula referencing 'price' — edit/remove the formula first\n"
        "- field 'Total' has a formula referencing 'price' — edit/remove the formula first\n"
        "- entity type's match_key_fields includes 'price' — remove it first\n"
        "- entity type's mcp_response_fields includes 'price' — remove it first\n"
        "- 2 prompt template(s) reference this field in output_field_mappings — clear the references first\n"
        "- 1 saved view(s) may reference this field (text-scan, may over-refuse) — clear or rename those "
        "manually first");
  }
  EXPECT_EQ(stored(type.entity_type_id), before);
  EXPECT_TRUE(history_of(type.entity_type_id).empty());
}

TEST_F(EntityTypeRenameFieldTest, RenameCarriesColumnReferencesAndRelationshipsTogether) {
  const Uuid user = new_user();
  // Notes is shown depending on Title, so the type's own list holds the old name twice: as the
  // field's name and inside visible_when.
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false},
      {"name":"Notes","field_type":"text","required":false,
       "visible_when":{"field":"Title","operator":"is_not_empty"}}])");
  const std::string table = *type.table_name;
  // A row written before the rename. If the column were dropped and added again instead of
  // renamed, the value "kept" would be lost.
  pool().exec("INSERT INTO " + table + " (user_id, title) VALUES ($1, 'kept')", {pg::uuid(user)});
  const auto third = create(user, "[]", "Third");
  const std::string id = type.entity_type_id.str();
  // Both fields display a field called Title, but only Task points at the renamed type. Elsewhere
  // points at Third and must keep its Title, so the rewrite has to go by the referenced type and
  // not by the name alone.
  const auto other =
      create(user,
             R"([{"name":"Task","field_type":"text","required":false,"reference_entity_type_id":")" + id +
                 R"(","reference_display_field":"Title","reference_target_field":"Title"},
          {"name":"Elsewhere","field_type":"text","required":false,"reference_entity_type_id":")" +
                 third.entity_type_id.str() + R"(","reference_display_field":"Title"}])",
             "Other");
  // Two relationships with the same key name in opposite directions. The key belongs to the source
  // type, so only the one that starts at the renamed type may change.
  const auto source_rel = relationship(user, type.entity_type_id, third.entity_type_id, "Title");
  const auto target_rel = relationship(user, third.entity_type_id, type.entity_type_id, "Title");
  const std::string third_before = stored(third.entity_type_id);

  const auto updated =
      svc::rename_field_on_entity_type(pool(), user, type.entity_type_id, "Title", "Headline");

  const auto& list = updated.field_definitions.as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "Headline");
  EXPECT_EQ(list[1].at("visible_when").at("field"), "Headline");
  // The returned type must equal a fresh load, so callers can use the result without reading
  // again.
  EXPECT_EQ(updated.field_definitions,
            svc::get_entity_type(pool(), type.entity_type_id, user).field_definitions);

  // The column keeps its values under the new name.
  const auto columns = columns_of(table);
  // The old name must be gone; the select that follows would fail if headline did not exist, so
  // together they prove a true rename.
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "title"), 0);
  EXPECT_EQ(pool().exec("SELECT headline FROM " + table).one().get<std::string>(0), "kept");

  const auto other_list =
      svc::get_entity_type(pool(), other.entity_type_id, user).field_definitions.as_array();
  // Both reference settings of Task follow the rename, the display field and the target field.
  EXPECT_EQ(other_list[0].at("reference_display_field"), "Headline");
  EXPECT_EQ(other_list[0].at("reference_target_field"), "Headline");
  EXPECT_EQ(other_list[1].at("reference_display_field"), "Title");
  // Third takes part in both relationships and is the target of Elsewhere, yet its own row must
  // not be touched, because its field list holds no reference to the renamed type.
  EXPECT_EQ(stored(third.entity_type_id), third_before);

  EXPECT_EQ(fk_of(source_rel), "Headline");
  EXPECT_EQ(fk_of(target_rel), "Title");

  const auto history = history_of(type.entity_type_id);
  ASSERT_EQ(history.size(), 1u);
  // Parsed before comparing, so key order and spacing in the stored JSON do not matter.
  EXPECT_EQ(json(history[0]), json(R"({"old_name":"Title","new_name":"Headline"})"));
}

// A rename rewrites the lists of the types that point at the renamed one; a field added to such a
// type while the rename runs stays in its list, beside the column it got.
TEST_F(EntityTypeRenameFieldTest, AFieldAddedMeanwhileToAPointingTypeIsKept) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false}])");
  const auto other =
      create(user,
             R"([{"name":"Task","field_type":"text","required":false,"reference_entity_type_id":")" +
                 type.entity_type_id.str() + R"(","reference_display_field":"Title"}])",
             "Other");

  // The added field holds the pointing type's row until its transaction commits.
  auto adding = pool().begin();
  zarvo_backend::models::orchestration::FieldDefinition phone;
  phone.name = "Phone";
  svc::add_field_to_entity_type(adding, user, other.entity_type_id, phone);
  // Runs in its own thread because the rename is expected to block on the row held by the open
  // transaction; on this thread it would wait for a commit that could never come.
  std::thread rename(
      [&] { svc::rename_field_on_entity_type(pool(), user, type.entity_type_id, "Title", "Headline"); });
  // Waits until some session in this database is blocked on a lock, which is the sign that the
  // rename has reached the held row. The wait is bounded: 2000 rounds of 5 ms make about 10
  // seconds.
  for (int i = 0; i < 2000; ++i) {
    if (pool()
            .exec("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                  "wait_event_type = 'Lock'")
            .one()
            .get<std::int64_t>(0) > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The commit frees the row and lets the rename go on. The join must come after it, or both sides
  // would wait for each other.
  adding.commit();
  rename.join();

  const auto list = svc::get_entity_type(pool(), other.entity_type_id, user).field_definitions.as_array();
  // Had the rename written back a list read before it got the lock, Phone would be missing here
  // while its column stayed in the table.
  ASSERT_EQ(list.size(), 2u) << boost::json::serialize(list);
  EXPECT_EQ(list[0].at("reference_display_field"), "Headline");
  EXPECT_EQ(list[1].at("name"), "Phone");
  const auto columns = columns_of(*other.table_name);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "phone"), 1);
}

TEST_F(EntityTypeRenameFieldTest, SameColumnOrSharedStorageRunsNoDdlButRewritesTheList) {
  const Uuid user = new_user();
  const auto native = create(user, R"([{"name":"Status","field_type":"text","required":false}])");
  const auto columns_before = columns_of(*native.table_name);
  // A relationship from the type to itself, so the renamed type is surely its source and the key
  // must follow even when no column changes.
  const auto rel = relationship(user, native.entity_type_id, native.entity_type_id, "Status");
  const auto updated =
      svc::rename_field_on_entity_type(pool(), user, native.entity_type_id, "Status", "status");
  // Status and status share one column, so the table is left alone, while the list, the
  // relationship key and the history still take the new spelling.
  EXPECT_EQ(updated.field_definitions.as_array()[0].at("name"), "status");
  EXPECT_EQ(columns_of(*native.table_name), columns_before);
  EXPECT_EQ(fk_of(rel), "status");
  EXPECT_EQ(history_of(native.entity_type_id).size(), 1u);

  // Identical names: nothing changes but a history entry is still written.
  const auto same = svc::rename_field_on_entity_type(pool(), user, native.entity_type_id, "status", "status");
  EXPECT_EQ(same.field_definitions.as_array()[0].at("name"), "status");
  EXPECT_EQ(history_of(native.entity_type_id).size(), 2u);

  const Uuid shared = create_shared(user, R"([{"name":"Title","field_type":"text","required":false}])");
  const auto renamed = svc::rename_field_on_entity_type(pool(), user, shared, "Title", "Name");
  // A type in shared storage has no table name and so no column to rename; only its list changes.
  EXPECT_FALSE(renamed.table_name);
  EXPECT_EQ(renamed.field_definitions.as_array()[0].at("name"), "Name");

  // A system column name takes the prefixed form given by the column naming.
  const auto system =
      svc::rename_field_on_entity_type(pool(), user, native.entity_type_id, "status", "created_at");
  const auto columns = columns_of(*native.table_name);
  // The table already has a system column created_at, so the field cannot take that name as it
  // stands. The expected name is computed with the same function that names columns, while the
  // list keeps the name the user chose.
  EXPECT_NE(std::find(columns.begin(), columns.end(),
                      zarvo_backend::services::ddl_builder::sanitize_column_name("created_at")),
            columns.end());
  EXPECT_EQ(system.field_definitions.as_array()[0].at("name"), "created_at");
}

TEST_F(EntityTypeRenameFieldTest, RefusedColumnRenameChangesNothing) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false}])");
  const auto other =
      create(user,
             R"([{"name":"Task","field_type":"text","required":false,"reference_entity_type_id":")" +
                 type.entity_type_id.str() + R"(","reference_display_field":"Title"}])",
             "Other");
  // A relationship and a pointing type are set up so that both would have to change if the rename
  // went through; they show below whether anything was written before the database refused.
  const auto rel = relationship(user, type.entity_type_id, other.entity_type_id, "Title");
  // The column the rename expects is gone, so the database refuses the rename.
  pool().exec("ALTER TABLE " + *type.table_name + " RENAME COLUMN title TO something_else");
  // Taken after the column was moved away, so the comparisons measure only what the refused rename
  // does.
  const std::string before = stored(type.entity_type_id);
  const std::string other_before = stored(other.entity_type_id);

  const auto e = error_of(
      [&] { svc::rename_field_on_entity_type(pool(), user, type.entity_type_id, "Title", "Headline"); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  // rfind with position 0 matches only at the very start, so this is a prefix test. The rest of
  // the message is the database's own text, of which only "does not exist" is checked.
  EXPECT_EQ(e.text().rfind("Postgres rejected RENAME COLUMN 'title' → 'headline': ", 0), 0u) << e.text();
  EXPECT_NE(e.text().find("does not exist"), std::string::npos) << e.text();
  // The type's list, the pointing type's list, the relationship key and the history must all be as
  // before: the failed column rename takes every other step down with it.
  EXPECT_EQ(stored(type.entity_type_id), before);
  EXPECT_EQ(stored(other.entity_type_id), other_before);
  EXPECT_EQ(fk_of(rel), "Title");
  EXPECT_TRUE(history_of(type.entity_type_id).empty());
}

TEST_F(EntityTypeRenameFieldTest, AnotherUsersTypeIsNotFound) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const auto type = create(owner, R"([{"name":"Title","field_type":"text","required":false}])");
  const std::string before = stored(type.entity_type_id);
  // The first id exists but belongs to another user, the second exists nowhere. Both must give the
  // same kind and text, so a caller cannot learn from the answer whether a type exists.
  for (const Uuid& id : {type.entity_type_id, Uuid::v4()}) {
    for (bool preflight : {true, false}) {
      const auto e = error_of([&] {
        if (preflight)
          svc::preflight_rename_field(pool(), other, id, "Title", "Name");
        else
          svc::rename_field_on_entity_type(pool(), other, id, "Title", "Name");
      });
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.text(), "not found");
    }
  }
  EXPECT_EQ(stored(type.entity_type_id), before);
  const auto columns = columns_of(*type.table_name);
  // The field name in the row and the column in the table are separate, so the table is checked on
  // its own.
  EXPECT_NE(std::find(columns.begin(), columns.end(), "title"), columns.end());
}

}  // namespace
