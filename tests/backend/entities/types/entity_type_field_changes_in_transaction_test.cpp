// The field append and the field rename run on a caller's transaction: both changes commit
// together or roll back together, including the relationship sync and the history entries. So do
// a type's creation (with its native table) and its update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "platform/json.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
namespace svc = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityTypeRequest;
using zarvo_backend::models::orchestration::FieldDefinition;

// Fixture whose members are filled by SetUp before each test: a user, a Tasks type with Title and
// Status, an empty-handed Projects type, and a field definition that points at Projects. The tests
// run service calls on their own transaction, then compare state read through the pool, so what
// they see is what other connections would see after the commit or rollback.
class FieldChangesInTransaction : public zarvo_test::DatabaseSuite {
 protected:
  void SetUp() override {
    user_ = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user_)});
    tasks_ = create("Tasks", R"([{"name":"Title","field_type":"text","required":false},
                                 {"name":"Status","field_type":"text","required":false}])");
    projects_ = create("Projects", R"([{"name":"Name","field_type":"text","required":false}])");
    // The definition goes through the JSON parser because the target id exists only once Projects
    // has been created. Carrying reference_entity_type_id is what makes the append also write a
    // relationship row, which gives the tests a side effect beyond the list and the column.
    reference_ = platform::json::parse<FieldDefinition>(
        R"({"name":"Project","field_type":"text","required":false,"reference_entity_type_id":")" +
        projects_.entity_type_id.str() + R"("})");
  }

  svc::CustomEntityType create(const std::string& name, std::string_view fields) const {
    CreateEntityTypeRequest request{name, std::nullopt, platform::json::parse_value(fields)};
    return svc::create_entity_type_with_group(pool(), user_, request, std::nullopt);
  }

  // Everything the two changes touch, as text: the type row, the table's columns, the type's
  // relationships and its history entries after creation.
  std::string snapshot() const {
    // Everything is folded into one string so that a single comparison covers all of it. In SQL a
    // NULL operand makes the whole concatenation NULL, and string_agg over no rows is NULL, so the
    // history part is coalesced to an empty string; right after creation that part is empty
    // because 'create' entries are filtered out.
    return pool()
        .exec(
            "SELECT (SELECT row_to_json(t)::text FROM custom_entity_types t WHERE entity_type_id = $1) || ' "
            "| ' "
            "|| (SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
            "information_schema.columns WHERE table_name = $2) || ' | ' || (SELECT count(*) FROM "
            "custom_entity_relationships WHERE source_entity_type_id = $1) || ' | ' || (SELECT "
            "coalesce(string_agg(change_type, ',' ORDER BY created_at), '') FROM entity_type_change_history "
            "WHERE entity_type_id = $1 AND change_type <> 'create')",
            {pg::uuid(tasks_.entity_type_id), pg::text(*tasks_.table_name)})
        .one()
        .get<std::string>(0);
  }

  std::vector<std::string> history() const {
    std::vector<std::string> out;
    // Entries with an equal created_at are ordered by change_type, so the result does not depend
    // on how fine the timestamps are. For one append and one rename this gives add_column before
    // rename_column.
    for (auto row : pool().exec(
             "SELECT change_type FROM entity_type_change_history WHERE entity_type_id = $1 AND change_type "
             "<> 'create' ORDER BY created_at, change_type",
             {pg::uuid(tasks_.entity_type_id)}))
      out.push_back(row.get<std::string>(0));
    return out;
  }

  Uuid user_;
  svc::CustomEntityType tasks_;
  svc::CustomEntityType projects_;
  FieldDefinition reference_;
};

