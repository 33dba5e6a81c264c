// The reads that go through the process's entity type cache see a type changed by another
// connection on their very next request, a user removed by hand is created again by the next
// write, sessions the server ends between requests fail none of them, and the type list counts
// its rows in the statement that lists the types.
#include <gtest/gtest.h>

#include <map>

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

TEST_F(CachedReadRoutes, SessionsEndedBetweenRequestsCostNoFailedRequest) {
  const auto type = create_type("Survivor", kNameField);
  const Uuid row =
      pool()
          .exec("INSERT INTO " + *table_of(type) + " (user_id, name) VALUES ($1, 'kept') RETURNING row_id",
                {pg::uuid(caller_)})
          .one()
          .get<Uuid>(0);
  auto admin = pg::Connection::connect(shared_pool()->url());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Twice each, so the second read runs on what the first one prepared and cached.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(read_row(row), bj::value({{"name", "kept"}}));
      EXPECT_EQ(read_list(type), bj::value(bj::array{bj::object{{"name", "kept"}}}));
      auto types = call("GET", "/api/orchestration/entity-types");
      ASSERT_EQ(types.status, 200) << types.body;
      EXPECT_EQ(json(types).at(0).at("row_count"), 1);
      EXPECT_EQ(call("GET", "/health").status, 200);
    }
    // Every other session of the database ends, idle in the pool the routes use.
    const auto ended = admin
                           ->exec(
                               "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 10000)) FROM "
                               "pg_stat_activity WHERE datname = current_database() AND pid <> "
                               "pg_backend_pid()")
                           .one()
                           .get<std::int64_t>(0);
    EXPECT_GE(ended, 1);
  }
}

TEST_F(CachedReadRoutes, TheTypeListCountsEveryStorageInTheStatementThatListsTheTypes) {
  pg::Pool::Options options;
  options.max_connections = 1;
  auto single = pg::Pool::connect(shared_pool()->url(), options);
  zarvo_auth_test::RunningBackend backend(zarvo_auth_test::state_on(single));
  const auto native = create_type("Native", kNameField);
  const auto shared = create_shared_type(caller_, kNameField);
  for (int i = 0; i < 3; ++i)
    pool().exec("INSERT INTO " + *table_of(native) + " (user_id) VALUES ($1)", {pg::uuid(caller_)});
  shared_row(shared, caller_, R"({"name":"a"})");

  const auto pid = single->exec("SELECT pg_backend_pid()").one().get<std::int32_t>(0);
  const auto answer = zarvo_test::http_request("GET", backend.url("/api/orchestration/entity-types"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto listed = json(answer);
  std::map<std::string, std::int64_t> counts;
  for (const auto& t : listed.as_array())
    counts[std::string(t.at("entity_type_id").as_string())] = t.at("row_count").as_int64();
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{native.str(), 3}, {shared.str(), 1}}));
  // The pool's one session ran the listing last: no statement of its own counted the rows after.
  const auto last = pool()
                        .exec("SELECT query FROM pg_stat_activity WHERE pid = $1", {pg::int4(pid)})
                        .one()
                        .get<std::string>(0);
  EXPECT_NE(last.find("FROM custom_entity_types t WHERE user_id = $1 ORDER BY name"), std::string::npos)
      << last;
}

}  // namespace
}  // namespace zarvo_entity_api_test
