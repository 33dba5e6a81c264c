// The root tests on real folders: a path named below a root as it was configured (through a
// link) is taken below the root's canonical location, and nothing else is rewritten.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/path_scope.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using platform::path_scope::below_canonical_root;

TEST(PathScopeRoots, APathBelowALinkedRootIsTakenBelowItsCanonicalLocation) {
  zarvo_test::TempDir tmp;
  const auto base = fs::canonical(tmp.path).string();
  fs::create_directories(base + "/real/sub");
  fs::create_directory_symlink(base + "/real", base + "/alias");
  const std::vector<std::string> roots = {base + "/alias/"};
  EXPECT_EQ(below_canonical_root(base + "/alias", roots), base + "/real");
  EXPECT_EQ(below_canonical_root(base + "/alias/sub/a.txt", roots), base + "/real/sub/a.txt");
  // The canonical form itself, a sibling that only shares the prefix, and a path outside stay.
  EXPECT_EQ(below_canonical_root(base + "/real/sub", roots), base + "/real/sub");
  EXPECT_EQ(below_canonical_root(base + "/aliasx/a", roots), base + "/aliasx/a");
  EXPECT_EQ(below_canonical_root("/etc/passwd", roots), "/etc/passwd");
  // A link below the root is not resolved: only the root is.
  fs::create_directory_symlink(base + "/real/sub", base + "/real/door");
  EXPECT_EQ(below_canonical_root(base + "/alias/door/x", roots), base + "/real/door/x");
  EXPECT_EQ(below_canonical_root(base + "/real/door/x", {base + "/real"}), base + "/real/door/x");
}

}  // namespace
