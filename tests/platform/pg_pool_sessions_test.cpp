// The pool and sessions the server ends: a session terminated while idle is replaced without a
// failed statement and without a test round trip per checkout, the warmest session is handed out
// first while one left idle is closed, and a statement that reached the server is never sent a
// second time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;

class PoolSessions : public zarvo_test::DatabaseSuite {
 protected:
  static std::shared_ptr<pg::Pool> one_connection_pool() {
    pg::Pool::Options options;
    options.max_connections = 1;
    return pg::Pool::connect(url(), options);
  }
  // Ends a session from another connection and waits until it is gone.
  static void terminate(std::int32_t pid) {
    auto admin = pg::Connection::connect(url());
    ASSERT_TRUE(admin->exec("SELECT pg_terminate_backend($1, 10000)", {pg::int4(pid)}).one().get<bool>(0));
  }
  static std::int32_t backend_pid(pg::Pool& pool) {
    return pool.exec("SELECT pg_backend_pid()").one().get<std::int32_t>(0);
  }
};

TEST_F(PoolSessions, ASessionTerminatedBetweenTwoStatementsCostsNoFailedStatement) {
  auto pool = one_connection_pool();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const auto before = backend_pid(*pool);
    terminate(before);
    // A plain statement, a transaction and a lease, each after a termination.
    EXPECT_NE(backend_pid(*pool), before);
    terminate(backend_pid(*pool));
    {
      auto tx = pool->begin();
      EXPECT_EQ(tx.exec("SELECT 1").one().get<std::int32_t>(0), 1);
      tx.commit();
    }
    terminate(backend_pid(*pool));
    auto lease = pool->acquire();
    EXPECT_EQ(lease->exec("SELECT 2").one().get<std::int32_t>(0), 2);
  }
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolSessions, AConnectionInUseIsHandedOutAgainWithoutATestRoundTrip) {
  auto pool = one_connection_pool();
  const auto pid = backend_pid(*pool);
  for (int i = 0; i < 20; ++i) pool->exec("SELECT 1");
  // pg_stat_activity.query holds the session's last statement: a test query sent at checkout
  // would show as ''.
  {
    auto lease = pool->acquire();
    auto stats = pg::Connection::connect(url());
    EXPECT_EQ(stats->exec("SELECT query FROM pg_stat_activity WHERE pid = $1", {pg::int4(pid)})
                  .one()
                  .get<std::string>(0),
              "SELECT 1");
  }
  EXPECT_EQ(backend_pid(*pool), pid);
}

TEST_F(PoolSessions, TheConnectionGivenBackLastGoesOutFirstAndOneLeftIdleIsClosed) {
  pg::Pool::Options options;
  options.max_connections = 2;
  options.idle_timeout = std::chrono::milliseconds(300);
  auto pool = pg::Pool::connect(url(), options);
  auto pid_of = [](pg::Lease& lease) {
    return lease->exec("SELECT pg_backend_pid()").one().get<std::int32_t>(0);
  };
  std::int32_t unused = 0, busy = 0;
  {
    std::optional<pg::Lease> first(pool->acquire());
    std::optional<pg::Lease> second(pool->acquire());
    unused = pid_of(*first);
    busy = pid_of(*second);
    first.reset();
    second.reset();  // given back last
  }
  ASSERT_EQ(pool->size(), 2u);
  // A steady caller gets the same session every time; the other stays idle until it is closed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (std::chrono::steady_clock::now() < until) {
    auto lease = pool->acquire();
    EXPECT_EQ(pid_of(lease), busy);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pool->size(), 1u);
  auto stats = pg::Connection::connect(url());
  EXPECT_EQ(stats->exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pg::int4(unused)})
                .one()
                .get<std::int64_t>(0),
            0)
      << "the idle session was closed";
}

TEST_F(PoolSessions, AStatementWhoseSessionEndsWhileItRunsIsNotSentAgain) {
  pool().exec("CREATE SEQUENCE sent_once");
  auto pool = one_connection_pool();
  // The statement takes a sequence value (which no rollback gives back) and then ends its own
  // session: a second send would take a second value.
  try {
    pool->exec("SELECT nextval('sent_once'), pg_terminate_backend(pg_backend_pid()), pg_sleep(5)");
    FAIL() << "the statement outlived its session";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "57P01") << e.what();
  }
  EXPECT_EQ(pool->exec("SELECT last_value FROM sent_once").one().get<std::int64_t>(0), 1);
}

}  // namespace
