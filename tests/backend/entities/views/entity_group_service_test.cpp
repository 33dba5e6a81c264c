/*
 * Checks that entity groups are stored as given, listed by name and reachable by their owner
 * alone, and what happens to linked rows when something is deleted. Groups are made, read and
 * removed through the service, while users, types and blueprints are inserted with SQL as
 * surroundings for them. Links are looser than ownership: deleting a blueprint or a group clears
 * the reference to it and keeps the row that held it. Users are new in each test, so lists can be
 * compared in full.
 */
#include "services/entities/entity_group_service.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "services/entities/entity_type_service.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace groups = zarvo_backend::services::entity_group_service;
namespace types = zarvo_backend::services::entity_type_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateEntityGroupRequest;
using zarvo_backend::models::orchestration::EntityGroup;
using zarvo_test::error_of;

class EntityGroupServiceTest : public zarvo_test::DatabaseSuite {
 protected:
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // Writes group_id straight into the row, so the type is in the group without a service call
  // taking part.
  static Uuid new_type(const Uuid& user, std::string_view name, const Uuid& group) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_types (user_id, name, group_id) VALUES ($1, $2, $3) RETURNING "
            "entity_type_id",
            {pg::uuid(user), pg::text(name), pg::uuid(group)})
        .one()
        .get<Uuid>(0);
  }

  // The empty members are the description, the icon and the source blueprint, so the group has
  // just a name.
  static EntityGroup create(const Uuid& user, std::string name) {
    return groups::create_group(pool(), user, CreateEntityGroupRequest{std::move(name), {}, {}, {}});
  }

  // Keeps the order and the repeats of list_groups, so a comparison with its result checks the
  // sorting too.
  static std::vector<std::string> names(const Uuid& user) {
    std::vector<std::string> out;
    for (const auto& g : groups::list_groups(pool(), user)) out.push_back(g.name);
    return out;
  }
};

TEST_F(EntityGroupServiceTest, ListIsTheCallersGroupsByName) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  EXPECT_TRUE(groups::list_groups(pool(), user).empty());

  // Created out of alphabetical order, so the expected list cannot come from insertion order.
  create(user, "Sales");
  create(user, "CRM");
  create(user, "Marketing");
  create(other, "Accounts");
  EXPECT_EQ(names(user), (std::vector<std::string>{"CRM", "Marketing", "Sales"}));
  EXPECT_EQ(names(other), (std::vector<std::string>{"Accounts"}));
}

TEST_F(EntityGroupServiceTest, CreateStoresTheRequestUnchanged) {
  const Uuid user = new_user();
  // Inserted directly, so the empty manifest does not pass through blueprint_service, which
  // refuses one without a name. The group needs just an existing id to point to.
  const Uuid blueprint = pool()
                             .exec(
                                 "INSERT INTO orchestration_blueprints (user_id, name, manifest) VALUES ($1, "
                                 "'Kit', '{}') RETURNING blueprint_id",
                                 {pg::uuid(user)})
                             .one()
                             .get<Uuid>(0);

  // The blanks around the name and the icon outside ASCII are there to show that nothing is
  // trimmed or re-encoded.
  const auto full =
      groups::create_group(pool(), user, CreateEntityGroupRequest{" Ops ", "Day to day", "🛠", blueprint});
  EXPECT_EQ(full.user_id, user);
  EXPECT_EQ(full.name, " Ops ");
  EXPECT_EQ(full.description, "Day to day");
  EXPECT_EQ(full.icon, "🛠");
  EXPECT_EQ(full.source_blueprint_id, blueprint);
  // A group that has not been changed since creation carries the same time in both columns.
  EXPECT_EQ(full.created_at, full.updated_at);

  // Absent optional members are stored as NULL; an empty name and a repeated name are accepted.
  const auto bare = create(user, "");
  // Group names need not be unique for a user, unlike custom field type names; the ids tell the
  // two groups apart.
  const auto twin = create(user, " Ops ");
  EXPECT_NE(twin.group_id, full.group_id);
  // Asks the table itself, which tells NULL from an empty string without depending on how the
  // service maps either.
  const auto row = pool()
                       .exec(
                           "SELECT description IS NULL, icon IS NULL, source_blueprint_id IS NULL FROM "
                           "entity_groups WHERE group_id = $1",
                           {pg::uuid(bare.group_id)})
                       .one();
  EXPECT_TRUE(row.get<bool>(0));
  EXPECT_TRUE(row.get<bool>(1));
  EXPECT_TRUE(row.get<bool>(2));
  // Both " Ops " groups are listed, and the empty name sorts before them.
  EXPECT_EQ(names(user), (std::vector<std::string>{"", " Ops ", " Ops "}));

  // The returned group is what a later read gives.
  const auto read = groups::get_group(pool(), full.group_id, user);
  EXPECT_EQ(read.name, full.name);
  EXPECT_EQ(read.icon, full.icon);
  EXPECT_EQ(read.source_blueprint_id, blueprint);
  EXPECT_EQ(read.created_at, full.created_at);

  // Deleting the blueprint only clears the group's link to it.
  pool().exec("DELETE FROM orchestration_blueprints WHERE blueprint_id = $1", {pg::uuid(blueprint)});
  // That get_group returns at all shows the group outlived its blueprint.
  EXPECT_EQ(groups::get_group(pool(), full.group_id, user).source_blueprint_id, std::nullopt);
}