TEST_F(FieldChangesInTransaction, BothChangesRollBackTogether) {
  const auto before = snapshot();
  {
    // The inner block sets the life of the transaction: leaving it without a commit is what
    // triggers the rollback, so the later snapshot must stay outside the block.
    auto tx = pool().begin();
    svc::add_field_to_entity_type(tx, user_, tasks_.entity_type_id, reference_);
    const auto renamed =
        svc::rename_field_on_entity_type(tx, user_, tasks_.entity_type_id, "Status", "State");
    // Two original fields plus the appended one make 3. The rename can only return that count if
    // it reads the list as the append left it inside the same uncommitted transaction.
    EXPECT_EQ(renamed.field_definitions.as_array().size(), 3u);
    // No commit: the transaction ends with a rollback.
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FieldChangesInTransaction, BothChangesCommitTogetherWithSyncAndHistory) {
  {
    auto tx = pool().begin();
    svc::add_field_to_entity_type(tx, user_, tasks_.entity_type_id, reference_);
    svc::rename_field_on_entity_type(tx, user_, tasks_.entity_type_id, "Status", "State");
    tx.commit();
  }
  const auto stored = svc::get_entity_type(pool(), tasks_.entity_type_id, user_).field_definitions.as_array();
  // The rename keeps its place and the append goes to the end, so Title, Status becomes Title,
  // State, Project. The checks at index 1 and 2 rely on that order.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].at("name"), "State");
  EXPECT_EQ(stored[2].at("name"), "Project");
  const auto columns = snapshot();
  // The commas on both sides demand a whole column name in the middle of the joined column list; a
  // longer name that merely contains "state" would not match.
  EXPECT_NE(columns.find(",state,"), std::string::npos) << columns;
  EXPECT_NE(columns.find("project"), std::string::npos) << columns;
  // The relationship row is written by the append itself, never by this test. It must run from
  // Tasks to Projects and bear the name of the added field.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM custom_entity_relationships WHERE source_entity_type_id = $1 AND "
                      "target_entity_type_id = $2 AND name = 'Project'",
                      {pg::uuid(tasks_.entity_type_id), pg::uuid(projects_.entity_type_id)})
                .one()
                .get<std::int64_t>(0),
            1);
  EXPECT_EQ(history(), (std::vector<std::string>{"add_column", "rename_column"}));
}

TEST_F(FieldChangesInTransaction, ARefusedSecondChangeLeavesTheFirstToTheCallersRollback) {
  const auto before = snapshot();
  {
    auto tx = pool().begin();
    // This change succeeds and stays pending. The refusal that follows is caught inside the block,
    // so the service throws without ending the transaction, and it is the end of the block that
    // discards the append.
    svc::add_field_to_entity_type(tx, user_, tasks_.entity_type_id, reference_);
    try {
      svc::rename_field_on_entity_type(tx, user_, tasks_.entity_type_id, "Missing", "Other");
      // Reached only if the rename does not throw; without it a silently accepted rename would
      // skip the catch block and its checks.
      ADD_FAILURE() << "rename of a missing field went through";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::BadRequest);
      EXPECT_EQ(e.text(), "field 'Missing' not found on this entity type");
    }
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FieldChangesInTransaction, ARefusedHistoryEntryRollsBackToItsSavepointOnly) {
  // The history table refuses every entry of this type; the two changes still commit.
  const std::string id = tasks_.entity_type_id.str();
  // In Postgres an error inside a transaction blocks all further statements until a rollback to a
  // savepoint or of the whole. The trigger raises on each history insert for this type, so the
  // commit below can only keep both changes if every insert is fenced by its own savepoint. The id
  // is spliced into the text because a function body takes no bind parameters.
  pool().exec(
      "CREATE FUNCTION refuse_history() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
      "NEW.entity_type_id = '" +
      id + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_history BEFORE INSERT ON entity_type_change_history FOR EACH ROW EXECUTE "
      "FUNCTION refuse_history()");
  {
    auto tx = pool().begin();
    svc::add_field_to_entity_type(tx, user_, tasks_.entity_type_id, reference_);
    svc::rename_field_on_entity_type(tx, user_, tasks_.entity_type_id, "Status", "State");
    tx.commit();
  }
  // The trigger goes before the function, since Postgres will not drop a function that a trigger
  // still depends on.
  pool().exec("DROP TRIGGER refuse_history ON entity_type_change_history");
  pool().exec("DROP FUNCTION refuse_history()");

  // The third field proves that the append was committed, while the empty history shows that only
  // the refused entries were lost.
  EXPECT_EQ(svc::get_entity_type(pool(), tasks_.entity_type_id, user_).field_definitions.as_array().size(),
            3u);
  EXPECT_TRUE(history().empty());
}

