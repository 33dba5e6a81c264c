// Keyed locks waited for without a connection, and the pool's lanes: long work leases within its
// share and waits for it without a time-out, short requests keep the reserve, and a short
// request's transaction meets a held lock as a lock time-out instead of waiting on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/busy_keys.hpp"
#include "platform/pg.hpp"
#include "support/pg_harness.hpp"

namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;

class KeyLocks : public zarvo_test::DatabaseSuite {
 protected:
  static std::shared_ptr<pg::Pool> pool_of(const zarvo_test::TestDatabase& db, std::size_t max = 5) {
    return pg::Pool::connect(db.url(), pg::Pool::Options{.max_connections = max});
  }
  // Leased connections of the pool (open less idle).
  static std::size_t leased(const pg::Pool& pool) { return pool.size() - pool.idle(); }
  static bool eventually(const std::function<bool()>& check) {
    for (int i = 0; i < 500; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return check();
  }
};

TEST_F(KeyLocks, AnotherSessionHoldingTheKeySendsTheConnectionBackUntilItLetsGo) {
  zarvo_test::TestDatabase db;
  auto pool = pool_of(db);
  auto holder = pg::Connection::connect(db.url());
  holder->exec("BEGIN");
  holder->exec("SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))", {pg::text("import of t")});

  std::atomic<int> runs = 0;
  auto waiting = std::async(std::launch::async, [&] {
    return pg::with_key_lock(*pool, "import of t", {}, [&](pg::Transaction& tx) {
      ++runs;
      return tx.exec("SELECT 7").one().get<std::int32_t>(0);
    });
  });
  // It tried, gave its connection back, and waits in its back-off holding none.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(eventually([&] { return leased(*pool) == 0; })) << "the waiter holds a connection";
  holder->exec("ROLLBACK");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 7);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(KeyLocks, WaitersOfThisProcessQueueOnTheKeyWithoutAConnectionAndRunOneAtATime) {
  zarvo_test::TestDatabase db;
  auto pool = pool_of(db);
  pool->exec("CREATE TABLE turns (n int)");
  std::atomic<int> inside = 0, most = 0;
  std::vector<std::future<void>> writers;
  for (int i = 0; i < 6; ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      pg::with_key_lock(*pool, "turns", {}, [&](pg::Transaction& tx) {
        most = std::max(most.load(), ++inside);
        tx.exec("INSERT INTO turns VALUES ($1)", {pg::int4(i)});
        std::this_thread::sleep_for(50ms);
        --inside;
      });
    }));
  }
  // While one works the others wait on the key: one connection leased at a time.
  std::size_t most_leased = 0;
  for (int i = 0; i < 20; ++i) {
    most_leased = std::max(most_leased, leased(*pool));
    std::this_thread::sleep_for(10ms);
  }
  for (auto& w : writers) w.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_LE(most_leased, 1u);
  EXPECT_EQ(pool->exec("SELECT count(*) FROM turns").one().get<std::int64_t>(0), 6);
}

TEST_F(KeyLocks, AKeyMetInsideRollsBackWaitsForItAndRunsTheWorkAgain) {
  zarvo_test::TestDatabase db;
  auto pool = pool_of(db);
  pool->exec("CREATE TABLE writes (what text)");
  // The second key is held by another transaction of this process for a while.
  auto other = pool->begin();
  other.hold_key("numbering");
  std::atomic<int> runs = 0;
  auto work = std::async(std::launch::async, [&] {
    pg::with_key_lock(*pool, "import", {}, [&](pg::Transaction& tx) {
      ++runs;
      tx.exec("INSERT INTO writes VALUES ('row')");
      tx.hold_key("numbering");
    });
  });
  EXPECT_TRUE(eventually([&] { return runs.load() == 1 && leased(*pool) == 1; }));
  EXPECT_EQ(work.wait_for(100ms), std::future_status::timeout);
  other.commit();
  ASSERT_EQ(work.wait_for(10s), std::future_status::ready);
  work.get();
  EXPECT_EQ(runs.load(), 2);
  // The first run's write went with its rollback.
  EXPECT_EQ(pool->exec("SELECT count(*) FROM writes").one().get<std::int64_t>(0), 1);
}

