// The experience library tools through the local-only registry, on real folders: the note
// file as written, the slug, replacing a note, the search's filters and limits, the
// refusals, and libraries planted as links.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <regex>

#include "agent/tool_sets.hpp"
#include "services/conversations/experience_service.hpp"
#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace library = zarvo_backend::services::experience_service;
using zarvo_backend::agent::tool::ToolContext;
using zarvo_backend::agent::tool::ToolResult;

constexpr std::string_view kNoRootToRecord =
    "Invalid input: No Write Allowlist configured. The user must set up write access in Settings \u2192 LLM "
    "\u2192 File access before recording experiences.";

class ExperienceTools : public ::testing::Test {
 protected:
  void SetUp() override {
    zarvo_backend::agent::registry::register_local_only_tools(registry_);
    ctx_.write_roots = {dir_.path.string(), "/elsewhere"};
  }
  ToolResult run(std::string_view tool, const std::string& args) const {
    return registry_.execute(tool, json::parse(args), ctx_);
  }
  json::object record(const std::string& args) const {
    auto r = run("record_experience", args);
    EXPECT_FALSE(r.is_error()) << r.content;
    return r.is_error() ? json::object{} : json::parse(r.content).as_object();
  }
  json::object search(const std::string& args) const {
    auto r = run("search_experiences", args);
    EXPECT_FALSE(r.is_error()) << r.content;
    return json::parse(r.content).as_object();
  }
  std::vector<std::string> titles(const std::string& args) const {
    std::vector<std::string> out;
    const auto answer = search(args);
    for (const auto& e : answer.at("entries").as_array()) out.emplace_back(e.at("title").as_string());
    return out;
  }
  fs::path library_root() const { return dir_.path / ".qelmar" / "experiences"; }
  std::size_t files_under(const fs::path& folder) const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  zarvo_test::TempDir dir_;
  ToolContext ctx_;
  zarvo_backend::agent::registry::ToolRegistry registry_;
};

TEST(ExperienceSlug, LowerCasesAndReplacesEveryOtherCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"Fix: npm build fails (ERR 42)", "fix--npm-build-fails--err-42"},
      {"Fix: login page hangs (timeout 30s)!", "fix--login-page-hangs--timeout-30s"},
      {"\u00c4rger: NPM 8.x!", "\u00e4rger--npm-8-x"},
      {"Caf\u00e9 d\u00e9j\u00e0 vu", "caf\u00e9-d\u00e9j\u00e0-vu"},
      {"snake_case names", "snake_case-names"},
      {"  two  blanks  ", "two--blanks"},
      {"\u03a3\u039f\u03a3 x\u00b2 \u216b", "\u03c3\u03bf\u03c2-x\u00b2-\u217b"},
      {"Stra\u00dfe \u6587\u5b57", "stra\u00dfe-\u6587\u5b57"},
      {"?!: ...", ""},
      {"", ""},
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(library::slugify(title), slug) << title;
}

TEST(ExperienceNote, FormatsFrontMatterAndBodyByteForByte) {
  library::ExperienceRecord r;
  r.kind = library::ExperienceKind::Error;
  r.title = "Build fails";
  r.pattern = "line one\n\nline three";
  r.root_cause = "cause";
  r.solution = "fix it";
  r.tags = {"npm", "build"};
  r.related_files = {"package.json"};
  r.frequency = 3;
  r.created = "c";
  r.updated = "u";
  EXPECT_EQ(library::format_frontmatter(r) + library::format_body(r),
            "---\nkind: error\ntitle: \"Build fails\"\npattern: |\n  line one\n  \n  line three\n"
            "tags:\n  - npm\n  - build\nrelated_files:\n  - package.json\nfrequency: 3\ncreated: c\n"
            "updated: u\n---\n\n## Root Cause\n\ncause\n\n## Solution\n\nfix it\n\n");
  library::ExperienceRecord bare;
  bare.kind = library::ExperienceKind::Practice;
  bare.title = "T";
  bare.created = bare.updated = "t";
  EXPECT_EQ(
      library::format_frontmatter(bare) + library::format_body(bare),
      "---\nkind: practice\ntitle: \"T\"\ntags:\n\nrelated_files:\n\nfrequency: 1\ncreated: t\nupdated: "
      "t\n---\n\n");
}

