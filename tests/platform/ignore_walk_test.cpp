// The ignore-aware walk over real folder trees: patterns, the ignore files of a repository
// and of its parents, the global excludes through a temporary HOME, hidden entries and links.
#include "platform/ignore_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace ignore_walk = platform::ignore_walk;
using platform::ignore_walk::EntryKind;
using platform::ignore_walk::glob_match;
using platform::ignore_walk::IgnoreFile;
using zarvo_test::ScopedEnv;
using zarvo_test::TempDir;
using zarvo_test::write_file;

// Lists what a walk reports as sorted relative paths, where the suffix tells the kind: "/" for a
// folder, "@" for a symbolic link, nothing for the rest. The expectations below therefore check
// both which entries were visited and what they were taken for.
std::vector<std::string> walked(const fs::path& root,
                                const platform::ignore_walk::WalkOptions& options = {}) {
  std::vector<std::string> out;
  platform::ignore_walk::walk(
      root,
      [&](const platform::ignore_walk::Entry& e) {
        out.push_back(e.relative + (e.kind == EntryKind::Directory ? "/"
                                    : e.kind == EntryKind::Symlink ? "@"
                                                                   : ""));
        // Returning true keeps the walk going, so the list covers the whole tree.
        return true;
      },
      options);
  // Sorting makes the expected lists independent of the order in which the file system hands out
  // entries. A folder sorts directly before its contents, as in "d/", "d/b", "d/e/".
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IgnoreGlob, MatchesNamesLikeGitDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // The patterns are C++ literals, so "\\*x" is the pattern \*x: it takes the star literally and
  // matches "*x" but not "ax". Both "[!ab]" and "[^ab]" negate a set, and "[x" without a closing
  // bracket stands for itself. "a*b*c" fails on "aXXbYY" because no c is left for the last
  // literal.
  const Case cases[] = {
      {"*.log", "a.log", true},   {"*.log", "a.log.txt", false}, {"a?c", "abc", true},
      {"a?c", "ac", false},       {"[ab]x", "bx", true},         {"[!ab]x", "bx", false},
      {"[^ab]x", "cx", true},     {"[a-c]1", "b1", true},        {"[a-c]1", "d1", false},
      {"\\*x", "*x", true},       {"\\*x", "ax", false},         {"\\#a", "#a", true},
      {"a*b*c", "aXXbYYc", true}, {"a*b*c", "aXXbYY", false},    {"[x", "[x", true},
      {"**", "anything", true},   {"foo", "Foo", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(IgnoreGlob, PatternLinesAnchorNegateAndSelectFolders) {
  const std::string text =
      "# comment\n"
      "*.o\n"
      "!keep.o\n"
      "/top.txt\n"
      "build/\n"
      "doc/*.html\n"
      "**/deep/x\n"
      "lib/**\n"
      "a/**/z\n"
      "trail\\ \n"
      "spaces   \n"
      "\\!bang\n";
  // The patterns count from the folder given here. That is why /other/x.o yields None although its
  // name fits *.o.
  IgnoreFile f("/r", text);
  using M = IgnoreFile::Match;
  struct Case {
    const char* path;
    bool is_dir;
    M expected;
  };
  const Case cases[] = {
      {"/r/x.o", false, M::Ignore},        {"/r/sub/x.o", false, M::Ignore},
      {"/r/sub/keep.o", false, M::Keep},   {"/r/top.txt", false, M::Ignore},
      {"/r/sub/top.txt", false, M::None},  {"/r/build", true, M::Ignore},
      {"/r/sub/build", true, M::Ignore},   {"/r/build", false, M::None},
      {"/r/doc/a.html", false, M::Ignore}, {"/r/doc/sub/a.html", false, M::None},
      {"/r/deep/x", false, M::Ignore},     {"/r/p/q/deep/x", false, M::Ignore},
      {"/r/lib", true, M::None},           {"/r/lib/a/b", false, M::Ignore},
      {"/r/a/z", false, M::Ignore},        {"/r/a/b/c/z", false, M::Ignore},
      {"/r/trail ", false, M::Ignore},     {"/r/spaces", false, M::Ignore},
      {"/r/!bang", false, M::Ignore},      {"/other/x.o", false, M::None},
  };
  // The caller says whether the path is a folder. /r/build is ignored as a folder and yields None
  // as a file, since "build/" selects folders.
  for (const auto& c : cases) EXPECT_EQ(f.matched(c.path, c.is_dir), c.expected) << c.path;
}

class IgnoreWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical form resolves links in the temporary path, so the tests build on the same
    // spelling that home_ was given.
    root_ = fs::canonical(tmp_.path);
    fs::create_directories(root_ / "home");
  }
  // A repository with every ignore source: its exclude file, a .gitignore at its top and in a
  // sub-folder, an .ignore there, and the user's global excludes.
  fs::path repository() const {
    const auto repo = root_ / "repo";
    // No git command runs here: the presence of a .git folder is enough for the walk to treat the
    // tree as a repository.
    fs::create_directories(repo / ".git" / "info");
    write_file(repo / ".git" / "info" / "exclude", "excluded.txt\n");
    // Order matters within the file: !important.log has to follow *.log to take the file back.
    write_file(repo / ".gitignore", "*.log\n!important.log\nnode_modules/\n/only_top.txt\n");
    // The exception undoes the *.log rule of the folder above for one name, which shows that rules
    // of a deeper folder win.
    write_file(repo / "src" / ".gitignore", "!from_parent.log\ngen/\n");
    write_file(repo / "src" / ".ignore", "secret.txt\n");
    write_file(root_ / "home" / ".config" / "git" / "ignore", "*.global\n");
    return repo;
  }

  // Must stay declared before home_, whose initializer reads tmp_.path; members are initialized in
  // declaration order.
  TempDir tmp_;
  fs::path root_;
  // Points the user's home below the temporary folder, so that the global excludes come from files
  // the tests write and not from the account running them.
  ScopedEnv home_{"HOME", (fs::canonical(tmp_.path) / "home").c_str()};
  // The tests place the excludes file under home/.config, so a value inherited from the
  // environment must not direct the lookup elsewhere.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
};

TEST_F(IgnoreWalk, ARepositoryHonoursEveryIgnoreSourceAndItsParents) {
  const auto repo = repository();
  // The names pair up to show where a rule ends. only_top.txt is dropped at the top but survives
  // in src because its pattern is anchored, and src/other.log falls to the parent's *.log while
  // src/from_parent.log is re-included.
  for (auto f : {"a.txt", "x.log", "important.log", "only_top.txt", "excluded.txt", "y.global", ".hidden",
                 "node_modules/m.js", "src/only_top.txt", "src/from_parent.log", "src/other.log",
                 "src/gen/g.c", "src/secret.txt", "src/code.c", ".dotdir/f"})
    write_file(repo / f, "x\n");
  // The link is reported as an entry of its own and not followed: no path below link_to_src is
  // expected.
  fs::create_directory_symlink(repo / "src", repo / "link_to_src");

  EXPECT_EQ(walked(repo),
            (std::vector<std::string>{"a.txt", "important.log", "link_to_src@", "src/", "src/code.c",
                                      "src/from_parent.log", "src/only_top.txt"}));
  // Walking a sub-folder still applies the repository root's rules.
  EXPECT_EQ(walked(repo / "src"), (std::vector<std::string>{"code.c", "from_parent.log", "only_top.txt"}));
}

// Takes the walk itself as the reference: a file that the walk does not report must be left out
// according to the single-path query, and the other way round.
TEST_F(IgnoreWalk, LeftOutAgreesWithTheWalkForEveryFile) {
  const auto repo = repository();
  const std::vector<std::string> files = {"a.txt",
                                          "x.log",
                                          "important.log",
                                          "only_top.txt",
                                          "excluded.txt",
                                          "y.global",
                                          ".hidden",
                                          "node_modules/m.js",
                                          "src/only_top.txt",
                                          "src/other.log",
                                          "src/gen/g.c",
                                          "src/from_parent.log",
                                          "src/secret.txt",
                                          "src/code.c",
                                          ".dotdir/f",
                                          "src/.d/deep/f.c",
                                          "src/gen2/ok.c"};
  for (const auto& f : files) write_file(repo / f, "x\n");
  // Each file as the walk of the repository and of its sub-folder sees it.
  for (const std::string sub : {"", "src/"}) {
    std::vector<std::string> kept;
    ignore_walk::walk(repo / sub, [&](const ignore_walk::Entry& e) {
      // Folders and links are dropped here because the list they are compared with holds files.
      if (e.kind == ignore_walk::EntryKind::File) kept.push_back(e.relative);
      return true;
    });
    for (const auto& f : files) {
      if (!f.starts_with(sub)) continue;
      // Both functions speak of paths relative to their root, so with root src the name
      // "src/code.c" becomes "code.c".
      const std::string relative = f.substr(sub.size());
      const bool visited = std::find(kept.begin(), kept.end(), relative) != kept.end();
      EXPECT_EQ(ignore_walk::left_out(repo / sub, relative), !visited) << sub << relative;
    }
  }
  // An empty path, which names the root itself, and a root that is not absolute are both answered
  // with "not left out".
  EXPECT_FALSE(ignore_walk::left_out(repo, ""));
  EXPECT_FALSE(ignore_walk::left_out("relative/root", "a.txt"));
}

TEST_F(IgnoreWalk, GitignoreCountsOnlyInsideARepositoryWhileIgnoreAlwaysCounts) {
  const auto plain = root_ / "plain";
  write_file(plain / ".gitignore", "*.log\n");
  write_file(plain / ".ignore", "*.tmp\n");
  for (auto f : {"a.log", "b.tmp", "c.txt"}) write_file(plain / f, "x");
  // The folder has no .git, so a.log stays in spite of .gitignore, whereas .ignore still removes
  // b.tmp.
  EXPECT_EQ(walked(plain), (std::vector<std::string>{"a.log", "c.txt"}));
}

TEST_F(IgnoreWalk, OutsideARepositoryGitignoreAndGlobalExcludesCountWhenAsked) {
  const auto plain = root_ / "plain";
  write_file(plain / ".gitignore", "*.log\nbuild/\n");
  write_file(plain / "sub" / ".gitignore", "!keep.log\n");
  write_file(root_ / "home" / ".config" / "git" / "ignore", "*.global\n");
  for (auto f : {"a.log", "c.txt", "d.global", "build/out.txt", "sub/keep.log", "sub/other.log"})
    write_file(plain / f, "x");
  platform::ignore_walk::WalkOptions everywhere;
  everywhere.git_ignore_outside_repository = true;
  // build/ and a.log fall to the top .gitignore, d.global to the global excludes, and
  // sub/other.log to the parent's *.log. sub/keep.log survives through the exception in its own
  // folder.
  EXPECT_EQ(walked(plain, everywhere), (std::vector<std::string>{"c.txt", "sub/", "sub/keep.log"}));
  // The parent's .gitignore holds for a walk of the sub-folder as well.
  EXPECT_EQ(walked(plain / "sub", everywhere), (std::vector<std::string>{"keep.log"}));
  // The eight are the six files plus the folders build/ and sub/; the two .gitignore files are
  // hidden.
  EXPECT_EQ(walked(plain).size(), 8u) << "without the option only hidden entries are left out";
}

TEST_F(IgnoreWalk, TheDepthLimitStopsDescending) {
  const auto top = root_ / "t";
  for (auto f : {"a", "d/b", "d/e/c"}) write_file(top / f, "x");
  struct Case {
    std::optional<std::size_t> depth;
    std::vector<std::string> expected;
  };
  // Depth counts levels below the root: 0 reports nothing, and 1 reports the direct children,
  // including d/ without entering it. No value means no limit.
  const Case cases[] = {
      {0, {}},
      {1, {"a", "d/"}},
      {2, {"a", "d/", "d/b", "d/e/"}},
      {std::nullopt, {"a", "d/", "d/b", "d/e/", "d/e/c"}},
  };
  for (const auto& c : cases) {
    platform::ignore_walk::WalkOptions options;
    options.max_depth = c.depth;
    EXPECT_EQ(walked(top, options), c.expected) << (c.depth ? std::to_string(*c.depth) : "none");
  }
}

TEST_F(IgnoreWalk, IgnoreOverridesGitignoreAndDeeperOverridesShallower) {
  const auto repo = root_ / "r";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "*.gen\n");
  write_file(repo / ".ignore", "!keep.gen\n");
  write_file(repo / "sub" / ".gitignore", "!sub_keep.gen\n");
  for (auto f : {"a.gen", "keep.gen", "sub/sub_keep.gen", "sub/b.gen"}) write_file(repo / f, "x");
  // keep.gen is ignored by .gitignore and taken back by .ignore beside it; sub_keep.gen is taken
  // back by the deeper .gitignore. No exception names sub/b.gen, so the top rule still holds for
  // it.
  EXPECT_EQ(walked(repo), (std::vector<std::string>{"keep.gen", "sub/", "sub/sub_keep.gen"}));
}

