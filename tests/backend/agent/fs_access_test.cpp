// The filesystem scope checks on a real folder tree with links.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "agent/fs_access.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zarvo_backend::agent::fs_access;

// Checks path containment, recovery folders and write targets, partly on paths handled as text and
// partly on a real folder tree. For the fixture tests, `SetUp` builds a fresh tree in which `w` is
// the write root and `outside` is its sibling, reachable from `w` through a link. `refusal` turns
// either outcome of `resolve_write_target` into one string, so a table can compare refusals word
// for word. `TearDown` removes the tree again.
class FsAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder is canonicalised first because the expected strings are built from `base_`;
    // if it were reached through a link, resolved paths would not match them. Process id and test
    // name keep parallel runs apart.
    base_ = fs::canonical(fs::temp_directory_path()) /
            ("zarvo-fs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a broken-off run with the same process id may have left; creating the links
    // would throw if their names existed.
    fs::remove_all(base_);
    fs::create_directories(base_ / "w" / "existing");
    fs::create_directories(base_ / "outside" / "deep");
    std::ofstream(base_ / "w" / "file.txt") << "x";
    std::ofstream(base_ / "outside" / "secret") << "s";
    fs::create_directory_symlink(base_ / "outside", base_ / "w" / "link");
    // `nowhere` is never created, so the link itself exists but its target cannot be
    // canonicalised.
    fs::create_symlink(base_ / "w" / "nowhere", base_ / "w" / "dangling");
    w_ = (base_ / "w").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string refusal(const std::string& path) {
    auto r = resolve_write_target(path, {w_});
    if (auto* text = std::get_if<std::string>(&r)) return *text;
    // The prefix makes a path that was wrongly let through fail the comparison and show where it
    // resolved to.
    return "(allowed) " + std::get<ResolvedWriteTarget>(r).path;
  }

  fs::path base_;
  std::string w_;
};

TEST(FsAccessText, RootsCompareByComponents) {
  // As plain text "/a/bc" starts with "/a/b", but the component `bc` is not `b`.
  EXPECT_FALSE(path_under_any_root("/a/bc", {"/a/b"}));
  EXPECT_TRUE(path_under_any_root("/a/b", {"/a/b/"}));
  EXPECT_TRUE(path_under_any_root("/a/b/c", {"/a//b"}));
  EXPECT_FALSE(path_under_any_root("/a/b", {}));
  EXPECT_TRUE(path_under_any_root("/x/y", {"/x"})) << "a root that does not exist is compared as written";
  EXPECT_FALSE(path_under_any_root("/x/y", {"x"})) << "a relative root allows nothing";
  EXPECT_FALSE(path_under_any_root("x/y", {"/"})) << "a relative path lies under nothing";
  // Existing folders named relatively are not taken against the working folder either.
  const auto here = std::filesystem::current_path().string();
  for (const char* root : {".", "..", "./", "../.."}) EXPECT_FALSE(path_under_any_root(here, {root})) << root;
}

TEST(FsAccessText, DotDotInThePathOrAnUncanonicalRootCannotLeaveTheRoot) {
  EXPECT_FALSE(path_under_any_root("/nonexistent-w/../etc", {"/nonexistent-w"}));
  EXPECT_FALSE(path_under_any_root("/nonexistent-w/./../etc/passwd", {"/nonexistent-w"}));
  // Resolves to /nonexistent-w/b, still inside the root, so a ".." alone is no ground for refusal.
  EXPECT_TRUE(path_under_any_root("/nonexistent-w/a/../b", {"/nonexistent-w"}));
  EXPECT_FALSE(path_under_any_root("/etc/passwd", {"/nonexistent-w/sub/.."}))
      << "a root that cannot be canonicalised is resolved as text: /nonexistent-w";
  EXPECT_TRUE(path_under_any_root("/nonexistent-w/f", {"/nonexistent-w/sub/.."}));
}

TEST(FsAccessText, AncestorTextTest) {
  EXPECT_TRUE(is_path_ancestor_or_equal("/a/", "/a"));
  EXPECT_TRUE(is_path_ancestor_or_equal("/a", "/a/b/c"));
  EXPECT_FALSE(is_path_ancestor_or_equal("/a", "/ab"));
  EXPECT_TRUE(is_path_ancestor_or_equal("/", "/anything/at/all"));
}

TEST(FsAccessText, RecoveryDirIsTheParentOfTheAbsolutePath) {
  // The relative path is joined to the root, giving /w/a/b.txt, whose parent is /w/a. Without a
  // root, as in the last case, the path comes back as given.
  EXPECT_EQ(recovery_dir_for_write("a/b.txt", {"/w"}), "/w/a");
  EXPECT_EQ(recovery_dir_for_write("/elsewhere/b.txt", {"/w"}), "/elsewhere");
  EXPECT_EQ(recovery_dir_for_write("b.txt", {}), "b.txt");
}

TEST_F(FsAccess, ScopedFilesMatchExactlyAndFoldersByAncestry) {
  auto file = w_ + "/file.txt";
  EXPECT_TRUE(path_in_scope(file, {file}, {}));
  EXPECT_FALSE(path_in_scope(file + ".bak", {file}, {}));
  EXPECT_TRUE(path_in_scope(w_ + "/sub/f.txt", {}, {w_}));
}

TEST_F(FsAccess, WriteTargetsOfExistingAndNewPaths) {
  auto existing = std::get<ResolvedWriteTarget>(resolve_write_target(w_ + "/file.txt", {w_}));
  EXPECT_EQ(existing, (ResolvedWriteTarget{w_ + "/file.txt", {}}));
  auto fresh = std::get<ResolvedWriteTarget>(resolve_write_target(w_ + "/new.md", {w_}));
  EXPECT_EQ(fresh, (ResolvedWriteTarget{w_ + "/new.md", {}}));
  auto nested = std::get<ResolvedWriteTarget>(resolve_write_target("notes/2025/today.md", {w_}));
  // The second member lists the parent folders that do not exist yet, outermost first; it is empty
  // when the parent is already there.
  EXPECT_EQ(nested, (ResolvedWriteTarget{w_ + "/notes/2025/today.md", {w_ + "/notes", w_ + "/notes/2025"}}));
  auto up = std::get<ResolvedWriteTarget>(resolve_write_target(w_ + "/existing/../f.txt", {w_}));
  EXPECT_EQ(up.path, w_ + "/f.txt");
}

TEST_F(FsAccess, WriteTargetRefusals) {
  struct Case {
    std::string path;
    std::string text;
  };
  // For a new file behind the link, the text names the nearest existing folder, `outside`. In
  // `link/deep/../secret` the link is followed before "..", so the result is outside/secret and
  // not w/secret. A ".." after a missing folder is refused, whereas `existing/..` above resolves.
  const Case cases[] = {
      {w_ + "/link/new.txt", "Path is outside allowed write roots: " + (base_ / "outside").string()},
      {w_ + "/link/deep/../secret",
       "Path is outside allowed write roots: " + (base_ / "outside" / "secret").string()},
      {w_ + "/dangling", "Cannot canonicalize " + w_ + "/dangling: No such file or directory"},
      {w_ + "/missing/../f.txt", "Path component has no name: " + w_ + "/missing/.."},
      {w_ + "/../escape.txt", "Path is outside allowed write roots: " + base_.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.text) << c.path;
  EXPECT_FALSE(fs::exists(base_ / "w" / "nowhere")) << "nothing is written through the dangling link";
  auto none = resolve_write_target("a.txt", {});
  EXPECT_EQ(std::get<std::string>(none), "Cannot resolve relative path: no write roots are configured.");
}

}  // namespace
