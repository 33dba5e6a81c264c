// The file branch of the global search over real folder trees: the four tiers, the reads it
// makes and skips (size, NUL probe, names only), what the walk leaves out (hidden entries,
// ignore files outside a repository, links leading out), the cap on the newest files, and the
// hit order; and the excerpt builder it shares with the entity branch.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/search/file_search_service.hpp"
#include "services/search/search_service.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = zarvo_backend::services::file_search_service;
using zarvo_backend::services::search_service::build_snippet;
using zarvo_test::write_file;

// Builds small file trees on disk, searches them with the blocking file search and checks which
// files come back, in what order and with what facts about the match. The search root lies one
// folder below the temporary directory, which leaves room for files just outside it. Tests fill
// the tree through `put`, which also fixes the file's age because age decides order and cap, then
// run `search` or a hand-built query. `paths` gives the hits in their returned order, and `hit`
// picks one out by its path relative to the searched folder.
class FileSearch : public ::testing::Test {
 protected:
  // Canonical, since the tests compare absolute paths as text: a temporary directory reached
  // through a link would otherwise be spelled differently from the resolved paths in the hits.
  void SetUp() override { root_ = fs::canonical(tmp_.path).string() + "/root"; }

  // `name` under the root, written and given a modification time `age` seconds ago.
  void put(const std::string& name, const std::string& text, int age = 100) const {
    // Written first, aged second: writing sets the modification time to now and would undo the
    // age.
    write_file(root_ + "/" + name, text);
    age_of(name, age);
  }
  // Sets the access and modification times of the entry itself; `lutimes` does not follow a link.
  // Times are whole seconds, so files whose order matters need ages at least a second apart, as 10
  // and 40 are.
  void age_of(const std::string& name, int age) const {
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(age);
    timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    tv[0].tv_usec = tv[1].tv_usec = 0;
    ::lutimes((root_ + "/" + name).c_str(), tv);
  }
  files::FileSearchOutcome search(const std::string& q, bool names_only = false) const {
    files::FileSearchQuery query;
    query.query = q;
    query.roots = {root_};
    query.file_names_only = names_only;
    return files::search_files_blocking(query);
  }
  // The pointer leads into `out.hits`, so the outcome must outlive it. A temporary outcome will do
  // only where the pointer is compared with null in the same expression. Null means the file is no
  // hit.
  static const files::ScoredFileMatch* hit(const files::FileSearchOutcome& out, const std::string& path) {
    for (const auto& h : out.hits)
      if (h.payload.path == path) return &h;
    return nullptr;
  }
  static std::vector<std::string> paths(const files::FileSearchOutcome& out) {
    std::vector<std::string> v;
    for (const auto& h : out.hits) v.push_back(h.payload.path);
    return v;
  }

  zarvo_test::TempDir tmp_;
  std::string root_;
};

TEST_F(FileSearch, TiersByNamePathAndText) {
  put("README.md", "# Intro\nnothing here\nRead this, read that, READ all.\n");
  put("notes/x.txt", "no match in the text\n");
  put("other.txt", "first line\nsecond line holds Notes\n");

  // The query differs from the name in case and still counts as the whole name. A tier 1 hit comes
  // back with its text unread, hence no snippet.
  auto exact = search("readme.md");
  ASSERT_NE(hit(exact, "README.md"), nullptr);
  EXPECT_EQ(hit(exact, "README.md")->payload.score_tier, 1);
  EXPECT_FALSE(hit(exact, "README.md")->payload.content_scanned);
  EXPECT_FALSE(hit(exact, "README.md")->payload.snippet);

  auto prefix = search("read");
  const auto& readme = hit(prefix, "README.md")->payload;
  EXPECT_EQ(readme.score_tier, 2);
  EXPECT_EQ(readme.match_count, 3u);
  EXPECT_EQ(readme.first_match_line, 3u);
  EXPECT_TRUE(readme.content_scanned);
  EXPECT_EQ(readme.snippet, "# Intro\nnothing here\nRead this, read that, READ all.\n");
  EXPECT_EQ(readme.absolute_path, root_ + "/README.md");
  EXPECT_EQ(readme.title, "README.md");

  auto folder = search("notes");
  EXPECT_EQ(paths(folder), (std::vector<std::string>{"notes/x.txt", "other.txt"}));
  const auto& in_folder = folder.hits[0].payload;
  EXPECT_EQ(in_folder.score_tier, 3);
  EXPECT_EQ(in_folder.match_count, 0u);
  EXPECT_TRUE(in_folder.content_scanned);
  EXPECT_FALSE(in_folder.first_match_line);
  const auto& by_text = folder.hits[1].payload;
  EXPECT_EQ(by_text.score_tier, 4);
  EXPECT_EQ(by_text.first_match_line, 2u);
  EXPECT_EQ(folder.files_examined, 3u);
  EXPECT_FALSE(folder.truncated);
}

