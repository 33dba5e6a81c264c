// The process-wide file watcher without HTTP: what a folder watch reports, references
// counted per location over one kernel watch, failed watches that keep no reference.
#include <fstream>
#include <thread>

#include "services/files/file_watcher.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

namespace zarvo_file_watcher_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarvo_backend::FileChangeNotification;
using zarvo_backend::services::file_watcher::FileWatcher;
using zarvo_backend::services::file_watcher::path_key;

// Linux lists one "inotify wd:" line per kernel watch in the fdinfo entry of an inotify
// descriptor. A descriptor without such an entry counts as 0, because the stream then yields no
// lines.
int watches_of(int descriptor) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(descriptor));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("inotify wd:")) ++n;
  return n;
}

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected paths are compared as plain strings, so any link in the temporary directory's own
    // path is resolved first.
    root_ = fs::canonical(tmp_.path).string();
    auto created = FileWatcher::create(tx_);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<FileWatcher>>(created));
    watcher_ = std::get<std::shared_ptr<FileWatcher>>(created);
  }
  // The notified paths within `wait`.
  std::vector<std::string> heard(zarvo_backend::FileChangeReceiver& rx, std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    // Listens for the whole time instead of stopping at the first notice, so duplicates and late
    // notices are seen too. The short waits of 50 ms keep the end close to the limit.
    while (std::chrono::steady_clock::now() < until) {
      auto next = rx.receive_for(50ms);
      if (next.item) {
        EXPECT_EQ(next.item->kind, "modify");
        out.push_back(next.item->path);
      }
    }
    return out;
  }
  // Appends one byte. The temporary stream closes at the end of the statement, so the change has
  // reached the file when the call returns.
  static void touch(const std::string& path) { std::ofstream(path, std::ios::app) << "x"; }

  // Members are destroyed in reverse order: the watcher member goes first, then the channel it was
  // given, and the directory last.
  zarvo_test::TempDir tmp_;
  std::string root_;
  zarvo_backend::FileChangeSender tx_ =
      platform::broadcast<FileChangeNotification>(zarvo_backend::kFileChangeCapacity);
  std::shared_ptr<FileWatcher> watcher_;
};

// A folder watch sees its direct entries; only the locations subscribed by name reach the
// channel, so a burst among a folder's other entries cannot crowd anyone's notice out.
TEST_F(FileWatcherTest, OnlySubscribedLocationsReachTheChannel) {
  zarvo_test::write_file(root_ + "/dir/child.txt", "c");
  zarvo_test::write_file(root_ + "/dir/other.txt", "o");
  zarvo_test::write_file(root_ + "/dir/sub/grandchild.txt", "g");
  auto rx = tx_.subscribe();
  // The count returned is per location, so the folder and the file inside it each start at 1.
  ASSERT_EQ(std::get<std::size_t>(watcher_->subscribe(root_ + "/dir")), 1u);
  ASSERT_EQ(std::get<std::size_t>(watcher_->subscribe(root_ + "/dir/child.txt")), 1u);
  EXPECT_TRUE(watcher_->is_subscribed(root_ + "//dir/child.txt"));
  EXPECT_FALSE(watcher_->is_subscribed(root_ + "/dir/other.txt"));
  touch(root_ + "/dir/child.txt");
  touch(root_ + "/dir/other.txt");
  touch(root_ + "/dir/sub/grandchild.txt");
  auto paths = heard(rx, 1500ms);
  // The file lies under both its own subscription and the folder's, yet one touch must give
  // exactly one notice.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_ + "/dir/child.txt"), 1);
  // other.txt is a direct entry of the watched folder, but nobody subscribed to it by name.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_ + "/dir/other.txt"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_ + "/dir/sub/grandchild.txt"), 0);

  // Once released, the file's changes stop reaching the channel.
  EXPECT_EQ(watcher_->unsubscribe(root_ + "/dir/child.txt"), 0u);
  touch(root_ + "/dir/child.txt");
  EXPECT_TRUE(heard(rx, 1200ms).empty());
}

TEST_F(FileWatcherTest, ReferencesShareOneKernelWatch) {
  zarvo_test::write_file(root_ + "/f.txt", "f");
  auto rx = tx_.subscribe();
  // Releasing a location that was never subscribed gives 0 and no error.
  EXPECT_EQ(watcher_->unsubscribe(root_ + "/never"), 0u);
  EXPECT_EQ(std::get<std::size_t>(watcher_->subscribe(root_ + "/f.txt")), 1u);
  // The doubled and the trailing slash lead to the same location, so this is its second reference
  // and not a second watch.
  EXPECT_EQ(std::get<std::size_t>(watcher_->subscribe(root_ + "//f.txt/")), 2u);
  EXPECT_EQ(watches_of(watcher_->descriptor()), 1);
  EXPECT_EQ(watcher_->unsubscribe(root_ + "/f.txt"), 1u);
  touch(root_ + "/f.txt");
  // One of two references is left, so notices go on, and the path is reported in its normal form
  // although one subscriber wrote it differently.
  EXPECT_EQ(heard(rx, 1500ms), std::vector<std::string>{root_ + "/f.txt"});
  EXPECT_EQ(watcher_->unsubscribe(root_ + "/f.txt"), 0u);
  // The kernel watch goes with the last reference, not before.
  EXPECT_EQ(watches_of(watcher_->descriptor()), 0);
  touch(root_ + "/f.txt");
  EXPECT_TRUE(heard(rx, 1200ms).empty());
}

TEST_F(FileWatcherTest, AFailedWatchKeepsNoReferenceAndIsTriedAgain) {
  const std::string missing = root_ + "/later.txt";
  // The second attempt must fail like the first. Had the failed one left a reference behind, this
  // attempt could be answered from the count without trying the watch again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = watcher_->subscribe(missing);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome),
              "watch(" + missing + "): No such file or directory (os error 2)");
  }
  EXPECT_EQ(watcher_->unsubscribe(missing), 0u);
  zarvo_test::write_file(missing, "now");
  // The count starts at 1, so neither failed attempt was added to it.
  EXPECT_EQ(std::get<std::size_t>(watcher_->subscribe(missing)), 1u);
}

TEST_F(FileWatcherTest, ChangesWithoutAnyReceiverAreDroppedQuietly) {
  zarvo_test::write_file(root_ + "/quiet.txt", "q");
  // Capturing starts before the subscription so that a message logged by any later step is
  // included.
  zarvo_test::LogLines lines;
  ASSERT_EQ(std::get<std::size_t>(watcher_->subscribe(root_ + "/quiet.txt")), 1u);
  touch(root_ + "/quiet.txt");
  // Leaves time for the change to be handled while the channel has no receiver; subscribing sooner
  // could let the notice arrive after all.
  std::this_thread::sleep_for(1200ms);
  for (const auto& line : lines.matching("fs-watch")) ADD_FAILURE() << line;
  // A receiver made afterwards gets only what comes after it.
  auto rx = tx_.subscribe();
  EXPECT_FALSE(rx.try_receive().item);
}

TEST(FilePathKey, SeparatorsAndDotsMakeNoDifferenceButCaseDoes) {
  // Empty and "." segments and the trailing slash are dropped, so "/a//b/./c/" becomes "/a/b/c".
  // The root keeps its single slash, and a relative path stays relative.
  EXPECT_EQ(path_key("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(path_key("/"), "/");
  EXPECT_NE(path_key("/a/B"), path_key("/a/b"));
  EXPECT_EQ(path_key("a/./b"), "a/b");
}

}  // namespace
}  // namespace zarvo_file_watcher_test
