// The relationship routes over a real listener: the kind check, both types the caller's, the link
// counts, the delete with its links, and the sync that keeps references to other users' types out.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "entity_api_support.hpp"
#include "support/log_capture.hpp"

namespace zarvo_entity_api_test {
namespace {

// Checks the relationship routes from creation to deletion, together with the relationships that
// arise when a type is created with reference fields. Both ends of a relationship must be types of
// the caller, and a refusal must leave no row, so many checks pair an HTTP status with a count in
// the database. One test holds a database transaction open while a request runs in a second
// thread, to fix the order of a deletion and a creation.
class RelationshipRoutes : public EntityApiSuite {
 protected:
  // Any text can be sent as the kind, including invalid ones. extra is pasted before the closing
  // brace and must start with a comma when it is not empty.
  std::string create_body(const Uuid& source, const Uuid& target, const std::string& kind,
                          const std::string& extra = "") const {
    return R"({"source_entity_type_id":")" + source.str() + R"(","target_entity_type_id":")" + target.str() +
           R"(","relationship_type":")" + kind + R"(","name":"owner")" + extra + "}";
  }
  // The statement must take the id as its single parameter and return one number, as a count(*)
  // does.
  static std::int64_t count(const std::string& sql, const Uuid& id) {
    return pool().exec(sql, {pg::uuid(id)}).one().get<std::int64_t>(0);
  }
};

TEST_F(RelationshipRoutes, CreateChecksTheKindAndThatBothTypesAreTheCallers) {
  const auto a = create_type("Alpha", kNameField);
  const auto b = create_type("Beta", kNameField);
  const Uuid other = new_user();
  const auto foreign = create_shared_type(other, kNameField);

  auto made = call("POST", "/api/orchestration/relationships", create_body(a, b, "one_to_one"));
  ASSERT_EQ(made.status, 201) << made.body;
  const auto record = json(made).as_object();
  std::vector<std::string> keys;
  // A JSON object is walked in the order its members were inserted, so comparing the lists pins
  // the order of the members as well as their names.
  for (const auto& m : record) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"relationship_id", "user_id", "source_entity_type_id",
                                            "target_entity_type_id", "relationship_type", "name",
                                            "foreign_key_field", "parent_side", "created_at"}));
  EXPECT_TRUE(record.at("foreign_key_field").is_null());
  EXPECT_TRUE(record.at("parent_side").is_null());
  // A type may be related to itself, and an explicit null for foreign_key_field is accepted like
  // an absent one.
  EXPECT_EQ(call("POST", "/api/orchestration/relationships",
                 create_body(a, a, "many_to_many", R"(,"foreign_key_field":null,"parent_side":"side")"))
                .status,
            201);

  // The kind must match exactly: other case, hyphens, the reversed direction and the empty text
  // are all refused.
  for (const char* kind : {"One_To_Many", "one-to-many", "many_to_one", ""}) {
    SCOPED_TRACE(kind);
    auto refused = call("POST", "/api/orchestration/relationships", create_body(a, b, kind));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(message(refused), "relationship_type must be 'one_to_one', 'one_to_many', or 'many_to_many'");
  }
  // Another user's type or no type at all, as source or target: not found, nothing stored.
  for (const auto& [source, target] :
       std::vector<std::pair<Uuid, Uuid>>{{a, foreign}, {foreign, a}, {a, Uuid::v4()}, {Uuid::v4(), b}}) {
    auto refused =
        call("POST", "/api/orchestration/relationships", create_body(source, target, "one_to_many"));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(message(refused), "not found");
  }
  // The two are the one_to_one and the many_to_many from above; the four refused kinds and four
  // refused pairs have added nothing.
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1", caller_), 2);
  EXPECT_EQ(
      count("SELECT count(*) FROM custom_entity_relationships WHERE target_entity_type_id = $1", foreign), 0);

  // Leaving the kind out fails while the body is read, hence 422, whereas the empty kind above was
  // read and then refused with 400.
  auto missing = call("POST", "/api/orchestration/relationships",
                      R"({"source_entity_type_id":")" + a.str() + R"(","target_entity_type_id":")" + b.str() +
                          R"(","name":"x"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body.rfind("Failed to deserialize the JSON body into the target type", 0), 0u);
}