TEST_F(FieldChangesInTransaction, ACreationAndItsUpdateRollBackOrCommitWithTheCallersTransaction) {
  // A new type, then a field list for it that adds a column, with or without a history table that
  // refuses the user's entries: the refusals only cost the entries.
  auto create_and_update = [&](bool commit) {
    auto tx = pool().begin();
    CreateEntityTypeRequest request{
        "Notes", std::nullopt,
        platform::json::parse_value(R"([{"name":"Title","field_type":"text","required":false}])")};
    const auto created = svc::create_entity_type_with_group(tx, user_, request, std::nullopt);
    svc::UpdateEntityTypeRequest update;
    update.field_definitions = platform::json::parse_value(
        R"([{"name":"Title","field_type":"text","required":false},
                                        {"name":"Body","field_type":"text","required":false}])");
    // The update finds a type that so far exists only in this transaction, and adds the body
    // column to a table that was created in it as well.
    svc::update_entity_type(tx, user_, created.entity_type_id, update);
    if (commit) tx.commit();
    return created;
  };
  // Builds "type rows | columns | history entries". Only title and body are looked for, in
  // alphabetical order, and the coalesce keeps the text from becoming NULL when the table is gone.
  // A type that was rolled back therefore reads "0 |  | 0".
  auto state_of = [&](const svc::CustomEntityType& type) {
    return pool()
        .exec(
            "SELECT (SELECT count(*) FROM custom_entity_types WHERE entity_type_id = $1) || ' | ' || "
            "coalesce((SELECT string_agg(column_name, ',' ORDER BY column_name) FROM "
            "information_schema.columns WHERE table_name = $2 AND column_name IN ('title', 'body')), '') || "
            "' | ' || (SELECT count(*) FROM entity_type_change_history WHERE entity_type_id = $1)",
            {pg::uuid(type.entity_type_id), pg::text(*type.table_name)})
        .one()
        .get<std::string>(0);
  };

  const auto dropped = create_and_update(false);
  EXPECT_EQ(state_of(dropped), "0 |  | 0");
  // to_regclass gives NULL for a name that does not exist instead of raising an error, so a
  // missing table can be tested without catching anything.
  EXPECT_FALSE(
      pool().exec("SELECT to_regclass($1) IS NOT NULL", {pg::text(*dropped.table_name)}).one().get<bool>(0));

  const auto kept = create_and_update(true);
  // One type row, both columns, and two history entries: one for the creation and one for the
  // update.
  EXPECT_EQ(state_of(kept), "1 | body,title | 2");

  // This trigger tests user_id, not the type id, because the type is created after the trigger and
  // its id cannot be known yet.
  pool().exec(
      "CREATE FUNCTION refuse_user_history() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.user_id = "
      "'" +
      user_.str() + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
  pool().exec(
      "CREATE TRIGGER refuse_user_history BEFORE INSERT ON entity_type_change_history FOR EACH ROW EXECUTE "
      "FUNCTION refuse_user_history()");
  const auto unrecorded = create_and_update(true);
  pool().exec("DROP TRIGGER refuse_user_history ON entity_type_change_history");
  pool().exec("DROP FUNCTION refuse_user_history()");
  // Same row and columns as the recorded run, but no entries: both the creation and the update
  // went on after their history insert was refused.
  EXPECT_EQ(state_of(unrecorded), "1 | body,title | 0");
}

}  // namespace
