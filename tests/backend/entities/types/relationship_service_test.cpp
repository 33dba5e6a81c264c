/*
 * Runs the relationship service against a PostgreSQL database and checks both what it returns and
 * what the tables hold afterwards. Explicit relationships go through create, list and delete,
 * where a user reaches nothing that belongs to another. The sync tests pass a list of field
 * definitions and compare the stored rows before and after, matching fields to relationships by
 * source type and exact name. Row versions tell an untouched row from a rewritten one, and a table
 * lock forces two syncs to overlap.
 */
#include "services/entities/entity_relationship_service.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/json.hpp"
#include "support/pg_harness.hpp"
#include "support/test_errors.hpp"

namespace {

namespace pg = platform::pg;
namespace rel = zarvo_backend::services::entity_relationship_service;
using platform::Uuid;
using zarvo_backend::error::AppError;
using zarvo_backend::models::orchestration::CreateRelationshipRequest;
using zarvo_backend::models::orchestration::CustomEntityRelationship;
using zarvo_backend::models::orchestration::FieldDefinition;
using zarvo_backend::models::orchestration::RelationshipListResponse;
using zarvo_test::error_of;

// Field lists are written as JSON in the tests, so optional keys can simply be left out and the
// parser's defaults take part in what the sync sees.
std::vector<FieldDefinition> fields(const std::string& text) {
  return platform::json::parse<std::vector<FieldDefinition>>(text);
}

// Helpers read and write the tables directly through the suite's pool, so a check does not depend
// on the service call it is checking. Counts and reads are narrowed to a user, a type or a
// relationship made in the test itself, which keeps rows of other tests out of the numbers.
class RelationshipServiceTest : public zarvo_test::DatabaseSuite {
 protected:
  // A random id lets tests share one database without clashing. The row has to exist before types
  // are inserted for the user.
  static Uuid new_user() {
    const Uuid user = Uuid::v4();
    pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
    return user;
  }

  // The database generates the id and RETURNING hands it back. The service is bypassed, so this
  // gives a bare type row to relate, without going through field definitions.
  static Uuid new_type(const Uuid& user, std::string_view name) {
    return pool()
        .exec("INSERT INTO custom_entity_types (user_id, name) VALUES ($1, $2) RETURNING entity_type_id",
              {pg::uuid(user), pg::text(name)})
        .one()
        .get<Uuid>(0);
  }

  // Goes through the service, with the foreign key field left unset. A test that needs one builds
  // the request itself, as the "Key" case does.
  static CustomEntityRelationship create(const Uuid& user, const Uuid& source, const Uuid& target,
                                         std::string type, std::string name,
                                         std::optional<std::string> parent_side = std::nullopt) {
    return rel::create_relationship(
        pool(), user,
        CreateRelationshipRequest{source, target, std::move(type), std::move(name), std::nullopt,
                                  std::move(parent_side)});
  }

  // The statement must take one uuid as $1 and give one row with a bigint in front, which is what
  // COUNT(*) returns; one() relies on that single row.
  static std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }

  static std::int64_t relationships_of(const Uuid& user) {
    return count("SELECT COUNT(*) FROM custom_entity_relationships WHERE user_id = $1", user);
  }

  // The two row ids are random and stand for no stored row. The tests look just at which
  // relationship a link hangs on, and how many links remain after a delete or a sync.
  static Uuid link(const Uuid& relationship) {
    return pool()
        .exec(
            "INSERT INTO custom_entity_row_links (relationship_id, source_row_id, target_row_id) VALUES ($1, "
            "gen_random_uuid(), gen_random_uuid()) RETURNING link_id",
            {pg::uuid(relationship)})
        .one()
        .get<Uuid>(0);
  }

