// read_file_with_extended_info, read_markdown_frontmatter and the check-command detection
// over fixture files in temporary folders.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/code/code_outline.hpp"
#include "agent/registry.hpp"
#include "agent/tool_sets.hpp"
#include "agent/tools/commands/verify_edits.hpp"
#include "agent/tools/file_edits/markdown_frontmatter.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace fm = zarvo_backend::agent::tools::markdown_frontmatter;
using zarvo_backend::agent::registry::build_default_registry;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;
using zarvo_test::TempDir;
using zarvo_test::write_file;

// Both tools run here through the default registry, with a context that allows reading under one
// root. SetUp has to run first, since it fills root_ and ctx_.read_roots, which the helpers then
// rely on.
class SummaryTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is a subfolder of the temporary folder, so a test can put a file beside it that
    // exists but lies outside the allowed roots.
    root_ = fs::canonical(tmp_.path) / "root";
    fs::create_directories(root_);
    ctx_.read_roots = {root_.string()};
  }
  ToolResult info(const std::string& path) {
    return registry_.execute("read_file_with_extended_info", json::object{{"path", path}}, ctx_);
  }
  ToolResult front(json::object args) { return registry_.execute("read_markdown_frontmatter", args, ctx_); }

  TempDir tmp_;
  fs::path root_;
  ToolContext ctx_;
  zarvo_backend::agent::registry::ToolRegistry registry_ = build_default_registry();
};

TEST_F(SummaryTools, ExtendedInfoOfSourceBinaryAndSizes) {
  // Two imports, one blank line and three declarations, each line ended by a newline: 6 lines, 66
  // bytes, 3 symbols.
  const std::string source = "use std::fmt;\nuse std::io;\n\npub struct A;\nfn one() {}\nfn two() {}\n";
  write_file(root_ / "lib.rs", source);
  auto rs = info((root_ / "lib.rs").string());
  ASSERT_FALSE(rs.is_error()) << rs.content;
  // The parsed comparisons below look keys up by name, so this prefix check is what holds the
  // serialized order, with exports first.
  EXPECT_TRUE(rs.content.starts_with(R"({"exports":[)")) << rs.content;
  auto v = json::parse(rs.content).as_object();
  const auto outline = zarvo_backend::agent::code_outline::outline(source, "rs");
  // Without these two assertions the comparisons with the outline would also pass when both sides
  // were empty.
  ASSERT_EQ(outline.symbols.size(), 3u);
  ASSERT_FALSE(outline.imports.empty());
  EXPECT_EQ(v["imports"], json::value_from(outline.imports));
  EXPECT_EQ(v["exports"], json::value_from(outline.symbols));
  EXPECT_EQ(v["language"], "Rust");
  EXPECT_EQ(v["lines"], 6);
  EXPECT_EQ(v["size"], source.size());
  // In the format string {0} is the size, used twice, and }} yields one closing brace, so the
  // object must end with size 66 and label 66B.
  EXPECT_NE(
      rs.content.find(fmt::format(R"("size":{0},"size_label":"{0}B","truncated":false}})", source.size())),
      std::string::npos);

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // The NUL is at index 4096, just past the first 4096 bytes, so the file counts as text; the next
  // string has it at index 4095, the last byte of that range, and counts as binary.
  std::string nul_at_4096(4097, 'a');
  nul_at_4096[4096] = '\0';
  std::string nul_at_4095(4096, 'a');
  nul_at_4095[4095] = '\0';
  // The rows sit on limits. 1024 bytes still reads 1024B, 1025 becomes 1KB and 4097 gives 4KB, so
  // the division drops the remainder. A last line without a newline counts, yet an empty file has
  // 0 lines. The language lookup is case-sensitive: RS stays RS, and no extension gives an empty
  // language. With 524289 newlines the count stops after 524288 bytes and truncated is true, while
  // size keeps the full length.
  const Case cases[] = {
      {"empty.txt", "",
       R"({"exports":[],"imports":[],"language":"txt","lines":0,"path":"empty.txt","size":0,)"
       R"("size_label":"0B","truncated":false})"},
      {"k1024.md", std::string(1024, 'x'),
       R"({"exports":[],"imports":[],"language":"Markdown","lines":1,)"
       R"("path":"k1024.md","size":1024,"size_label":"1024B","truncated":false})"},
      {"Main.RS", std::string(1025, '\n'),
       R"({"exports":[],"imports":[],"language":"RS","lines":1025,)"
       R"("path":"Main.RS","size":1025,"size_label":"1KB","truncated":false})"},
      {"Makefile", "all:\n",
       R"({"exports":[],"imports":[],"language":"","lines":1,"path":"Makefile","size":5,)"
       R"("size_label":"5B","truncated":false})"},
      {"big.txt", std::string(524289, '\n'),
       R"({"exports":[],"imports":[],"language":"txt","lines":524288,)"
       R"("path":"big.txt","size":524289,"size_label":"512KB","truncated":true})"},
      {"img.png", nul_at_4095,
       R"({"binary":true,"language":"png","message":"Binary file — no symbols to extract.",)"
       R"("path":"img.png","size":4096,"size_label":"4KB"})"},
      {"late.txt", nul_at_4096,
       R"({"exports":[],"imports":[],"language":"txt","lines":1,"path":"late.txt",)"
       R"("size":4097,"size_label":"4KB","truncated":false})"},
  };
  for (const auto& c : cases) {
    write_file(root_ / c.name, c.bytes);
    // The answer's path repeats the relative name as given, unlike read_markdown_frontmatter,
    // which answers with the absolute path.
    EXPECT_EQ(info(c.name), ToolResult::success(c.expected))
        << c.name << ": a relative path is under the first root";
  }
  EXPECT_EQ(info(root_.string()), ToolResult::error("Path is a directory, not a file."));
  EXPECT_TRUE(info("/nonexistent-zarvo/x")
                  .content.starts_with("Invalid input: Path '/nonexistent-zarvo/x' is not accessible: "));
  // The file exists, so the refusal comes from its place outside root_, not from a missing file.
  const auto outside = fs::canonical(tmp_.path) / "o.rs";
  write_file(outside, "fn x() {}\n");
  auto refused = info(outside.string());
  EXPECT_EQ(refused.content, "Path outside allowed roots: " + outside.string());
  // recovery is dereferenced on the next line, so its absence has to end the test here. It points
  // at the folder holding the refused file.
  ASSERT_TRUE(refused.recovery);
  EXPECT_EQ(refused.recovery->path, fs::canonical(tmp_.path).string());
}

