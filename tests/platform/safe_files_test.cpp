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

// Fixture for the tests on real folders. googletest builds a new fixture object for each test, so
// each one starts in its own empty temporary folder.
class SafeFiles : public ::testing::Test {
 protected:
  // Canonical because the layer refuses a link anywhere on the way: if the temporary folder were
  // itself reached through a link, even the plain opens below would end in ELOOP.
  std::string base() const { return fs::canonical(tmp_.path).string(); }
  zarvo_test::TempDir tmp_;
};

// Turns a call into a number that can be compared: the Failure's code, or 0 when nothing was
// thrown. A call that wrongly succeeds therefore fails an expectation of ELOOP too. Other
// exception types are not caught and fail the test.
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
  // The creating walk must stop at the link before it makes anything. The next check looks on the
  // far side of the link, where a followed walk would have left "made".
  EXPECT_EQ(code_of([&] { files::open_dir_creating(base() + "/real/link/made"); }), ELOOP);
  EXPECT_FALSE(fs::exists(base() + "/outside/made"));
  // The path leads to a folder that exists, so EINVAL can only come from the ".." in its text, not
  // from a lookup.
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/real/../real"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_dir("relative/dir"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/missing"); }), ENOENT);
  // A link to a file where a folder is expected is a link too.
  zarvo_test::write_file(base() + "/f.txt", "x");
  fs::create_symlink(base() + "/f.txt", base() + "/flink");
  EXPECT_EQ(code_of([&] { files::open_dir(base() + "/flink"); }), ELOOP);
  // The folder itself opens here, so the refusal comes from read_at meeting a link at the last
  // name.
  EXPECT_EQ(code_of([&] { files::read_at(files::open_dir(base()), "flink"); }), ELOOP);

  std::vector<std::string> created;
  files::open_dir_creating(base() + "/a/b/c", &created);
  // Only the folders that were really made are reported, outermost first; the base existed already
  // and is not in the list.
  EXPECT_EQ(created, (std::vector<std::string>{base() + "/a", base() + "/a/b", base() + "/a/b/c"}));
}

TEST_F(SafeFiles, NewFilesAreExclusiveTakeTheirModeAndRenamesCanRefuseToReplace) {
  auto dir = files::open_dir(base());
  files::write_new_at(dir, "t", "content", 0640);
  struct stat st {};
  ASSERT_EQ(::stat((base() + "/t").c_str(), &st), 0);
  // The full mode is compared, not just the owner's bits: a umask of 077 applied to 0640 would
  // leave 0600 and fail here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(code_of([&] { files::write_new_at(dir, "t", "again", 0600); }), EEXIST);
  EXPECT_EQ(zarvo_test::read_file(base() + "/t"), "content");
  zarvo_test::write_file(base() + "/target", "theirs");
  // A refused rename must leave both names as they were: "target" keeps its bytes, and "t" has to
  // survive because the next rename moves it.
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
  // Four bytes instead of three, so the size differs even if both writes fall within one tick of
  // the file system's clock.
  zarvo_test::write_file(base() + "/v", "two!");
  EXPECT_FALSE(files::stat_at(dir, "v")->same_version(read.stat));
  // A missing name gives an empty result here, not a Failure with ENOENT as opening one does.
  EXPECT_FALSE(files::stat_at(dir, "none"));
  EXPECT_EQ(code_of([&] { files::read_at(dir, "."); }), EISDIR);
}

TEST_F(SafeFiles, OnlyAFolderReachedWithoutALinkIsAFolder) {
  fs::create_directories(base() + "/real/sub");
  zarvo_test::write_file(base() + "/real/file", "x");
  fs::create_directory_symlink(base() + "/real", base() + "/link");
  EXPECT_TRUE(files::is_folder(base() + "/real"));
  EXPECT_TRUE(files::is_folder(base() + "/real/sub"));
  EXPECT_FALSE(files::is_folder(base() + "/real/file"));
  EXPECT_FALSE(files::is_folder(base() + "/link"));
  // The last name is a real folder; it is the link in the middle of the path that makes the answer
  // no.
  EXPECT_FALSE(files::is_folder(base() + "/link/sub"));
  EXPECT_FALSE(files::is_folder(base() + "/missing"));
  EXPECT_FALSE(files::is_folder("relative"));
}

TEST(SafeFilesPaths, SplitParent) {
  EXPECT_EQ(files::split_parent("/a/b/c"), (std::pair<std::string, std::string>{"/a/b", "c"}));
  EXPECT_EQ(files::split_parent("/a"), (std::pair<std::string, std::string>{"/", "a"}));
  // A trailing slash adds no empty last name: "/a/b/" splits like "/a/b". The root and a bare name
  // have no parent to give and yield no value.
  EXPECT_EQ(files::split_parent("/a/b/"), (std::pair<std::string, std::string>{"/a", "b"}));
  EXPECT_FALSE(files::split_parent("/"));
  EXPECT_FALSE(files::split_parent("name"));
}