TEST_F(IgnoreWalk, CoreExcludesFileOfTheUserConfigurationIsUsed) {
  // The leading ~ must resolve to the temporary home, and the key has to be found although another
  // section comes first.
  write_file(root_ / "home" / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-excludes\n");
  write_file(root_ / "home" / "my-excludes", "*.bak\n");
  write_file(root_ / "home" / ".config" / "git" / "ignore", "*.global\n");
  const auto repo = root_ / "r";
  fs::create_directories(repo / ".git");
  for (auto f : {"a.bak", "b.global", "c.txt"}) write_file(repo / f, "x");
  // The configured file replaces the default one instead of adding to it: b.global stays even
  // though .config/git/ignore names it.
  EXPECT_EQ(walked(repo), (std::vector<std::string>{"b.global", "c.txt"}));
}

TEST_F(IgnoreWalk, AnIgnoredFolderIsNotEnteredAndStopEndsTheWalk) {
  const auto repo = root_ / "r";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "out/\n!out/keep.txt\n");
  write_file(repo / "out" / "keep.txt", "x");
  for (int i = 0; i < 5; ++i) write_file(repo / ("f" + std::to_string(i)), "x");
  EXPECT_EQ(walked(repo).size(), 5u) << "a file inside an ignored folder cannot be re-included";
  int seen = 0;
  // The callback returns true for the first entry (1 < 2) and false for the second (2 < 2). The
  // walk must then make no further call and return false itself.
  EXPECT_FALSE(platform::ignore_walk::walk(repo, [&](const auto&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

}  // namespace