TEST(FrontMatterBlock, TheBlockRulesAndTheConversion) {
  struct Case {
    std::string text;
    std::string expected;  // the JSON of the mapping, "none", "not a mapping" or "parse failure"
    std::string body;
  };
  // The opening fence must be the first bytes, with nothing after the dashes; a leading blank line
  // or a trailing space gives none, as does a missing closing fence. The closing fence may end the
  // text without a newline. YAML null or comments alone become {}. In the conversion keys come out
  // sorted, .nan and -.inf become null, a quoted 'true' stays a string and 18446744073709551615,
  // the largest 64-bit unsigned value, keeps its digits.
  const Case cases[] = {
      {"---\n---\n", "{}", ""},
      {"---\r\ntitle: x\r\n---\r\nbody\r\n", R"({"title":"x"})", "body\r\n"},
      {"--- \ntitle: x\n---\n", "none", ""},
      {"\n---\ntitle: x\n---\n", "none", ""},
      {"---\ntitle: x\n", "none", ""},
      {"---\ntitle: x\n---", R"({"title":"x"})", ""},
      {"---\na: [1\n---\nrest", "parse failure", ""},
      {"---\n~\n---\nB", "{}", "B"},
      {"---\n# only a comment\n---\n", "{}", ""},
      {"---\n- a\n- b\n---\n", "not a mapping", ""},
      {"---\nn: .nan\ni: -.inf\nf: 1.5\nu: 18446744073709551615\nneg: -3\nb: True\ns: 'true'\nnull_v: ~\n"
       "seq: [1, x]\nz: {b: 1, a: 2}\n---\n",
       R"({"b":true,"f":1.5E0,"i":null,"n":null,"neg":-3,"null_v":null,"s":"true","seq":[1,"x"],)"
       R"("u":18446744073709551615,"z":{"a":2,"b":1}})",
       ""},
      {"---\n1: x\n---\n",
       "frontmatter contains a non-string key (1); only string keys are supported by the agent tools", ""},
  };
  for (const auto& c : cases) {
    auto extracted = fm::extract_frontmatter_with_body(c.text);
    // Stays empty if no alternative matches, which fails the comparison because each expected text
    // is non-empty.
    std::string got;
    if (std::holds_alternative<fm::NoBlock>(extracted)) got = "none";
    if (std::holds_alternative<fm::NotMapping>(extracted)) got = "not a mapping";
    if (std::holds_alternative<fm::ParseFailure>(extracted)) got = "parse failure";
    if (auto* with = std::get_if<fm::WithBody>(&extracted)) {
      EXPECT_EQ(with->body, c.body) << c.text;
      auto converted = fm::yaml_mapping_to_json(with->mapping);
      if (auto* e = std::get_if<std::string>(&converted))
        got = *e;
      else
        got = json::serialize(std::get<json::object>(converted));
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // A newline is added before the closing fence only when the YAML lacks one, and empty YAML gives
  // two bare fences.
  EXPECT_EQ(fm::assemble_with_frontmatter("a: 1", "body"), "---\na: 1\n---\nbody");
  EXPECT_EQ(fm::assemble_with_frontmatter("a: 1\n", ""), "---\na: 1\n---\n");
  EXPECT_EQ(fm::assemble_with_frontmatter("", "b"), "---\n---\nb");
}

TEST_F(SummaryTools, ReadFrontmatterWholeFilteredAndRefused) {
  // The key 1 is not a string, so it breaks a read of the whole mapping but not one filtered to
  // other fields.
  write_file(root_ / "n.md", "---\nz: 1\na: [x]\n1: numeric\n---\nbody\n");
  write_file(root_ / "plain.md", "no block\n");
  write_file(root_ / "list.md", "---\n- a\n---\n");
  write_file(root_ / "big.md", std::string(262145, 'x'));
  // The block is 4 + 5 + 4 = 13 bytes, so the file is exactly 262144 bytes and still accepted;
  // big.md is one byte over.
  write_file(root_ / "edge.md", "---\nk: v\n---\n" + std::string(262144 - 13, 'x'));
  const auto n = (root_ / "n.md").string();
  // Both fields are asked for twice: a appears once in the object, but missing is listed twice.
  EXPECT_EQ(front({{"path", "n.md"}, {"fields", json::array{"a", "missing", "a", "missing"}}}),
            ToolResult::success(R"({"frontmatter":{"a":["x"]},"has_frontmatter":true,)"
                                R"("missing_fields":["missing","missing"],"path":")" +
                                n + R"("})"));
  // An empty list is not the same as no list: nothing is selected, so the numeric key causes no
  // error.
  EXPECT_EQ(front({{"path", "n.md"}, {"fields", json::array{}}}),
            ToolResult::success(R"({"frontmatter":{},"has_frontmatter":true,"missing_fields":[],"path":")" +
                                n + R"("})"));
  EXPECT_EQ(
      front({{"path", "n.md"}}),
      ToolResult::error("Internal error: frontmatter contains a non-string key (1); only string keys are "
                        "supported by the agent tools"));
  // Without a block missing_fields is left out, even though a was asked for.
  EXPECT_EQ(front({{"path", "plain.md"}, {"fields", json::array{"a"}}}),
            ToolResult::success(R"({"frontmatter":{},"has_frontmatter":false,"path":")" +
                                (root_ / "plain.md").string() + R"("})"));
  EXPECT_EQ(
      front({{"path", "list.md"}}),
      ToolResult::error("Frontmatter in " + (root_ / "list.md").string() +
                        " is not a YAML mapping (the agent tools only support key/value frontmatter)."));
  EXPECT_EQ(front({{"path", "big.md"}}),
            ToolResult::error("File too large: 262145 bytes (max 262144 bytes)."));
  EXPECT_FALSE(front({{"path", "edge.md"}}).is_error());
  EXPECT_EQ(front({{"path", "gone.md"}}),
            ToolResult::error("File not found: " + (root_ / "gone.md").string()));
  // An explicit null is refused, not treated as an absent list.
  EXPECT_EQ(front({{"path", "n.md"}, {"fields", nullptr}}),
            ToolResult::error("Invalid input: 'fields' must be an array of strings"));
  EXPECT_EQ(front({{"path", "n.md"}, {"fields", json::array{1}}}),
            ToolResult::error("Invalid input: 'fields' entries must be strings"));
  EXPECT_EQ(front({{"fields", json::array{}}}), ToolResult::error("Invalid input: missing 'path'"));
  EXPECT_EQ(front({{"path", root_.string()}}), ToolResult::error("Path is not a file: " + root_.string()));
}

