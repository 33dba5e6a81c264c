// The Markdown tag recogniser, the line hash, and the folder walk of the tag scan over a real
// temporary tree: pruned folders, extensions, the size cap, text that is not UTF-8, a named
// pipe, links, single-file, overlapping, missing and relative roots.
#include "services/workflows/tag_scanner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/log_capture.hpp"

namespace {

namespace scanner = zarvo_backend::services::tag_scanner;
namespace fs = std::filesystem;
using scanner::RawTagMatch;

TEST(MarkdownTags, OneFileOfTheRecognisersCases) {
  const std::string text =
      "  #todo buy milk\n"                      // 1 indented
      "# todo\n"                                // 2 a heading
      "text#todo\n"                             // 3 no white space before
      "(#todo)\n"                               // 4 a parenthesis is no white space
      "`#todo` ~~#done~~ #next\n"               // 5 inline code, strike-through, then a tag
      "~~#done and #later\n"                    // 6 an unclosed strike-through hides the rest
      "#after\n"                                // 7 but not the next line
      "```\n"                                   // 8 a fence opens
      "#hidden\n"                               // 9
      "~~~\n"                                   // 10 and a tilde fence closes it
      "~~~~ #four\n"                            // 11 four tildes are no fence
      "#todo-list #2024 #a#b #_x\n"             // 12
      "\xC2\xA0#nbsp after a non-breaking space\n"  // 13
      "#Heading and #caf\xC3\xA9 and #Todo_2\r\n"   // 14 case kept, stops at a non-ASCII letter
      "tab\t#tabbed ~~~#struck\n"               // 15 "~~" then a single "~"
      "after~~#x~~#y\n";                        // 16 "#" right after a closing "~~"
  const std::vector<RawTagMatch> expected = {
      {"todo", "  #todo buy milk", 1},
      {"next", "`#todo` ~~#done~~ #next", 5},
      {"after", "#after", 7},
      {"four", "~~~~ #four", 11},
      {"todo", "#todo-list #2024 #a#b #_x", 12},
      {"a", "#todo-list #2024 #a#b #_x", 12},
      {"Heading", "#Heading and #caf\xC3\xA9 and #Todo_2", 14},
      {"caf", "#Heading and #caf\xC3\xA9 and #Todo_2", 14},
      {"Todo_2", "#Heading and #caf\xC3\xA9 and #Todo_2", 14},
      {"tabbed", "tab\t#tabbed ~~~#struck", 15},
  };
  EXPECT_EQ(scanner::parse_markdown_tags(text), expected);
}

TEST(MarkdownTags, FencesBomsAndLineCounting) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<RawTagMatch> expected;
  };
  const std::vector<Case> cases = {
      {"a byte-order mark hides a tag at the very start", "\xEF\xBB\xBF#bom\n#ok", {{"ok", "#ok", 2}}},
      {"an open fence runs to the end", "#a\n ```js\n#b\n#c", {{"a", "#a", 1}}},
      {"an indented tilde fence with text after it", "\t~~~ python\n#in\n~~~\n#out", {{"out", "#out", 4}}},
      {"empty lines count", "\n\n\n#d\n", {{"d", "#d", 4}}},
      {"a carriage return inside a line is white space before a tag",
       "x\r#in\r\n#yes\r",
       {{"in", "x\r#in", 1}, {"yes", "#yes", 2}}},
      {"two tags of one line", "#a #a", {{"a", "#a #a", 1}, {"a", "#a #a", 1}}},
      {"inline code hides until it closes", "`#a` #b `#c", {{"b", "`#a` #b `#c", 1}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanner::parse_markdown_tags(c.text), c.expected) << c.name;
}

TEST(MarkdownTags, TheLineHashIgnoresTrailingWhiteSpaceOnly) {
  const auto plain = scanner::line_text_hash("abc");
  // The hash is plain SHA-256 over the bytes left after trimming, so a change of trailing white
  // space leaves a line's hash as it was, while a change of indent gives a new one.
  EXPECT_EQ(plain, platform::crypto::sha256(std::string_view("abc")));
  EXPECT_EQ(scanner::line_text_hash("abc   "), plain);
  EXPECT_EQ(scanner::line_text_hash("abc\t\r\xE3\x80\x80"), plain);  // an ideographic space
  EXPECT_NE(scanner::line_text_hash("  abc"), plain);
  // A digest of 32 bytes makes ten full groups of three and one padded group, and 11 groups of
  // four characters are 44.
  EXPECT_EQ(platform::crypto::base64_encode(plain).size(), 44u);
  EXPECT_EQ(scanner::line_text_hash("   "), platform::crypto::sha256(std::string_view("")));
}

TEST(MarkdownTags, PrunedFolderNames) {
  for (const char* name : {".git", ".notes", "node_modules", "target", "dist", "venv", "__pycache__"})
    EXPECT_TRUE(scanner::is_skipped_dir(name)) << name;
  // The dot rule spares "." and "..", and the listed names match by exact case, so "Dist" is
  // walked. A name that is not valid UTF-8 is not pruned, even when it starts with a dot.
  for (const char* name : {".", "..", "build", "notes", "Dist", "\xFF.hidden", ".\xFF"})
    EXPECT_FALSE(scanner::is_skipped_dir(name)) << name;
}

class TagWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's trees.
    root_ = fs::temp_directory_path() / ("tag-walk-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder under the same name, and its files would
    // distort the counts.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    // Binary mode keeps carriage returns and invalid bytes as given. The stream is a temporary, so
    // the file is flushed and closed when the statement ends, before any walk reads it.
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }
  static std::vector<std::string> tags_of(const scanner::WalkOutcome& outcome) {
    std::vector<std::string> tags;
    for (const auto& m : outcome.matches) tags.push_back(m.tag);
    // Folder iteration has no fixed order, so the tags are sorted before they are compared.
    // Duplicates stay, which the overlapping roots case relies on.
    std::sort(tags.begin(), tags.end());
    return tags;
  }
  std::string root() const { return root_.string(); }

  fs::path root_;
};

