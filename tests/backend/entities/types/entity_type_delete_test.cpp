/*
 * Exercises the deletion of an entity type and checks what goes with it, what stays and what is
 * recorded. Tests set up a type, some with data and links inserted directly by SQL, delete it
 * through the service and look for the leftovers in the database. Removing the type row and
 * dropping its table are judged apart: a refused drop is logged and the type is gone all the same.
 * The log is therefore part of the expected result, and its capture must start before the
 * deletion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"
#include "support/test_json.hpp"
#include "support/test_util.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;

using zarvo_test::json;

using zarvo_test::error_of;

// Fixture of static helpers; state lives in the database, reached through the inherited pool().
// Most helpers answer yes or no, because these tests are mainly about which rows and tables are
// left.
class EntityTypeDeleteTest : public zarvo_test::DatabaseSuite {
 protected:
  // Each call makes a new owner with a random id, which lets a test act as two unrelated users.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Creates a type with its own table. Name and description are parameters because the history
  // entry of a deletion must repeat them; without a description the history is expected to hold
  // null.
  static svc::CustomEntityType create(const Uuid& user, std::string name, std::string_view fields,
                                      std::optional<std::string> description = std::nullopt) {
    CreateEntityTypeRequest request{std::move(name), std::move(description), json(fields)};
    return svc::create_entity_type_with_group(pool(), user, request, std::nullopt);
  }

  // A type whose rows live in the shared table.
  static Uuid create_shared(const Uuid& user, std::string_view fields) {
    return zarvo_entity_test::create_shared_type(pool(), user, fields);
  }

  // Wraps a query in EXISTS. The text is concatenated into the statement, so it has to be a fixed
  // SELECT whose single parameter, $1, is a uuid.
  static bool exists(std::string_view sql, const Uuid& id) {
    return pool().exec("SELECT EXISTS (" + std::string(sql) + ")", {pg::uuid(id)}).one().get<bool>(0);
  }

  static bool type_exists(const Uuid& type) {
    return exists("SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1", type);
  }

  // to_regclass gives NULL for an unknown name where a cast would raise an error. It finds views
  // as well as tables, which the test with the refused drop relies on.
  static bool relation_exists(const std::string& name) {
    return pool().exec("SELECT to_regclass($1) IS NOT NULL", {pg::text(name)}).one().get<bool>(0);
  }

  // Inserts the row directly instead of going through a reference field, so a test can link any
  // two types, even one to itself, without adding columns or foreign keys.
  static Uuid relationship(const Uuid& user, const Uuid& source, const Uuid& target) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_relationships (user_id, source_entity_type_id, target_entity_type_id, "
            "relationship_type, name) VALUES ($1, $2, $3, 'one_to_many', 'rel') RETURNING relationship_id",
            {pg::uuid(user), pg::uuid(source), pg::uuid(target)})
        .one()
        .get<Uuid>(0);
  }

  // Selects by type id without joining the type, so it still finds entries after the type row is
  // deleted.
  static std::vector<std::string> history_of(const Uuid& type, std::string_view change_type) {
    std::vector<std::string> out;
    for (auto row :
         pool().exec("SELECT change_data::text FROM entity_type_change_history WHERE entity_type_id = $1 AND "
                     "change_type = $2 ORDER BY created_at",
                     {pg::uuid(type), pg::text(change_type)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }
};

// Surrounds one type with each kind of dependent data, plus a second type that must come through
// untouched.
TEST_F(EntityTypeDeleteTest, NativeTypeGoesWithItsTableAndEverythingTiedToIt) {
  const Uuid user = new_user();
  const auto type = create(user, "Deals", R"([{"name":"Title","field_type":"text","required":false}])",
                           std::string("big ones"));
  const auto other = create(user, "People", "[]");
  const std::string table = *type.table_name;
  pool().exec("INSERT INTO " + table + " (user_id, title) VALUES ($1, 'x')", {pg::uuid(user)});

  // The type is only the target of this relationship, which has a row link.
  const Uuid rel = relationship(user, other.entity_type_id, type.entity_type_id);
  // The row ids are random and match no rows; the link matters just because it hangs on the
  // relationship and has to vanish with it.
  pool().exec(
      "INSERT INTO custom_entity_row_links (relationship_id, source_row_id, target_row_id) VALUES ($1, $2, "
      "$3)",
      {pg::uuid(rel), pg::uuid(Uuid::v4()), pg::uuid(Uuid::v4())});
  // Together with the one above, these cover the deleted type as target, as source and not at all.
  // The third one must stay, which shows that the deletion does not sweep all relationships of the
  // user.
  const Uuid own_rel = relationship(user, type.entity_type_id, other.entity_type_id);
  const Uuid kept_rel = relationship(user, other.entity_type_id, other.entity_type_id);
  // The template names the type as its output. It belongs to the user, so it must outlive the type
  // with that column set to NULL.
  const Uuid prompt = pool()
                          .exec(
                              "INSERT INTO prompt_templates (user_id, name, prompt_text, "
                              "output_entity_type_id) VALUES ($1, 'P', "
                              "'text', $2) RETURNING template_id",
                              {pg::uuid(user), pg::uuid(type.entity_type_id)})
                          .one()
                          .get<Uuid>(0);

  zarvo_test::LogLines logs("info");
  svc::delete_entity_type(pool(), user, type.entity_type_id);

  EXPECT_FALSE(type_exists(type.entity_type_id));
  EXPECT_FALSE(relation_exists(table));
  EXPECT_EQ(logs.count("Dropped native table " + table), 1);
  EXPECT_FALSE(exists("SELECT 1 FROM custom_entity_relationships WHERE relationship_id = $1", rel));
  EXPECT_FALSE(exists("SELECT 1 FROM custom_entity_row_links WHERE relationship_id = $1", rel));
  EXPECT_FALSE(exists("SELECT 1 FROM custom_entity_relationships WHERE relationship_id = $1", own_rel));
  EXPECT_TRUE(exists("SELECT 1 FROM custom_entity_relationships WHERE relationship_id = $1", kept_rel));
  // The prompt template stays, without an output type.
  EXPECT_TRUE(exists(
      "SELECT 1 FROM prompt_templates WHERE template_id = $1 AND output_entity_type_id IS NULL", prompt));
  EXPECT_TRUE(type_exists(other.entity_type_id));
  EXPECT_TRUE(relation_exists(*other.table_name));

  // The history keeps what was removed, and outlives the type.
  const auto history = history_of(type.entity_type_id, "delete");
  // Guards the access to history[0], which would be out of range if no entry was written.
  ASSERT_EQ(history.size(), 1u);
  const auto data = json(history[0]);
  EXPECT_EQ(data.as_object().size(), 3u);
  EXPECT_EQ(data.at("name"), "Deals");
  EXPECT_EQ(data.at("description"), "big ones");
  // Compared with the list returned at creation, as the type row can no longer be read at this
  // point.
  EXPECT_EQ(data.at("field_definitions"), type.field_definitions);

  // A second deletion finds nothing and records nothing.
  const auto again = error_of([&] { svc::delete_entity_type(pool(), user, type.entity_type_id); });
  EXPECT_EQ(again.kind(), AppError::Kind::NotFound);
  EXPECT_EQ(again.text(), "not found");
  EXPECT_EQ(history_of(type.entity_type_id, "delete").size(), 1u);
}

// For a type in the shared table the rows themselves must be deleted, and no DROP TABLE may be
// tried.
TEST_F(EntityTypeDeleteTest, SharedRowTypeTakesItsRowsAndDropsNothing) {
  const Uuid user = new_user();
  const Uuid type = create_shared(user, R"([{"name":"Title","field_type":"text","required":false}])");
  const Uuid kept = create_shared(user, "[]");
  // Two rows for the deleted type and one for the kept type, so the checks below can tell a delete
  // by type from one that empties the shared table.
  for (const Uuid& t : {type, type, kept})
    pool().exec("INSERT INTO custom_entity_rows (entity_type_id, user_id, data) VALUES ($1, $2, '{}')",
                {pg::uuid(t), pg::uuid(user)});

  zarvo_test::LogLines logs("info");
  svc::delete_entity_type(pool(), user, type);
  EXPECT_FALSE(type_exists(type));
  EXPECT_FALSE(exists("SELECT 1 FROM custom_entity_rows WHERE entity_type_id = $1", type));
  EXPECT_TRUE(exists("SELECT 1 FROM custom_entity_rows WHERE entity_type_id = $1", kept));
  // Neither the success nor the failure message appears, so no drop was logged with either
  // outcome.
  EXPECT_EQ(logs.count("Dropped native table"), 0);
  EXPECT_EQ(logs.count("DROP TABLE failed"), 0);

  const auto history = history_of(type, "delete");
  ASSERT_EQ(history.size(), 1u);
  // The missing description is recorded as an explicit null, not left out; comparing the whole
  // object also rules out extra keys.
  EXPECT_EQ(json(history[0]), json(R"({"name":"Shared","description":null,
                                       "field_definitions":[{"name":"Title","field_type":"text","required":false}]})"));
}

// The table is removed by plain SQL while the type row still names it. Deleting the type must not
// stumble over that, and the drop is logged as done, not as failed.
TEST_F(EntityTypeDeleteTest, AMissingNativeTableStillCountsAsDropped) {
  const Uuid user = new_user();
  const auto type = create(user, "Gone", "[]");
  pool().exec("DROP TABLE " + *type.table_name);
  zarvo_test::LogLines logs("info");
  svc::delete_entity_type(pool(), user, type.entity_type_id);
  EXPECT_FALSE(type_exists(type.entity_type_id));
  EXPECT_EQ(logs.count("Dropped native table " + *type.table_name), 1);
}

// Postgres will not drop a table that a foreign key points to unless the drop cascades, and a
// cascade removes the constraint but not the column behind it. The source type therefore keeps its
// column, its values and its definitions.
TEST_F(EntityTypeDeleteTest, ReferencingNativeTableLosesOnlyItsForeignKey) {
  const Uuid user = new_user();
  const auto target = create(user, "Companies", "[]");
  const std::string fields = R"([{"name":"Company","field_type":"text","required":false,
                                   "reference_entity_type_id":")" +
                             target.entity_type_id.str() + R"("}])";
  const auto source = create(user, "People", fields);
  const std::string constraint = "fk_" + *source.table_name + "_company";
  // Confirms the key exists at the start; without this, finding it absent after the deletion would
  // prove nothing.
  ASSERT_TRUE(
      pool()
          .exec("SELECT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = $1)", {pg::text(constraint)})
          .one()
          .get<bool>(0));
  // The id is chosen here so that both inserts can use it. The company row goes in first, as the
  // foreign key would refuse a person pointing at a missing row.
  const Uuid company = Uuid::v4();
  pool().exec("INSERT INTO " + *target.table_name + " (row_id, user_id) VALUES ($1, $2)",
              {pg::uuid(company), pg::uuid(user)});
  pool().exec("INSERT INTO " + *source.table_name + " (user_id, company) VALUES ($1, $2)",
              {pg::uuid(user), pg::uuid(company)});

  svc::delete_entity_type(pool(), user, target.entity_type_id);

  EXPECT_FALSE(relation_exists(*target.table_name));
  EXPECT_FALSE(
      pool()
          .exec("SELECT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = $1)", {pg::text(constraint)})
          .one()
          .get<bool>(0));
  // The value still holds the id of a row that went with the dropped table; just the link between
  // the tables is lifted.
  EXPECT_EQ(pool().exec("SELECT company FROM " + *source.table_name).one().get<Uuid>(0), company);
  EXPECT_EQ(svc::get_entity_type(pool(), source.entity_type_id, user).field_definitions,
            source.field_definitions);
}

// The drop may fail without holding the deletion back: the type goes, the history entry is
// written, and the relation that could not be dropped stays behind with a log line naming it.
TEST_F(EntityTypeDeleteTest, RefusedDropIsLoggedAndTheDeletionStands) {
  const Uuid user = new_user();
  const Uuid type = create_shared(user, "[]");
  // A view under the type's table name: DROP TABLE refuses it.
  const std::string view = "et_view" + type.str().substr(0, 8);
  pool().exec("CREATE VIEW " + view + " AS SELECT 1 AS one");
  // Points a type that had no table at the view, so the service takes it for a type with its own
  // table and tries the drop.
  pool().exec("UPDATE custom_entity_types SET table_name = $1 WHERE entity_type_id = $2",
              {pg::text(view), pg::uuid(type)});

  zarvo_test::LogLines logs("info");
  svc::delete_entity_type(pool(), user, type);
  EXPECT_FALSE(type_exists(type));
  EXPECT_EQ(logs.count("DROP TABLE failed for " + view + ": "), 1);
  EXPECT_EQ(logs.count("Dropped native table"), 0);
  EXPECT_TRUE(relation_exists(view));
  EXPECT_EQ(history_of(type, "delete").size(), 1u);
}

// A foreign type and an unknown id give the same NotFound. The owner's type row and table remain,
// and no deletion is recorded in its history.
TEST_F(EntityTypeDeleteTest, AnotherUsersTypeIsNotFoundAndStays) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const auto type = create(owner, "Mine", "[]");
  for (const Uuid& id : {type.entity_type_id, Uuid::v4()}) {
    const auto e = error_of([&] { svc::delete_entity_type(pool(), other, id); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
  EXPECT_TRUE(type_exists(type.entity_type_id));
  EXPECT_TRUE(relation_exists(*type.table_name));
  EXPECT_TRUE(history_of(type.entity_type_id, "delete").empty());
}

}  // namespace
