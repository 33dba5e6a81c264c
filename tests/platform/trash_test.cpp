// The Trash by descriptor on real folders: where an item goes (the home Trash on the home's
// device, `.Trash-<uid>` at the top of another mount), what its `.trashinfo` says, names
// that are too long or already taken, and a Trash that cannot take the item.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/safe_files.hpp"
#include "platform/trash.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = platform::safe_files;
namespace trash = platform::trash;

// The `.trashinfo` path with its %XX escapes undone.
std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs both digits inside the text, so a cut-off escape at the end is copied as it stands.
    // For "a%20b" the digits "20" read in base 16 give 32, a space; skipping two more places lets
    // the loop go on at the b.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A field stays empty when the file has no line for it, which then fails the caller's comparison.
struct Info {
  std::string path;  // decoded
  std::string date;
};

Info info_of(const fs::path& file) {
  const std::string text = zarvo_test::read_file(file);
  EXPECT_TRUE(text.starts_with("[Trash Info]\n")) << text;
  Info out;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; the next start then lies past the
    // end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // Splitting at newlines before decoding is what lets a name with a newline in it come back
    // whole, since it is escaped in the file.
    if (line.starts_with("Path=")) out.path = decoded(line.substr(5));
    if (line.starts_with("DeletionDate=")) out.date = std::string(line.substr(13));
    at = end + 1;
  }
  return out;
}

// Points XDG_DATA_HOME at a temporary folder, so the home Trash of these tests is a private one,
// and puts the variable back afterwards. The environment belongs to the whole process, so these
// tests can't share it with others running at the same time in threads.
class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are compared as text and a path through a link is refused, so any link in the
    // temporary folder's own path has to be resolved first.
    base_ = fs::canonical(tmp_.path).string();
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the setenv below may invalidate the pointer that getenv gave.
    if (old) saved_ = old;
    // Only the data folder is made; the Trash inside it is left for the code under test to create.
    fs::create_directories(base_ + "/data");
    ::setenv("XDG_DATA_HOME", (base_ + "/data").c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  std::string home_trash() const { return base_ + "/data/Trash"; }

  zarvo_test::TempDir tmp_;
  std::string base_;
  // Empty means the variable was not set at all, in which case TearDown removes it instead of
  // setting it to an empty string.
  std::optional<std::string> saved_;
};

