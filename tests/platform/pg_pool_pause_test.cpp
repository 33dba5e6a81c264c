// A paused pool: acquires wait until it resumes, a pause waits for the leased connections to
// come back and closes them, so no session of the pool is left on its database meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;

class PoolPause : public zarvo_test::DatabaseSuite {
 protected:
  // pg_stat_activity covers the sessions of the whole server, so a connection made outside the
  // pool can count those on the named database.
  static std::int64_t sessions_of(const std::string& application_db) {
    auto admin = pg::Connection::connect(zarvo_test::admin_url());
    return admin->exec("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {pg::text(application_db)})
        .one()
        .get<std::int64_t>(0);
  }
};

TEST_F(PoolPause, APauseWaitsForLeasesClosesThemAndHoldsNewAcquiresUntilResumed) {
  zarvo_test::TestDatabase db;
  auto pool = pg::Pool::connect(db.url(), pg::Pool::Options{.max_connections = 3});
  pool->exec("SELECT 1");  // one idle connection
  // Held through a pointer so that reset() can end the lease at a chosen moment, while the pause
  // is already waiting for it.
  auto held = std::make_unique<pg::Lease>(pool->acquire());

  auto pausing = std::async(std::launch::async, [&] { return pool->pause(30s); });
  EXPECT_EQ(pausing.wait_for(300ms), std::future_status::timeout) << "the pause waits for the lease";
  // One of three places is leased, so it is the pause and not the connection limit that holds this
  // acquire back.
  auto acquiring =
      std::async(std::launch::async, [&] { return pool->exec("SELECT 2").one().get<std::int32_t>(0); });
  held.reset();
  ASSERT_EQ(pausing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pausing.get());
  EXPECT_EQ(pool->size(), 0u);
  // size() is the pool's own account; the server's view confirms that the sessions really ended.
  EXPECT_EQ(sessions_of(db.name()), 0);
  EXPECT_EQ(acquiring.wait_for(300ms), std::future_status::timeout) << "acquires wait while paused";

  pool->resume();
  ASSERT_EQ(acquiring.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(acquiring.get(), 2);
}

TEST_F(PoolPause, APauseGivesUpAfterItsDrainTime) {
  zarvo_test::TestDatabase db;
  auto pool = pg::Pool::connect(db.url(), pg::Pool::Options{.max_connections = 2});
  auto held = pool->acquire();
  // The lease outlives the 200ms drain time, so pause() returns false. After resume() the second
  // of the two places serves the statement while the first is still held.
  EXPECT_FALSE(pool->pause(200ms));
  pool->resume();
  EXPECT_EQ(pool->exec("SELECT 3").one().get<std::int32_t>(0), 3);
}

}  // namespace
