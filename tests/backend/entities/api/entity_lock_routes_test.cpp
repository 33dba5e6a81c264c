// Edit locks over a real listener: take, refresh, refusal, expiry, release by holder and admin,
// and simultaneous takes settled by the unique type id.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "entity_api_support.hpp"
#include "error.hpp"
#include "services/entities/entity_lock_service.hpp"

namespace zarvo_entity_api_test {
namespace {

namespace locks = zarvo_backend::services::entity_lock_service;

class EntityLockRoutes : public EntityApiSuite {
 protected:
  std::string lock_path(const Uuid& type) const {
    return "/api/orchestration/entity-types/" + type.str() + "/lock";
  }
  static std::int64_t rows_of(const Uuid& type) {
    return pool()
        .exec("SELECT count(*) FROM entity_locks WHERE entity_type_id = $1", {pg::uuid(type)})
        .one()
        .get<std::int64_t>(0);
  }
  // Seconds from the database's now() to the lock's locked_until.
  static double seconds_left(const bj::value& lock) {
    return pool()
        .exec("SELECT extract(epoch FROM $1::timestamptz - now())::float8",
              {pg::text(std::string(lock.at("locked_until").as_string()))})
        .one()
        .get<double>(0);
  }
  // Whether lock `a` runs at least as long as lock `b` (both read in one statement, so no two
  // readings of now() are compared).
  static bool lasts_at_least(const bj::value& a, const bj::value& b) {
    return pool()
        .exec("SELECT $1::timestamptz >= $2::timestamptz",
              {pg::text(std::string(a.at("locked_until").as_string())),
               pg::text(std::string(b.at("locked_until").as_string()))})
        .one()
        .get<bool>(0);
  }
};

TEST_F(EntityLockRoutes, TakeRefreshRefuseExpireAndRelease) {
  const Uuid type = Uuid::v4();  // a lock needs no entity type behind its id
  auto status = call("GET", lock_path(type));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"locked":false,"lock":null})");

  auto first = call("POST", lock_path(type));
  ASSERT_EQ(first.status, 201) << first.body;
  const auto lock = json(first);
  EXPECT_EQ(lock.at("entity_type_id").as_string(), type.str());
  EXPECT_EQ(lock.at("user_id").as_string(), caller_.str());
  EXPECT_NEAR(seconds_left(lock), 1800, 30);

  auto again = call("POST", lock_path(type));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(json(again).at("lock_id"), lock.at("lock_id"));
  EXPECT_TRUE(lasts_at_least(json(again), lock));

  auto seen = json(call("GET", lock_path(type)));
  EXPECT_EQ(seen.at("locked"), true);
  EXPECT_EQ(seen.at("lock").at("lock_id"), lock.at("lock_id"));

  const Uuid other = new_user();
  {
    ScopedEnv as_other("ZARVO_ORG_USER_ID", other.str().c_str());
    auto refused = call("POST", lock_path(type));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(message(refused), "Entity type is locked by another user");
    auto not_theirs = call("DELETE", lock_path(type));
    EXPECT_EQ(not_theirs.status, 404);
    EXPECT_EQ(message(not_theirs), "not found");
    EXPECT_EQ(rows_of(type), 1);

    // Lapsed: the other user takes it with a fresh lock.
    pool().exec(
        "UPDATE entity_locks SET locked_until = now() - interval '1 second' WHERE entity_type_id = $1",
        {pg::uuid(type)});
    auto taken = call("POST", lock_path(type));
    ASSERT_EQ(taken.status, 201) << taken.body;
    EXPECT_NE(json(taken).at("lock_id"), lock.at("lock_id"));
    EXPECT_EQ(json(taken).at("user_id").as_string(), other.str());
  }

  // An admin releases another user's lock.
  const Uuid admin = new_user();
  {
    ScopedEnv as_admin("ZARVO_ORG_USER_ID", admin.str().c_str());
    ScopedEnv role("ZARVO_ORG_ROLE", "admin");
    auto released = call("DELETE", lock_path(type));
    EXPECT_EQ(released.status, 204);
    EXPECT_EQ(released.body, "");
  }
  EXPECT_EQ(rows_of(type), 0);
  EXPECT_EQ(call("DELETE", lock_path(type)).status, 404);
}

TEST_F(EntityLockRoutes, TheHolderReleasesItsOwnLock) {
  const Uuid type = Uuid::v4();
  ASSERT_EQ(call("POST", lock_path(type)).status, 201);
  EXPECT_EQ(call("DELETE", lock_path(type)).status, 204);
  EXPECT_EQ(json(call("GET", lock_path(type))).at("locked"), false);
}

TEST_F(EntityLockRoutes, AStatusRequestPurgesTheExpiredLocksOfEveryType) {
  const Uuid lapsed = Uuid::v4();
  pool().exec(
      "INSERT INTO entity_locks (entity_type_id, user_id, locked_until) VALUES ($1, $2, now() - "
      "interval '1 minute')",
      {pg::uuid(lapsed), pg::uuid(caller_)});
  ASSERT_EQ(call("GET", lock_path(Uuid::v4())).status, 200);
  EXPECT_EQ(rows_of(lapsed), 0);
}

// Twenty takes at once over HTTP by one user: one new lock, the others refresh it, none fails.
TEST_F(EntityLockRoutes, ParallelTakesGiveOneNewLock) {
  const Uuid type = Uuid::v4();
  std::vector<std::future<long>> takes;
  for (int i = 0; i < 20; ++i)
    takes.push_back(std::async(std::launch::async, [&] { return call("POST", lock_path(type)).status; }));
  int created = 0, refreshed = 0;
  for (auto& t : takes) {
    const long status = t.get();
    if (status == 201) ++created;
    if (status == 200) ++refreshed;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(refreshed, 19);
  EXPECT_EQ(rows_of(type), 1);
}

// Twenty users taking one type at once: one holds it, every other is refused with the conflict.
TEST_F(EntityLockRoutes, ParallelTakesByManyUsersGiveOneHolderAndConflicts) {
  const Uuid type = Uuid::v4();
  std::vector<Uuid> users;
  for (int i = 0; i < 20; ++i) users.push_back(new_user());
  std::vector<std::future<int>> takes;
  for (const auto& user : users)
    takes.push_back(std::async(std::launch::async, [&, user] {
      try {
        return locks::acquire_lock(pool(), type, user).created ? 201 : 200;
      } catch (const zarvo_backend::error::AppError& e) {
        return e.status();
      }
    }));
  std::map<int, int> by_status;
  for (auto& t : takes) ++by_status[t.get()];
  EXPECT_EQ(by_status[201], 1);
  EXPECT_EQ(by_status[409], 19);
  EXPECT_EQ(rows_of(type), 1);
}

}  // namespace
}  // namespace zarvo_entity_api_test