TEST(SafeFilesPaths, LexicalPathResolvesDotsAsTextOnly) {
  // A ".." at the root stays there: in "/a/../../b" the first one removes "a", the second has
  // nothing left to remove, and "b" gives "/b". The NUL case passes its length of 4, since a plain
  // literal would end at the NUL and test "/a" instead.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"//a//b/", "/a/b"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"/", "/"},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(files::lexical_path(path), want) << path;
}

// Where a link stands in the path of a read: the walked folder's first folder, a folder in
// the middle, the last name, or a folder swapped for a link while a walk is under way. Every
// reader must refuse it, with openat2 and with the walk a kernel without it gets.
enum class LinkAt { FirstFolder, Middle, LastName, None };

// Both trees have the same layout, so a reader that follows a planted link finds a file and
// returns the outside bytes; it cannot pass by failing with ENOENT.
struct LinkedTree {
  std::string root;     // r, holding sub/deep/a.txt
  std::string outside;  // o, holding sub/deep/a.txt with the outside bytes
};

LinkedTree plant(const std::string& base, LinkAt at) {
  LinkedTree t{base + "/r", base + "/o"};
  for (const auto& top : {t.root, t.outside}) fs::create_directories(top + "/sub/deep");
  zarvo_test::write_file(t.root + "/sub/deep/a.txt", "inside");
  zarvo_test::write_file(t.outside + "/sub/deep/a.txt", "outside");
  // Moves the real entry aside to ".old" and puts a link to its outside twin at the old name. For
  // Middle, r/sub/deep becomes r/sub/deep.old, and r/sub/deep then points at o/sub/deep.
  auto swap = [](const std::string& real, const std::string& target) {
    fs::rename(real, real + ".old");
    fs::create_symlink(target, real);
  };
  if (at == LinkAt::FirstFolder) swap(t.root + "/sub", t.outside + "/sub");
  if (at == LinkAt::Middle) swap(t.root + "/sub/deep", t.outside + "/sub/deep");
  if (at == LinkAt::LastName) swap(t.root + "/sub/deep/a.txt", t.outside + "/sub/deep/a.txt");
  return t;
}

// Each reader of "r/sub/deep/a.txt": its bytes, or the Failure's code.
struct Reader {
  const char* name;
  std::function<std::string(const std::string& root)> read;
};

// Every entry reaches the same file by another route: by whole path, beneath an opened root,
// through an opened folder, by stat alone or by a tree walk. All return a string, so one loop can
// judge them.
std::vector<Reader> readers() {
  return {
      {"open_regular",
       [](const std::string& r) { return files::open_regular(r + "/sub/deep/a.txt").read_up_to(100); }},
      {"read_path", [](const std::string& r) { return files::read_path(r + "/sub/deep/a.txt", 100).bytes; }},
      {"open_beneath",
       [](const std::string& r) {
         return files::open_beneath(files::open_dir(r), "sub/deep/a.txt").read_up_to(100);
       }},
      {"open_dir_beneath",
       [](const std::string& r) {
         // Two calls share the refusal: a link at the first folder or the middle is met by
         // open_dir_beneath, one at the last name by read_at.
         return files::read_at(files::open_dir_beneath(files::open_dir(r), "sub/deep"), "a.txt").bytes;
       }},
      {"open_dir",
       [](const std::string& r) { return files::read_at(files::open_dir(r + "/sub/deep"), "a.txt").bytes; }},
      {"stat_path",
       [](const std::string& r) {
         auto st = files::stat_path(r + "/sub/deep/a.txt");
         // No bytes are read here; a regular file is reported as "inside" to fit the check shared
         // with the other readers.
         return st && st->is_regular ? std::string("inside") : std::string("not a file");
       }},
      {"walk_tree",
       [](const std::string& r) {
         // Stays "missing" when the walk never shows the wanted name as a regular file. A walk
         // passes over a link without failing, which is why the test below does not ask this
         // reader for ELOOP.
         std::string found = "missing";
         files::walk_tree(files::open_dir(r), [&](const files::TreeEntry& e) {
           if (e.relative == "sub/deep/a.txt" && e.stat.is_regular)
             found = files::read_at(e.dir, e.name).bytes;
           return files::Visit::Continue;
         });
         return found;
       }},
  };
}

class SafeFilesLinks : public SafeFiles, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks the way paths are opened: true for openat2, false for the walk. The switch
  // is not tied to a handle, so TearDown turns it back on, or the "walk" runs would carry over
  // into later tests.
  void SetUp() override { files::detail::set_openat2_enabled(GetParam()); }
  void TearDown() override { files::detail::set_openat2_enabled(true); }
};