TEST_F(FileSearch, LargeAndBinaryFilesKeepOnlyTheirNameHits) {
  // One byte over the limit, with the word in the name. The next file is over it too, but has the
  // word only in its text and so must not be found.
  put("big_word.txt", std::string(files::kMaxSearchedFileBytes, 'a') + "z");
  put("huge.txt", "word " + std::string(files::kMaxSearchedFileBytes, 'a'));
  // Four letters plus the limit less four is the limit exactly, the largest size still read.
  put("edge.txt", "word" + std::string(files::kMaxSearchedFileBytes - 4, 'a'));
  // The explicit length keeps the NUL and what follows it; built from the bare literal, the string
  // would end at the NUL.
  put("bin.dat", std::string("word\0rest", 9));
  put("word.bin", std::string("\0word", 5));
  auto out = search("word");
  EXPECT_EQ(paths(out), (std::vector<std::string>{"word.bin", "big_word.txt", "edge.txt"}));
  EXPECT_FALSE(hit(out, "word.bin")->payload.content_scanned) << "NUL in the first 8 KiB";
  EXPECT_FALSE(hit(out, "big_word.txt")->payload.content_scanned) << "2 MiB + 1 is never read";
  EXPECT_EQ(hit(out, "edge.txt")->payload.match_count, 1u) << "exactly 2 MiB is read";
  // A NUL after the probe does not make a file binary.
  put("late_nul.txt", std::string(files::kBinaryProbeBytes, 'a') + std::string("\0 word", 6));
  // Searches again, as the file was added after `out` was made. Its NUL sits at offset
  // `kBinaryProbeBytes`, the first byte past the probe.
  EXPECT_NE(hit(search("word"), "late_nul.txt"), nullptr);
}

TEST_F(FileSearch, NamesOnlyReadsNoFileAndFindsNoText) {
  put("plan.md", "plan plan plan", 10);
  put("docs/plans.txt", "plan", 20);
  put("other.txt", "the plan");
  // other.txt has the word in its text alone, so it drops out. The match counts stay 0 even for
  // plan.md, which holds the word three times.
  auto out = search("plan", true);
  EXPECT_EQ(paths(out), (std::vector<std::string>{"plan.md", "docs/plans.txt"}));
  for (const auto& h : out.hits) {
    EXPECT_FALSE(h.payload.content_scanned) << h.payload.path;
    EXPECT_EQ(h.payload.match_count, 0u);
  }
}

TEST_F(FileSearch, HiddenIgnoredAndOutsideFilesAreNoCandidates) {
  put("keep.txt", "needle");
  put(".hidden/h.txt", "needle");
  put("gen/g.txt", "needle");
  put("x.log", "needle");
  put(".gitignore", "*.log\ngen/\n");
  // Beside the root, not in it, so the link made to it below leads out of the searched tree.
  const auto outside = fs::canonical(tmp_.path).string() + "/outside.txt";
  write_file(outside, "needle");
  fs::create_symlink(outside, root_ + "/link_out.txt");
  fs::create_symlink(root_ + "/keep.txt", root_ + "/link_in.txt");
  auto out = search("needle");
  auto found = paths(out);
  // Sorted because the order of the two hits is not the point here; the link's own time was never
  // set by `put`.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"keep.txt", "link_in.txt"}));
  // The hit keeps the link's name as its path, while the absolute path is that of the file it
  // leads to.
  EXPECT_EQ(hit(out, "link_in.txt")->payload.absolute_path, root_ + "/keep.txt");
}