  // The relationships whose source is the type, by name, with the transaction id of their last
  // write so that a test can tell whether a row was written again.
  struct Stored {
    CustomEntityRelationship relationship;
    // PostgreSQL stamps a row version with the id of the transaction that wrote it. An UPDATE that
    // sets the same values still makes a new version, so an equal xmin shows that no write took
    // place, which comparing the columns could not.
    std::string xmin;
  };
  // A multimap, because names may repeat for one source type. find() gives just one of several
  // equal names and end() for none, so tests check the count before they follow the iterator.
  static std::multimap<std::string, Stored> stored_from(const Uuid& source) {
    std::multimap<std::string, Stored> out;
    for (auto row : pool().exec("SELECT relationship_id, user_id, source_entity_type_id, "
                                "target_entity_type_id, relationship_type, "
                                "name, foreign_key_field, parent_side, created_at, xmin::text AS xmin FROM "
                                "custom_entity_relationships WHERE source_entity_type_id = $1",
                                {pg::uuid(source)})) {
      auto r = CustomEntityRelationship::from_row(row);
      // The name is the key, so the missing ORDER BY does not matter: entries come out sorted by
      // name.
      out.emplace(r.name, Stored{r, row.get<std::string>("xmin")});
    }
    return out;
  }
};

// Walks through accepted and refused types, then the values that are stored unchecked, then a
// target that does not exist. The row count is compared around the steps, so a refusal that still
// stored something would show.
TEST_F(RelationshipServiceTest, CreateAcceptsExactlyTheThreeTypes) {
  const Uuid user = new_user();
  const Uuid a = new_type(user, "A");
  const Uuid b = new_type(user, "B");
  struct Case {
    std::string type;
    bool accepted;
  };
  // The refused values are near misses: other letter case, a trailing space, the reversed wording
  // and the empty string. They pin the comparison to exact bytes, with no trimming or case
  // folding.
  const std::vector<Case> cases = {{"one_to_one", true},
                                   {"one_to_many", true},
                                   {"many_to_many", true},
                                   {"One_To_One", false},
                                   {"one_to_one ", false},
                                   {"many_to_one", false},
                                   {"", false}};
  for (const auto& c : cases) {
    // Taken afresh in each round, since accepted cases raise the count: it is 0, 1 and 2 before
    // the three accepted ones and stays 3 through the refused ones.
    const auto before = relationships_of(user);
    if (c.accepted) {
      const auto r = create(user, a, b, c.type, "link " + c.type);
      EXPECT_EQ(r.relationship_type, c.type);
      EXPECT_EQ(r.user_id, user);
      EXPECT_EQ(r.source_entity_type_id, a);
      EXPECT_EQ(r.target_entity_type_id, b);
      EXPECT_EQ(r.name, "link " + c.type);
      EXPECT_FALSE(r.parent_side);  // kept as given: none, also for one_to_one
      EXPECT_FALSE(r.foreign_key_field);
      EXPECT_EQ(relationships_of(user), before + 1);
      continue;
    }
    const auto e = error_of([&] { create(user, a, b, c.type, "x"); });
    EXPECT_EQ(e.kind(), AppError::Kind::BadRequest) << c.type;
    EXPECT_EQ(e.text(), "relationship_type must be 'one_to_one', 'one_to_many', or 'many_to_many'");
    EXPECT_EQ(relationships_of(user), before);
  }

  // Stored as given, no check of the name or the side; the same name twice is allowed.
  const auto odd = rel::create_relationship(
      pool(), user, CreateRelationshipRequest{b, b, "many_to_many", "link one_to_one", "Key", "sideways"});
  // "sideways" is no side the sync would produce, yet create keeps it. The relationship also runs
  // from B to itself, which is allowed.
  EXPECT_EQ(odd.parent_side, "sideways");
  EXPECT_EQ(odd.foreign_key_field, "Key");

  // A type that is not the caller's is not found, and nothing is stored.
  const auto e = error_of([&] { create(user, a, Uuid::v4(), "one_to_many", "dangling"); });
  EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
  EXPECT_EQ(e.text(), "not found");
  // Three accepted cases and the odd one make 4; the dangling request added nothing.
  EXPECT_EQ(relationships_of(user), 4);
}

