// Deleting through the file browser: into the freedesktop Trash of a temporary
// XDG_DATA_HOME, by the folder's descriptor so a folder swapped for a link cannot turn the
// delete outside the roots, names too long for the Trash, an error (never a silent
// permanent delete) where the Trash cannot take the item, and never a root.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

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

  // A link named for deletion is refused: neither it nor what it points at goes.
  const std::string folder = "folder-" + Uuid::v4().str();
  zarvo_test::write_file(file(folder + "/inside.txt"), "x");
  fs::create_directory_symlink(file(folder), file("link"));
  auto linked = remove(file("link"), root_);
  EXPECT_EQ(linked.status, 400);
  EXPECT_EQ(linked.body.find("Symbolic links are not followed: " + file("link")) != std::string::npos, true)
      << linked.body;
  EXPECT_TRUE(fs::exists(file(folder + "/inside.txt")));
  EXPECT_TRUE(fs::is_symlink(file("link")));
  EXPECT_FALSE(fs::exists(trash_home() / "Trash/files" / folder));
}

// The decoded Path of every `.trashinfo` of the home Trash, by the item's stored name.
std::map<std::string, std::string> trash_paths() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(trash_home() / "Trash/info")) {
    const std::string text = zarvo_test::read_file(entry.path());
    auto at = text.find("\nPath=");
    if (at == std::string::npos) continue;
    auto end = text.find('\n', at + 1);
    std::string encoded = text.substr(at + 6, end - at - 6), path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%') {
        path += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += encoded[i];
      }
    }
    const std::string name = entry.path().filename().string();
    out[name.substr(0, name.size() - std::string(".trashinfo").size())] = path;
  }
  return out;
}

TEST_F(FsDelete, AFolderWithA250ByteNameGoesToTheTrashAndRestores) {
  const std::string name = std::string(240, 'L') + "-" + Uuid::v4().str().substr(0, 9);  // 250 bytes
  ASSERT_EQ(name.size(), 250u);
  zarvo_test::write_file(file(name + "/inside.txt"), "deep");
  auto answer = remove(file(name), root_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"path\":" + json_text(file(name)) + ",\"is_dir\":true,\"trashed\":true}");
  EXPECT_FALSE(fs::exists(file(name)));
  std::optional<std::string> stored;
  for (const auto& [item, path] : trash_paths())
    if (path == file(name)) stored = item;
  ASSERT_TRUE(stored) << "no .trashinfo names " << file(name);
  EXPECT_LE(stored->size(), 245u);
  // Restoring is moving the item back to the path its info names.
  fs::rename(trash_home() / "Trash/files" / *stored, file(name));
  EXPECT_EQ(zarvo_test::read_file(file(name + "/inside.txt")), "deep");
}

TEST_F(FsDelete, WhereTheTrashCannotTakeTheItemNothingGoesUnlessPermanentIsAsked) {
  // A data home whose Trash is a plain file: no Trash folder can be made there.
  zarvo_test::TempDir refusing;
  zarvo_test::write_file(refusing.path / "Trash", "not a folder");
  zarvo_auth_test::ScopedEnv data_home("XDG_DATA_HOME", refusing.path.c_str());
  const std::string outside = fs::canonical(tmp_.path).string() + "/outside-of-tree.txt";
  zarvo_test::write_file(outside, "stays");
  zarvo_test::write_file(file("tree/a/b.txt"), "b");
  // A link inside the tree is removed as itself, never followed.
  fs::create_symlink(outside, file("tree/a/link"));

  auto refused = remove(file("tree"), root_);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(message(refused).starts_with("Cannot move " + file("tree") + " to the Trash: "))
      << refused.body;
  EXPECT_TRUE(message(refused).ends_with("Delete it with \"permanent\": true to remove it for good."))
      << refused.body;
  EXPECT_EQ(zarvo_test::read_file(file("tree/a/b.txt")), "b");

  auto removed = post("delete", "{\"path\":" + json_text(file("tree")) + ",\"roots\":[" + json_text(root_) +
                                    "],\"permanent\":true}");
  EXPECT_EQ(removed.body, "{\"path\":" + json_text(file("tree")) + ",\"is_dir\":true,\"trashed\":false}");
  EXPECT_FALSE(fs::exists(file("tree")));
  EXPECT_EQ(zarvo_test::read_file(outside), "stays");
}

// A folder of the root swapped with a link to an outside folder (renameat2 RENAME_EXCHANGE
// in a loop) during 400 deletes: each answer trashes the inside item or is an error, and no
// outside file or folder moves.
TEST_F(FsDelete, AFolderSwappedForALinkNeverTurnsADeleteOutside) {
  constexpr int kFiles = 300;
  constexpr int kFolders = 100;
  const std::string outside = fs::canonical(tmp_.path).string() + "/outside";
  const std::string tag = Uuid::v4().str().substr(0, 8);
  auto item = [&](int i) {
    return i < kFiles ? "f" + std::to_string(i) + "-" + tag + ".txt"
                      : "d" + std::to_string(i - kFiles) + "-" + tag;
  };
  for (int i = 0; i < kFiles + kFolders; ++i) {
    const std::string leaf = i < kFiles ? item(i) : item(i) + "/x.txt";
    zarvo_test::write_file(file("inside/" + leaf), "inside");
    zarvo_test::write_file(outside + "/" + leaf, "outside");
  }
  fs::create_directory_symlink(outside, file("swap"));
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, file("inside").c_str(), AT_FDCWD, file("swap").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int trashed = 0, refused = 0;
  for (int i = 0; i < kFiles + kFolders; ++i) {
    auto answer = remove(file("inside/" + item(i)), root_);
    if (answer.status == 200) {
      ++trashed;
      EXPECT_EQ(answer.body, "{\"path\":" + json_text(file("inside/" + item(i))) +
                                 ",\"is_dir\":" + (i < kFiles ? "false" : "true") + ",\"trashed\":true}");
    } else {
      ++refused;
      EXPECT_TRUE(answer.status == 400 || answer.status == 409) << answer.status << " " << answer.body;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(trashed + refused, kFiles + kFolders);
  for (int i = 0; i < kFiles + kFolders; ++i) {
    const std::string leaf = i < kFiles ? item(i) : item(i) + "/x.txt";
    EXPECT_EQ(zarvo_test::read_file(outside + "/" + leaf), "outside") << leaf;
  }
  int in_trash = 0;
  for (const auto& entry : fs::recursive_directory_iterator(trash_home() / "Trash/files")) {
    if (!entry.is_regular_file() || entry.path().string().find(tag) == std::string::npos) continue;
    EXPECT_EQ(zarvo_test::read_file(entry.path()), "inside") << entry.path();
    ++in_trash;
  }
  EXPECT_EQ(in_trash, trashed);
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
