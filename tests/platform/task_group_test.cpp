// The task group's threads: members spawned at once all start up to the group's limit, even
// beside threads that earlier members left idle.
#include "platform/task_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

template <class Fn>
bool within(std::chrono::milliseconds limit, Fn done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskGroup, MembersSpawnedAtOnceBesideIdleThreadsAllStartUpToTheLimit) {
  platform::TaskGroup<int> group(16);
  for (int i = 0; i < 10; ++i) group.spawn([i](std::stop_token) { return i; });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(group.join_next().has_value());
  // Ten threads are idle now; twenty members that wait for the test come at once.
  std::atomic<bool> go = false;
  std::atomic<int> started = 0;
  for (int i = 0; i < 20; ++i)
    group.spawn([&](std::stop_token) {
      ++started;
      while (!go) std::this_thread::sleep_for(1ms);
      return 1;
    });
  const bool full = within(10s, [&] { return started.load() == 16; });
  const int seen = started.load();
  go = true;
  EXPECT_TRUE(full) << seen << " of 16 started";
  int joined = 0;
  while (auto done = group.join_next()) joined += std::get<int>(*done);
  EXPECT_EQ(joined, 20);
  EXPECT_EQ(started.load(), 20);
}

}  // namespace