// The four relationships are created in the order ab, ca, bc, aa, so a newest-first list must read
// aa, bc, ca, ab. The second user's relationship must not turn up in it.
TEST_F(RelationshipServiceTest, ListsAreNewestFirstAndScopedToTheCaller) {
  const Uuid user = new_user();
  const Uuid other = new_user();
  const Uuid a = new_type(user, "A");
  const Uuid b = new_type(user, "B");
  const Uuid c = new_type(user, "C");
  const auto ab = create(user, a, b, "one_to_many", "ab");
  const auto ca = create(user, c, a, "many_to_many", "ca");
  const auto bc = create(user, b, c, "one_to_one", "bc");
  const auto aa = create(user, a, a, "one_to_many", "aa");
  const Uuid x = new_type(other, "X");
  create(other, x, x, "one_to_many", "theirs");

  // Reduces a list to its ids with the order kept, so one comparison covers content, order and
  // duplicates together.
  auto ids = [](const std::vector<CustomEntityRelationship>& list) {
    std::vector<Uuid> out;
    for (const auto& r : list) out.push_back(r.relationship_id);
    return out;
  };
  EXPECT_EQ(
      ids(rel::list_relationships(pool(), user)),
      (std::vector<Uuid>{aa.relationship_id, bc.relationship_id, ca.relationship_id, ab.relationship_id}));
  // Both directions; the relationship of A to itself once.
  EXPECT_EQ(ids(rel::list_relationships_for_entity_type(pool(), user, a)),
            (std::vector<Uuid>{aa.relationship_id, ca.relationship_id, ab.relationship_id}));
  // B is the source of bc and the target of ab, so both ends of a relationship count as belonging
  // to the type.
  EXPECT_EQ(ids(rel::list_relationships_for_entity_type(pool(), user, b)),
            (std::vector<Uuid>{bc.relationship_id, ab.relationship_id}));
  // Asking about someone else's type gives an empty list and not an error, in both directions
  // between the two users.
  EXPECT_TRUE(rel::list_relationships_for_entity_type(pool(), other, a).empty());
  EXPECT_TRUE(rel::list_relationships_for_entity_type(pool(), user, x).empty());
  // An unknown type is also just empty, and the response still carries "data" as an array rather
  // than null or a missing key.
  EXPECT_EQ(platform::json::to_string(
                RelationshipListResponse{rel::list_relationships_for_entity_type(pool(), user, Uuid::v4())}),
            R"({"data":[]})");

  // The last entry is the oldest, ab. Its creation time must equal the one create returned, so the
  // value given at creation and the one read back later agree.
  const auto listed = rel::list_relationships(pool(), user).back();
  EXPECT_EQ(listed.name, "ab");
  EXPECT_EQ(listed.parent_side, std::nullopt);
  EXPECT_EQ(listed.created_at, ab.created_at);
}

// Deleting needs the right owner as well as the right id, and takes the links of that one
// relationship along. Two relationships with the same ends show that the delete goes by id and not
// by the types involved.
TEST_F(RelationshipServiceTest, DeleteTakesTheRowLinksAndRefusesOthers) {
  const Uuid owner = new_user();
  const Uuid other = new_user();
  const Uuid a = new_type(owner, "A");
  const auto keep = create(owner, a, a, "one_to_many", "keep");
  const auto drop = create(owner, a, a, "one_to_many", "drop");
  link(keep.relationship_id);
  link(drop.relationship_id);
  link(drop.relationship_id);

  // One id exists but belongs to another user, the other id does not exist at all. Both must give
  // the same error, so the answer does not reveal whether a foreign id is in use.
  for (const auto& [id, user] :
       std::vector<std::pair<Uuid, Uuid>>{{keep.relationship_id, other}, {Uuid::v4(), owner}}) {
    const auto e = error_of([&] { rel::delete_relationship(pool(), id, user); });
    EXPECT_EQ(e.kind(), AppError::Kind::NotFound);
    EXPECT_EQ(e.text(), "not found");
  }
  EXPECT_EQ(relationships_of(owner), 2);

  rel::delete_relationship(pool(), drop.relationship_id, owner);
  EXPECT_EQ(relationships_of(owner), 1);
  const std::string links = "SELECT COUNT(*) FROM custom_entity_row_links WHERE relationship_id = $1";
  // Of the three links, two hung on "drop" and go with it, while the single one on "keep" stays.
  EXPECT_EQ(count(links, drop.relationship_id), 0);
  EXPECT_EQ(count(links, keep.relationship_id), 1);
  // Deleting twice is an error the second time, not a silent success.
  EXPECT_EQ(error_of([&] { rel::delete_relationship(pool(), drop.relationship_id, owner); }).kind(),
            AppError::Kind::NotFound);
}

