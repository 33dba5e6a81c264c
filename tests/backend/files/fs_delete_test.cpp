// Deleting through the file browser: into the freedesktop Trash of a temporary
// XDG_DATA_HOME (GIO reads it once per process, so one folder serves every test here), for
// good where GIO refuses (/dev/shm), and never a root.
#include <unistd.h>

#include "backend/files/fs_browser_support.hpp"

namespace zarvo_fs_browser_test {
namespace {

// The process's Trash home, set before GIO first looks at it.
const fs::path& trash_home() {
  static zarvo_test::TempDir home;
  static const bool set = [] {
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    return true;
  }();
  (void)set;
  return home.path;
}

class FsDelete : public FsBrowserSuite {
 protected:
  static void SetUpTestSuite() {
    FsBrowserSuite::SetUpTestSuite();
    trash_home();
  }
  HttpAnswer remove(const std::string& path, const std::string& root) const {
    return post("delete", "{\"path\":" + json_text(path) + ",\"roots\":[" + json_text(root) + "]}");
  }
};

TEST_F(FsDelete, AnItemTheTrashTakesCanBeRestoredFromIt) {
  const std::string name = "to-trash-" + Uuid::v4().str() + ".txt";
  zarvo_test::write_file(file(name), "keep me");
  auto answer = remove(file(name), root_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"path\":" + json_text(file(name)) + ",\"is_dir\":false,\"trashed\":true}");
  EXPECT_FALSE(fs::exists(file(name)));
  EXPECT_EQ(zarvo_test::read_file(trash_home() / "Trash/files" / name), "keep me");
  const auto info = zarvo_test::read_file(trash_home() / "Trash/info" / (name + ".trashinfo"));
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
  EXPECT_NE(info.find("Path="), std::string::npos) << info;

  // A link named for deletion trashes what it points at.
  const std::string folder = "folder-" + Uuid::v4().str();
  zarvo_test::write_file(file(folder + "/inside.txt"), "x");
  fs::create_directory_symlink(file(folder), file("link"));
  auto linked = remove(file("link"), root_);
  EXPECT_EQ(linked.body, "{\"path\":" + json_text(file(folder)) + ",\"is_dir\":true,\"trashed\":true}");
  EXPECT_TRUE(fs::exists(trash_home() / "Trash/files" / folder / "inside.txt"));
}

TEST_F(FsDelete, WhereTheTrashRefusesTheItemGoesForGood) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  std::string tmpl = "/dev/shm/zarvo-delete-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string shm = fs::canonical(tmpl).string();
  zarvo_test::write_file(shm + "/tree/a/b.txt", "b");
  zarvo_test::write_file(shm + "/outside-of-tree.txt", "stays");
  // A link inside the tree is removed as itself, never followed.
  fs::create_symlink(shm + "/outside-of-tree.txt", shm + "/tree/a/link");
  zarvo_test::write_file(shm + "/file.txt", "f");

  auto tree = remove(shm + "/tree", shm);
  EXPECT_EQ(tree.body, "{\"path\":" + json_text(shm + "/tree") + ",\"is_dir\":true,\"trashed\":false}");
  EXPECT_FALSE(fs::exists(shm + "/tree"));
  EXPECT_EQ(zarvo_test::read_file(shm + "/outside-of-tree.txt"), "stays");
  auto single = remove(shm + "/file.txt", shm);
  EXPECT_EQ(single.body,
            "{\"path\":" + json_text(shm + "/file.txt") + ",\"is_dir\":false,\"trashed\":false}");
  EXPECT_FALSE(fs::exists(shm + "/file.txt"));
  fs::remove_all(shm);
}

TEST_F(FsDelete, ARootOrAFolderHoldingOneIsNeverDeleted) {
  zarvo_test::write_file(file("sub/keep.txt"), "k");
  const std::string roots = "[" + json_text(root_) + "," + json_text(file("sub")) + "]";
  struct Case {
    std::string path;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{root_, "Cannot delete an allowed root: " + root_},
                                         {file("sub"), "Cannot delete an allowed root: " + file("sub")},
                                         {root_ + "/", "Cannot delete an allowed root: " + root_},
                                         {file("nope"), "Path not found: " + file("nope")}}) {
    auto answer = post("delete", "{\"path\":" + json_text(c.path) + ",\"roots\":" + roots + "}");
    EXPECT_EQ(answer.status, 400) << c.path << answer.body;
    EXPECT_EQ(message(answer), c.message);
  }
  // A folder that is no root itself but holds one.
  auto holder =
      post("delete", "{\"path\":" + json_text(root_) + ",\"roots\":[" +
                         json_text(fs::canonical(tmp_.path).string()) + "," + json_text(file("sub")) + "]}");
  EXPECT_EQ(message(holder), "Cannot delete an allowed root: " + root_);
  EXPECT_EQ(zarvo_test::read_file(file("sub/keep.txt")), "k");
}

}  // namespace
}  // namespace zarvo_fs_browser_test
