// list_directory and grep through the registry over fixture trees in temporary folders.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/files/grep.hpp"
#include "agent/tools/files/list_directory.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using zarvo_backend::agent::registry::build_default_registry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_backend::agent::types::RecoveryHint;
using zarvo_test::ScopedEnv;
using zarvo_test::TempDir;
using zarvo_test::write_file;

// Runs the tools through the default registry against a root of its own. The root is a subfolder
// of the temporary folder, so a test can place files beside it that exist but lie outside the read
// roots.
class FileReadTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages and hints carry resolved paths, so the root is made canonical before any expected
    // text is built from it.
    root_ = fs::canonical(tmp_.path) / "root";
    fs::create_directories(root_);
    ctx_.read_roots = {root_.string()};
  }
  // Reads ctx_ at the time of the call: a change to the scope or the roots holds for the later
  // calls of the same test. GoogleTest builds a new fixture for each test, so it does not leak
  // further.
  ToolResult run(const char* tool, json::value args) {
    return registry_.execute(tool, std::move(args), ctx_);
  }
  ToolResult list(json::object args) { return run("list_directory", std::move(args)); }
  ToolResult grep(json::object args) { return run("grep", std::move(args)); }

  TempDir tmp_;
  fs::path root_;
  ToolContext ctx_;
  zarvo_backend::agent::registry::ToolRegistry registry_ = build_default_registry();
};

TEST_F(FileReadTools, ListingOfThreeFoldersAndAThousandFilesIsCutAtTheDefaultLimit) {
  const auto big = root_ / "big";
  // Folders come before files, and "Mid" before "alpha" shows an order by byte value, capitals
  // first.
  for (auto d : {"zeta", "alpha", "Mid"}) fs::create_directories(big / d);
  // Files are made from f0999.txt down to f0000.txt, so the expected ascending order cannot come
  // from the order of creation.
  for (int i = 0; i < 1000; ++i) write_file(big / fmt::format("f{:04}.txt", 999 - i), "");
  std::string expected = fmt::format(
      "Directory: {} (1003 entries, showing first 500)\n  Mid/\n  alpha/\n  zeta/\n", big.string());
  // Folders use up the limit too: 3 folders and 497 files make 500, which leaves 1003 - 500 = 503
  // for the closing line.
  for (int i = 0; i < 497; ++i) expected += fmt::format("  {:<40} 0 B\n", fmt::format("f{:04}.txt", i));
  expected += "... 503 more entries not shown. Increase `limit` or list a subdirectory.\n";
  EXPECT_EQ(list({{"path", big.string()}}), ToolResult::success(expected));
  // A relative path names a folder under the first read root; limit 0 shows one entry.
  auto one = list({{"path", "big"}, {"limit", 0}});
  EXPECT_EQ(one.content.substr(0, one.content.find('\n')),
            fmt::format("Directory: {} (1003 entries, showing first 1)", big.string()));
  // A limit that is a string, a fraction or negative is passed over for the default of 500,
  // whereas 0 is a valid number and is raised to one.
  for (auto limit : {json::value("10"), json::value(10.5), json::value(-3)})
    EXPECT_NE(list({{"path", "big"}, {"limit", limit}}).content.find("showing first 500"), std::string::npos);
  EXPECT_TRUE(list({{"path", "big"}, {"limit", 5000}})
                  .content.starts_with(fmt::format("Directory: {} (1003 entries)\n", big.string())))
      << "5000 is lowered to 2000, which all 1003 entries fit under";
}

