// The project map over fixture trees in temporary folders, and its file and pair kept by
// the injection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/code/project_map.hpp"
#include "llm_core/types.hpp"
#include "platform/text.hpp"
#include "services/conversations/qelmar_project.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using zarvo_test::read_file;
using zarvo_test::write_file;
namespace map = zarvo_backend::agent::project_map;
namespace types = zarvo_llm_core::types;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Padding with spaces sets a file's size without adding symbols or imports to it. A text longer
// than size would be cut, so callers pass a larger size.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProjectMap, TheSmallExampleByteForByte) {
  zarvo_test::TempDir tmp;
  write_file(tmp.path / "main.rs", padded("use std::io;\nfn main() {}\n", 512));
  // The size label divides by 1024 and drops the rest, so 2100 bytes show as 2KB. A file without
  // symbols or imports gets its own line and nothing beneath it.
  write_file(tmp.path / "src" / "lib.rs", padded("// nothing here\n", 2100));
  EXPECT_EQ(map::build_project_map(tmp.path),
            "📁 Project Map\n"
            "   Root: " +
                tmp.path.string() +
                "\n"
                "   Files: 2 shown\n"
                "\n"
                "/\n"
                "    main.rs  (512B)\n"
                "      fn main\n"
                "      deps: std\n"
                "  src/\n"
                "      lib.rs  (2KB)\n");
}

