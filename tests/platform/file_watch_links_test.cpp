// A watch reaches its location from "/" without following a link: a link in the location's
// place or on the way is refused, and a watched file whose folder is later swapped for a link
// to an outside folder is not watched through it when the watch moves to what stands there now.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_watch.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileWatchLinks, ALinkInThePlaceOrOnTheWayIsNeverWatched) {
  zarvo_test::TempDir tmp;
  const std::string base = fs::canonical(tmp.path).string();
  zarvo_test::write_file(base + "/r/sub/a.txt", "inside");
  zarvo_test::write_file(base + "/o/sub/a.txt", "outside");
  fs::create_symlink(base + "/o/sub/a.txt", base + "/r/alias.txt");
  fs::create_directory_symlink(base + "/o/sub", base + "/r/door");

  std::mutex mutex;  // guards paths
  std::condition_variable changed;
  std::vector<std::string> paths;
  platform::file_watch::Debouncer watcher(50ms, [&](platform::file_watch::Report report) {
    std::lock_guard lock(mutex);
    for (auto& p : report.paths) paths.push_back(std::move(p));
    changed.notify_all();
  });
  for (const auto& refused : {base + "/r/alias.txt", base + "/r/door/a.txt", base + "/r/door"}) {
    try {
      watcher.watch(refused);
      ADD_FAILURE() << refused << " was watched";
    } catch (const platform::file_watch::Failure& e) {
      EXPECT_NE(std::string(e.what()).find("symbolic links"), std::string::npos)
          << refused << ": " << e.what();
    }
  }

  // Watched, then its folder swapped for a link to the outside folder and the watched file
  // removed: the watch looks for what stands at the location now, and never takes the outside
  // file behind the link, so writes out there are not reported as this location's.
  const std::string watched = base + "/r/sub/a.txt";
  watcher.watch(watched);
  fs::rename(base + "/r/sub", base + "/parked");
  fs::create_directory_symlink(base + "/o/sub", base + "/r/sub");
  fs::remove(base + "/parked/a.txt");
  std::this_thread::sleep_for(1500ms);  // the removal's report, and a retry of the location
  {
    std::lock_guard lock(mutex);
    paths.clear();
  }
  for (int i = 0; i < 3; ++i) {
    zarvo_test::write_file(base + "/o/sub/a.txt", "outside " + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  std::unique_lock lock(mutex);
  changed.wait_for(lock, 1500ms, [&] { return !paths.empty(); });
  EXPECT_TRUE(paths.empty()) << paths.front();
}

}  // namespace
