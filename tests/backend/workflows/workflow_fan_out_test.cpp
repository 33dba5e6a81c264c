// The fan-out of workflow rows: the three concurrency modes, the limit of a bounded mode, lost
// members, stopping a fan-out with its permits, and the abort-handle guard of agent sessions.
#include "automation/workflows/workflow_fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.hpp"

namespace {

namespace run = zarvo_backend::services::unified_workflow_run_service;
using Mode = zarvo_backend::models::workflow::ConcurrencyMode;

// Each row is an object whose one key i holds its index, so number_of can later tell which input
// an outcome belongs to.
std::vector<run::RowCombination> rows_numbered(int n) {
  std::vector<run::RowCombination> rows;
  for (int i = 0; i < n; ++i) rows.push_back({{"i", boost::json::value(i)}});
  return rows;
}

int number_of(const run::RowCombination& row) {
  return static_cast<int>(row.at("i").as_int64());
}

// Counts the rows running at once and the most that ever did.
struct LiveCounter {
  std::mutex mutex;  // guards live, peak, started
  std::condition_variable changed;
  int live = 0;
  int peak = 0;
  // Only grows, unlike live, so once a count is reached a later leave cannot take it back.
  int started = 0;

  // live is raised and compared with peak under the one lock, so peak cannot miss a moment of
  // overlap.
  void enter() {
    std::lock_guard lock(mutex);
    ++started;
    peak = std::max(peak, ++live);
    changed.notify_all();
  }
  void leave() {
    std::lock_guard lock(mutex);
    --live;
    changed.notify_all();
  }
};

// The result is the row number times ten, so row 3 gives 30 and a result paired with the wrong row
// shows up.
run::RowOutcome echo(const run::RowCombination& row) {
  return {boost::json::value(number_of(row) * 10), row};
}

TEST(WorkflowFanOut, AnEmptyInputRunsNothingInEveryMode) {
  std::atomic<int> calls = 0;
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token) {
    ++calls;
    return echo(row);
  };
  for (const Mode& mode : {Mode{Mode::Kind::Sequential, 0}, Mode{Mode::Kind::ParallelBounded, 3},
                           Mode{Mode::Kind::ParallelUnbounded, 0}})
    EXPECT_TRUE(run::dispatch_with_concurrency({}, mode, task).empty());
  EXPECT_EQ(calls, 0);
}

TEST(WorkflowFanOut, SequentialRunsInTheCallersThreadInInputOrder) {
  const auto caller = std::this_thread::get_id();
  // A plain vector without a lock is enough, since the task is expected to run in the caller's
  // thread alone.
  std::vector<int> order;
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(number_of(row));
    return echo(row);
  };
  auto outcomes = run::dispatch_with_concurrency(rows_numbered(5), Mode{Mode::Kind::Sequential, 0}, task);
  ASSERT_EQ(outcomes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(number_of(outcomes[i].row), i);
    EXPECT_EQ(std::get<boost::json::value>(outcomes[i].result), boost::json::value(i * 10));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkflowFanOut, BoundedTwoNeverRunsMoreThanTwoRows) {
  LiveCounter counter;
  // Each row waits until a second row runs beside it (the last one alone cannot), so an
  // over-wide fan-out shows as a peak above two and a too narrow one never ends.
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token) {
    counter.enter();
    {
      std::unique_lock lock(counter.mutex);
      // When one of two rows leaves, live falls to 1 and a slower partner may wait again until the
      // next row enters. Once the fifth has started there may be no further partner, so started ==
      // 5 lets the rest go.
      counter.changed.wait(lock, [&] { return counter.live >= 2 || counter.started == 5; });
    }
    counter.leave();
    return echo(row);
  };
  auto outcomes =
      run::dispatch_with_concurrency(rows_numbered(5), Mode{Mode::Kind::ParallelBounded, 2}, task);
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(counter.peak, 2);
  std::vector<int> seen;
  for (const auto& o : outcomes) seen.push_back(number_of(o.row));
  // Rows may finish in a varying order, so the numbers are sorted before comparing; this still
  // catches a lost or doubled row.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WorkflowFanOut, BoundedZeroRunsOneRowAtATime) {
  LiveCounter counter;
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token) {
    counter.enter();
    // Room for a second row to start if the mode let it.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    counter.leave();
    return echo(row);
  };
  // The limit 0 has to behave like 1, so that all five rows still run, one after another.
  auto outcomes =
      run::dispatch_with_concurrency(rows_numbered(5), Mode{Mode::Kind::ParallelBounded, 0}, task);
  EXPECT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(counter.peak, 1);
}

TEST(WorkflowFanOut, UnboundedStartsEveryRowAtOnce) {
  LiveCounter counter;
  // Every row waits until all five have started: only a fan-out that starts them all at once
  // ends, and no row leaves before the fifth is in.
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token) {
    counter.enter();
    {
      std::unique_lock lock(counter.mutex);
      // Waits on started and not on live: after the first row leaves, live is 4, and a row waking
      // late would wait for a fifth that never comes.
      counter.changed.wait(lock, [&] { return counter.started == 5; });
    }
    counter.leave();
    return echo(row);
  };
  auto outcomes =
      run::dispatch_with_concurrency(rows_numbered(5), Mode{Mode::Kind::ParallelUnbounded, 0}, task);
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(counter.peak, 5);
}

