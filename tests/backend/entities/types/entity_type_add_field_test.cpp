/*
 * Exercises adding a field to an existing entity type, against a real Postgres database except for
 * the collision check, which works on plain lists. A successful add shows up in several places:
 * the type's stored field list, a column when the type has its own table, a foreign key for some
 * references, a relationship row and a history entry. The tests build a user and a type, call the
 * service, then read those places back with SQL. Refusal tests snapshot the stored row first and
 * compare it afterwards, so the snapshot has to come before the call. Relationship sync is the one
 * step whose failure is logged instead of undoing the add.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
namespace ddl = zarvo_backend::services::ddl_builder;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::FieldDefinition;

using zarvo_test::json;

// Parses a definition from its JSON form, for tests that need a type, a reference or an
// instruction; text_field is enough where only the name matters.
FieldDefinition field(std::string_view text) {
  return platform::json::parse<FieldDefinition>(text);
}

// Sets the name alone; the field type and all other members keep the defaults of FieldDefinition.
FieldDefinition text_field(const std::string& name) {
  FieldDefinition f;
  f.name = name;
  return f;
}

using zarvo_test::error_of;

// Two names clash when they match directly or lead to the same column name. The new name is
// compared with the list from front to back, and the error names the first entry that matches,
// spelled as it is stored.
TEST(CheckFieldCollision, ReportsTheFirstClashingField) {
  struct Case {
    std::string new_name;
    std::vector<std::string> existing;
    std::string collides_with;  // empty: no clash
  };
  // Each row gives the new name, the existing names in list order and the expected clash. For
  // example "due date" and "Due_Date" both lead to due_date and clash, while "ab" stays apart from
  // "a b" and "a_b" because a separator is kept as an underscore. "Source" and "1st" clash with
  // f_source and f_1st, as their columns get an f_ prefix.
  const std::vector<Case> cases = {
      {"Status", {"status"}, "status"},
      {"status", {"Other", "STATUS", "Status"}, "STATUS"},
      {"due date", {"Due_Date"}, "Due_Date"},
      {"Due Date", {"due_date"}, "due_date"},
      // Walked in list order: the column match comes before the exact name further on.
      {"Due Date", {"due_date", "Due Date"}, "due_date"},
      {"Source", {"f_source"}, "f_source"},
      {"1st", {"f_1st"}, "f_1st"},
      {"a-b", {"A.B"}, "A.B"},
      // Non-ASCII letters fail the name test but meet in the column name.
      {"\xC3\x89tat", {"\xC3\xA9tat"}, "\xC3\xA9tat"},
      {"Title", {}, ""},
      {"Title", {"Titles", "Titl", "Title2"}, ""},
      {"ab", {"a b", "a_b"}, ""},
      {"Source", {"source_"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<FieldDefinition> existing;
    for (const auto& name : c.existing) existing.push_back(text_field(name));
    // Rows without a clash must pass silently, and they skip the error checks below, which need a
    // thrown error to inspect.
    if (c.collides_with.empty()) {
      EXPECT_NO_THROW(svc::check_field_collision(text_field(c.new_name), existing)) << c.new_name;
      continue;
    }
    // The message quotes both names unchanged, so comparing the full text also proves which entry
    // was picked: for "status" against Other, STATUS, Status it has to be STATUS.
    const auto e = error_of([&] { svc::check_field_collision(text_field(c.new_name), existing); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.new_name;
    EXPECT_EQ(e.text(), "Field '" + c.new_name + "' already exists on this entity type (collides with '" +
                            c.collides_with + "').")
        << c.new_name;
  }
}

// Fixture of static helpers around the inherited pool(). It has no members of its own: what a test
// sets up lives in the database and is passed around as ids and returned types.
class EntityTypeAddFieldTest : public zarvo_test::DatabaseSuite {
 protected:
  // A random id gives each call its own owner, so ownership checks and per-user counts are not
  // mixed up with rows of another user.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Creates a type through the service, which gives it a table of its own; callers dereference
  // table_name on that ground. The name is fixed to Tasks, so tests that call this twice for one
  // user also rely on repeated names being accepted.
  static svc::CustomEntityType create(const Uuid& user, std::string_view fields) {
    CreateEntityTypeRequest request{"Tasks", std::nullopt, json(fields)};
    return svc::create_entity_type_with_group(pool(), user, request, std::nullopt);
  }

  // A type whose rows live in the shared table.
  static Uuid create_shared(const Uuid& user, std::string_view fields) {
    return zarvo_entity_test::create_shared_type(pool(), user, fields);
  }

  // The stored type row as text, to show that a refused change wrote nothing.
  static std::string stored(const Uuid& type) {
    // The whole row goes into the text, so a comparison also notices a change in a column that the
    // test does not mention.
    return pool()
        .exec("SELECT row_to_json(t)::text FROM custom_entity_types t WHERE entity_type_id = $1",
              {pg::uuid(type)})
        .one()
        .get<std::string>(0);
  }

  // "name type nullable" of each column, in order.
  static std::vector<std::string> columns_of(const std::string& table) {
    std::vector<std::string> out;
    // Ordering by ordinal_position puts the latest added column last, which is why tests look at
    // back(). A table that does not exist gives an empty list, not an error.
    for (auto row : pool().exec("SELECT column_name || ' ' || data_type || ' ' || is_nullable FROM "
                                "information_schema.columns WHERE table_name = $1 ORDER BY ordinal_position",
                                {pg::text(table)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // Names are matched exactly as the catalog holds them, so callers pass the lower-case column
  // name, such as due_date for the field "Due Date". The answer is also false when the table
  // itself is missing.
  static bool has_column(const std::string& table, const std::string& column) {
    return pool()
        .exec(
            "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = $1 AND "
            "column_name = $2)",
            {pg::text(table), pg::text(column)})
        .one()
        .get<bool>(0);
  }

  // Looks the constraint up by name alone, without its table. Callers build names of the form fk_,
  // table, underscore, column, so the table name inside keeps them apart.
  static bool has_constraint(const std::string& name) {
    return pool()
        .exec("SELECT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = $1)", {pg::text(name)})
        .one()
        .get<bool>(0);
  }

  // Returns the change data of one kind of change, oldest first, as JSON text that the caller
  // parses.
  static std::vector<std::string> history_of(const Uuid& type, std::string_view change_type) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT change_data::text FROM entity_type_change_history WHERE entity_type_id = $1 AND "
                     "change_type = $2 ORDER BY created_at",
                     {pg::uuid(type), pg::text(change_type)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  // Target type ids of the type's relationships.
  static std::vector<Uuid> relationship_targets(const Uuid& type) {
    // The query sets no order, so a test that expects several targets has to sort before it
    // compares.
    std::vector<Uuid> out;
    for (auto row : pool().exec(
             "SELECT target_entity_type_id FROM custom_entity_relationships WHERE source_entity_type_id = $1",
             {pg::uuid(type)}))
      out.push_back(row.get<Uuid>(0));
    return out;
  }
};

// Follows one add on a type with its own table through each place it touches: the returned list,
// the stored list, the column, the relationships and the history.
TEST_F(EntityTypeAddFieldTest, NativeTypeGainsTheListEntryAndANullableColumn) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":true}])");
  const std::string table = *type.table_name;
  // The rows must exist before the add. Postgres refuses a new NOT NULL column without a default
  // on a table that has rows, so these two show why a required field still gets a nullable column.
  for (int i = 0; i < 2; ++i)
    pool().exec("INSERT INTO " + table + " (user_id, title) VALUES ($1, 'x')", {pg::uuid(user)});

  // "Due Date" leads to the column due_date. The instruction is there to show that the optional
  // parts of a definition reach both the list and the history.
  const auto notes = field(R"({"name":"Due Date","field_type":"date","required":true,"instruction":"when"})");
  const auto updated = svc::add_field_to_entity_type(pool(), user, type.entity_type_id, notes);

  const auto expected_list = json(R"([{"name":"Title","field_type":"text","required":true},
               {"name":"Due Date","field_type":"date","required":true,"instruction":"when"}])");
  // Both sides are parsed into definitions first, so the comparison is about values and order of
  // fields, not about how the JSON is written.
  EXPECT_EQ(platform::json::read<std::vector<FieldDefinition>>(updated.field_definitions),
            platform::json::read<std::vector<FieldDefinition>>(expected_list));
  // A fresh read must agree with the returned type, which shows that the result is what was
  // stored.
  EXPECT_EQ(updated.field_definitions,
            svc::get_entity_type(pool(), type.entity_type_id, user).field_definitions);
  EXPECT_EQ(updated.table_name, table);
  EXPECT_GT(updated.updated_at, type.updated_at);

  // Appended last, nullable even for a required field, and NULL in every existing row.
  EXPECT_EQ(columns_of(table).back(), "due_date date YES");
  EXPECT_EQ(pool()
                .exec("SELECT COUNT(*) FROM " + table + " WHERE due_date IS NULL AND user_id = $1",
                      {pg::uuid(user)})
                .one()
                .get<std::int64_t>(0),
            2);

  // No relationship for a plain field; the history holds the field alone.
  EXPECT_TRUE(relationship_targets(type.entity_type_id).empty());
  const auto history = history_of(type.entity_type_id, "add_column");
  // ASSERT ends the test here if the entry is missing; otherwise history[0] would read past the
  // end of the vector.
  ASSERT_EQ(history.size(), 1u);
  const auto data = json(history[0]);
  ASSERT_EQ(data.as_object().size(), 1u);
  EXPECT_EQ(platform::json::read<FieldDefinition>(data.at("field")), notes);
  // Looks at the raw key in the stored JSON, which the comparison of parsed definitions above does
  // not do.
  EXPECT_EQ(data.at("field").at("instruction"), "when");
}

// The preflight and the real add must refuse the same names with the same message, and neither may
// leave a trace in the type row, the table or the history.
TEST_F(EntityTypeAddFieldTest, ClashWritesNothing) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"status","field_type":"text","required":false},
                                     {"name":"Due_Date","field_type":"date","required":false}])");
  // Both snapshots are taken before the first refused call and compared once after all four, two
  // names by two entry points.
  const std::string before = stored(type.entity_type_id);
  const auto columns_before = columns_of(*type.table_name);

  struct Case {
    std::string name, collides_with;
  };
  // "Status" differs from the stored name by case alone; "due date" meets "Due_Date" through the
  // shared column name due_date.
  for (const auto& c : {Case{"Status", "status"}, Case{"due date", "Due_Date"}}) {
    for (bool preflight : {true, false}) {
      const auto e = error_of([&] {
        if (preflight)
          svc::preflight_add_field(pool(), user, type.entity_type_id, text_field(c.name));
        else
          svc::add_field_to_entity_type(pool(), user, type.entity_type_id, text_field(c.name));
      });
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), "Field '" + c.name + "' already exists on this entity type (collides with '" +
                              c.collides_with + "').");
    }
  }
  EXPECT_EQ(stored(type.entity_type_id), before);
  EXPECT_EQ(columns_of(*type.table_name), columns_before);
  EXPECT_TRUE(history_of(type.entity_type_id, "add_column").empty());

  // A free name passes the preflight, which writes nothing either.
  EXPECT_NO_THROW(svc::preflight_add_field(pool(), user, type.entity_type_id, text_field("Owner")));
  EXPECT_EQ(stored(type.entity_type_id), before);
}

// Covers the append to an empty list: the result is a list with the one new field, and the table
// gains its column as usual.
TEST_F(EntityTypeAddFieldTest, EmptyTypeHoldsExactlyTheNewField) {
  const Uuid user = new_user();
  const auto type = create(user, "[]");
  const auto added = field(R"({"name":"Title","field_type":"text","required":false})");
  const auto updated = svc::add_field_to_entity_type(pool(), user, type.entity_type_id, added);
  EXPECT_EQ(platform::json::read<std::vector<FieldDefinition>>(updated.field_definitions),
            std::vector<FieldDefinition>{added});
  EXPECT_TRUE(has_column(*type.table_name, "title"));
}

// A type in the shared table has no table to alter, so the add changes its list and writes history
// but must not create or need a table.
TEST_F(EntityTypeAddFieldTest, SharedRowTypeGainsOnlyTheListEntry) {
  const Uuid user = new_user();
  const Uuid type = create_shared(user, R"([{"name":"Title","field_type":"text","required":false}])");
  // After C++ unescaping the pattern is et\_%, where the backslash makes the underscore literal; a
  // bare one would match any character. The count spans all such tables in the database, so
  // nothing else may create or drop one between the two calls.
  const auto tables = [] {
    return pool()
        .exec("SELECT COUNT(*) FROM pg_tables WHERE tablename LIKE 'et\\_%'")
        .one()
        .get<std::int64_t>(0);
  };
  const auto tables_before = tables();

  const auto updated = svc::add_field_to_entity_type(pool(), user, type, text_field("Notes"));
  EXPECT_FALSE(updated.table_name);
  const auto& list = updated.field_definitions.as_array();
  // Stops before list[1] is read if the new entry was not appended.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name"), "Title");
  EXPECT_EQ(list[1].at("name"), "Notes");
  EXPECT_EQ(tables(), tables_before);
  EXPECT_EQ(history_of(type, "add_column").size(), 1u);
}

// A reference gives the source a uuid column whatever the target is. The foreign key is added just
// when the target has its own table, since a shared target offers no table of its own for the key
// to point at.
TEST_F(EntityTypeAddFieldTest, ReferenceFieldGetsAForeignKeyOnlyTowardsANativeTarget) {
  const Uuid user = new_user();
  const auto source = create(user, "[]");
  const auto native_target = create(user, "[]");
  const Uuid shared_target = create_shared(user, "[]");
  const std::string table = *source.table_name;

  // The raw string is split so that the id of the freshly created target can be spliced in; the
  // closing quote and brace follow in the second piece.
  const auto to_native = field(R"({"name":"Owner","field_type":"text","required":false,
                                   "reference_entity_type_id":")" +
                               native_target.entity_type_id.str() + R"("})");
  svc::add_field_to_entity_type(pool(), user, source.entity_type_id, to_native);
  EXPECT_TRUE(has_column(table, "owner"));
  EXPECT_TRUE(has_constraint("fk_" + table + "_owner"));
  // The key is real: a value naming no target row is refused.
  EXPECT_THROW(pool().exec("INSERT INTO " + table + " (user_id, owner) VALUES ($1, $2)",
                           {pg::uuid(user), pg::uuid(Uuid::v4())}),
               pg::Error);

  const auto to_shared = field(R"({"name":"Project","field_type":"text","required":false,
                                   "reference_entity_type_id":")" +
                               shared_target.str() + R"("})");
  const auto updated = svc::add_field_to_entity_type(pool(), user, source.entity_type_id, to_shared);
  // The definition says field_type text, yet the column is uuid: the reference decides the column
  // type.
  EXPECT_EQ(columns_of(table).back(), "project uuid YES");
  EXPECT_FALSE(has_constraint("fk_" + table + "_project"));
  EXPECT_EQ(updated.field_definitions.as_array().size(), 2u);

  // Both reference fields became relationships of the source.
  auto targets = relationship_targets(source.entity_type_id);
  // Both lists are sorted because the query returns the targets in no set order and the ids are
  // random.
  std::sort(targets.begin(), targets.end());
  std::vector<Uuid> expected = {native_target.entity_type_id, shared_target};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);
}

// The target has its own table, as in the test before, so ownership is what makes the difference.
// The field and its column are accepted, and just the foreign key is left out.
TEST_F(EntityTypeAddFieldTest, AnotherUsersTargetGetsNoForeignKey) {
  const Uuid user = new_user();
  const auto source = create(user, "[]");
  const auto foreign = create(new_user(), "[]");
  const auto ref = field(R"({"name":"Owner","field_type":"text","required":false,
                             "reference_entity_type_id":")" +
                         foreign.entity_type_id.str() + R"("})");
  svc::add_field_to_entity_type(pool(), user, source.entity_type_id, ref);
  EXPECT_TRUE(has_column(*source.table_name, "owner"));
  EXPECT_FALSE(has_constraint("fk_" + *source.table_name + "_owner"));
}

// Syncing relationships must not decide the fate of the add. Its failure is caught and logged as a
// warning, while the list entry, the column and the history entry stay.
TEST_F(EntityTypeAddFieldTest, FailingRelationshipSyncStillAddsTheField) {
  const Uuid user = new_user();
  const auto type = create(user, "[]");
  // A cardinality outside the three kinds makes the relationship's insert fail its CHECK.
  const Uuid target = create_shared(user, "[]");
  // With a shared target no foreign key is involved, so the bad cardinality makes the relationship
  // step alone fail.
  const auto ref = field(R"({"name":"Owner","field_type":"text","required":false,
                             "reference_cardinality":"many_to_one","reference_entity_type_id":")" +
                         target.str() + R"("})");
  // The capture has to be in place before the call, or the warning would be missed.
  zarvo_test::LogLines logs("warn");
  const auto updated = svc::add_field_to_entity_type(pool(), user, type.entity_type_id, ref);
  EXPECT_EQ(updated.field_definitions.as_array().size(), 1u);
  EXPECT_TRUE(has_column(*type.table_name, "owner"));
  // The expected text ends at the colon, leaving the database's own explanation after it open.
  EXPECT_EQ(logs.count("sync_relationships_from_fields failed for entity_type " + type.entity_type_id.str() +
                       " after adding field 'Owner': "),
            1);
  EXPECT_TRUE(relationship_targets(type.entity_type_id).empty());
  EXPECT_EQ(history_of(type.entity_type_id, "add_column").size(), 1u);
}

// The list and the column have to change together. With the table gone, altering it fails, and the
// already prepared list change must not survive.
TEST_F(EntityTypeAddFieldTest, RejectedAddColumnRollsBackTheList) {
  const Uuid user = new_user();
  const auto type = create(user, R"([{"name":"Title","field_type":"text","required":false}])");
  // Dropped directly in SQL, so the type row still names the table and the service tries to alter
  // it.
  pool().exec("DROP TABLE " + *type.table_name);
  const std::string before = stored(type.entity_type_id);

  const auto e = error_of(
      [&] { svc::add_field_to_entity_type(pool(), user, type.entity_type_id, text_field("Notes")); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  // Calling rfind with position 0 can match at the very start and nowhere else, so this is a
  // prefix test. The rest of the message comes from Postgres and is checked just for the part that
  // names the cause.
  EXPECT_EQ(e.text().rfind("Postgres rejected ALTER TABLE for column 'Notes': ", 0), 0u) << e.text();
  EXPECT_NE(e.text().find("does not exist"), std::string::npos) << e.text();
  EXPECT_EQ(stored(type.entity_type_id), before);
  EXPECT_TRUE(history_of(type.entity_type_id, "add_column").empty());
}

// Here the failure comes one step later, at the foreign key. The new column must disappear again
// along with the list entry, and neither a relationship nor a history entry may remain.
TEST_F(EntityTypeAddFieldTest, RejectedForeignKeyRollsBackListAndColumn) {
  const Uuid user = new_user();
  const auto source = create(user, "[]");
  const auto target = create(user, "[]");
  // Without its primary key the target's row_id cannot be referenced.
  pool().exec("ALTER TABLE " + *target.table_name + " DROP CONSTRAINT " + *target.table_name + "_pkey");
  const std::string before = stored(source.entity_type_id);
  const auto columns_before = columns_of(*source.table_name);

  const auto ref = field(R"({"name":"Owner","field_type":"text","required":false,
                             "reference_entity_type_id":")" +
                         target.entity_type_id.str() + R"("})");
  const auto e = error_of([&] { svc::add_field_to_entity_type(pool(), user, source.entity_type_id, ref); });
  EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
  EXPECT_EQ(e.text().rfind("Postgres rejected FK constraint for column 'Owner': ", 0), 0u) << e.text();
  EXPECT_EQ(stored(source.entity_type_id), before);
  EXPECT_EQ(columns_of(*source.table_name), columns_before);
  EXPECT_FALSE(has_constraint("fk_" + *source.table_name + "_owner"));
  EXPECT_TRUE(relationship_targets(source.entity_type_id).empty());
  EXPECT_TRUE(history_of(source.entity_type_id, "add_column").empty());
}

// Someone else's type and an id that does not exist must give the same answer, so the caller
// cannot learn from the error whether the id is in use.
TEST_F(EntityTypeAddFieldTest, AnotherUsersTypeIsNotFound) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const auto type = create(owner, "[]");
  const std::string before = stored(type.entity_type_id);
  for (const Uuid& id : {type.entity_type_id, Uuid::v4()}) {
    for (bool preflight : {true, false}) {
      const auto e = error_of([&] {
        if (preflight)
          svc::preflight_add_field(pool(), other, id, text_field("Notes"));
        else
          svc::add_field_to_entity_type(pool(), other, id, text_field("Notes"));
      });
      EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
      EXPECT_EQ(e.text(), "not found");
    }
  }
  EXPECT_EQ(stored(type.entity_type_id), before);
  // Checked on the owner's table, since the stored row alone would not show a column that was
  // added by mistake.
  EXPECT_FALSE(has_column(*type.table_name, "notes"));
}

// Adding to a list that cannot be read would mean writing back a list without the old entries. The
// add is therefore refused and the stored value stays as it was.
TEST_F(EntityTypeAddFieldTest, UnreadableStoredListIsRefusedRatherThanReplaced) {
  const Uuid user = new_user();
  // Two ways to be unreadable: an array whose entry has an unknown field type, and a JSON object
  // where an array is expected.
  for (const std::string_view list : {R"([{"name":"Title","field_type":"no_such_kind"}])", R"({"a":1})"}) {
    const Uuid type = create_shared(user, list);
    const std::string before = stored(type);
    // The preflight reads such a list as empty.
    EXPECT_NO_THROW(svc::preflight_add_field(pool(), user, type, text_field("Title")));
    // "Notes" is in neither list, so this BadRequest cannot come from a name clash.
    const auto e = error_of([&] { svc::add_field_to_entity_type(pool(), user, type, text_field("Notes")); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << list;
    EXPECT_EQ(stored(type), before) << list;
  }
}

}  // namespace
