// The folder walk of folder-scoped workflow runs over real temporary trees: the roots and
// folder checks with their messages, links, hidden and ignored entries, depth, extensions,
// globs, the front-matter filter with its operators and paths, the limit and the order.
#include "services/workflows/workflow_folder_walk.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "platform/json.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace run = zarvo_backend::services::unified_workflow_run_service;
namespace wf = zarvo_backend::models::workflow;
using zarvo_backend::models::query::Op;
using zarvo_test::ScopedEnv;
using zarvo_test::TempDir;
using zarvo_test::write_file;

boost::json::value js(std::string_view text) {
  return platform::json::parse_value(text);
}

wf::FrontmatterQuery query_of(std::string_view text) {
  return platform::json::parse<wf::FrontmatterQuery>(text);
}

// Each test gets its own temporary tree: roots() names data as the one permitted root, so what
// lies elsewhere under root_ is outside. relative and refusal wrap the walk, one for its results
// and one for its error text.
class FolderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because the walk reports resolved paths, and the checks compare absolute
    // paths as text.
    root_ = fs::canonical(tmp_.path);
    fs::create_directories(root_ / "home" / ".config" / "git");
    // Git's default global excludes file sits at git/ignore under XDG_CONFIG_HOME, which xdg_
    // points into this tree, so the real user's ignore rules cannot change a result.
    write_file(root_ / "home" / ".config" / "git" / "ignore", "*.globalignored\n");
  }

  // The relative paths the walk returns, in its order.
  std::vector<std::string> relative(const fs::path& folder, bool recursive = true,
                                    std::optional<std::string> glob = std::nullopt,
                                    std::vector<std::string> extensions = {},
                                    std::optional<wf::FrontmatterQuery> query = std::nullopt,
                                    std::optional<std::size_t> limit = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& f :
         run::walk_folder_blocking(folder.string(), recursive, glob, extensions, roots(), query, limit))
      out.push_back(f.file_relative_path);
    return out;
  }

  std::vector<std::string> roots() const { return {(root_ / "data").string()}; }

  // The bad-request text of a walk that must fail.
  std::string refusal(const std::string& folder, const std::vector<std::string>& roots,
                      std::optional<std::string> glob = std::nullopt) {
    try {
      run::walk_folder_blocking(folder, true, glob, {}, roots, std::nullopt, std::nullopt);
    } catch (const zarvo_backend::error::AppError& e) {
      EXPECT_EQ(e.kind(), zarvo_backend::error::AppError::Kind::BadRequest);
      return e.text();
    }
    return "no error";
  }

  // Must stay above home_ and xdg_, whose initializers read tmp_.path: members are built in
  // declaration order and destroyed in reverse, so the tree also outlives both of them.
  TempDir tmp_;
  fs::path root_;
  ScopedEnv home_{"HOME", (fs::canonical(tmp_.path) / "home").c_str()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (fs::canonical(tmp_.path) / "home" / ".config").c_str()};
};