TEST_F(FileReadTools, SizeLabelsPaddingHiddenEntriesAndLinks) {
  const auto d = root_ / "d";
  // Sizes on both sides of each unit change. The unit is chosen before rounding, so 1048575 bytes,
  // just under 1024 KB, print as 1024.0 KB and not as 1.0 MB. 1280 bytes are exactly 1.25 KB, and
  // the tie rounds to the even digit, 1.2.
  const std::pair<const char*, std::size_t> files[] = {{"b1023", 1023},       {"b1024", 1024},
                                                       {"b1280", 1280},       {"b1048575", 1048575},
                                                       {"b1048576", 1048576}, {"e", 0}};
  for (auto [name, size] : files) write_file(d / name, std::string(size, 'x'));
  // Longer than the 40-character name column: it is neither cut nor padded, and a single blank
  // still parts it from the size.
  const std::string long_name(50, 'n');
  write_file(d / long_name, "abc");
  fs::create_directories(d / ".git");
  write_file(d / ".env", "S=1");
  // A link can be made before its target exists. The target lies beside d and not in it, so it
  // adds no entry to the listing.
  fs::create_directory_symlink(root_ / "big_target", d / "link");
  fs::create_directories(root_ / "big_target");
  // The size shown for a link is its own, which on POSIX systems is the length of the path it
  // holds. It is listed as a plain entry without a slash, so the listing does not look through it.
  const auto link_size = (root_ / "big_target").string().size();

  // The size test keeps the unsigned subtraction from wrapping around for a name longer than 40.
  auto pad = [](const std::string& n) {
    return n + std::string(n.size() < 40 ? 40 - n.size() : 0, ' ') + " ";
  };
  // Eight entries: the six sized files, the long name and the link, with .git and .env left out.
  // Names sort as text, so b1048576 comes before b1280.
  std::string expected = fmt::format("Directory: {} (8 entries)\n", d.string());
  expected += "  " + pad("b1023") + "1023 B\n";
  expected += "  " + pad("b1024") + "1.0 KB\n";
  expected += "  " + pad("b1048575") + "1024.0 KB\n";
  expected += "  " + pad("b1048576") + "1.0 MB\n";
  expected += "  " + pad("b1280") + "1.2 KB\n";
  expected += "  " + pad("e") + "0 B\n";
  expected += "  " + pad("link") + fmt::format("{} B\n", link_size);
  expected += "  " + long_name + " 3 B\n";
  EXPECT_EQ(list({{"path", d.string()}}), ToolResult::success(expected));

  // The two dot entries bring the count to 10 and follow the same order, folder first.
  auto hidden = list({{"path", d.string()}, {"include_hidden", true}});
  EXPECT_TRUE(
      hidden.content.starts_with(fmt::format("Directory: {} (10 entries)\n  .git/\n  .env", d.string())))
      << hidden.content;
  // Only the JSON value true shows hidden entries; the string "true" leaves them out.
  EXPECT_NE(list({{"path", d.string()}, {"include_hidden", "true"}}).content.find("(8 entries)"),
            std::string::npos);
  // MB is the largest unit: 5 * 1024 MB stay 5120.0 MB.
  EXPECT_EQ(zarvo_backend::agent::tools::list_directory::size_label(5368709120ull), "5120.0 MB");
}