// Follows one field list through three syncs: the first creates, the second has nothing to do, the
// third finds no references and clears what came from the type.
TEST_F(RelationshipServiceTest, SyncDerivesOneRelationshipPerReferenceField) {
  const Uuid user = new_user();
  const Uuid a = new_type(user, "A");
  const Uuid b = new_type(user, "B");
  // Gives the key, the quoted id of B and the closing quote. It is spliced in as the last or a
  // middle member of a field object, so the text around it has to supply the commas.
  const std::string ref = R"("reference_entity_type_id":")" + b.str() + R"(")";
  struct Expected {
    std::string type;
    std::optional<std::string> foreign_key_field, parent_side;
  };
  // Without a cardinality a reference becomes many_to_many with no parent side. For one_to_many
  // and one_to_one a missing side becomes "target", as in "Many" and "One"; a given side is kept,
  // even for many_to_many. "Title" refers to nothing and has no entry here, so six fields give
  // five relationships.
  const std::map<std::string, Expected> expected = {
      {"Plain", {"many_to_many", std::nullopt, std::nullopt}},
      {"Many", {"one_to_many", "Code", "target"}},
      {"One", {"one_to_one", std::nullopt, "target"}},
      {"Sided", {"one_to_many", std::nullopt, "source"}},
      {"ManySided", {"many_to_many", std::nullopt, "source"}},
  };
  const auto list = fields(R"([
      {"name":"Title","field_type":"text","required":false},
      {"name":"Plain","field_type":"text","required":false,)" +
                           ref + R"(},
      {"name":"Many","field_type":"select","required":false,)" +
                           ref + R"(,"reference_cardinality":"one_to_many","reference_target_field":"Code"},
      {"name":"One","field_type":"text","required":false,)" +
                           ref + R"(,"reference_cardinality":"one_to_one"},
      {"name":"Sided","field_type":"text","required":false,)" +
                           ref + R"(,"reference_cardinality":"one_to_many","reference_parent_side":"source"},
      {"name":"ManySided","field_type":"text","required":false,)" +
                           ref + R"(,"reference_parent_side":"source"}])");

  rel::sync_relationships_from_fields(pool(), user, a, list);
  const auto first = stored_from(a);
  ASSERT_EQ(first.size(), expected.size());
  for (const auto& [name, want] : expected) {
    // Has to stop the test when it fails, because the next line follows the iterator that find()
    // returns.
    ASSERT_EQ(first.count(name), 1u) << name;
    const auto& r = first.find(name)->second.relationship;
    EXPECT_EQ(r.user_id, user);
    EXPECT_EQ(r.target_entity_type_id, b) << name;
    EXPECT_EQ(r.relationship_type, want.type) << name;
    EXPECT_EQ(r.foreign_key_field, want.foreign_key_field) << name;
    EXPECT_EQ(r.parent_side, want.parent_side) << name;
  }

  // Unchanged fields: nothing is written again.
  rel::sync_relationships_from_fields(pool(), user, a, list);
  const auto second = stored_from(a);
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [name, s] : first) {
    // Equal ids alone would also hold after a needless UPDATE; the equal xmin rules that out too.
    EXPECT_EQ(second.find(name)->second.xmin, s.xmin) << name;
    EXPECT_EQ(second.find(name)->second.relationship.relationship_id, s.relationship.relationship_id);
  }

  // No reference fields: every relationship from the type goes, those into it stay.
  const auto into = create(user, b, a, "one_to_many", "Plain");
  rel::sync_relationships_from_fields(pool(), user, a,
                                      fields(R"([{"name":"Title","field_type":"text","required":false}])"));
  // The relationship from B shares the name "Plain" with a field that was synced before, yet it
  // survives: the sync looks at the source type, and A is merely its target.
  EXPECT_TRUE(stored_from(a).empty());
  EXPECT_EQ(rel::list_relationships_for_entity_type(pool(), user, a).size(), 1u);
  EXPECT_EQ(rel::list_relationships_for_entity_type(pool(), user, a)[0].relationship_id,
            into.relationship_id);
}