TEST_F(KeyLocks, HoldKeyNeverWaitsAndSharedHoldersShare) {
  zarvo_test::TestDatabase db;
  auto pool = pool_of(db);
  auto first = pool->begin();
  first.hold_key("type", platform::KeyMode::Shared);
  auto second = pool->begin();
  second.hold_key("type", platform::KeyMode::Shared);  // shared with the first
  auto third = pool->begin();
  try {
    third.hold_key("type");
    FAIL() << "an exclusive hold beside shared ones";
  } catch (const platform::KeyBusy& busy) {
    EXPECT_EQ(busy.key(), "type");
    EXPECT_FALSE(busy.elsewhere());
  }
  first.commit();
  second.rollback();
  third.hold_key("type");  // both let go at their ends
  third.hold_key("type");  // again: nothing changes
  EXPECT_TRUE(third.holds_key("type"));
}

// A short request (busy keys go to its caller, outside long work) never waits in with_key_lock:
// a key held here or by another session throws KeyBusy at once with the connection given back
// and `fn` not run. Long work under the same caller waits for the key as before.
TEST_F(KeyLocks, AShortRequestMeetsABusyKeyAtOnceAndLongWorkWaitsForIt) {
  zarvo_test::TestDatabase db;
  auto pool = pool_of(db);
  auto other = pg::Connection::connect(db.url());
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "another session" : "this process");
    std::optional<pg::Transaction> here;
    if (elsewhere) {
      other->exec("BEGIN");
      other->exec("SELECT pg_advisory_xact_lock(hashtextextended('conversation', 0))");
    } else {
      here.emplace(pool->begin());
      here->hold_key("conversation");
    }
    std::atomic<bool> ran = false;
    auto short_request = std::async(std::launch::async, [&]() -> std::optional<platform::KeyBusy> {
      platform::key_locks::BusyKeysToCaller to_caller;
      try {
        pg::with_key_lock(*pool, "conversation", {}, [&](pg::Transaction&) { ran = true; });
      } catch (const platform::KeyBusy& busy) {
        return busy;
      }
      return std::nullopt;
    });
    const bool at_once = short_request.wait_for(500ms) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the short request waited for the key";
    if (at_once) {
      const auto busy = short_request.get();
      ASSERT_TRUE(busy.has_value()) << "a short request went past a busy key";
      EXPECT_EQ(busy->key(), "conversation");
      EXPECT_EQ(busy->elsewhere(), elsewhere);
      EXPECT_FALSE(ran);
      EXPECT_EQ(leased(*pool), elsewhere ? 0u : 1u) << "the connection was kept";
    }
    // Deferred work (long work, busy keys to its caller) waits until the holder lets go.
    auto waiting = std::async(std::launch::async, [&] {
      platform::key_locks::BusyKeysToCaller to_caller;
      pg::LongWork lane;
      pg::with_key_lock(*pool, "conversation", {}, [&](pg::Transaction&) { ran = true; });
    });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    if (elsewhere)
      other->exec("COMMIT");
    else
      here->commit();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    waiting.get();
    EXPECT_TRUE(ran);
    if (!at_once) short_request.get();
  }
}

TEST_F(KeyLocks, AStoppedWaitForAKeyEndsWithoutRunning) {
  zarvo_test::TestDatabase db;
  auto pool = pool_of(db);
  auto holder = pool->begin();
  holder.hold_key("busy");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    pg::with_key_lock(*pool, "busy", stop.get_token(), [](pg::Transaction&) { ADD_FAILURE() << "ran"; });
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  try {
    waiting.get();
    FAIL() << "no error";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.kind(), pg::Error::Kind::Stopped);
  }
}