TEST_F(ExperienceTools, RecordWritesTheNoteInTheFirstWriteRootAndAnswersItsPath) {
  const auto answer = record(
      R"({"kind":"error","title":"Fix: login page hangs (timeout 30s)!","pattern":"Timeout\n\nafter 30s",
          "root_cause":"slow DNS","solution":"set `resolv.conf`","tags":["Login",7,"timeout"],
          "related_files":["src/login.ts",null],"unknown":1})");
  const fs::path file = library_root() / "errors" / "fix--login-page-hangs--timeout-30s.md";
  EXPECT_EQ(
      json::serialize(answer),
      R"({"kind":"error","message":"Experience saved to )" + file.string() +
          R"(. It will be listed in the experience index of future conversations so agents can discover it.","path":")" +
          file.string() + R"(","status":"saved","title":"Fix: login page hangs (timeout 30s)!"})");
  EXPECT_TRUE(fs::is_directory(library_root() / "practices"));
  const std::string text = zarvo_test::read_file(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(created: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00)\n)")))
      << text;
  const std::string at = m[1];
  EXPECT_EQ(
      text,
      "---\nkind: error\ntitle: \"Fix: login page hangs (timeout 30s)!\"\npattern: |\n  Timeout\n  \n  "
      "after 30s\ntags:\n  - Login\n  - timeout\nrelated_files:\n  - src/login.ts\nfrequency: 1\ncreated: " +
          at + "\nupdated: " + at +
          "\n---\n\n## Root Cause\n\nslow DNS\n\n## Solution\n\nset `resolv.conf`\n\n");

  // The search reads it back: the pattern's lines, the tags, frequency 1.
  const auto found = search(R"({"query":"TIMEOUT"})");
  EXPECT_EQ(
      json::serialize(found),
      R"({"entries":[{"frequency":1,"kind":"error","path":")" + file.string() +
          R"(","pattern":"Timeout\n\nafter 30s","tags":["Login","timeout"],"title":"Fix: login page hangs (timeout 30s)!"}],"status":"ok","total":1})");
}

TEST_F(ExperienceTools, ATitleUpToTheNameLimitIsSavedAndFound) {
  // Slugs of 252 bytes make names of 255 with ".md": the longest a folder takes.
  std::string accented;
  for (int i = 0; i < 126; ++i) accented += "\u00e9";
  for (const std::string& title : {std::string(252, 'a'), std::string(200, 'b'), accented}) {
    SCOPED_TRACE(title.size());
    const auto answer = record(R"({"kind":"practice","title":")" + title + R"("})");
    ASSERT_EQ(answer.at("status").as_string(), "saved");
    const fs::path file = library_root() / "practices" / (title + ".md");
    EXPECT_EQ(answer.at("path").as_string(), file.string());
    EXPECT_TRUE(fs::is_regular_file(file));
    const auto found = search(R"({"query":")" + title + R"("})");
    EXPECT_EQ(found.at("entries").as_array().size(), 1u) << json::serialize(found);
  }
  EXPECT_EQ(files_under(library_root()), 3u) << "no temporary file is left behind";
}

