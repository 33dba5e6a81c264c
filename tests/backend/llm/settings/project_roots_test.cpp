// Project roots over a real listener and database, on fixture folders in a temporary
// directory, and the project-folder operations underneath.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agent/code/project_map.hpp"
#include "fresh_user_api.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/user_agent_defaults_service.hpp"
#include "services/conversations/qelmar_project.hpp"

namespace {

namespace fs = std::filesystem;
using zarvo_test::read_file;
using zarvo_test::write_file;
namespace project = zarvo_backend::services::qelmar_project;
namespace defaults = zarvo_backend::services::user_agent_defaults_service;
using ::testing::HasSubstr;
using zarvo_settings_test::FreshUserApi;

constexpr const char* kRoots = "/api/settings/llm/project-roots";
constexpr const char* kMapWarning = "failed to generate folder_structure.md";

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string roots_body(const std::vector<std::string>& roots) {
  std::string out = R"({"roots":[)";
  for (std::size_t i = 0; i < roots.size(); ++i) out += (i ? "," : "") + quoted(roots[i]);
  return out + "]}";
}

// The detected configuration of a fixture folder: a root under a fresh temporary
// folder, with the given files, saved through the endpoint.
class ProjectRootsApi : public FreshUserApi {
 protected:
  fs::path fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path root = tmp_.path / name;
    fs::create_directories(root);
    for (const auto& [file, text] : files) write_file(root / file, text);
    return root;
  }
  std::string saved_config(const fs::path& root) {
    auto answer = put(kRoots, roots_body({root.string()}));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return read_file(root / ".qelmar" / "project.json");
  }
  std::optional<std::string> indentation_of(const fs::path& root) {
    auto config = project::load_config(root);
    EXPECT_TRUE(config.has_value());
    auto it = config->conventions.find("indentation");
    if (it == config->conventions.end()) return std::nullopt;
    return it->second;
  }

  zarvo_test::TempDir tmp_;
};

TEST_F(ProjectRootsApi, CargoAndGoModulesGiveGoWithBothToolsInThePrettyForm) {
  auto root = fixture("ledger", {{"Cargo.toml", "[package]\n"}, {"go.mod", "module x\n"}});
  zarvo_test::LogLines logs;
  EXPECT_EQ(saved_config(root),
            "{\n"
            "  \"name\": \"ledger\",\n"
            "  \"language\": \"Go\",\n"
            "  \"frameworks\": [\n"
            "    \"Cargo\"\n"
            "  ],\n"
            "  \"build_commands\": [\n"
            "    \"cargo build\",\n"
            "    \"go build\"\n"
            "  ],\n"
            "  \"test_commands\": [\n"
            "    \"cargo test\",\n"
            "    \"go test ./...\"\n"
            "  ],\n"
            "  \"verify_commands\": [\n"
            "    \"cargo check 2>&1\",\n"
            "    \"go vet ./...\"\n"
            "  ],\n"
            "  \"conventions\": {}\n"
            "}");
  EXPECT_TRUE(fs::is_directory(root / ".qelmar" / "experiences" / "errors"));
  EXPECT_TRUE(fs::is_directory(root / ".qelmar" / "experiences" / "practices"));
  // The project map of the root is written beside the configuration.
  EXPECT_EQ(read_file(root / ".qelmar" / "folder_structure.md"),
            zarvo_backend::agent::project_map::build_project_map(root));
  EXPECT_EQ(logs.count(kMapWarning), 0);
  EXPECT_EQ(defaults::get_project_roots(pool(), person_), std::vector<std::string>{root.string()});
}