// One field, "Owner", is retargeted, removed and added again beside relationships created by hand.
// The steps build on each other's rows, so the expected counts depend on their order.
TEST_F(RelationshipServiceTest, SyncUpdatesInPlaceAndRemovesOnlyTheOnesAFieldMade) {
  const Uuid user = new_user();
  const Uuid a = new_type(user, "A");
  const Uuid b = new_type(user, "B");
  const Uuid c = new_type(user, "C");
  // The extra text lands behind the closing quote of the target id and must therefore begin with a
  // comma when it is not empty.
  auto owner_field = [](const Uuid& target, std::string_view extra = "") {
    return R"({"name":"Owner","field_type":"text","required":false,"reference_entity_type_id":")" +
           target.str() + "\"" + std::string(extra) + "}";
  };
  rel::sync_relationships_from_fields(pool(), user, a, fields("[" + owner_field(b) + "]"));
  // Copied out by value, since the map returned by stored_from() is gone at the end of the
  // statement.
  const auto before = stored_from(a).find("Owner")->second.relationship;

  // Created on their own under names that are no reference field: they stay, links and all.
  const auto explicit_owner = create(user, a, c, "one_to_one", "Owner ", "source");
  const auto manual = create(user, a, b, "many_to_many", "Manual");
  link(manual.relationship_id);

  // Only the target changes: same id and creation time, all four columns written.
  rel::sync_relationships_from_fields(pool(), user, a, fields("[" + owner_field(c) + "]"));
  auto now = stored_from(a);
  ASSERT_EQ(now.count("Owner"), 1u);
  // Refers into the map held by "now", so it is good until that map is assigned again further
  // down.
  const auto& after = now.find("Owner")->second.relationship;
  EXPECT_EQ(after.relationship_id, before.relationship_id);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.target_entity_type_id, c);
  EXPECT_EQ(after.relationship_type, "many_to_many");
  EXPECT_FALSE(after.parent_side);
  // "Owner " differs from "Owner" by one byte: not the field's, and not removed either.
  EXPECT_EQ(now.size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_row_links WHERE relationship_id = $1",
                  manual.relationship_id),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM custom_entity_relationships WHERE relationship_id = $1",
                  explicit_owner.relationship_id),
            1);

  // The field goes: the relationship it made goes with it, the explicit ones stay.
  rel::sync_relationships_from_fields(pool(), user, a, fields("[]"));
  now = stored_from(a);
  EXPECT_EQ(now.count("Owner"), 0u);
  EXPECT_EQ(now.size(), 2u);

  // An explicit relationship under the field's exact name is overwritten with the field's values,
  // and stays explicit: removing the field later leaves it.
  const auto taken = create(user, a, b, "one_to_one", "Owner", "source");
  rel::sync_relationships_from_fields(
      pool(), user, a, fields("[" + owner_field(c, R"(,"reference_cardinality":"one_to_many")") + "]"));
  now = stored_from(a);
  ASSERT_EQ(now.count("Owner"), 1u);
  const auto& owner = now.find("Owner")->second.relationship;
  // The id is that of the explicit row while target, type and side are the field's: the row was
  // updated, not replaced. Its side "source" gave way to "target", the default for one_to_many.
  EXPECT_EQ(owner.relationship_id, taken.relationship_id);
  EXPECT_EQ(owner.target_entity_type_id, c);
  EXPECT_EQ(owner.relationship_type, "one_to_many");
  EXPECT_EQ(owner.parent_side, "target");

  // A second relationship under the same name, both differing from the field: one of the two
  // follows the field, the other is neither updated nor deleted.
  create(user, a, b, "one_to_one", "Owner");
  const auto twin_xmin = stored_from(a);
  rel::sync_relationships_from_fields(pool(), user, a, fields("[" + owner_field(b) + "]"));
  now = stored_from(a);
  ASSERT_EQ(now.count("Owner"), 2u);
  int rewritten = 0;
  for (const auto& [name, s] : now) {
    // Old and new rows are paired by id, as the name no longer tells the two apart. The loop also
    // covers "Owner " and "Manual", so a write to one of those would raise the count above 1.
    for (const auto& [_, old] : twin_xmin)
      if (old.relationship.relationship_id == s.relationship.relationship_id && old.xmin != s.xmin)
        ++rewritten;
  }
  EXPECT_EQ(rewritten, 1);
}