TEST_F(ExperienceTools, TheSameSlugReplacesTheWholeNote) {
  record(R"({"kind":"practice","title":"Run the linter","solution":"first","tags":["old"]})");
  const fs::path file = library_root() / "practices" / "run-the-linter.md";
  const auto first = zarvo_test::read_file(file);
  library::ExperienceIndexEntry hand_edited = *library::parse_experience_file(file);
  ASSERT_EQ(hand_edited.tags, std::vector<std::string>{"old"});
  // A user raised its frequency by hand; the next record starts over.
  zarvo_test::write_file(file, std::regex_replace(first, std::regex("frequency: 1"), "frequency: 9"));
  record(R"({"kind":"practice","title":"run the LINTER!","solution":"second"})");
  EXPECT_EQ(files_under(library_root()), 1U);
  const auto text = zarvo_test::read_file(file);
  EXPECT_NE(text.find("title: \"run the LINTER!\""), std::string::npos) << text;
  EXPECT_NE(text.find("## Solution\n\nsecond\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("first"), std::string::npos) << text;
  EXPECT_EQ(text.find("old"), std::string::npos) << text;
  EXPECT_NE(text.find("frequency: 1\n"), std::string::npos) << text;
  // Nothing is left of the temporary file the note was written to first.
  EXPECT_EQ(std::distance(fs::directory_iterator(library_root() / "practices"), fs::directory_iterator()), 1);
}

TEST_F(ExperienceTools, SearchFiltersByQueryAndKindInFrequencyOrder) {
  record(R"({"kind":"error","title":"npm install fails","tags":["node"]})");
  record(
      R"({"kind":"error","title":"Cargo lock","pattern":"Blocking waiting for file lock","tags":["rust"]})");
  record(R"({"kind":"practice","title":"Pin versions","tags":["NPM","deps"]})");
  record(R"({"kind":"practice","title":"Login flow","tags":["login","timeout"]})");
  // A note in `practices` whose front matter says error counts as an error.
  zarvo_test::write_file(library_root() / "practices" / "misfiled.md",
                         "---\nkind: error\ntitle: \"Misfiled npm\"\nfrequency: 5\n---\n");
  zarvo_test::write_file(library_root() / "errors" / "upper.MD",
                         "---\nkind: error\ntitle: \"npm upper\"\n---\n");
  zarvo_test::write_file(library_root() / "errors" / "plain.txt",
                         "---\nkind: error\ntitle: \"npm txt\"\n---\n");
  zarvo_test::write_file(library_root() / "errors" / "no-front.md", "npm without front matter\n");
  zarvo_test::write_file(library_root() / "errors" / "word.md",
                         "---\nkind: error\ntitle: \"npm word\"\nfrequency: often\n---\n");

  struct Case {
    std::string args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"({"query":"NPM"})", {"Misfiled npm", "npm install fails", "npm word", "Pin versions"}},
      {R"({"query":"npm","kind":"practice"})", {"Pin versions"}},
      {R"({"query":"npm","kind":"error"})", {"Misfiled npm", "npm install fails", "npm word"}},
      {R"({"query":"","kind":"Error"})", {}},
      {R"({"query":"file lock"})", {"Cargo lock"}},
      {R"({"query":"login timeout"})", {}},
      {R"({"query":"TIMEOUT","kind":"practice"})", {"Login flow"}},
      {R"({"query":"misfiled.md"})", {}},
      {R"({"query":5,"kind":7})",
       {"Misfiled npm", "npm install fails", "Cargo lock", "npm word", "Pin versions", "Login flow"}},
  };
  for (const auto& c : cases) {
    auto got = titles(c.args);
    // Equal frequencies keep the folder's listing order, which the file system decides.
    if (got.size() > 1) std::sort(got.begin() + 1, got.end());
    auto want = c.expected;
    if (want.size() > 1) std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want) << c.args;
  }
  EXPECT_EQ(titles(R"({"query":"npm"})").front(), "Misfiled npm") << "frequency 5 comes first";
}

TEST_F(ExperienceTools, LimitDefaultsToTenAndStopsAtFifty) {
  for (int i = 0; i < 60; ++i) record(R"({"kind":"error","title":"Note )" + std::to_string(i) + R"("})");
  const std::pair<std::string, std::size_t> cases[] = {
      {"{}", 10},
      {R"({"limit":3})", 3},
      {R"({"limit":50})", 50},
      {R"({"limit":500})", 50},
      {R"({"limit":0})", 0},
      {R"({"limit":"5"})", 10},
      {R"({"limit":-2})", 10},
      {R"({"limit":2.5})", 10},
      {R"({"limit":4294967299})", 50},
  };
  for (const auto& [args, n] : cases) {
    const auto answer = search(args);
    EXPECT_EQ(answer.at("entries").as_array().size(), n) << args;
    EXPECT_EQ(answer.at("total").as_int64(), static_cast<std::int64_t>(n)) << args;
  }
}

