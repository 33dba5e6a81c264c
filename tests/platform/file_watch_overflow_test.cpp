// When the kernel's inotify queue overflows, which changes were lost is unknown: every
// watched location is then reported as changed, so a watcher of a quiet file hears of it
// instead of nothing. The queue is made to overflow by holding the watcher's thread inside
// its handler while more events than the kernel keeps arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_watch.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int max_queued_events() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  in >> n;
  return n;
}

TEST(FileWatchOverflow, EveryWatchedLocationIsReportedWhenEventsWereLost) {
  const int limit = max_queued_events();
  ASSERT_GT(limit, 0);
  zarvo_test::TempDir tmp;
  const std::string base = fs::canonical(tmp.path).string();
  const std::string quiet = base + "/quiet.txt";
  zarvo_test::write_file(quiet, "q");
  fs::create_directories(base + "/busy");

  std::mutex mutex;  // guards every member below
  std::condition_variable changed;
  bool holding = true;
  bool held = false;
  std::vector<std::string> paths;
  std::vector<std::string> errors;
  platform::file_watch::Debouncer watcher(50ms, [&](platform::file_watch::Report report) {
    std::unique_lock lock(mutex);
    // The first report keeps the thread here: nothing reads the kernel queue meanwhile.
    if (!held) {
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !holding; });
      return;
    }
    for (auto& p : report.paths) paths.push_back(std::move(p));
    if (!report.error.empty()) errors.push_back(report.error);
    changed.notify_all();
  });
  watcher.watch(quiet);
  watcher.watch(base + "/busy");

  std::ofstream(base + "/busy/first", std::ios::app) << "x";
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
  }
  // More distinct events than the kernel keeps (each new file gives several).
  for (int i = 0; i < limit / 2 + 100; ++i) std::ofstream(base + "/busy/f" + std::to_string(i)) << "x";
  {
    std::lock_guard lock(mutex);
    holding = false;
  }
  changed.notify_all();

  std::unique_lock lock(mutex);
  const bool heard = changed.wait_for(
      lock, 20s, [&] { return std::find(paths.begin(), paths.end(), quiet) != paths.end(); });
  EXPECT_TRUE(heard) << "the quiet file was not reported after the overflow";
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("overflowed"), std::string::npos) << errors.front();
}

}  // namespace