// Two syncs of one type's fields at once, both past their read of the stored relationships before
// either writes: the type ends with one relationship for its reference field, not two.
TEST_F(RelationshipServiceTest, TwoSyncsOfOneTypeAtOnceStoreOneRelationshipPerField) {
  // A race that depended on timing would seldom show, so a table lock holds both syncs at their
  // write and releases them together.
  const Uuid user = new_user();
  const Uuid a = new_type(user, "A");
  const Uuid b = new_type(user, "B");
  const auto list = fields(R"([{"name":"Owner","field_type":"text","required":false,)"
                           R"("reference_entity_type_id":")" +
                           b.str() + R"("}])");

  // Reads of the table go on, writes wait until the hold ends.
  auto hold = pool().begin();
  // The lock lasts until its transaction ends, hence the explicit begin. SHARE mode conflicts with
  // the lock that INSERT, UPDATE and DELETE take, but not with that of a plain SELECT.
  hold.exec("LOCK TABLE custom_entity_relationships IN SHARE MODE");
  std::vector<std::future<std::string>> syncs;
  for (int i = 0; i < 2; ++i)
    syncs.push_back(std::async(std::launch::async, [&] {
      // The error is turned into text so that a failing sync shows its message in the comparison
      // below instead of throwing out of get().
      try {
        rel::sync_relationships_from_fields(pool(), user, a, list);
        return std::string("ok");
      } catch (const AppError& e) {
        return e.display();
      }
    }));
  // Must come before the commit: releasing the lock earlier could let one sync finish before the
  // other has read anything. The async launch policy matters here too, as a deferred task would
  // not start until get() and nothing would be waiting.
  zarvo_test::wait_for_lock_waits(url(), 2);
  hold.commit();
  // Waits for both syncs before the table is read. The one that comes second must succeed as well,
  // not fail on a conflict.
  for (auto& s : syncs) EXPECT_EQ(s.get(), "ok");

  const auto now = stored_from(a);
  EXPECT_EQ(now.count("Owner"), 1u);
  EXPECT_EQ(now.size(), 1u);
}

// The middle one of three fields carries a cardinality that the table refuses. What is stored
// afterwards shows how far the sync came and that its earlier writes are not rolled back.
TEST_F(RelationshipServiceTest, SyncStopsAtTheFirstFailingStatement) {
  const Uuid user = new_user();
  const Uuid a = new_type(user, "A");
  const Uuid b = new_type(user, "B");
  const auto stale = create(user, a, b, "one_to_many", "Stale");
  const std::string ref = R"("reference_entity_type_id":")" + b.str() + R"(")";
  const auto list = fields(R"([
      {"name":"First","field_type":"text","required":false,)" +
                           ref + R"(},
      {"name":"Bad","field_type":"text","required":false,)" +
                           ref + R"(,"reference_cardinality":"many_to_one"},
      {"name":"Last","field_type":"text","required":false,)" +
                           ref + R"(}])");

  const auto e = error_of([&] { rel::sync_relationships_from_fields(pool(), user, a, list); });
  // Unlike create, which answers a wrong type with BadRequest, the sync hands the value to the
  // database, and the CHECK constraint named in the message refuses it.
  EXPECT_EQ(e.kind(), AppError::Kind::Database);
  EXPECT_NE(e.text().find("custom_entity_relationships_relationship_type_check"), std::string::npos)
      << e.text();
  const auto now = stored_from(a);
  // "First" was written before the failure and stays, and "Last" was not reached. "Stale" matches
  // no field but is still there, so removing leftovers comes after the fields are written.
  EXPECT_EQ(now.count("First"), 1u);
  EXPECT_EQ(now.count("Bad"), 0u);
  EXPECT_EQ(now.count("Last"), 0u);
  ASSERT_EQ(now.count("Stale"), 1u);
  EXPECT_EQ(now.find("Stale")->second.relationship.relationship_id, stale.relationship_id);
}

}  // namespace