TEST_F(ProjectRootsApi, LanguageAndToolMarkersFollowTheirTables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> language;
    std::vector<std::string> frameworks;
    std::vector<std::string> build;
  };
  const std::vector<Case> cases = {
      {{{"requirements.txt", "flask\n"}}, "Python", {}, {}},
      {{{"Cargo.toml", ""}, {"package.json", "{}"}},
       "TypeScript",
       {"Cargo", "Node.js"},
       {"cargo build", "pnpm build", "npm run build"}},
      {{{"tsconfig.json", "{}"}}, "TypeScript", {}, {}},
      {{{"Gemfile", ""}, {"pom.xml", ""}}, "Java", {}, {}},
      {{{"mix.exs", ""}, {"Package.swift", ""}}, "Elixir", {}, {}},
      {{{"build.zig", ""}}, "Zig", {}, {}},
      {{{"README.md", "# notes\n"}}, std::nullopt, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto root = fixture("case" + std::to_string(n++), c.files);
    saved_config(root);
    auto config = project::load_config(root);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->language, c.language) << root;
    EXPECT_EQ(config->frameworks, c.frameworks) << root;
    EXPECT_EQ(config->build_commands, c.build) << root;
    EXPECT_EQ(config->name, root.filename().string());
    if (c.build.empty()) {
      EXPECT_TRUE(config->test_commands.empty()) << root;
      EXPECT_TRUE(config->verify_commands.empty()) << root;
    }
  }
}

TEST_F(ProjectRootsApi, AFolderWithoutMarkersGetsTheDefaultWithItsName) {
  auto root = fixture("empty project", {});
  EXPECT_EQ(saved_config(root),
            "{\n  \"name\": \"empty project\",\n  \"language\": null,\n  \"frameworks\": [],\n"
            "  \"build_commands\": [],\n  \"test_commands\": [],\n  \"verify_commands\": [],\n"
            "  \"conventions\": {}\n}");
}

TEST_F(ProjectRootsApi, IndentationSettingsWinOverSourcesAndTheFirstReadableFileDecides) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> indentation;
  };
  const std::vector<Case> cases = {
      {{{".editorconfig", "[*]\nindent_style = space\n"}, {"main.rs", "fn main() {\n\tx();\n}\n"}}, "spaces"},
      {{{".editorconfig", "root = true\n"}, {"main.ts", "if (a) {\n\tb();\n}\n"}}, "tabs"},
      {{{".editorconfig", "root = true\n"}, {"lib.rs", "fn a() {\n    b();\n}\n"}}, "spaces"},
      {{{".rustfmt.toml", "use_tabs = true\n"}}, "tabs"},
      {{{"rustfmt.toml", "tab_spaces = 4\n"}, {"a.rs", "\t"}}, "spaces"},
      {{{".prettierrc", "indent_style = tab"}}, "tabs"},
      // The first settings file read ends the step, even without an answer.
      {{{".editorconfig", "indent_style = Tab\n"}, {".prettierrc", "indent_style = tab"}}, std::nullopt},
      {{{"notes.txt", "\t"}}, std::nullopt},
      {{{".rs", "\t"}}, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto root = fixture("indent" + std::to_string(n++), c.files);
    saved_config(root);
    EXPECT_EQ(indentation_of(root), c.indentation) << root;
  }
  // An .editorconfig that is a folder cannot be read: the next settings file decides.
  auto root = fixture("indent-dir", {{".editorconfig/x", ""}, {"rustfmt.toml", "use_tabs = true"}});
  saved_config(root);
  EXPECT_EQ(indentation_of(root), "tabs");
}