TEST_F(FolderWalk, RootsAndFolderChecksAnswerTheirMessages) {
  const auto data = root_ / "data";
  // ab and abc share a text prefix. With ab as root, a plain prefix test would accept abc, while a
  // test by path component refuses it.
  fs::create_directories(data / "ab");
  fs::create_directories(data / "abc");
  write_file(data / "ab" / "file.txt", "x");
  fs::create_directory_symlink(data / "ab", root_ / "link_to_ab");

  struct Case {
    std::string folder;
    std::vector<std::string> roots;
    std::optional<std::string> glob;
    std::string message;
  };
  const std::string ab = (data / "ab").string();
  const Case cases[] = {
      {ab, {}, std::nullopt, "No fs_roots could be resolved on disk"},
      {ab,
       {(root_ / "missing").string(), "relative/nowhere"},
       std::nullopt,
       "No fs_roots could be resolved on disk"},
      {(data / "nope").string(),
       {ab},
       std::nullopt,
       "Cannot resolve folder " + (data / "nope").string() + ": No such file or directory (os error 2)"},
      {(data / "abc").string(), {ab}, std::nullopt, "Folder is outside fs_roots: " + (data / "abc").string()},
      {(data / "ab" / "file.txt").string(),
       {ab},
       std::nullopt,
       "Path is not a directory: " + (data / "ab" / "file.txt").string()},
      {ab,
       {ab},
       std::string("["),
       "invalid include_glob \"[\": error parsing glob '[': unclosed character class; missing ']'"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.folder, c.roots, c.glob), c.message) << c.folder;

  // A folder equal to a root is taken; one reached through a link reports the resolved folder.
  auto files = run::walk_folder_blocking((root_ / "link_to_ab").string(), true, std::nullopt, {}, {ab},
                                         std::nullopt, std::nullopt);
  ASSERT_EQ(files.size(), 1u);
  // The link lies outside the root ab, yet the walk is accepted, since the folder it resolves to
  // is what counts.
  EXPECT_EQ(files[0].folder_path, ab);
  EXPECT_EQ(files[0].file_path, ab + "/file.txt");
  EXPECT_EQ(files[0].file_name, "file.txt");
  EXPECT_EQ(files[0].file_extension, "txt");
  EXPECT_EQ(files[0].file_relative_path, "file.txt");
}

TEST_F(FolderWalk, LinksHiddenAndIgnoredEntriesAndDepth) {
  const auto data = root_ / "data";
  const auto folder = data / "notes";
  write_file(folder / "a.md", "x");
  write_file(folder / "sub" / "b.md", "x");
  write_file(folder / ".hidden.md", "x");
  write_file(folder / ".secret" / "c.md", "x");
  write_file(folder / ".gitignore", "ignored.md\nbuild/\n");
  write_file(folder / "ignored.md", "x");
  write_file(folder / "build" / "d.md", "x");
  write_file(folder / "g.globalignored", "x");
  // Inside the permitted root but outside the walked folder, so it tests that a link must stay
  // within the folder itself and not merely within a root.
  write_file(data / "elsewhere" / "e.md", "x");
  write_file(root_ / "outside" / "o.md", "x");
  fs::create_symlink(data / "elsewhere" / "e.md", folder / "to_elsewhere.md");
  fs::create_symlink(root_ / "outside" / "o.md", folder / "to_outside.md");
  // This link resolves to a.md inside the folder and is reported under that name, which is why
  // a.md appears twice in the results.
  fs::create_symlink(folder / "a.md", folder / "to_a.md");
  fs::create_directory_symlink(data / "elsewhere", folder / "dir_link");

  // No git repository anywhere: the .gitignore and the global excludes still count. A link to a
  // file of the folder resolves to that file.
  EXPECT_EQ(relative(folder), (std::vector<std::string>{"a.md", "a.md", "sub/b.md"}));
  EXPECT_EQ(relative(folder, false), (std::vector<std::string>{"a.md", "a.md"}));
}