TEST(WorkflowFanOut, AThrowingRowIsLoggedOnceAndLeftOut) {
  zarvo_test::LogLines logs("warn");
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token) -> run::RowOutcome {
    // Row 2 throws and gets no outcome, while row 3 returns its failure as text and keeps one, so
    // five rows give four outcomes.
    if (number_of(row) == 2) throw std::runtime_error("row blew up");
    if (number_of(row) == 3) return {std::string("a failed row is a value"), row};
    return echo(row);
  };
  for (const Mode& mode : {Mode{Mode::Kind::ParallelBounded, 2}, Mode{Mode::Kind::ParallelUnbounded, 0}}) {
    // The captured log carries over from the first mode to the second, so each pass checks the
    // growth by one.
    const int before = logs.count("workflow row task failed");
    auto outcomes = run::dispatch_with_concurrency(rows_numbered(5), mode, task);
    EXPECT_EQ(outcomes.size(), 4u);
    int failed_values = 0;
    for (const auto& o : outcomes) {
      EXPECT_NE(number_of(o.row), 2);
      if (auto* text = std::get_if<std::string>(&o.result)) {
        EXPECT_EQ(*text, "a failed row is a value");
        ++failed_values;
      }
    }
    EXPECT_EQ(failed_values, 1);
    EXPECT_EQ(logs.count("workflow row task failed"), before + 1);
  }
  EXPECT_EQ(logs.count("error=row blew up"), 2);
}

TEST(WorkflowFanOut, DestroyingTheGroupEndsWaitingMembersAndFreesEveryPermit) {
  auto permits = std::make_shared<platform::Semaphore>(2);
  LiveCounter counter;
  std::atomic<int> ended = 0;
  {
    platform::TaskGroup<int> group;
    for (int i = 0; i < 2; ++i) {
      auto permit = platform::Permit::acquire(permits, {});
      ASSERT_TRUE(permit);
      // The permit moves into the spawned member, which holds it as long as it runs; that is what
      // the counts 0 and 2 below observe.
      group.spawn(run::with_permit(std::move(*permit), [&](std::stop_token stop) {
        counter.enter();
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate is never true and nobody notifies cv, so a stop request is the only way
        // out of this wait.
        cv.wait(lock, stop, [] { return false; });
        ++ended;
        return 1;
      }));
    }
    EXPECT_EQ(permits->available(), 0u);
    std::unique_lock lock(counter.mutex);
    // Both members must be running before the group goes. The lock is declared after group and so
    // released first, ahead of the group's destructor.
    counter.changed.wait(lock, [&] { return counter.started == 2; });
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(permits->available(), 2u);
}

TEST(WorkflowFanOut, StoppingTheRunStopsRunningRowsAndStartsNoMore) {
  LiveCounter counter;
  std::stop_source run_stop;
  const run::RowTask task = [&](const run::RowCombination& row, std::stop_token stop) {
    counter.enter();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return run::RowOutcome{std::string("stopped"), row};
  };
  std::vector<run::RowOutcome> outcomes;
  // Dispatching blocks until its rows end, so it gets its own thread and the test can request the
  // stop meanwhile. outcomes is read only after join, which orders the write before the read.
  std::thread dispatcher([&] {
    outcomes = run::dispatch_with_concurrency(rows_numbered(5), Mode{Mode::Kind::ParallelBounded, 2}, task,
                                              run_stop.get_token());
  });
  {
    std::unique_lock lock(counter.mutex);
    counter.changed.wait(lock, [&] { return counter.started == 2; });
  }
  run_stop.request_stop();
  dispatcher.join();
  // The two running rows still return their value; the other three never start and leave no
  // outcome.
  EXPECT_EQ(counter.started, 2);
  EXPECT_EQ(outcomes.size(), 2u);
}

TEST(WorkflowFanOut, TheGroupCapsLiveThreadsAndQueuesTheRest) {
  platform::TaskGroup<int> group(3);
  LiveCounter counter;
  for (int i = 0; i < 10; ++i)
    group.spawn([&, i](std::stop_token) {
      counter.enter();
      for (int k = 0; k < 2000; ++k) std::this_thread::yield();
      counter.leave();
      return i;
    });
  int sum = 0;
  int joined = 0;
  while (auto next = group.join_next()) {
    sum += std::get<int>(*next);
    ++joined;
  }
  EXPECT_EQ(joined, 10);
  // The indices 0 to 9 add up to 45, so the queued members ran as well as the first three.
  EXPECT_EQ(sum, 45);
  // At most, not exactly: how many members overlap depends on the scheduler.
  EXPECT_LE(counter.peak, 3);
}

TEST(CancelGuard, RemovesOnlyItsOwnEntry) {
  const auto id = platform::Uuid::v4();
  auto handles = std::make_shared<zarvo_backend::AbortHandles>();

  std::stop_source own;
  handles->insert(id, own);
  { run::CancelGuard guard(handles, id, own); }
  EXPECT_FALSE(handles->contains(id)) << "the session's own entry goes";

  // A stop request took the entry, and a newer session registered under the same id.
  std::stop_source taken;
  handles->insert(id, taken);
  {
    run::CancelGuard guard(handles, id, taken);
    // take removes the entry, so when the guard ends it finds the newer session's source under its
    // id and has to tell it from its own.
    EXPECT_TRUE(handles->take(id));
    std::stop_source newer;
    handles->insert(id, newer);
  }
  EXPECT_TRUE(handles->contains(id)) << "the newer session's entry stays";
  EXPECT_FALSE(taken.stop_requested()) << "the guard stops nothing";

  // Replaced while the guard lived.
  const auto other = platform::Uuid::v4();
  std::stop_source first;
  handles->insert(other, first);
  {
    run::CancelGuard guard(handles, other, first);
    // Inserting under an id already present replaces the entry, so the guard again meets a source
    // that is not its own.
    handles->insert(other, std::stop_source{});
  }
  EXPECT_TRUE(handles->contains(other));
  EXPECT_FALSE(first.stop_requested());
}

}  // namespace