TEST_F(FileReadTools, ListingRefusalsAndTheScope) {
  write_file(root_ / "a" / "f.txt", "x");
  fs::create_directories(root_ / "a" / "sub");
  // The parent of the root: it exists, so it gets the refusal with a hint for the roots.
  const auto outside = fs::canonical(tmp_.path);
  EXPECT_EQ(list({{"path", outside.string()}}),
            ToolResult::error("Path outside allowed roots: " + outside.string(),
                              RecoveryHint::add_read_scope(outside.string())));
  // This path is outside the roots as well, but a folder that does not exist is reported as such
  // and gets no hint.
  EXPECT_EQ(list({{"path", (outside / "nope").string()}}),
            ToolResult::error("Directory not found: " + (outside / "nope").string()));
  EXPECT_EQ(list({{"path", "a/f.txt"}}),
            ToolResult::error("Path is not a directory: " + (root_ / "a" / "f.txt").string()));
  // An empty path stands for the first read root, whose one entry is the folder a.
  EXPECT_TRUE(list({{"path", ""}}).content.starts_with("Directory: " + root_.string() + " (1 entries)"));

  ctx_.scope.scope_to_paths = true;
  // The scope narrows the roots: a folder below a selected one is listable, while the root itself,
  // which a missing path stands for, no longer is.
  ctx_.scope.input_folders = {(root_ / "a").string()};
  EXPECT_FALSE(list({{"path", "a/sub"}}).is_error());
  EXPECT_EQ(list({}),
            ToolResult::error("Directory outside this conversation's scoped folders: " + root_.string() +
                              ". The user restricted reads to the folders selected at conversation start."));
  ctx_.scope.input_folders.clear();
  ctx_.scope.input_files = {(root_ / "a" / "f.txt").string()};
  EXPECT_TRUE(list({{"path", "a"}}).is_error()) << "a selected file does not make its folder listable";

  // The scope is still on here, so the answer also shows that missing roots are reported ahead of
  // it.
  ctx_.read_roots.clear();
  EXPECT_EQ(list({}),
            ToolResult::error("No filesystem roots are configured. Ask the user to add a directory in "
                              "Settings → LLM → File access before retrying."));
}

// Matching ignores case, also beyond ASCII, and a returned line loses its line ending but keeps
// its blanks. Count mode counts lines, not occurrences: "a\na a\nb\n" gives 2 for "a". A limit of
// 0 returns no lines but still totals them, and the string "1" is no limit at all. With neither
// mode nor pattern the text comes back unchanged, line endings included.
TEST_F(FileReadTools, GrepModesOnAGivenText) {
  // The arguments of one call and its complete result, so error cases sit in the same table as
  // successes.
  struct Case {
    json::object args;
    ToolResult expected;
  };
  // In the extraction case at the end, asking for "a" twice gives one key, an absent field is left
  // out while a null one is kept, and the number 7 yields an empty object. Nested keys come out
  // sorted, y before z. The limit of 3 counts array items, the 7 among them, so the fourth item is
  // dropped.
  const Case cases[] = {
      {{{"text", "line one\r\nline TWO\n"}, {"pattern", "two"}},
       ToolResult::success(R"({"count":1,"matches":["line TWO"],"total_matches":1})")},
      {{{"text", "  a x  \nb\nA y\n"}, {"pattern", "a"}, {"limit", 0}},
       ToolResult::success(R"({"count":0,"matches":[],"total_matches":2})")},
      {{{"text", "  a x  \nb\nA y\n"}, {"pattern", "a"}, {"limit", "1"}},
       ToolResult::success(R"({"count":2,"matches":["  a x  ","A y"],"total_matches":2})")},
      {{{"text", "a\na a\nb\n"}, {"pattern", "a"}, {"mode", "count"}},
       ToolResult::success(R"({"matches":2})")},
      {{{"text", "a\n\nb"}, {"mode", "count"}}, ToolResult::success(R"({"lines":3})")},
      {{{"text", ""}, {"mode", "count"}}, ToolResult::success(R"({"lines":0})")},
      {{{"text", ""}, {"pattern", "x"}},
       ToolResult::success(R"({"count":0,"matches":[],"total_matches":0})")},
      {{{"text", "as is\r\n"}}, ToolResult::success("as is\r\n")},
      {{{"text", "ÉCOLE\nkelvin\n"}, {"pattern", "\xe2\x84\xaa"}},  // KELVIN SIGN lower-cases to k
       ToolResult::success(R"({"count":1,"matches":["kelvin"],"total_matches":1})")},
      {{{"text", "ÉCOLE\n"}, {"pattern", "école"}, {"mode", "count"}},
       ToolResult::success(R"({"matches":1})")},
      {{{"text", "\xe2\x84\xaa \xc3\xa9lan\nk\xc3\xa9\n"}, {"pattern", "K "}, {"mode", "count"}},
       ToolResult::success(R"({"matches":1})")},
      {{{"text", "\xc4\xb0stanbul\n"}, {"pattern", "istanbul"}, {"mode", "count"}},
       ToolResult::success(R"({"matches":0})")},
      {{{"text", "a"}, {"mode", "COUNT"}}, ToolResult::error("Invalid input: Unknown mode: COUNT")},
      {{{"pattern", "a"}},
       ToolResult::error(
           "Invalid input: Either 'path' (file to search) or 'text' (content to search) is required.")},
      {{{"text", "[1]"}, {"mode", "extract_json_fields"}, {"fields", json::array{}}},
       ToolResult::error("Invalid input: extract_json_fields mode requires 'fields' array")},
      {{{"text", "[1]"}, {"mode", "extract_json_fields"}, {"fields", json::array{"a", 1}}},
       ToolResult::error("Invalid input: extract_json_fields mode requires 'fields' array")},
      {{{"text", "{"}, {"mode", "extract_json_fields"}, {"fields", json::array{"a"}}},
       ToolResult::error("Invalid input: text is not valid JSON")},
      {{{"text", "{}"}, {"mode", "extract_json_fields"}, {"fields", json::array{"a"}}},
       ToolResult::error("Invalid input: text is not a JSON array")},
      {{{"text", R"([{"c":2,"a":{"z":1,"y":[1]}},{"b":null},7,{"a":0}])"},
        {"mode", "extract_json_fields"},
        {"fields", json::array{"b", "a", "a"}},
        {"limit", 3}},
       ToolResult::success(
           "[\n  {\n    \"a\": {\n      \"y\": [\n        1\n      ],\n      \"z\": 1\n    }\n  },\n"
           "  {\n    \"b\": null\n  },\n  {}\n]")},
  };
  // The arguments are printed on failure, since nothing else tells which row of the table it was.
  for (const auto& c : cases) EXPECT_EQ(grep(c.args), c.expected) << json::serialize(c.args);
}