TEST_F(KeyLocks, LongWorkLeasesWithinItsShareAndShortRequestsKeepTheReserve) {
  zarvo_test::TestDatabase db;
  auto pool = pg::Pool::connect(
      db.url(),
      pg::Pool::Options{.max_connections = 5, .acquire_timeout = 300ms, .reserved_for_requests = 2});
  ASSERT_EQ(pool->long_work_share(), 3u);
  std::stop_source stop;
  std::atomic<bool> release = false;
  std::vector<std::future<void>> long_work;
  for (int i = 0; i < 8; ++i) {
    long_work.push_back(std::async(std::launch::async, [&] {
      pg::LongWork lane(stop.get_token());
      auto lease = pool->acquire();
      while (!release) std::this_thread::sleep_for(5ms);
    }));
  }
  ASSERT_TRUE(eventually([&] { return pool->long_work_leased() == 3; }));
  // Past the short time-out: the queued long work waits on, and short requests still find one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pool->long_work_leased(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool->exec("SELECT 1").one().get<std::int32_t>(0), 1);
  {
    auto a = pool->acquire();
    auto b = pool->acquire();  // both places of the reserve at once
  }
  release = true;
  for (auto& w : long_work) w.get();
  EXPECT_EQ(pool->long_work_peak(), 3u);
  EXPECT_EQ(pool->timeouts(), 0u);
}

TEST_F(KeyLocks, AStoppedLongWaitForAConnectionEndsAndShortOnesCountTheirTimeOuts) {
  zarvo_test::TestDatabase db;
  auto pool = pg::Pool::connect(
      db.url(),
      pg::Pool::Options{.max_connections = 2, .acquire_timeout = 100ms, .reserved_for_requests = 1});
  auto short_one = pool->acquire();
  std::stop_source stop;
  auto first = std::async(std::launch::async, [&] {
    pg::LongWork lane(stop.get_token());
    return pool->acquire();
  });
  auto held = first.get();  // long work's one place
  auto second = std::async(std::launch::async, [&] {
    pg::LongWork lane(stop.get_token());
    pool->acquire();
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "long work waits past the time-out";
  stop.request_stop();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  try {
    second.get();
    FAIL() << "no error";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.kind(), pg::Error::Kind::Stopped);
  }
  EXPECT_THROW(pool->acquire(), pg::Error);  // the short lane is full: its time-out
  EXPECT_EQ(pool->timeouts(), 1u);
}

TEST_F(KeyLocks, AShortRequestsTransactionMeetsAHeldRowAsALockTimeOut) {
  zarvo_test::TestDatabase db;
  auto pool = pg::Pool::connect(db.url(), pg::Pool::Options{.request_lock_timeout = 200ms});
  pool->exec("CREATE TABLE things (id int PRIMARY KEY, v int)");
  pool->exec("INSERT INTO things VALUES (1, 0)");
  auto holder = pg::Connection::connect(db.url());
  holder->exec("BEGIN");
  holder->exec("SELECT * FROM things WHERE id = 1 FOR UPDATE");
  const auto started = std::chrono::steady_clock::now();
  try {
    auto tx = pool->begin();
    tx.exec("UPDATE things SET v = 1 WHERE id = 1");
    FAIL() << "the update waited";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "55P03");
    EXPECT_NE(e.details().context.find("relation \"things\""), std::string::npos) << e.details().context;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Long work's transactions wait for the lock: it is theirs to hold.
  auto waiting = std::async(std::launch::async, [&] {
    pg::LongWork lane;
    auto tx = pool->begin();
    tx.exec("UPDATE things SET v = 2 WHERE id = 1");
    tx.commit();
  });
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  holder->exec("ROLLBACK");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  waiting.get();
  EXPECT_EQ(pool->exec("SELECT v FROM things").one().get<std::int32_t>(0), 2);
}

}  // namespace