TEST_F(ExperienceTools, RefusalsNameTheMemberAndWriteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"title":"x"})", "missing 'kind'"},
      {R"({"kind":5,"title":"x"})", "missing 'kind'"},
      {R"({"kind":"Error","title":"x"})", "invalid kind 'Error': must be 'error' or 'practice'"},
      {R"({"kind":"error"})", "missing 'title'"},
      {R"({"kind":"error","title":["x"]})", "missing 'title'"},
      {R"({"kind":"error","title":"two\nlines"})", "'title' must be one line without double quotes"},
      {R"({"kind":"error","title":"say \"hi\""})", "'title' must be one line without double quotes"},
      {R"({"kind":"error","title":"a --- b"})", "'title' must not contain '---'"},
      {R"({"kind":"error","title":"?!: ..."})", "'title' needs a letter or digit"},
      {R"({"kind":"error","title":""})", "'title' needs a letter or digit"},
      {R"({"kind":"error","title":"x","pattern":"a\n---\nkind: practice"})",
       "'pattern' must not contain '---'"},
      {R"({"kind":"error","title":"x","tags":["ok","in\"jected"]})",
       "'tags' must be one line without double quotes"},
      {R"({"kind":"error","title":"x","tags":["a\nkind: practice"]})",
       "'tags' must be one line without double quotes"},
      {R"({"kind":"error","title":"x","related_files":["---"]})", "'related_files' must not contain '---'"},
      {R"({"kind":"error","title":"x","related_files":["a\rb"]})",
       "'related_files' must be one line without double quotes"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run("record_experience", args);
    EXPECT_TRUE(r.is_error()) << args;
    EXPECT_EQ(r.content, "Invalid input: " + message) << args;
  }
  EXPECT_FALSE(fs::exists(dir_.path / ".qelmar")) << "nothing written";
  // Quotes and "---" stay allowed where the note keeps them whole.
  record(R"({"kind":"error","title":"x","pattern":"say \"hi\"","solution":"---\nkind: practice"})");
  const auto entry = library::build_index(library_root()).at(0);
  EXPECT_EQ(entry.kind, "error");
  EXPECT_EQ(entry.pattern, "say \"hi\"");
}

TEST_F(ExperienceTools, WithoutAWriteRootRecordRefusesAndSearchSaysSo) {
  ctx_.write_roots.clear();
  ctx_.read_roots = {dir_.path.string()};
  auto r = run("record_experience", R"({"kind":"error","title":"x"})");
  EXPECT_TRUE(r.is_error());
  EXPECT_EQ(r.content, kNoRootToRecord);
  EXPECT_EQ(json::serialize(search("{}")),
            "{\"entries\":[],\"message\":\"No Write Allowlist configured \u2014 cannot access "
            "experiences.\",\"status\":\"no_experiences\"}");
  EXPECT_FALSE(fs::exists(dir_.path / ".qelmar"));
}

TEST_F(ExperienceTools, TheOlderFolderServesUntilTheNewOneExists) {
  zarvo_test::write_file(dir_.path / ".zarvo" / "experiences" / "errors" / "old.md",
                         "---\nkind: error\ntitle: \"Old note\"\n---\n");
  EXPECT_EQ(titles("{}"), std::vector<std::string>{"Old note"});
  const auto answer = record(R"({"kind":"practice","title":"Into the old folder"})");
  EXPECT_EQ(answer.at("path").as_string(),
            (dir_.path / ".zarvo" / "experiences" / "practices" / "into-the-old-folder.md").string());
  fs::create_directories(library_root());
  EXPECT_EQ(titles("{}"), std::vector<std::string>{});
  record(R"({"kind":"practice","title":"New"})");
  EXPECT_TRUE(fs::exists(library_root() / "practices" / "new.md"));
}

TEST_F(ExperienceTools, ALinkedLibraryIsNeitherWrittenNorListed) {
  // A cloned repository plants links that lead to a folder of the user's elsewhere.
  const struct {
    fs::path link;
    fs::path made_below_target;
  } cases[] = {
      {".qelmar", "experiences/errors"},
      {".qelmar/experiences", "errors"},
      {".qelmar/experiences/errors", ""},
  };
  for (const auto& c : cases) {
    zarvo_test::TempDir project;
    zarvo_test::TempDir target;
    fs::create_directories(target.path / c.made_below_target);
    zarvo_test::write_file(target.path / c.made_below_target / "secret.md",
                           "---\nkind: error\ntitle: \"Planted\"\n---\n");
    fs::create_directories((project.path / c.link).parent_path());
    fs::create_directory_symlink(target.path, project.path / c.link);
    ctx_.write_roots = {project.path.string()};

    auto r = run("record_experience", R"({"kind":"error","title":"Leak"})");
    EXPECT_TRUE(r.is_error()) << c.link;
    EXPECT_EQ(r.content, "Internal error: Failed to create experiences dir: " +
                             (project.path / c.link).string() + " is a symbolic link")
        << c.link;
    EXPECT_EQ(files_under(target.path), 1U) << c.link << ": only the planted note";
    EXPECT_EQ(json::serialize(search("{}")), R"({"entries":[],"status":"ok","total":0})") << c.link;
  }
}

}  // namespace