TEST_P(SafeFilesLinks, EveryReaderRefusesALinkAtEveryPosition) {
  const std::pair<LinkAt, const char*> positions[] = {{LinkAt::None, "none"},
                                                      {LinkAt::FirstFolder, "first folder"},
                                                      {LinkAt::Middle, "middle"},
                                                      {LinkAt::LastName, "last name"}};
  int case_no = 0;
  for (auto [at, label] : positions) {
    // Each position gets a folder of its own, because plant renames entries and a second planting
    // would run into the first.
    const auto base_dir = base() + "/case" + std::to_string(case_no++);
    fs::create_directories(base_dir);
    const auto tree = plant(base_dir, at);
    for (const auto& reader : readers()) {
      SCOPED_TRACE(std::string(reader.name) + ", link at " + label);
      std::string got;
      int code = 0;
      try {
        got = reader.read(tree.root);
      } catch (const files::Failure& e) {
        code = e.code();
      }
      EXPECT_NE(got, "outside");
      if (at == LinkAt::None) {
        EXPECT_EQ(got, "inside");
      } else if (std::string_view(reader.name) != "walk_tree" &&
                 std::string_view(reader.name) != "stat_path") {
        EXPECT_EQ(code, ELOOP);
      } else if (std::string_view(reader.name) == "stat_path" && at == LinkAt::LastName) {
        EXPECT_EQ(got, "not a file");  // the link itself, not what it points at
      }
    }
  }
}

TEST_P(SafeFilesLinks, AFolderSwappedForALinkMidWalkIsNotEntered) {
  const auto tree = plant(base(), LinkAt::None);
  std::vector<std::string> seen;
  files::walk_tree(files::open_dir(tree.root), [&](const files::TreeEntry& e) {
    seen.push_back(e.relative);
    if (e.relative == "sub") {
      // Listed and stat'ed as a folder; now swapped before the walk goes in.
      fs::rename(tree.root + "/sub", tree.root + "/moved");
      fs::create_directory_symlink(tree.outside + "/sub", tree.root + "/sub");
    }
    if (e.stat.is_regular) EXPECT_NE(files::read_at(e.dir, e.name).bytes, "outside");
    return files::Visit::Continue;
  });
  // The visitor runs on "sub" before the walk enters it, so the swap falls in between. Nothing
  // beneath the link is visited, "moved" is not picked up late, and the walk ends without a
  // Failure.
  EXPECT_EQ(seen, (std::vector<std::string>{"sub"}));
}

TEST_P(SafeFilesLinks, BeneathRefusesEscapesAndNonCanonicalPaths) {
  const auto tree = plant(base(), LinkAt::None);
  auto root = files::open_dir(tree.root + "/sub");
  // This path would lead back to a file inside the root; it is refused for its ".." alone,
  // wherever it ends.
  EXPECT_EQ(code_of([&] { files::open_beneath(root, "../sub/deep/a.txt"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_beneath(root, "/etc/passwd"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_beneath(root, ""); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_regular(tree.root + "/sub/../sub/deep/a.txt"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_regular("sub/deep/a.txt"); }), EINVAL);
  EXPECT_EQ(code_of([&] { files::open_regular(tree.root + "/sub/deep"); }), EISDIR);
  EXPECT_EQ(code_of([&] { files::open_beneath(root, "deep/missing"); }), ENOENT);
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so an
  // opener that simply waited would hang the test.
  ASSERT_EQ(::mkfifo((tree.root + "/sub/fifo").c_str(), 0600), 0);
  try {
    files::open_beneath(root, "fifo");
    ADD_FAILURE() << "a pipe was opened";
  } catch (const files::Failure& e) {
    EXPECT_TRUE(e.is_not_regular());
  }
  EXPECT_EQ(files::open_beneath(root, "deep/a.txt").read_up_to(100), "inside");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, SafeFilesLinks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST_F(SafeFiles, ReplaceUsesAFixedLengthTemporaryWhateverTheName) {
  auto dir = files::open_dir(base());
  // 255 bytes is the usual limit for one name on Linux. A temporary named after its target plus a
  // suffix would exceed it and fail with ENAMETOOLONG, though the target itself is allowed.
  const std::string longest(255, 'n');
  files::replace_at(dir, longest, "first", 0644);
  files::replace_at(dir, longest, "second", 0644);
  EXPECT_EQ(zarvo_test::read_file(base() + "/" + longest), "second");
  struct stat st {};
  ASSERT_EQ(::stat((base() + "/" + longest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing else is left in the folder.
  EXPECT_EQ(files::list_names(dir), (std::vector<std::string>{longest}));
  EXPECT_EQ(code_of([&] { files::replace_at(dir, std::string(256, 'n'), "x", 0644); }), ENAMETOOLONG);
  // A link at the name is replaced, not written through.
  zarvo_test::write_file(base() + "/theirs", "theirs");
  fs::create_symlink(base() + "/theirs", base() + "/mine");
  files::replace_path(base() + "/mine", "mine", 0600);
  EXPECT_EQ(zarvo_test::read_file(base() + "/theirs"), "theirs");
  EXPECT_FALSE(fs::is_symlink(base() + "/mine"));
  EXPECT_EQ(zarvo_test::read_file(base() + "/mine"), "mine");
}

}  // namespace
