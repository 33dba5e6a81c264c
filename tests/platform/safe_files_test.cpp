// The link-refusing file layer on real folders: walks, creation on the way, exclusive
// temporaries with their final mode, renames that never replace, and identity checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/safe_files.hpp"
#include "support/test_util.hpp"

namespace {

namespace files = platform::safe_files;
namespace fs = std::filesystem;

class SafeFiles : public ::testing::Test {
 protected:
  std::string base() const { return fs::canonical(tmp_.path).string(); }
  zarvo_test::TempDir tmp_;
};

int code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const files::Failure& e) {
    return e.code();
  }
  return 0;
}

TEST_F(SafeFiles, WalkRefusesLinksAndNonCanonicalPaths) {
  fs::create_directories(base() + "/real/inner");
  fs::create_directories(base() + "/outside");
  fs::create_directory_symlink(base() + "/outside", base() + "/real/link");
  EXPECT_EQ(files::open_dir(base() + "/real/inner").path(), base() + "/real/inner");
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/real/link"); }), ELOOP);
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/real/link/deeper"); }), ELOOP);
  EXPECT_EQ(code_of([&] { files::open_dir_creating(base() + "/real/link/made"); }), ELOOP);
  EXPECT_FALSE(fs::exists(base() + "/outside/made"));
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/real/../real"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_dir("relative/dir"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/missing"); }), ENOENT);
  // A link to a file where a folder is expected is a link too.
  zarvo_test::write_file(base() + "/f.txt", "x");
  fs::create_symlink(base() + "/f.txt", base() + "/flink");
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/flink"); }), ELOOP);
  EXPECT_EQ(code_of([&] { files::read_at(files::open_dir(base()), "flink"); }), ELOOP);

  std::vector<std::string> created;
  files::open_dir_creating(base() + "/a/b/c", &created);
  EXPECT_EQ(created, (std::vector<std::string>{base() + "/a", base() + "/a/b", base() + "/a/b/c"}));
}

TEST_F(SafeFiles, NewFilesAreExclusiveTakeTheirModeAndRenamesCanRefuseToReplace) {
  auto dir = files::open_dir(base());
  files::write_new_at(dir, "t", "content", 0640);
  struct stat st {};
  ASSERT_EQ(::stat((base() + "/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(code_of([&] { files::write_new_at(dir, "t", "again", 0600); }), EEXIST);
  EXPECT_EQ(zarvo_test::read_file(base() + "/t"), "content");
  zarvo_test::write_file(base() + "/target", "theirs");
  EXPECT_EQ(code_of([&] { files::rename_at(dir, "t", dir, "target", files::Replace::Never); }), EEXIST);
  EXPECT_EQ(zarvo_test::read_file(base() + "/target"), "theirs");
  files::rename_at(dir, "t", dir, "target", files::Replace::Allow);
  EXPECT_EQ(zarvo_test::read_file(base() + "/target"), "content");
  EXPECT_FALSE(fs::exists(base() + "/t"));
  files::sync(dir);
  files::unlink_at(dir, "missing");  // no failure
}

TEST_F(SafeFiles, StatTellsVersionsApart) {
  zarvo_test::write_file(base() + "/v", "one");
  auto dir = files::open_dir(base());
  auto read = files::read_at(dir, "v");
  EXPECT_EQ(read.bytes, "one");
  EXPECT_TRUE(files::stat_at(dir, "v")->same_version(read.stat));
  zarvo_test::write_file(base() + "/v", "two!");
  EXPECT_FALSE(files::stat_at(dir, "v")->same_version(read.stat));
  EXPECT_FALSE(files::stat_at(dir, "none"));
  EXPECT_EQ(code_of([&] { files::read_at(dir, "."); }), EISDIR);
}

TEST(SafeFilesPaths, SplitParent) {
  EXPECT_EQ(files::split_parent("/a/b/c"), (std::pair<std::string, std::string>{"/a/b", "c"}));
  EXPECT_EQ(files::split_parent("/a"), (std::pair<std::string, std::string>{"/", "a"}));
  EXPECT_EQ(files::split_parent("/a/b/"), (std::pair<std::string, std::string>{"/a", "b"}));
  EXPECT_FALSE(files::split_parent("/"));
  EXPECT_FALSE(files::split_parent("name"));
}

}  // namespace