TEST_F(TagWalk, PrunesReadsAndSkipsAsTheRulesSay) {
  write("a.md", "#alpha\n");
  write("notes.MD", "#upper\n");
  // The dot rule is for folders only: this hidden file is read, while .notes below is pruned with
  // its content.
  write(".draft.md", "#draft\n");
  write("x.markdown", "#nomarkdown\n");
  write("y.mdx", "#nomdx\n");
  write(".notes/h.md", "#hidden\n");
  write("node_modules/n.md", "#module\n");
  write("dist/d.md", "#dist\n");
  write("build/deep/b.md", "#build\n");
  std::string exact = "#big\n";
  // The padding brings the file to exactly the cap, which is still accepted; over.md is one byte
  // longer and is refused. The newline before the padding ends the tag, so it stays "big".
  exact.resize(scanner::kMaxMarkdownBytes, 'x');
  write("exact.md", exact);
  write("over.md", exact + "x");
  write("latin.md", "#caf\xE9\n");
  // Opening a pipe that has no writer blocks, so the walk has to turn it down by file type before
  // it reads. If it did not, this test would hang.
  ASSERT_EQ(::mkfifo((root_ / "x.md").c_str(), 0600), 0);
  fs::create_symlink(root_ / "a.md", root_ / "link.md");
  // This folder lies beside the root, so that only the link leads to it. TearDown does not cover
  // it, hence the removal right after the walk.
  fs::create_directories(root_.string() + "-elsewhere");
  std::ofstream(root_.string() + "-elsewhere/out.md") << "#outside\n";
  fs::create_directory_symlink(root_.string() + "-elsewhere", root_ / "linked");

  zarvo_test::LogCapture logs;
  const auto outcome = scanner::walk_and_parse({root()});
  fs::remove_all(root_.string() + "-elsewhere");
  EXPECT_EQ(tags_of(outcome), (std::vector<std::string>{"alpha", "big", "build", "draft", "upper"}));
  // The five are a.md, notes.MD, .draft.md, build/deep/b.md and exact.md. The two skipped are
  // over.md, for its size, and latin.md, for its bytes. Other extensions, the pipe and the links
  // count as neither.
  EXPECT_EQ(outcome.files_scanned, 5u);
  EXPECT_EQ(outcome.files_skipped, 2u);
  EXPECT_EQ(logs.count("skipping oversized markdown file in tag scan"), 1u);
  EXPECT_EQ(logs.count("size_bytes=5242881"), 1u);
  EXPECT_EQ(logs.count("skipping unreadable file in tag scan"), 1u);
  for (const auto& m : outcome.matches)
    if (m.tag == "build") EXPECT_EQ(m.file_path, root() + "/build/deep/b.md");
}

TEST_F(TagWalk, RootsOfEachKind) {
  write("a.md", "#alpha\n");
  write("sub/b.md", "#beta\n");
  write(".notes/c.md", "#gamma\n");
  const std::string linked = root() + "-link";
  // The link sits outside the root, so one left by an aborted run would survive SetUp and make its
  // creation fail.
  fs::remove(linked);
  fs::create_directory_symlink(root_, linked);

  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::uint32_t scanned;
    std::vector<std::string> tags;
  };
  // The overlapping case reads sub/b.md for the first root, then a.md and sub/b.md again for the
  // second, which makes 3 files and "beta" twice. The pruning and link rules apply to the root
  // itself, and a link higher up in its path is refused too.
  const std::vector<Case> cases = {
      {"a single file", {root() + "/a.md"}, 1, {"alpha"}},
      {"a root with a trailing slash", {root() + "/sub/"}, 1, {"beta"}},
      {"overlapping roots count twice", {root() + "/sub", root()}, 3, {"alpha", "beta", "beta"}},
      {"a root that is a pruned folder", {root() + "/.notes"}, 0, {}},
      {"a root through a link", {linked}, 0, {}},
      {"a folder under a linked parent", {linked + "/sub"}, 0, {}},
      {"a missing root", {root() + "/missing"}, 0, {}},
      {"a relative root", {"."}, 0, {}},
  };
  for (const auto& c : cases) {
    const auto outcome = scanner::walk_and_parse(c.roots);
    EXPECT_EQ(outcome.files_scanned, c.scanned) << c.name;
    // A root that is refused or missing adds nothing to the skipped count, which is for files that
    // were met but not read.
    EXPECT_EQ(outcome.files_skipped, 0u) << c.name;
    EXPECT_EQ(tags_of(outcome), c.tags) << c.name;
  }
  fs::remove(linked);
}

TEST_F(TagWalk, AStopRequestEndsTheWalk) {
  for (int i = 0; i < 50; ++i) write("f" + std::to_string(i) + ".md", "#t\n");
  std::stop_source stop;
  stop.request_stop();
  const auto outcome = scanner::walk_and_parse({root()}, stop.get_token());
  EXPECT_EQ(outcome.files_scanned, 0u);
  // The same tree walked without a token gives all 50 files, which proves that the zero above came
  // from the stop request and not from an empty folder.
  EXPECT_EQ(scanner::walk_and_parse({root()}).files_scanned, 50u);
}

}  // namespace