TEST_F(EntityGroupServiceTest, UnknownBlueprintIsADatabaseError) {
  const Uuid user = new_user();
  const auto e = error_of([&] {
    groups::create_group(pool(), user, CreateEntityGroupRequest{"G", {}, {}, Uuid::v4()});
  });
  // The unknown blueprint id is not checked for beforehand with an error of its own; the refusal
  // comes from the database and its text names the table.
  EXPECT_EQ(e.kind(), AppError::Kind::Database);
  EXPECT_NE(e.text().find("entity_groups"), std::string::npos) << e.text();
  // The failed create left no group behind.
  EXPECT_TRUE(groups::list_groups(pool(), user).empty());
}

TEST_F(EntityGroupServiceTest, GetAndDeleteAreScopedByUser) {
  const Uuid owner = new_user();
  const Uuid stranger = new_user();
  const auto group = create(owner, "Mine");

  struct Case {
    const char* what;
    Uuid id;
    Uuid user;
  };
  // Get and delete must answer the same for both cases, so the reply does not reveal whether the
  // id exists for someone else.
  for (const Case& c :
       {Case{"another user's group", group.group_id, stranger}, Case{"missing id", Uuid::v4(), owner}}) {
    const auto g = error_of([&] { groups::get_group(pool(), c.id, c.user); });
    EXPECT_EQ(g.kind(), AppError::Kind::NotFound) << c.what;
    EXPECT_EQ(g.text(), "not found") << c.what;
    const auto d = error_of([&] { groups::delete_group(pool(), c.id, c.user); });
    EXPECT_EQ(d.kind(), AppError::Kind::NotFound) << c.what;
    EXPECT_EQ(d.text(), "not found") << c.what;
  }
  // The stranger's delete above must have been refused in fact and not just in its reply, so the
  // group is still there for its owner.
  EXPECT_EQ(groups::get_group(pool(), group.group_id, owner).name, "Mine");

  groups::delete_group(pool(), group.group_id, owner);
  // Deleting twice is an error, not a silent success: the second call finds no row.
  EXPECT_EQ(error_of([&] { groups::delete_group(pool(), group.group_id, owner); }).kind(),
            AppError::Kind::NotFound);
  EXPECT_EQ(error_of([&] { groups::get_group(pool(), group.group_id, owner); }).kind(),
            AppError::Kind::NotFound);
  EXPECT_TRUE(groups::list_groups(pool(), owner).empty());
}

TEST_F(EntityGroupServiceTest, DeletingAGroupLeavesItsTypesUngrouped) {
  const Uuid user = new_user();
  const auto group = create(user, "Projects");
  // A second group with a type of its own shows that the delete touches no links but those to the
  // deleted group.
  const auto keep = create(user, "Other");
  const Uuid tasks = new_type(user, "Tasks", group.group_id);
  const Uuid other = new_type(user, "Notes", keep.group_id);

  groups::delete_group(pool(), group.group_id, user);

  const auto listed = types::list_entity_types(pool(), user);
  // Both types survive; removing the group does not remove what was in it.
  ASSERT_EQ(listed.data.size(), 2u);
  const auto stored = types::get_entity_type(pool(), tasks, user);
  EXPECT_EQ(stored.name, "Tasks");
  // The link is cleared rather than left pointing to a group that is gone.
  EXPECT_EQ(stored.group_id, std::nullopt);
  EXPECT_EQ(types::get_entity_type(pool(), other, user).group_id, keep.group_id);
}

}  // namespace
