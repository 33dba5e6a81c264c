// The reads that go through the process's entity type cache see a type changed by another
// connection on their very next request, and a user removed by hand is created again by the
// next write.
#include <gtest/gtest.h>

#include "backend/entities/api/entity_api_support.hpp"

namespace zarvo_entity_api_test {
namespace {

class CachedReadRoutes : public EntityApiSuite {
 protected:
  // The row's "data" as the route answers it, or the status when it is not 200.
  bj::value read_row(const Uuid& row) const {
    auto answer = call("GET", "/api/orchestration/rows/" + row.str());
    if (answer.status != 200) return answer.status;
    return json(answer).at("data");
  }
  // The "data" of each listed row, or the status when it is not 200.
  bj::value read_list(const Uuid& type) const {
    auto answer = call("GET", "/api/orchestration/entity-types/" + type.str() + "/rows");
    if (answer.status != 200) return answer.status;
    const auto listed = json(answer);
    bj::array out;
    for (const auto& row : listed.at("data").as_array()) out.push_back(row.at("data"));
    return out;
  }
};

TEST_F(CachedReadRoutes, ATypeChangedByAnotherConnectionIsSeenByTheNextRead) {
  const auto type = create_type("Cached", kNameField);
  const auto table = *table_of(type);
  const Uuid row =
      pool()
          .exec("INSERT INTO " + table + " (user_id, name) VALUES ($1, 'first') RETURNING row_id",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  // The second read of each goes through what the first one cached.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read_row(row).at("name"), "first");
    EXPECT_EQ(read_list(type).as_array().at(0).at("name"), "first");
  }

  auto other = pg::Connection::connect(shared_pool()->url());
  const std::string id = "'" + type.str() + "'";
  struct Step {
    std::string name;
    std::string sql;
    bj::value row;   // the row's "note" or "name" as read next, or the status
    bj::value list;  // the same through the list
  };
  // A field added, the table renamed, then the type and its table dropped, each by plain SQL.
  const std::vector<Step> steps = {
      {"field added",
       "BEGIN; ALTER TABLE " + table + " ADD COLUMN note text; UPDATE " + table +
           " SET note = 'added'; UPDATE custom_entity_types SET field_definitions = field_definitions || "
           "'[{\"name\":\"note\",\"field_type\":\"text\",\"required\":false}]'::jsonb WHERE entity_type_id "
           "= " +
           id + "; COMMIT;",
       "added", "added"},
      {"table renamed",
       "BEGIN; ALTER TABLE " + table +
           " RENAME TO cached_read_renamed; UPDATE custom_entity_types SET table_name = "
           "'cached_read_renamed' "
           "WHERE entity_type_id = " +
           id + "; UPDATE cached_read_renamed SET note = 'renamed'; COMMIT;",
       "renamed", "renamed"},
      {"type dropped",
       "BEGIN; DELETE FROM custom_entity_types WHERE entity_type_id = " + id +
           "; DROP TABLE cached_read_renamed; COMMIT;",
       404, 404},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    other->batch(step.sql);
    const auto one = read_row(row);
    const auto list = read_list(type);
    if (step.row.is_string()) {
      ASSERT_TRUE(one.is_object()) << bj::serialize(one);
      EXPECT_EQ(one.at("note"), step.row);
      ASSERT_TRUE(list.is_array()) << bj::serialize(list);
      EXPECT_EQ(list.as_array().at(0).at("note"), step.list);
    } else {
      EXPECT_EQ(one, step.row);
      EXPECT_EQ(list, step.list);
    }
  }
}

TEST_F(CachedReadRoutes, AUserRemovedBySqlIsCreatedAgainByTheirNextWrite) {
  create_type("Before", kNameField);
  ASSERT_EQ(call("GET", "/api/orchestration/entity-types").status, 200);
  pool().exec("DELETE FROM users WHERE user_id = $1", {pg::uuid(caller_)});
  ASSERT_EQ(call("GET", "/api/orchestration/entity-types").status, 200);  // a read needs no row

  auto created = call("POST", "/api/orchestration/entity-types",
                      R"({"name":"After","field_definitions":)" + std::string(kNameField) + "}");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM users WHERE user_id = $1", {pg::uuid(caller_)})
                .one()
                .get<std::int64_t>(0),
            1);
}

}  // namespace
}  // namespace zarvo_entity_api_test