TEST_F(FileSearch, FoldersPrefixAndFilter) {
  put("docs/a.txt", "needle");
  put("Docs/b.txt", "needle");
  put("src/c.txt", "needle");
  files::FileSearchQuery query;
  query.query = "needle";
  query.roots = {root_};
  // The prefix is case-sensitive: Docs/b.txt stays out. This needs a file system that keeps docs
  // and Docs apart.
  query.path_prefix = "docs/";
  EXPECT_EQ(paths(files::search_files_blocking(query)), (std::vector<std::string>{"docs/a.txt"}));

  // Cleared first, or the prefix would still narrow the filtered search. With src as the filter
  // folder the hit's path is c.txt, relative to that folder and not to the root.
  query.path_prefix.reset();
  query.root_filter = std::vector<std::string>{root_ + "/src", fs::canonical(tmp_.path).string()};
  auto filtered = files::search_files_blocking(query);
  EXPECT_EQ(paths(filtered), (std::vector<std::string>{"c.txt"}))
      << "a folder above the roots is passed over";

  // An empty filter list narrows nothing, so the three files are found; an empty list of roots, in
  // contrast, leaves nothing to examine.
  query.root_filter = std::vector<std::string>{};
  EXPECT_EQ(files::search_files_blocking(query).hits.size(), 3u);
  query.roots = {};
  EXPECT_EQ(files::search_files_blocking(query).files_examined, 0u);
}

// Tier comes first, then the number of matches, then age. note_b.txt is the oldest but its three
// matches put it before note_a.txt with two; note_c.txt wins the tie at three by being newer;
// x.txt is the newest of them and still last, being tier 4.
TEST_F(FileSearch, OrderAndTheCapKeepTheNewest) {
  put("note_a.txt", "note note", 50);
  put("note_b.txt", "note note note", 500);
  put("note_c.txt", "note note note", 40);
  put("x.txt", "note", 10);
  auto out = search("note");
  EXPECT_EQ(paths(out), (std::vector<std::string>{"note_c.txt", "note_b.txt", "note_a.txt", "x.txt"}));

  files::FileSearchQuery query;
  query.roots = {root_};
  query.cap = 2;
  auto capped = files::search_files_blocking(query);  // an empty query: every file, tier 3
  EXPECT_EQ(paths(capped), (std::vector<std::string>{"x.txt", "note_c.txt"}));
  // Counts the files left after the cap, not the four in the tree.
  EXPECT_EQ(capped.files_examined, 2u);
  EXPECT_TRUE(capped.truncated);
  for (const auto& h : capped.hits) EXPECT_EQ(h.tier, 3);
}

// The query matches no name and no text is read, so the test is about the counts alone. Taking
// away 2000 files leaves 4000, below the cap, and the truncated flag must clear.
TEST_F(FileSearch, SixThousandFilesAreCutToTheNewestFiveThousand) {
  for (int i = 0; i < 6000; ++i)
    write_file(root_ + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "");
  auto out = search("zzz", true);
  EXPECT_EQ(out.files_examined, 5000u);
  EXPECT_TRUE(out.truncated);
  for (int i = 0; i < 2000; ++i) fs::remove(root_ + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i));
  out = search("zzz", true);
  EXPECT_EQ(out.files_examined, 4000u);
  EXPECT_FALSE(out.truncated);
}

// The window is 40 characters before the match and 80 after it. XYZ at 100 gives 60 up to 183,
// which is 40 + 3 + 80 = 123 characters, with an ellipsis at both cut ends. Abc at 0 has nothing
// before it: 3 + 80 = 83, and no leading ellipsis.
TEST(BuildSnippet, WindowAroundTheFirstOccurrence) {
  std::string text(200, '.');
  text.replace(100, 3, "XYZ");
  text.replace(0, 3, "Abc");
  EXPECT_EQ(build_snippet(text, "xyz"), "…" + text.substr(60, 123) + "…");
  EXPECT_EQ(build_snippet(text, "abc"), text.substr(0, 83) + "…");
  EXPECT_EQ(build_snippet("Hello World", "world"), "Hello World");
  EXPECT_EQ(build_snippet("Hello World", "World"), std::nullopt) << "needles come lower-cased";
  EXPECT_EQ(build_snippet("Hello", ""), std::nullopt);
  // Characters, not bytes: 45 two-byte letters before the match keep 40 of them.
  std::string wide;
  for (int i = 0; i < 45; ++i) wide += "é";
  EXPECT_EQ(build_snippet(wide + "İx", "i\xCC\x87x"), "…" + wide.substr(10) + "İx");
}

}  // namespace