TEST(ProjectMap, SizeLabelsHiddenIgnoredAndUnmappedFiles) {
  zarvo_test::TempDir tmp;
  write_file(tmp.path / "README.md", "# notes\n");
  // These three sizes pin the label's edges: 1024 is still written in bytes, 1025 is the first to
  // become 1KB, and 2047 is rounded down to 1KB.
  write_file(tmp.path / "a.json", std::string(1024, 'x'));
  write_file(tmp.path / "b.json", std::string(1025, 'x'));
  write_file(tmp.path / "c.json", std::string(2047, 'x'));
  // Too large to be read for symbols but still listed: 600000 / 1024 gives 585KB, and the check
  // below expects c.json straight after it with no symbol line between.
  write_file(tmp.path / "big.rs", padded("fn hidden_by_size() {}\n", 600'000));
  // The ignored names apply to folders, so a file whose stem is dist must still appear.
  write_file(tmp.path / "dist.rs", "fn shown() {}\n");
  write_file(tmp.path / "image.png", "not mapped");
  write_file(tmp.path / ".eslintrc.json", "{}");
  write_file(tmp.path / ".github" / "ci.yml", "on: push\n");
  // The last entry puts an ignored folder below an ordinary one, so the names have to match at any
  // depth and not just under the root.
  for (const char* ignored : {"node_modules", "dist", "target", "deep/build"})
    write_file(tmp.path / ignored / "x.js", "function gone() {}\n");
  std::string text = map::build_project_map(tmp.path);
  for (const char* line :
       {"    README.md  (8B)\n", "    a.json  (1024B)\n", "    b.json  (1KB)\n", "    c.json  (1KB)\n",
        "    big.rs  (585KB)\n    c.json", "    dist.rs  (14B)\n      fn shown\n"})
    EXPECT_THAT(text, HasSubstr(line));
  for (const char* absent : {"hidden_by_size", "image.png", "eslintrc", "ci.yml", "x.js", "gone"})
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  // README.md, the three json files, big.rs and dist.rs make six. Hidden, ignored and unmapped
  // files are not counted.
  EXPECT_THAT(text, HasSubstr("   Files: 6 shown\n"));
}

TEST(ProjectMap, DepthLimitAndTheFileStopCheckedPerDirectory) {
  zarvo_test::TempDir tmp;
  for (int i = 0; i < 150; ++i) write_file(tmp.path / ("f" + std::to_string(i) + ".py"), "x = 1\n");
  for (int i = 0; i < 100; ++i) write_file(tmp.path / "sub" / ("g" + std::to_string(i) + ".py"), "x = 1\n");
  std::string text = map::build_project_map(tmp.path);
  // The walk comes to sub with 150 files already counted and still lists all 100 of its files, so
  // the header says 250.
  EXPECT_THAT(text, StartsWith("📁 Project Map\n   Root: " + tmp.path.string() + "\n   Files: 250 shown\n\n"));
  // Counts the file lines themselves, so the number in the header can't drift from what is listed.
  EXPECT_EQ(count_of(text, ".py  (6B)\n"), 250u);

  // Below the stop, depth decides alone.
  zarvo_test::TempDir deep;
  // Four folders down is the deepest level shown. Indentation grows by two spaces a level from
  // four at the root, so five.go is indented by 4 + 2 * 4 = 12.
  write_file(deep.path / "a/b/c/d/five.go", "package d\nfunc F() {}\n");
  write_file(deep.path / "a/b/c/d/e/six.go", "package e\n");
  std::string deep_text = map::build_project_map(deep.path);
  EXPECT_THAT(deep_text, HasSubstr("  a/b/c/d/\n            five.go  (22B)\n              func F\n"));
  EXPECT_THAT(deep_text, Not(HasSubstr("six.go")));
}

TEST(ProjectMap, ARootFileSortedAfterASubfolderOpensASecondRootLine) {
  zarvo_test::TempDir tmp;
  write_file(tmp.path / "a.md", "a");
  write_file(tmp.path / "m" / "x.md", "x");
  write_file(tmp.path / "z.md", "z");
  // Files are ordered by path, and a folder line is written whenever the folder differs from that
  // of the file before. Since m/x.md sorts between a.md and z.md, the root line appears twice.
  EXPECT_THAT(map::build_project_map(tmp.path),
              HasSubstr("\n/\n    a.md  (1B)\n  m/\n      x.md  (1B)\n/\n    z.md  (1B)\n"));
  // A root that doesn't exist is no error for the builder and gives a header with zero files.
  EXPECT_EQ(map::build_project_map(tmp.path / "missing"),
            "📁 Project Map\n   Root: " + (tmp.path / "missing").string() + "\n   Files: 0 shown\n\n");
}

TEST(ProjectMap, TheCutMovesBackToTheStartOfAMultiByteCharacter) {
  // File lines of two-byte names push the text past the budget; the root's length moves the
  // cut byte by byte until it lands inside a character.
  bool cut_inside_character = false;
  for (int pad = 0; pad < 64 && !cut_inside_character; ++pad) {
    zarvo_test::TempDir tmp;
    // Each round makes the root's name, and with it the header, one byte longer, which moves all
    // later text by one byte against the fixed budget.
    fs::path root = tmp.path / std::string(1 + pad, 'r');
    for (int i = 0; i < 150; ++i)
      write_file(root / ("ééééééééééééééééééééééé" + std::to_string(1000 + i) + ".md"), "x");
    std::string text = map::build_project_map(root);
    const std::string tail = map::kTruncated;
    ASSERT_TRUE(text.ends_with(tail));
    std::string body = text.substr(0, text.size() - tail.size());
    EXPECT_LE(body.size(), map::kMapBudget);
    // Moving back out of a two-byte character costs one byte at most, so a body shorter than that
    // means too much was cut.
    EXPECT_GE(body.size(), map::kMapBudget - 1);
    EXPECT_TRUE(platform::text::is_valid_utf8(body)) << pad;
    // A body one byte under the budget is the sign that the cut met the middle of a character, and
    // the search can stop.
    if (body.size() < map::kMapBudget) cut_inside_character = true;
  }
  // Without this the test could pass with each cut falling between characters, never reaching the
  // case it is for.
  EXPECT_TRUE(cut_inside_character);
}

TEST(ProjectMap, LinksLeaveTheMapInsideTheRootAndBounded) {
  zarvo_test::TempDir tmp;
  const fs::path root = tmp.path / "root";
  const fs::path outside = tmp.path / "outside";
  write_file(outside / "secret.rs", "fn outside_secret() {}\n");
  write_file(root / "main.rs", "fn main() {}\n");
  write_file(root / "src" / "inner.rs", "fn inner() {}\n");
  fs::create_directory_symlink(outside, root / "escape");
  // This link points back at its own ancestor, so a walk that followed it would enter src again
  // and again.
  fs::create_directory_symlink(root, root / "src" / "loop");
  fs::create_symlink(outside / "secret.rs", root / "stolen.rs");
  fs::create_symlink(root / "src" / "inner.rs", root / "alias.rs");
  fs::create_symlink(root / "gone.rs", root / "broken.rs");
  std::string text = map::build_project_map(root);
  // Catches the outside file's name as well as its function, so neither a listing nor a symbol
  // line may come through a link.
  EXPECT_THAT(text, Not(HasSubstr("secret")));
  EXPECT_THAT(text, Not(HasSubstr("stolen")));
  EXPECT_THAT(text, Not(HasSubstr("loop")));
  EXPECT_THAT(text, Not(HasSubstr("broken")));
  // A link to a file inside the root is listed under its own name, with the size and symbols of
  // its target: 14 bytes and fn inner.
  EXPECT_THAT(text, HasSubstr("    alias.rs  (14B)\n      fn inner\n"));
  // main.rs, alias.rs and src/inner.rs are the three.
  EXPECT_THAT(text, HasSubstr("   Files: 3 shown\n"));
  // Following the loop would list inner.rs a second time.
  EXPECT_EQ(count_of(text, "inner.rs"), 1u);
}

// ---- Injection ----

class Injection : public ::testing::Test {
 protected:
  // Only the path is given. The folder doesn't exist until a test writes something below it, which
  // the first test relies on.
  fs::path root() const { return tmp_.path / "project"; }
  fs::path map_file() const { return root() / ".qelmar" / "folder_structure.md"; }
  // A positive age puts the file's time in the past and a negative one in the future. The map file
  // must already exist, since setting the time of an absent file throws.
  void set_age(std::chrono::seconds age) {
    fs::last_write_time(map_file(), fs::file_time_type::clock::now() - age);
  }
  void inject() { map::inject_project_map({root()}, messages_, iterations_, summary_tokens_); }

  zarvo_test::TempDir tmp_;
  std::vector<types::Message> messages_;
  // Runs parallel to messages_, one entry per message, so whatever inserts into one has to insert
  // into the other at the same place.
  std::vector<std::optional<std::uint32_t>> iterations_;
  // A value above zero says that the first message is a summary, which moves the place of the
  // inserted pair from the front to just behind it.
  std::uint64_t summary_tokens_ = 0;
};

TEST_F(Injection, NoRootsOrAMissingRootChangeNothing) {
  map::inject_project_map({}, messages_, iterations_, 0);
  map::inject_project_map({root()}, messages_, iterations_, 0);
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(iterations_.empty());
  // A missing project folder must not come into being as a side effect of saving a map in it.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Injection, FreshMapsAreKeptStaleAndFutureOnesRebuilt) {
  write_file(root() / "main.rs", "fn main() {}\n");
  write_file(map_file(), "old map");
  struct Case {
    std::chrono::seconds age;
    bool kept;
  };
  // A map is kept at ten minutes and rebuilt one second past the hour. A time in the future counts
  // as stale too, because its age would otherwise stay below the limit until the clock caught up.
  for (const auto& c : {Case{std::chrono::seconds(600), true}, Case{std::chrono::seconds(3601), false},
                        Case{std::chrono::seconds(7200), false}, Case{std::chrono::seconds(-600), false}}) {
    // An earlier case may have rebuilt the file, so the marker text is put back. Writing also
    // resets the file's time, so the age has to be set afterwards.
    write_file(map_file(), "old map");
    set_age(c.age);
    inject();
    EXPECT_EQ(read_file(map_file()) == "old map", c.kept) << c.age.count();
    if (!c.kept) {
      // The two can be equal because the map lies in a hidden folder, which the builder skips, so
      // saving it doesn't change the next map.
      EXPECT_EQ(read_file(map_file()), map::build_project_map(root()));
    }
  }
  // Four calls with two messages each: the pair is added whether the file was kept or rebuilt.
  EXPECT_EQ(messages_.size(), 8u);
  // A second root is never looked at.
  zarvo_test::TempDir other;
  map::inject_project_map({root(), other.path}, messages_, iterations_, 0);
  EXPECT_FALSE(fs::exists(other.path / ".qelmar"));
}

TEST_F(Injection, ThePairLandsAfterASummaryWithFreshIds) {
  write_file(root() / "main.rs", "fn main() {}\n");
  messages_ = {types::Message::user("summary"), types::Message::user("question")};
  // The two entries differ so that the checks can tell whether the question's 3 moved along with
  // its message from index 1 to index 3.
  iterations_ = {std::nullopt, 3u};
  summary_tokens_ = 12;
  inject();
  ASSERT_EQ(messages_.size(), 4u);
  ASSERT_EQ(iterations_.size(), 4u);
  EXPECT_EQ(messages_[0], types::Message::user("summary"));
  EXPECT_EQ(messages_[3], types::Message::user("question"));
  EXPECT_EQ(iterations_[1], std::nullopt);
  // The inserted messages belong to no iteration, so both get an empty entry.
  EXPECT_EQ(iterations_[2], std::nullopt);
  EXPECT_EQ(iterations_[3], 3u);

  EXPECT_EQ(messages_[1].role, types::Role::Assistant);
  const auto* call = messages_[1].content.at(0).get_if<types::ContentBlock::ToolUse>();
  ASSERT_NE(call, nullptr);
  EXPECT_THAT(call->id, StartsWith("proj_map_"));
  // Nine characters for the prefix and 36 for the part that changes with each call.
  EXPECT_EQ(call->id.size(), 9u + 36u);
  EXPECT_EQ(call->name, "project_structure");
  EXPECT_EQ(call->input, boost::json::value(boost::json::object()));
  EXPECT_EQ(messages_[2].role, types::Role::User);
  const auto* result = messages_[2].content.at(0).get_if<types::ContentBlock::ToolResult>();
  ASSERT_NE(result, nullptr);
  // The result has to name the call it answers, so both messages must carry the same id.
  EXPECT_EQ(result->tool_use_id, call->id);
  EXPECT_EQ(result->is_error, false);
  EXPECT_EQ(result->content,
            "📁 Project structure saved to `" + map_file().string() +
                "`. Read it with `read_file` when needed.\nAuto-refreshed hourly from the project root.");

  // With no summary the next pair goes to the very front, ahead of the old summary message. It is
  // added beside the first pair, not in its place, and has an id of its own.
  summary_tokens_ = 0;
  inject();
  ASSERT_EQ(messages_.size(), 6u);
  const auto* second = messages_[0].content.at(0).get_if<types::ContentBlock::ToolUse>();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->id, call->id);
  EXPECT_THAT(second->id, StartsWith("proj_map_"));
}

TEST_F(Injection, FailuresLeaveTheContextUnchanged) {
  // With an ordinary file in the folder's place, creating the folder fails, and that happens
  // before the messages are touched.
  write_file(root() / ".qelmar", "a file, not a folder");
  messages_ = {types::Message::user("question")};
  iterations_ = {std::nullopt};
  try {
    inject();
    // Leaves the test at once and is not an exception, so the handler below sees only what inject
    // throws.
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Failed to create .qelmar: "));
  }
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(iterations_.size(), 1u);
}

TEST_F(Injection, ALinkedProjectFolderIsRefusedAndItsTargetKept) {
  // A cloned repository can carry `.qelmar` as a link to a file or folder elsewhere.
  const fs::path elsewhere = tmp_.path / "elsewhere";
  // The target has a file of the very name the map is saved under, so writing through the link
  // would overwrite it.
  write_file(elsewhere / "folder_structure.md", "precious");
  write_file(root() / "main.rs", "fn main() {}\n");
  fs::create_directory_symlink(elsewhere, root() / ".qelmar");
  try {
    inject();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    // The linked folder gets past the creation step, and the refusal comes from the write, as the
    // prefix shows.
    EXPECT_THAT(e.what(), StartsWith("Failed to write folder_structure.md: "));
    EXPECT_THAT(e.what(), HasSubstr("symbolic link"));
  }
  EXPECT_EQ(read_file(elsewhere / "folder_structure.md"), "precious");
  // A single entry means that no temporary or new file was left in the link's target either.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_TRUE(messages_.empty());

  // A link planted as the map file itself is replaced, not followed.
  fs::remove(root() / ".qelmar");
  fs::create_directories(root() / ".qelmar");
  fs::create_symlink(elsewhere / "folder_structure.md", map_file());
  inject();
  EXPECT_EQ(read_file(elsewhere / "folder_structure.md"), "precious");
  // The link's target is a recent file, yet the map is written anew and an ordinary file takes the
  // link's place.
  EXPECT_FALSE(fs::is_symlink(map_file()));
  EXPECT_EQ(read_file(map_file()), map::build_project_map(root()));
  // Only the map remains in the folder, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / ".qelmar"), fs::directory_iterator()), 1);
}

TEST(ProjectFile, AWriteThroughALinkedProjectFolderIsRefused) {
  namespace qelmar = zarvo_backend::services::qelmar_project;
  zarvo_test::TempDir tmp;
  const fs::path elsewhere = tmp.path / "elsewhere";
  write_file(elsewhere / "project.json", "precious");
  fs::create_directories(tmp.path / "project");
  fs::create_directory_symlink(elsewhere, tmp.path / "project" / ".qelmar");
  // One name exists in the link's target and the other does not, so both overwriting and creating
  // through the link are covered.
  for (const char* name : {"project.json", "folder_structure.md"}) {
    try {
      qelmar::write_project_file(tmp.path / "project", name, "replaced");
      FAIL() << "no failure for " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("symbolic link"));
    }
  }
  EXPECT_EQ(read_file(elsewhere / "project.json"), "precious");
  // Still one entry, so folder_structure.md was not created there and nothing temporary stayed
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

  // The same call succeeds once the folder is a real one, which ties the refusals above to the
  // link and not to the name or content.
  fs::remove(tmp.path / "project" / ".qelmar");
  fs::create_directories(tmp.path / "project" / ".qelmar");
  qelmar::write_project_file(tmp.path / "project", "project.json", "written");
  EXPECT_EQ(read_file(tmp.path / "project" / ".qelmar" / "project.json"), "written");
}

}  // namespace