TEST_F(Trash, AFileGoesToTheHomeTrashWithItsInfo) {
  zarvo_test::write_file(base_ + "/work/a note.txt", "kept");
  auto dir = files::open_dir(base_ + "/work");
  auto where = trash::move_to_trash_at(dir, "a note.txt");
  EXPECT_EQ(where.trash, home_trash());
  EXPECT_EQ(where.name, "a note.txt");
  EXPECT_FALSE(fs::exists(base_ + "/work/a note.txt"));
  EXPECT_EQ(zarvo_test::read_file(home_trash() + "/files/a note.txt"), "kept");
  const auto info = info_of(home_trash() + "/info/a note.txt.trashinfo");
  EXPECT_EQ(info.path, base_ + "/work/a note.txt");
  EXPECT_EQ(info.date.size(), 19u) << info.date;  // YYYY-MM-DDThh:mm:ss
  // Looks at the raw file, before decoding: the name must not appear there with a plain space.
  EXPECT_EQ(zarvo_test::read_file(home_trash() + "/info/a note.txt.trashinfo").find("a note"),
            std::string::npos)
      << "the space is escaped";
  // Nothing but the item and its info is left in the Trash (no staged info file).
  EXPECT_EQ(std::distance(fs::directory_iterator(home_trash() + "/info"), fs::directory_iterator()), 1);
  // The Trash folder must be open to its owner alone (mode 0700).
  EXPECT_EQ((fs::status(home_trash()).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST_F(Trash, NamesTooLongOrTakenAreStoredUnderUniqueNamesAndRestore) {
  struct Case {
    std::string name;
    bool folder;
  };
  // With the ten characters of ".trashinfo" a name of 250 bytes would make 260, over the 255 a
  // file name may have, so it has to be shortened to 245 or less.
  const std::string long_name = std::string(246, 'n') + ".txt";  // 250 bytes
  // 250 bytes ending inside a two-byte character where the name is cut.
  std::string wide_name;
  while (wide_name.size() < 248) wide_name += "\xc3\xa9";
  // The position in this list matters: cases 3, 4 and 5 share one name, and the checks below pick
  // out cases 2, 4 and 5 by index.
  const std::vector<Case> cases = {{long_name, true},     {long_name, false},  {wide_name, false},
                                   {"same.txt", false},   {"same.txt", false}, {"same.txt", true},
                                   {"%quote\"d\n", false}};
  std::set<std::string> stored;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A folder for each case lets the items called same.txt exist side by side until they meet in
    // the Trash.
    const std::string folder = base_ + "/w" + std::to_string(i);
    const std::string original = folder + "/" + c.name;
    if (c.folder)
      zarvo_test::write_file(original + "/inner.txt", "inner " + std::to_string(i));
    else
      zarvo_test::write_file(original, "file " + std::to_string(i));
    auto dir = files::open_dir(folder);
    auto where = trash::move_to_trash_at(dir, c.name);
    // Asks about the entry itself without following a link, so a dangling link left behind would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(original))) << i;
    EXPECT_LE(where.name.size() + std::string(".trashinfo").size(), 255u) << i;
    EXPECT_TRUE(stored.insert(where.name).second) << "name used twice: " << where.name;
    // A name that fits is kept as it is, except in cases 4 and 5, where case 3 has already left a
    // same.txt in the Trash.
    if (c.name.size() <= trash::kMaxStoredName && i != 4 && i != 5) EXPECT_EQ(where.name, c.name) << i;
    // The stored name stays valid UTF-8 where the original was.
    if (i == 2) EXPECT_EQ(where.name.find("\xc3~"), std::string::npos) << where.name;
    const auto info = info_of(home_trash() + "/info/" + where.name + ".trashinfo");
    // Must stop the test on a mismatch, since the rename below moves the item to whatever path was
    // read.
    ASSERT_EQ(info.path, original) << i;
    // Restoring is moving the item back to where its info says.
    fs::rename(home_trash() + "/files/" + where.name, info.path);
    if (c.folder)
      EXPECT_EQ(zarvo_test::read_file(original + "/inner.txt"), "inner " + std::to_string(i));
    else
      EXPECT_EQ(zarvo_test::read_file(original), "file " + std::to_string(i));
    // The rename took the item out of files/; removing its info as well frees the stored name
    // completely, which is why the same name is expected when the item is trashed again.
    fs::remove(home_trash() + "/info/" + where.name + ".trashinfo");
    // Trash it again so the later cases of the same name meet a taken name.
    auto again = trash::move_to_trash_at(dir, c.name);
    EXPECT_EQ(again.name, where.name) << "the freed name is used again";
  }
}

TEST_F(Trash, AnEntryIsMovedAsItselfAndALinkIsNeverFollowed) {
  zarvo_test::write_file(base_ + "/outside/secret.txt", "outside");
  fs::create_directories(base_ + "/work");
  fs::create_directory_symlink(base_ + "/outside", base_ + "/work/link");
  auto dir = files::open_dir(base_ + "/work");
  auto where = trash::move_to_trash_at(dir, "link");
  // The link itself has been moved; had it been followed, a folder would be here instead.
  EXPECT_TRUE(fs::is_symlink(home_trash() + "/files/" + where.name));
  EXPECT_EQ(zarvo_test::read_file(base_ + "/outside/secret.txt"), "outside");
  // A path through a link is refused before anything moves.
  fs::create_directory_symlink(base_ + "/outside", base_ + "/work/link2");
  // Here the link is a parent folder and not the item, and that is refused, unlike trashing a link
  // by its own name.
  EXPECT_THROW(trash::move_to_trash(base_ + "/work/link2/secret.txt"), trash::Failure);
  EXPECT_EQ(zarvo_test::read_file(base_ + "/outside/secret.txt"), "outside");
}

TEST_F(Trash, ATrashThatCannotTakeTheItemLeavesItWhereItIs) {
  zarvo_test::write_file(base_ + "/work/keep.txt", "k");
  // One descriptor serves every case, which works because each attempt must fail and leave
  // keep.txt in place.
  auto dir = files::open_dir(base_ + "/work");
  struct Case {
    std::string what;
    std::function<void()> arrange;
  };
  // Each arrangement runs on a clean slate, after the Trash and the elsewhere folder are removed.
  // In the last one info/ is a real folder, so only the link at files/ can be the reason for the
  // failure.
  const std::vector<Case> cases = {
      {"Trash is a file", [&] { zarvo_test::write_file(home_trash(), "not a folder"); }},
      {"Trash is a link",
       [&] {
         fs::create_directories(base_ + "/elsewhere");
         fs::create_directory_symlink(base_ + "/elsewhere", home_trash());
       }},
      {"files/ is a link",
       [&] {
         fs::create_directories(home_trash() + "/info");
         fs::create_directories(base_ + "/elsewhere");
         fs::create_directory_symlink(base_ + "/elsewhere", home_trash() + "/files");
       }},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not what it points to, so the elsewhere folder has to be cleared
    // separately.
    fs::remove_all(home_trash());
    fs::remove_all(base_ + "/elsewhere");
    c.arrange();
    EXPECT_THROW(trash::move_to_trash_at(dir, "keep.txt"), trash::Failure) << c.what;
    EXPECT_EQ(zarvo_test::read_file(base_ + "/work/keep.txt"), "k") << c.what;
    EXPECT_FALSE(fs::exists(base_ + "/elsewhere/keep.txt")) << c.what;
    // Nothing may have been written through the link, not even an info file. The first case never
    // makes the folder, and is_empty would throw on a missing path, so existence is tested first.
    EXPECT_TRUE(!fs::exists(base_ + "/elsewhere") || fs::is_empty(base_ + "/elsewhere")) << c.what;
  }
  // Clears the broken Trash, so that the failures below are due to the names alone.
  fs::remove_all(home_trash());
  // The first four are not names of a single entry in the folder; the last is a proper name with
  // nothing behind it.
  for (const char* name : {"", ".", "..", "a/b", "missing"})
    EXPECT_THROW(trash::move_to_trash_at(dir, name), trash::Failure) << name;
}

// /dev/shm is a mount of its own here: its items go to `.Trash-<uid>` at its top, with a
// `.trashinfo` path relative to that top.
TEST_F(Trash, AnItemOnAnotherDeviceGoesToTheTrashAtTheTopOfItsMount) {
  struct stat shm {
  }, data{};
  // On the same device the item would go to the home Trash, so there would be nothing to test;
  // equal device numbers skip the test.
  if (::stat("/dev/shm", &shm) != 0 || ::stat((base_ + "/data").c_str(), &data) != 0 ||
      shm.st_dev == data.st_dev)
    GTEST_SKIP() << "/dev/shm is not a mount of its own here";
  // mkdtemp replaces the X characters in place, so the string holds the real folder name
  // afterwards.
  std::string tmpl = "/dev/shm/zarvo-trash-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string folder = fs::canonical(tmpl).string();
  // The Trash at the top of the mount is shared with whatever else this user puts there, so the
  // name has to be unlikely to be taken; the process id sets parallel runs apart.
  const std::string name = "deep-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  zarvo_test::write_file(folder + "/sub/" + name + "/inside.txt", "shm");
  auto dir = files::open_dir(folder + "/sub");
  auto where = trash::move_to_trash_at(dir, name);
  const std::string top_trash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
  EXPECT_EQ(where.trash, top_trash);
  EXPECT_EQ(zarvo_test::read_file(top_trash + "/files/" + where.name + "/inside.txt"), "shm");
  const auto info = info_of(top_trash + "/info/" + where.name + ".trashinfo");
  // Dropping the leading "/dev/shm/" leaves a path that starts with the temporary folder's own
  // name, followed by /sub/ and the item.
  EXPECT_EQ(info.path, folder.substr(std::string("/dev/shm/").size()) + "/sub/" + name);
  EXPECT_FALSE(fs::exists(home_trash() + "/files/" + name));
  // This Trash lies outside the fixture's temporary folder, so the test clears up by hand, and
  // removes only its own item and info because others may be there.
  fs::remove_all(top_trash + "/files/" + where.name);
  fs::remove(top_trash + "/info/" + where.name + ".trashinfo");
  fs::remove_all(folder);
}

}  // namespace