// A create while the deletion of its target type holds the type: once the deletion commits, the
// create answers that the type is not found and nothing is stored.
TEST_F(RelationshipRoutes, ACreateRacingTheDeletionOfItsTypeAnswersNotFound) {
  const auto a = create_type("Alpha", kNameField);
  const auto b = create_type("Beta", kNameField);

  // The transaction stays open on purpose: its uncommitted delete keeps the row of Beta locked
  // until the commit below.
  auto deletion = pool().begin();
  deletion.exec("DELETE FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(b)});
  // Needs its own thread, because the request cannot finish before the commit that this thread
  // still has to make.
  auto create = std::async(std::launch::async, [&] {
    return call("POST", "/api/orchestration/relationships", create_body(a, b, "one_to_many"));
  });
  // The create has found both types and waits at its insert for the deletion's row lock.
  zarvo_test::wait_for_lock_waits(url());
  // Must come after the wait. An earlier commit would let the create miss the type at its first
  // lookup, and the late failure at the insert would go untested.
  deletion.commit();

  const auto answer = create.get();
  EXPECT_EQ(answer.status, 404) << answer.body;
  EXPECT_EQ(message(answer), "not found");
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_relationships WHERE user_id = $1", caller_), 0);
}

TEST_F(RelationshipRoutes, ListsCountsAndDeleteTakesTheLinks) {
  EXPECT_EQ(call("GET", "/api/orchestration/relationships").body, R"({"data":[]})");
  EXPECT_EQ(call("GET", "/api/orchestration/relationships/counts").body, R"({"data":[]})");

  const auto a = create_type("Alpha", kNameField);
  const auto b = create_type("Beta", kNameField);
  const auto first =
      json(call("POST", "/api/orchestration/relationships", create_body(a, b, "many_to_many")));
  // Same pair, kind and name as the first: duplicates are allowed and get ids of their own.
  const auto second =
      json(call("POST", "/api/orchestration/relationships", create_body(a, b, "many_to_many")));
  const std::string first_id(first.at("relationship_id").as_string());
  const std::string second_id(second.at("relationship_id").as_string());
  EXPECT_NE(first_id, second_id);
  // The links use random row ids, so no rows have to exist. Only the first relationship gets
  // links, which sets the counts apart.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call("POST", "/api/orchestration/relationships/" + first_id + "/links",
                   R"({"source_row_id":")" + Uuid::v4().str() + R"(","target_row_id":")" + Uuid::v4().str() +
                       R"("})")
                  .status,
              201);

  const auto list = json(call("GET", "/api/orchestration/relationships")).at("data").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("relationship_id").as_string(), second_id);  // newest first

  // A map makes the comparison independent of the order in which the counts arrive. The entry of 0
  // requires that a relationship without links is listed too.
  std::map<std::string, std::int64_t> counts;
  const auto count_list = json(call("GET", "/api/orchestration/relationships/counts"));
  for (const auto& c : count_list.at("data").as_array())
    counts[std::string(c.at("relationship_id").as_string())] = c.at("link_count").as_int64();
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{first_id, 3}, {second_id, 0}}));

  // Beta is the target of both relationships and the source of none, so this route must look at
  // both ends.
  const auto for_b = json(call("GET", "/api/orchestration/entity-types/" + b.str() + "/relationships"));
  EXPECT_EQ(for_b.at("data").as_array().size(), 2u);
  // An unknown type gives an empty list here, not a 404.
  EXPECT_EQ(call("GET", "/api/orchestration/entity-types/" + Uuid::v4().str() + "/relationships").body,
            R"({"data":[]})");

  EXPECT_EQ(call("DELETE", "/api/orchestration/relationships/" + first_id).status, 204);
  // Counts in the table itself, because the three links can no longer be reached through their
  // relationship.
  EXPECT_EQ(count("SELECT count(*) FROM custom_entity_row_links WHERE relationship_id = $1",
                  *Uuid::parse(first_id)),
            0);
  auto again = call("DELETE", "/api/orchestration/relationships/" + first_id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(message(again), "not found");
  EXPECT_EQ(call("DELETE", "/api/orchestration/relationships/not-a-uuid").body.rfind("Invalid URL: ", 0), 0u);

  // Another user sees none of them and cannot delete them.
  ScopedEnv as_other("ZARVO_ORG_USER_ID", new_user().str().c_str());
  EXPECT_EQ(call("GET", "/api/orchestration/relationships").body, R"({"data":[]})");
  // The second relationship was not deleted above, so this 404 is due to its owner.
  EXPECT_EQ(call("DELETE", "/api/orchestration/relationships/" + second_id).status, 404);
}

TEST_F(RelationshipRoutes, ATypesReferenceToAnotherUsersTypeMakesNoRelationship) {
  const Uuid other = new_user();
  const auto foreign = create_shared_type(other, kNameField);
  const auto own = create_type("Own", kNameField);
  // Must exist before the type is created, since the message is logged during that call.
  zarvo_test::LogCapture log;
  // The two fields differ only in the owner of the type they refer to, so ownership alone can
  // explain a different outcome.
  const auto fields =
      R"([{"name":"mine","field_type":"text","required":false,"reference_entity_type_id":")" + own.str() +
      R"("},{"name":"theirs","field_type":"text","required":false,"reference_entity_type_id":")" +
      foreign.str() + R"("}])";
  // The foreign reference does not make the creation fail; it is left out when the relationships
  // are made.
  const auto type = create_type("Tasks", fields);
  const auto rels = json(call("GET", "/api/orchestration/entity-types/" + type.str() + "/relationships"));
  ASSERT_EQ(rels.at("data").as_array().size(), 1u);
  // The relationship takes the name of its field, which shows that the caller's own reference was
  // the one kept.
  EXPECT_EQ(rels.at("data").at(0).at("name").as_string(), "mine");
  EXPECT_EQ(
      count("SELECT count(*) FROM custom_entity_relationships WHERE target_entity_type_id = $1", foreign), 0);
  // The skipped reference leaves a trace in the log with field and type, as the answer to the
  // request does not report it.
  EXPECT_TRUE(log.contains("reference field 'theirs' of entity type " + type.str()));
}

}  // namespace
}  // namespace zarvo_entity_api_test