TEST_F(FileReadTools, GrepSummariesOfTheThreeShapes) {
  // Built directly, because a summary takes only the result text and needs no context. The shape
  // is told from that text alone: an array, an object with usable counts, or anything else.
  auto tool = zarvo_backend::agent::tools::grep::GrepTool();
  EXPECT_EQ(tool.summarize("[1,2,3]"), "extract_json_fields: 3 items (7 bytes total)");
  const std::string filter = R"({"count":2,"matches":["a","b"],"total_matches":9})";
  EXPECT_EQ(tool.summarize(filter),
            fmt::format("grep filter: 2 matches (of 9 total) ({} bytes total)", filter.size()));
  // A negative count does not pass for a filter result, so the general wording is used even though
  // both keys are there.
  const std::string negative = R"({"count":-1,"total_matches":2})";
  EXPECT_EQ(tool.summarize(negative), fmt::format("grep result ({} bytes total)", negative.size()));
  EXPECT_EQ(tool.summarize("plain text"), "grep result (10 bytes total)");
}

TEST_F(FileReadTools, GrepOfOneFile) {
  write_file(root_ / "notes.txt", "Alpha\r\nbeta alpha\ngamma");
  // The explicit length keeps the null byte and what follows it, which is what makes the file
  // binary.
  write_file(root_ / "bin.dat", std::string("ab\0cd", 5));
  // In UTF-8 the byte 0xE9 opens a three-byte character, so a line feed right after it makes the
  // text invalid.
  write_file(root_ / "latin1.txt", "caf\xe9\n");
  // The path wins when both are given; otherwise the line "ignored alpha" would be the match.
  EXPECT_EQ(grep({{"path", "notes.txt"}, {"pattern", "ALPHA"}, {"text", "ignored alpha"}}),
            ToolResult::success(R"({"count":2,"matches":["Alpha","beta alpha"],"total_matches":2})"));
  // The last line has no line feed and still counts.
  EXPECT_EQ(grep({{"path", "notes.txt"}, {"mode", "count"}}), ToolResult::success(R"({"lines":3})"));
  // Without a pattern the carriage return is kept, while the filter above returns "Alpha" without
  // it.
  EXPECT_EQ(grep({{"path", "notes.txt"}}), ToolResult::success("Alpha\r\nbeta alpha\ngamma"));
  EXPECT_EQ(grep({{"path", "bin.dat"}}),
            ToolResult::error("File 'bin.dat' appears to be binary — cannot grep."));
  EXPECT_EQ(grep({{"path", "latin1.txt"}, {"pattern", "x"}}),
            ToolResult::error("Invalid input: File 'latin1.txt' is not valid UTF-8."));
  EXPECT_EQ(grep({{"path", "notes.txt"}, {"mode", "COUNT"}}),
            ToolResult::error("Invalid input: Unknown mode: COUNT"));
  // The rest of the message gives the system's reason and is not compared.
  EXPECT_TRUE(grep({{"path", "missing.txt"}})
                  .content.starts_with("Invalid input: Path 'missing.txt' is not accessible: "));

  // Beside the root, not in it. The hint names the folder of the file, as that is what can be
  // added to the roots.
  const auto outside = fs::canonical(tmp_.path) / "out.txt";
  write_file(outside, "x");
  EXPECT_EQ(
      grep({{"path", outside.string()}, {"pattern", "x"}}),
      ToolResult::error(fmt::format("Path '{}' is outside the Read Allowlist. Ask the user to add its parent "
                                    "directory to the read roots in Settings → LLM → File access.",
                                    outside.string()),
                        RecoveryHint::add_read_scope(fs::canonical(tmp_.path).string())));

  // Filter with an empty pattern gives at most 2 MiB, cut before a character split in two.
  std::string big(2097151, 'a');
  // The two bytes of this character sit at offsets 2097151 and 2097152. A cut at 2 MiB, 2097152
  // bytes, would keep only the first of them, so the result ends one byte earlier.
  big += "\xc3\xa9 and more";
  write_file(root_ / "big.txt", big);
  auto whole = grep({{"path", "big.txt"}});
  EXPECT_EQ(whole.content, std::string(2097151, 'a') + "\n... [truncated: the first 2097151 of " +
                               std::to_string(big.size()) + " bytes]");

  ctx_.scope.scope_to_paths = true;
  // A selected file can be searched by itself, but the root that contains it stays refused
  // although it is an allowed read root.
  ctx_.scope.input_files = {(root_ / "notes.txt").string()};
  EXPECT_FALSE(grep({{"path", "notes.txt"}, {"pattern", "a"}}).is_error());
  EXPECT_EQ(grep({{"path", root_.string()}, {"pattern", "a"}}),
            ToolResult::error(
                "Path outside this conversation's scoped paths: " + root_.string() +
                ". The user restricted reads to the files and folders selected at conversation start."));
  // Given text touches no file, so the scope does not apply to it.
  EXPECT_FALSE(grep({{"text", "a"}, {"pattern", "a"}}).is_error());
}