TEST(VerifyDetection, MarkerFilesGiveTheirCommandsInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> expected;
  };
  const std::string check_scripts = R"({"scripts":{"lint":"x","typecheck":"y"}})";
  // In these rows a project kind gives at most one command: cargo, then node, then python, and go
  // before maven. ruff wins over mypy, pnpm's lock file over yarn's, a typecheck script over lint.
  // svelte-check in devDependencies comes before tsconfig.json, and a package.json that does not
  // parse leaves tsconfig.json to decide. gradlew switches gradle to ./gradlew.
  const Case cases[] = {
      {{{"Cargo.toml", ""},
        {"package.json", R"({"scripts":{"check":"c"}})"},
        {"pnpm-lock.yaml", ""},
        {"pyproject.toml", "[tool.ruff]\n[tool.mypy]\n"}},
       {"cargo check 2>&1", "pnpm run check 2>&1", "ruff check . 2>&1"}},
      {{{"package.json", check_scripts}, {"yarn.lock", ""}, {"pnpm-lock.yaml", ""}},
       {"pnpm run typecheck 2>&1"}},
      {{{"package.json", check_scripts}, {"yarn.lock", ""}}, {"yarn run typecheck 2>&1"}},
      {{{"package.json", R"({"devDependencies":{"svelte-check":"1"}})"}, {"tsconfig.json", "{}"}},
       {"npx svelte-check 2>&1"}},
      {{{"package.json", "not json"}, {"tsconfig.json", "{}"}}, {"npx tsc --noEmit 2>&1"}},
      {{{"tsconfig.json", "{}"}}, {"npx tsc --noEmit 2>&1"}},
      {{{"settings.gradle.kts", ""}}, {"gradle compileJava 2>&1"}},
      {{{"build.gradle", ""}, {"settings.gradle", ""}, {"gradlew", ""}}, {"./gradlew compileJava 2>&1"}},
      {{{"go.mod", ""}, {"pom.xml", ""}}, {"go vet ./... 2>&1", "mvn -q compile 2>&1"}},
      {{{"pyproject.toml", "[tool.mypy]\n"}}, {"mypy . 2>&1"}},
      {{{"pyproject.toml", "[project]\n"}}, {}},
      {{{"README.md", "docs"}}, {}},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps one case's marker files from adding commands to the next.
    TempDir dir;
    for (const auto& [name, text] : c.files) write_file(dir.path / name, text);
    EXPECT_EQ(zarvo_backend::agent::tools::verify_edits::detect_verify_commands(dir.path), c.expected)
        << c.files.front().first;
  }
}

TEST(VerifyDetection, OutputIsCutAtACharacterBoundary) {
  using zarvo_backend::agent::tools::verify_edits::cut_output;
  EXPECT_EQ(cut_output(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(cut_output(std::string(5000, 'a')), std::string(4096, 'a') + "... [truncated]");
  // The euro sign takes bytes 4095 to 4097, so a cut at 4096 would split it. The whole character
  // is dropped and 4095 letters stay.
  const std::string split = std::string(4095, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(cut_output(split), std::string(4095, 'a') + "... [truncated]");
}

}  // namespace