TEST_F(FolderWalk, ExtensionsGlobsOrderAndLimit) {
  const auto folder = root_ / "data" / "f";
  for (auto name : {"Note.MD", "README", "x.txt", "sub/x.md", "B.md", "a.md", "a/b.md", "trail."})
    write_file(folder / name, "x");

  struct Case {
    std::optional<std::string> glob;
    std::vector<std::string> extensions;
    std::vector<std::string> expected;
  };
  // Order is by bytes: capitals come before small letters, and a.md before a/b.md because '.'
  // sorts before '/'. The file's extension is lowered before comparing but the wanted one is not,
  // so md finds Note.MD and MD finds nothing. Globs keep case, the * in *.md also reaches into
  // subfolders, and a blank glob counts as none.
  const Case cases[] = {
      {std::nullopt, {}, {"B.md", "Note.MD", "README", "a.md", "a/b.md", "sub/x.md", "trail.", "x.txt"}},
      {std::nullopt, {"md"}, {"B.md", "Note.MD", "a.md", "a/b.md", "sub/x.md"}},
      {std::nullopt, {"MD"}, {}},
      {std::nullopt, {"txt", "md"}, {"B.md", "Note.MD", "a.md", "a/b.md", "sub/x.md", "x.txt"}},
      {std::string("   "), {"txt"}, {"x.txt"}},
      {std::string("*.md"), {}, {"B.md", "a.md", "a/b.md", "sub/x.md"}},
      {std::string("{a,sub}/*"), {}, {"a/b.md", "sub/x.md"}},
      {std::string("[AB].md"), {}, {"B.md"}},
      {std::string("trail\\."), {}, {"trail."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative(folder, true, c.glob, c.extensions), c.expected) << c.glob.value_or("no glob");

  // With limit 2 the walk stops after three.
  EXPECT_EQ(relative(folder, true, std::string("*.md"), {}, std::nullopt, 2).size(), 3u);
  // Four files match *.md. The walk hands back one more than the limit, which can tell a caller
  // that there are more; the preview cuts that extra one, leaving 2.
  EXPECT_EQ(
      run::preview_folder_matches(folder.string(), std::string("*.md"), {}, std::nullopt, true, roots(), 2)
          .size(),
      2u);
}

TEST_F(FolderWalk, ABoundedWalkEndsAtItsStopItsEntryCountOrItsDeadline) {
  const auto folder = root_ / "data" / "many";
  // Spreads the files over d0 to d3, ten in each, so there are 44 entries below the folder, well
  // over the bound of 10 and under the one of 1000.
  for (int i = 0; i < 40; ++i)
    write_file(folder / ("d" + std::to_string(i % 4)) / (std::to_string(i) + ".md"), "x");
  std::stop_source stopped;
  stopped.request_stop();
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  struct Case {
    const char* name;
    run::WalkBounds bounds;
    bool cut_short;
    // The exact count when the walk is complete, an upper limit when it is cut short, as the files
    // found by then depend on the visiting order.
    std::size_t most_files;
  };
  const Case cases[] = {
      {"no bounds", {}, false, 40},
      {"far bounds", {{}, 1000, later}, false, 40},
      {"stopped", {stopped.get_token(), std::nullopt, std::nullopt}, true, 0},
      {"ten entries", {{}, 10, std::nullopt}, true, 10},
      {"deadline passed", {{}, std::nullopt, past}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto walk = run::walk_folder_bounded(folder.string(), true, std::nullopt, {}, roots(), std::nullopt,
                                         std::nullopt, c.bounds);
    EXPECT_EQ(walk.cut_short, c.cut_short);
    if (c.cut_short) {
      EXPECT_LE(walk.files.size(), c.most_files);
    } else {
      EXPECT_EQ(walk.files.size(), c.most_files);
    }
    EXPECT_TRUE(std::is_sorted(walk.files.begin(), walk.files.end(), [](const auto& a, const auto& b) {
      return a.file_relative_path < b.file_relative_path;
    }));
  }
}

TEST_F(FolderWalk, FrontMatterFiltersMarkdownOnly) {
  const auto folder = root_ / "data" / "fm";
  write_file(folder / "done.md", "---\nstatus: done\ntags: [a, b]\ncount: 5\n---\nbody\n");
  write_file(folder / "open.md", "---\nstatus: open\n---\n");
  write_file(folder / "bare.md", "no front matter\n");
  // Unparsable YAML counts as no front matter: the file is found by is_null on status, and no
  // error ends the walk.
  write_file(folder / "broken.md", "---\nstatus: [unclosed\n---\n");
  // A text file bypasses the front-matter filter, so it appears in each expected list below, even
  // for status done although its own says open.
  write_file(folder / "other.txt", "---\nstatus: open\n---\n");
  // The 16384th byte is the first of a two-byte character in the body.
  std::string big = "---\nstatus: done\n---\n";
  // The padding ends at index 16382, so 0xc3 lands at 16383 and 0xa9 after it. A head of 16384
  // bytes then ends in half a character, and cut.md must still match status done.
  big += std::string(16383 - big.size(), 'x') + "\xc3\xa9 after";
  write_file(folder / "cut.md", big);
  ASSERT_EQ(static_cast<unsigned char>(big[16383]), 0xc3);
  // Not UTF-8 inside the head: no front matter.
  write_file(folder / "latin1.md", "---\nstatus: done\n---\n\xe9t\xe9\n");

  struct Case {
    std::string query;
    std::vector<std::string> expected;
  };
  // A missing field satisfies neither eq nor neq, so bare.md is absent from the neq list, while
  // is_null finds it. gte compares numbers by value, so 5 passes against 5.0. Predicates are
  // joined with and unless the combinator says or: cut.md has status done but no count, so the
  // pair leaves it out. An empty list keeps each file.
  const Case cases[] = {
      {R"({"predicates":[{"field":"status","op":"eq","value":"done"}]})", {"cut.md", "done.md", "other.txt"}},
      {R"({"predicates":[{"field":"status","op":"is_null","value":null}]})",
       {"bare.md", "broken.md", "latin1.md", "other.txt"}},
      {R"({"predicates":[{"field":"status","op":"neq","value":"done"}]})", {"open.md", "other.txt"}},
      {R"({"predicates":[{"field":"tags","op":"contains","value":"b"}]})", {"done.md", "other.txt"}},
      {R"({"predicates":[{"field":"count","op":"gte","value":5.0}]})", {"done.md", "other.txt"}},
      {R"({"predicates":[{"field":"status","op":"eq","value":"open"},{"field":"count","op":"eq","value":5}],
          "combinator":"or"})",
       {"done.md", "open.md", "other.txt"}},
      {R"({"predicates":[{"field":"status","op":"eq","value":"done"},{"field":"count","op":"eq","value":5}]})",
       {"done.md", "other.txt"}},
      {R"({"predicates":[]})",
       {"bare.md", "broken.md", "cut.md", "done.md", "latin1.md", "open.md", "other.txt"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative(folder, true, std::nullopt, {}, query_of(c.query)), c.expected) << c.query;
}

TEST_F(FolderWalk, FieldPathsWalkMappingsAndSequences) {
  const YAML::Node fm = YAML::Load(
      "tags: [a, b]\n"
      "nested: {inner: {leaf: 3}}\n"
      "1: numeric key\n"
      "'2': quoted key\n"
      "list_of_maps: [{name: x}]\n"
      "odd: {? [1, 2] : v}\n");
  struct Case {
    const char* field;
    std::optional<std::string> expected;  // JSON text
  };
  // A path is split at dots; each part is a string key in a mapping or an index in a sequence.
  // Thus tags.+0 reads a, tags.2 is past the end, tags.-1 and the overlong number are no index,
  // and nested..leaf fails on its empty part. The plain key 1 is a number and cannot be reached by
  // the text 1, while the quoted '2' is a string and can.
  const Case cases[] = {
      {"tags.1", "\"b\""},
      {"tags.+0", "\"a\""},
      {"tags.2", std::nullopt},
      {"tags.x", std::nullopt},
      {"tags.-1", std::nullopt},
      {"tags.99999999999999999999999", std::nullopt},
      {"tags", R"(["a","b"])"},
      {"nested.inner.leaf", "3"},
      {"nested.inner", R"({"leaf":3})"},
      {"nested..leaf", std::nullopt},
      {"tags.1.more", std::nullopt},
      {"1", std::nullopt},
      {"2", "\"quoted key\""},
      {"list_of_maps.0.name", "\"x\""},
      {"missing", std::nullopt},
      {"odd", std::nullopt},
  };
  // Created before the loop so that it sees the warning for odd, whose key [1, 2] is a sequence
  // and cannot become a JSON key.
  zarvo_test::LogLines logs("warn");
  for (const auto& c : cases) {
    auto got = run::resolve_frontmatter_path(fm, c.field);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.field;
    } else {
      ASSERT_TRUE(got) << c.field;
      EXPECT_TRUE(platform::json::equal(*got, js(*c.expected))) << c.field;
    }
  }
  EXPECT_EQ(logs.count("frontmatter filter: could not coerce field \"odd\" to JSON: frontmatter contains a "
                       "non-string key"),
            1);
}

TEST(FrontmatterPredicate, OperatorsByTheirRules) {
  struct Case {
    std::optional<std::string> value;  // JSON text; none: absent
    Op op;
    const char* expected;
    bool holds;
  };
  // eq and contains on a list keep integers and floating numbers apart, so 1 is not 1.0, while
  // ordering goes by value, so 2 is gte 2.0. 10 is not lte 9, though it would be as text. contains
  // on text ignores case, also for É, but does not fold ß into ss; list elements must match
  // exactly. An absent value fails eq, neq and gt and passes is_null.
  const Case cases[] = {
      {"\"done\"", Op::Eq, "\"done\"", true},
      {"1", Op::Eq, "1.0", false},
      {std::nullopt, Op::Eq, "null", false},
      {std::nullopt, Op::Neq, "\"x\"", false},
      {"\"a\"", Op::Neq, "\"x\"", true},
      {"\"5\"", Op::Gt, "3", false},
      {"\"a\"", Op::Gt, "\"b\"", false},
      {"\"b\"", Op::Gt, "\"a\"", true},
      {"2", Op::Gte, "2.0", true},
      {"2", Op::Lt, "2.5", true},
      {"10", Op::Lte, "9", false},
      {std::nullopt, Op::Gt, "1", false},
      {std::nullopt, Op::IsNull, "null", true},
      {"null", Op::IsNull, "null", true},
      {"0", Op::IsNull, "null", false},
      {"null", Op::IsNotNull, "null", false},
      {"\"\"", Op::IsNotNull, "null", true},
      {"\"my draft notes\"", Op::Contains, "\"Draft\"", true},
      {"[\"draft\"]", Op::Contains, "\"Draft\"", false},
      {"[\"draft\", 1]", Op::Contains, "1", true},
      {"[1]", Op::Contains, "1.0", false},
      {"\"anything\"", Op::Contains, "\"\"", true},
      {"\"ÉTÉ\"", Op::Contains, "\"été\"", true},
      {"\"STRASSE\"", Op::Contains, "\"straße\"", false},
      {"\"x\"", Op::Contains, "1", false},
      {"{\"a\":1}", Op::Contains, "\"a\"", false},
  };
  for (const auto& c : cases) {
    std::optional<boost::json::value> value;
    if (c.value) value = js(*c.value);
    EXPECT_EQ(run::evaluate_frontmatter_predicate(value, c.op, js(c.expected), "/f.md"), c.holds)
        << c.value.value_or("absent") << " " << platform::json::enum_tag(c.op) << " " << c.expected;
  }
  zarvo_test::LogLines logs("debug");
  EXPECT_FALSE(run::evaluate_frontmatter_predicate(js("\"5\""), Op::Gt, js("3"), "/n/f.md"));
  EXPECT_FALSE(run::evaluate_frontmatter_predicate(std::nullopt, Op::Gt, js("3"), "/n/g.md"));
  EXPECT_EQ(logs.count("frontmatter filter: comparison op on incomparable types for /n/f.md"), 1);
  // An absent field is an ordinary mismatch and leaves no log line, unlike the text 5 compared
  // with the number 3.
  EXPECT_EQ(logs.count("/n/g.md"), 0);
}

TEST(ShortPath, KeepsTheLastTwoComponents) {
  // Empty parts count as components: a/b/ keeps b and the empty part after the last slash, giving
  // b/, and /x already has just two, the empty one before the slash and x.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.md", "b/c.md"}, {"/x/y/z.md", "y/z.md"}, {"c.md", "c.md"}, {"a/b/", "b/"},
      {"/x", "/x"},           {"x/y", "x/y"},          {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(run::short_path(in), out) << in;
}

}  // namespace