TEST_F(ProjectRootsApi, AReadableConfigStaysByteForByteAndAnUnparsableOneIsReplaced) {
  const std::string own =
      R"({"name":"mine","language":"Haskell","frameworks":[],"build_commands":["stack build"],)"
      R"("test_commands":[],"verify_commands":[],"conventions":{"tabs":"never"}})";
  auto kept = fixture("kept", {{"Cargo.toml", ""}, {".qelmar/project.json", own}});
  auto broken = fixture("broken", {{"Cargo.toml", ""}, {".qelmar/project.json", "{\"name\": "}});
  auto wrong = fixture("wrong", {{".qelmar/project.json", R"({"name":"x"})"}});
  auto answer = put(kRoots, roots_body({kept.string(), broken.string(), wrong.string()}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(read_file(kept / ".qelmar" / "project.json"), own);
  for (const auto& root : {broken, wrong}) {
    auto config = project::load_config(root);
    ASSERT_TRUE(config.has_value()) << root;
    EXPECT_EQ(config->name, root.filename().string());
  }
  EXPECT_EQ(project::load_config(broken)->language, "Rust");
  // Nothing is left behind beside the configuration and the map.
  int entries = 0;
  for (auto& e : fs::directory_iterator(broken / ".qelmar")) entries += e.path().filename() != "experiences";
  EXPECT_EQ(entries, 2);
  EXPECT_TRUE(fs::is_regular_file(broken / ".qelmar" / "folder_structure.md"));
}

TEST_F(ProjectRootsApi, AConfigTooLargeToBeReadIsKeptAsItIs) {
  // Valid JSON, padded past the size a configuration is read at: not read, and not replaced.
  const std::string own = R"({"name":"mine"})";
  const std::string big = own + std::string(project::kMaxProjectFileBytes, ' ');
  auto root = fixture("big", {{"Cargo.toml", ""}, {".qelmar/project.json", big}});
  EXPECT_EQ(saved_config(root), big);
  EXPECT_EQ(project::load_config(root), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(root / ".qelmar" / "folder_structure.md"));
}

TEST_F(ProjectRootsApi, AnExistingProjectMapIsLeftAlone) {
  auto root = fixture("mapped", {{".qelmar/folder_structure.md", "# my map\n"}});
  zarvo_test::LogLines logs;
  saved_config(root);
  EXPECT_EQ(read_file(root / ".qelmar" / "folder_structure.md"), "# my map\n");
  EXPECT_EQ(logs.count(kMapWarning), 0);
}

TEST_F(ProjectRootsApi, MissingRootsAndFilesAreStoredButNothingIsCreated) {
  const fs::path missing = tmp_.path / "not-yet" / "there";
  const fs::path file = tmp_.path / "plain.txt";
  write_file(file, "text");
  auto answer = put(kRoots, roots_body({missing.string(), file.string()}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"roots":[)" + quoted(missing.string()) + "," + quoted(file.string()) + "]}");
  EXPECT_FALSE(fs::exists(tmp_.path / "not-yet"));
  EXPECT_EQ(read_file(file), "text");
  EXPECT_EQ(get(kRoots).body, answer.body);
}

TEST_F(ProjectRootsApi, ARelativeRootIsRefusedBeforeAnythingIsTouched) {
  auto first = fixture("first", {});
  ASSERT_EQ(put(kRoots, roots_body({first.string()})).status, 200);
  auto second = fixture("second", {});
  for (const std::string relative : {"projects/app", ".", "~/code"}) {
    auto answer = put(kRoots, roots_body({second.string(), relative}));
    EXPECT_EQ(answer.status, 400) << relative;
    EXPECT_THAT(answer.body,
                HasSubstr("\"message\":\"project root must be an absolute path: " + relative + "\""));
  }
  // A NUL would cut the path short for the file system: "second" must not be prepared.
  auto cut = put(kRoots, R"({"roots":[")" + second.string() + R"(\u0000/elsewhere"]})");
  EXPECT_EQ(cut.status, 400);
  EXPECT_THAT(cut.body, HasSubstr("project root must not contain a NUL character"));
  EXPECT_FALSE(fs::exists(second / ".qelmar"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "projects" / "app" / ".qelmar"));
  EXPECT_EQ(defaults::get_project_roots(pool(), person_), std::vector<std::string>{first.string()});
}

TEST_F(ProjectRootsApi, EmptyAndRepeatedEntriesAreDroppedAndAnEmptyListClears) {
  auto a = fixture("a", {});
  auto b = fixture("b", {});
  auto answer = put(kRoots, roots_body({a.string(), "", a.string(), b.string(), b.string() + "/"}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::vector<std::string> stored = {a.string(), b.string(), b.string() + "/"};
  EXPECT_EQ(answer.body,
            R"({"roots":[)" + quoted(stored[0]) + "," + quoted(stored[1]) + "," + quoted(stored[2]) + "]}");
  EXPECT_EQ(get(kRoots).body, answer.body);
  EXPECT_TRUE(fs::exists(b / ".qelmar" / "project.json"));

  EXPECT_EQ(put(kRoots, R"({"roots":[]})").body, R"({"roots":[]})");
  EXPECT_EQ(get(kRoots).body, R"({"roots":[]})");
  EXPECT_EQ(put(kRoots, R"([[""]])").body, R"({"roots":[]})");
}

TEST_F(ProjectRootsApi, UserWithoutARowHasNoRootsAndBadBodiesAreRefused) {
  EXPECT_EQ(get(kRoots).body, R"({"roots":[]})");
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct UpdateProjectRootsRequest with 1 element"},
      {"{}", "missing field `roots`"},
      {"null", "expected struct UpdateProjectRootsRequest"},
      {R"({"roots":[],"roots":[]})", "duplicate field `roots`"},
  };
  for (const auto& c : cases) {
    auto answer = put(kRoots, c.body);
    EXPECT_EQ(answer.status, 422) << c.body;
    EXPECT_THAT(answer.body, HasSubstr(c.text)) << c.body;
  }
}

TEST(QelmarProject, ConfigReaderAndWriterReportTheirFailures) {
  zarvo_test::TempDir tmp;
  EXPECT_EQ(project::load_config(tmp.path), std::nullopt);
  write_file(tmp.path / ".qelmar" / "project.json", "\xff\xfe not text");
  EXPECT_EQ(project::load_config(tmp.path), std::nullopt) << "text that is not UTF-8 cannot be read";
  write_file(tmp.path / ".qelmar" / "project.json", "[1,2");
  try {
    project::load_config(tmp.path);
    ADD_FAILURE() << "a broken text was read";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to parse config: "));
  }

  const fs::path file_root = tmp.path / "file";
  write_file(file_root, "");
  try {
    project::ensure_dirs(file_root);
    ADD_FAILURE() << "folders were made under a file";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to create .qelmar dirs: "));
  }
  try {
    project::save_config(tmp.path / "nowhere", {});
    ADD_FAILURE() << "a config was written without its folder";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to write config: "));
  }
}

// A project folder is the user's, but what lies in it may come from anywhere (a cloned
// repository): a link at any level of `.qelmar/experiences/…` is refused, and nothing is made
// where it points.
TEST(QelmarProject, EnsureDirsMakesNothingThroughALink) {
  struct Case {
    const char* linked;  // the level that is a link to the outside folder
    std::vector<const char*> made_first;
  };
  for (const auto& c : std::vector<Case>{{".qelmar", {}},
                                         {".qelmar/experiences", {".qelmar"}},
                                         {".qelmar/experiences/errors", {".qelmar/experiences"}},
                                         {".qelmar/experiences/practices", {".qelmar/experiences/errors"}}}) {
    SCOPED_TRACE(c.linked);
    zarvo_test::TempDir tmp;
    const fs::path root = tmp.path / "project";
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(outside);
    for (const char* folder : c.made_first) fs::create_directories(root / folder);
    fs::create_directories((root / c.linked).parent_path());
    fs::create_directory_symlink(outside, root / c.linked);
    try {
      project::ensure_dirs(root);
      ADD_FAILURE() << "folders were made through a link";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to create .qelmar dirs: "));
      EXPECT_THAT(e.what(), HasSubstr((root / c.linked).string() + " is a symbolic link"));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(root / c.linked));
  }

  // A link whose target does not exist yet is not made either.
  zarvo_test::TempDir tmp;
  fs::create_directories(tmp.path / "project");
  fs::create_directory_symlink(tmp.path / "missing", tmp.path / "project" / ".qelmar");
  EXPECT_THROW(project::ensure_dirs(tmp.path / "project"), std::runtime_error);
  EXPECT_FALSE(fs::exists(tmp.path / "missing"));

  // Without links both folders are made, and a second call finds them there.
  project::ensure_dirs(tmp.path / "plain");
  EXPECT_NO_THROW(project::ensure_dirs(tmp.path / "plain"));
  EXPECT_TRUE(fs::is_directory(tmp.path / "plain" / ".qelmar" / "experiences" / "errors"));
  EXPECT_TRUE(fs::is_directory(tmp.path / "plain" / ".qelmar" / "experiences" / "practices"));
}

// The files that give the indentation are the folder's, whatever they are: a link (to a file
// outside), a pipe and a file past the read bound are not read, and the next file decides.
TEST(QelmarProject, IndentationIsReadOnlyFromPlainFilesOfTheFolder) {
  zarvo_test::TempDir tmp;
  write_file(tmp.path / "outside" / "tabs.cfg", "indent_style = tab\n");
  write_file(tmp.path / "outside" / "tabs.rs", "fn a() {\n\tb();\n}\n");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> indentation;
  };
  const std::vector<Case> cases = {
      {"linked settings",
       [&](const fs::path& root) {
         fs::create_symlink(tmp.path / "outside" / "tabs.cfg", root / ".editorconfig");
       },
       {{"rustfmt.toml", "tab_spaces = 4\n"}},
       "spaces"},
      {"piped settings",
       [](const fs::path& root) { ASSERT_EQ(::mkfifo((root / ".editorconfig").c_str(), 0600), 0); },
       {{".prettierrc", "indent_style = tab"}},
       "tabs"},
      {"settings past the bound",
       [](const fs::path& root) {
         write_file(root / ".editorconfig", "indent_style = tab\n" + std::string(1 << 20, ' '));
       },
       {{"rustfmt.toml", "tab_spaces = 4\n"}},
       "spaces"},
      {"linked source",
       [&](const fs::path& root) { fs::create_symlink(tmp.path / "outside" / "tabs.rs", root / "main.rs"); },
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp.path / c.name;
    fs::create_directories(root);
    for (const auto& [name, text] : c.files) write_file(root / name, text);
    c.plant(root);
    const auto config = project::auto_detect_config(root);
    const auto found = config.conventions.find("indentation");
    EXPECT_EQ(found == config.conventions.end() ? std::nullopt : std::optional<std::string>(found->second),
              c.indentation);
  }
}

TEST(QelmarProject, NameIsTheLastNamedComponentOfTheRoot) {
  zarvo_test::TempDir tmp;
  fs::create_directories(tmp.path / "app");
  EXPECT_EQ(project::auto_detect_config(tmp.path / "app").name, "app");
  EXPECT_EQ(project::auto_detect_config(tmp.path.string() + "/app/").name, "app");
  EXPECT_EQ(project::auto_detect_config(tmp.path.string() + "/app/.").name, "app");
  EXPECT_EQ(project::auto_detect_config(tmp.path.string() + "/app/..").name, std::nullopt);
  EXPECT_EQ(project::auto_detect_config("/").name, std::nullopt);
}

TEST(QelmarProject, SavedConfigReadsBackWithNonAsciiUnescaped) {
  zarvo_test::TempDir tmp;
  project::ensure_dirs(tmp.path);
  project::ProjectConfig config;
  config.name = "Café \"quoted\"";
  config.conventions = {{"quotes", "double"}, {"indentation", "spaces"}};
  project::save_config(tmp.path, config);
  const std::string text = read_file(tmp.path / ".qelmar" / "project.json");
  EXPECT_THAT(text, HasSubstr("\"name\": \"Café \\\"quoted\\\"\""));
  EXPECT_THAT(
      text,
      HasSubstr("\"conventions\": {\n    \"indentation\": \"spaces\",\n    \"quotes\": \"double\"\n  }"));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(project::load_config(tmp.path), config);
}

}  // namespace