// A link is never gone through by grep or the listing: one leading out of the roots answers as
// that outside location (with the hint to allow its folder), one leading inside them is
// refused; a folder on the way counts the same as the last name.
TEST_F(FileReadTools, GrepAndTheListingNeverGoThroughALink) {
  // A sibling of the root, so it exists but no read root covers it.
  const auto outside = fs::canonical(tmp_.path) / "elsewhere";
  write_file(outside / "secret.txt", "SECRET alpha");
  write_file(root_ / "real" / "inside.txt", "LINKED alpha");
  fs::create_symlink(outside / "secret.txt", root_ / "out-link.txt");
  fs::create_directory_symlink(outside, root_ / "out-door");
  fs::create_symlink(root_ / "real" / "inside.txt", root_ / "in-link.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "in-door");
  // The message repeats the path as given, while the hint names the resolved folder. Both paths
  // end at the same file, so the hint is the same for the link to the file and the link to its
  // folder.
  for (const std::string given : {"out-link.txt", "out-door/secret.txt"}) {
    auto r = grep({{"path", given}, {"pattern", "alpha"}});
    EXPECT_EQ(r, ToolResult::error(
                     fmt::format("Path '{}' is outside the Read Allowlist. Ask the user to add its "
                                 "parent directory to the read roots in Settings → LLM → File access.",
                                 given),
                     RecoveryHint::add_read_scope(outside.string())))
        << given;
  }
  // The target is inside the roots and contains the pattern, so the link is the only ground for
  // refusing.
  for (const std::string given : {"in-link.txt", "in-door/inside.txt"}) {
    auto r = grep({{"path", given}, {"pattern", "alpha"}});
    EXPECT_EQ(r.content, "Invalid input: Path '" + given +
                             "' is reached through a symbolic link, which is never followed")
        << given;
  }
  // The same file by its real path is found, which shows that the refusals above were not about
  // its place or content.
  EXPECT_EQ(grep({{"path", "real/inside.txt"}, {"pattern", "alpha"}}),
            ToolResult::success(R"({"count":1,"matches":["LINKED alpha"],"total_matches":1})"));

  // The listing likewise: a folder link into the roots is refused, one out of them is that
  // outside folder, refused with the hint to allow it.
  EXPECT_EQ(list({{"path", "in-door"}}).content,
            "Path '" + (root_ / "in-door").string() +
                "' is reached through a symbolic link, which is never followed");
  EXPECT_EQ(list({{"path", "out-door"}}), ToolResult::error("Path outside allowed roots: " + outside.string(),
                                                            RecoveryHint::add_read_scope(outside.string())));
  // The real folder behind in-door can be listed under its own name.
  EXPECT_FALSE(list({{"path", "real"}}).is_error());
}

TEST_F(FileReadTools, GrepExtractsFieldsOnlyFromAFileUpToTheBound) {
  namespace grep_tool = zarvo_backend::agent::tools::grep;
  // Blanks after the array keep it valid JSON at any size: only the bound can refuse it.
  const std::string array = R"([{"a":1,"b":2}])";
  // The size must be at least that of the array, or the unsigned subtraction wraps around to a
  // huge count.
  auto padded = [&](std::uint64_t size) { return array + std::string(size - array.size(), ' '); };
  // The bound is inclusive: this file has exactly that many bytes and the next has one more.
  write_file(root_ / "at.json", padded(grep_tool::kMaxJsonFileBytes));
  write_file(root_ / "over.json", padded(grep_tool::kMaxJsonFileBytes + 1));
  const json::array fields{"a"};
  const auto at = grep({{"path", "at.json"}, {"mode", "extract_json_fields"}, {"fields", fields}});
  // The content may be very long if this fails, so only its first 200 characters are printed.
  ASSERT_FALSE(at.is_error()) << at.content.substr(0, 200);
  // Compared as parsed values, so the indentation of the output does not matter here.
  EXPECT_EQ(json::parse(at.content), json::parse(R"([{"a":1}])"));
  EXPECT_EQ(grep({{"path", "over.json"}, {"mode", "extract_json_fields"}, {"fields", fields}}),
            ToolResult::error(
                fmt::format("File 'over.json' is too large to extract fields from: {} bytes (max {} bytes).",
                            grep_tool::kMaxJsonFileBytes + 1, grep_tool::kMaxJsonFileBytes)));
  // The other modes stream the same file line by line.
  EXPECT_EQ(grep({{"path", "over.json"}, {"pattern", "\"b\""}}).is_error(), false);
}

TEST_F(FileReadTools, GrepOfARepositoryTreeCountsExactly) {
  const auto home = fs::canonical(tmp_.path) / "home";
  // Stands in for the user's global git excludes, so the counts do not depend on the machine that
  // runs the test.
  write_file(home / ".config" / "git" / "ignore", "*.global\n");
  ScopedEnv home_env("HOME", home.c_str());
  // Git looks for its default excludes under XDG_CONFIG_HOME if that is set and under .config in
  // HOME otherwise, so a value from the surrounding environment would hide the file made above.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  const auto repo = root_ / "repo";
  fs::create_directories(repo / ".git");
  write_file(repo / ".gitignore", "*.log\nnode_modules/\n");
  // A rule in a deeper folder overrides the one above it: src/keep.log is searched although the
  // top .gitignore excludes *.log.
  write_file(repo / "src" / ".gitignore", "!keep.log\n");
  write_file(repo / "src" / ".ignore", "skip.txt\n");
  write_file(repo / "a.txt", "needle one\nno\nNEEDLE two   \n");  // 2 matches
  write_file(repo / "b.log", "needle\n");                         // ignored
  write_file(repo / "src" / "keep.log", "needle\n");              // re-included: 1
  write_file(repo / "src" / "skip.txt", "needle\n");              // .ignore
  write_file(repo / "x.global", "needle\n");                      // global excludes
  // This file, the hidden one and the one in .git all contain the pattern, so a walk that entered
  // any of them would raise the totals.
  write_file(repo / "node_modules" / "m.js", "needle\n");
  write_file(repo / ".hidden.txt", "needle\n");
  write_file(repo / ".git" / "config", "needle\n");
  write_file(repo / "nothing.txt", "hay\n");  // scanned, no match
  // Exactly 1 MiB, the largest size still searched. Replacing 7 characters by 7 keeps the size and
  // puts the needle on a line of its own.
  std::string exact(1048576, 'x');
  exact.replace(0, 7, "needle\n");
  write_file(repo / "exact.txt", exact);  // searched: 1
  // One byte over the limit, so it is passed over and not counted as scanned.
  write_file(repo / "over.txt", exact + "x");
  // 7 + 4089 = 4096 characters, so the null byte is the last of the first 4096 bytes, the part
  // that decides whether a file is binary.
  std::string nul_4095 = "needle\n" + std::string(4089, 'y');
  nul_4095[4095] = '\0';
  write_file(repo / "nul4095.txt", nul_4095);  // binary
  // One character longer, with the null byte at offset 4096, just past that part; the file is
  // therefore treated as text.
  std::string nul_4096 = "needle\n" + std::string(4090, 'y');
  nul_4096[4096] = '\0';
  write_file(repo / "nul4096.txt", nul_4096);  // searched: 1

  auto filter = grep({{"path", repo.string()}, {"pattern", "needle"}, {"limit", 2}});
  ASSERT_FALSE(filter.is_error()) << filter.content;
  auto v = json::parse(filter.content).as_object();
  // Two lines in a.txt and one each in src/keep.log, exact.txt and nul4096.txt. The limit of 2
  // cuts only the returned lines; the counting goes on to the end.
  EXPECT_EQ(v["total_matches"], 5);
  EXPECT_EQ(v["files_with_matches"], 4);
  // The four files with matches and nothing.txt; files that are ignored, too large or binary are
  // not included.
  EXPECT_EQ(v["files_scanned"], 5);
  EXPECT_EQ(v["count"], 2);
  EXPECT_EQ(v["truncated"], true);
  EXPECT_EQ(v["matches"].as_array().size(), 2u);

  // In count mode "matches" is a number instead of a list.
  EXPECT_EQ(grep({{"path", repo.string()}, {"pattern", "needle"}, {"mode", "count"}}),
            ToolResult::success(R"({"files_scanned":5,"files_with_matches":4,"matches":5})"));
  auto upper = grep({{"path", "repo"}, {"pattern", "two"}, {"mode", "COUNT"}});
  EXPECT_EQ(upper,
            ToolResult::success(
                R"({"count":1,"files_scanned":5,"files_with_matches":1,"matches":["a.txt:3: NEEDLE two"],)"
                R"("total_matches":1,"truncated":false})"))
      << "only the exact \"count\" counts on a folder; trailing blanks are trimmed";
}

}  // namespace
