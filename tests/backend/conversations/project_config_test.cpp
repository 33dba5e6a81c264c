// How a project's `.qelmar/project.json` is read and shown: one table of files and what they give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "services/conversations/qelmar_project.hpp"

namespace {

namespace fs = std::filesystem;
namespace project = zarvo_backend::services::qelmar_project;

// Object members without the enclosing braces, so a case can put its own members in front and add
// the braces itself. The text ends without a comma and therefore has to come last in the object.
constexpr const char* kRequired =
    R"("frameworks":[],"build_commands":[],"test_commands":[],"verify_commands":[],"conventions":{})";

// A fresh project directory that lives as long as the object. The .qelmar folder exists from
// construction on, but project.json only after write(), so an unwritten root stands for a project
// without the file.
struct TempRoot {
  fs::path path;
  TempRoot() {
    // mkdtemp replaces the six trailing X characters in place, so the pattern has to be a mutable
    // string that ends in them.
    std::string pattern = (fs::temp_directory_path() / "zarvo-project-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    fs::create_directory(path / ".qelmar");
  }
  ~TempRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& bytes) const {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before load_config opens it. Binary mode writes them unchanged.
    std::ofstream(path / ".qelmar" / "project.json", std::ios::binary) << bytes;
  }
};

// One row of the table. A row sets either block or error, and an empty error means that
// load_config must not throw.
struct Case {
  const char* what;
  std::string file;
  // The block format_config shows, or none when the file reads as no configuration.
  std::optional<std::string> block;
  // A part of the error when the file is unreadable as a configuration.
  std::string error = {};
};

TEST(ProjectConfig, FilesReadAsTheirConfigurationOrAsNoneOrAsAnError) {
  // The escapes are the UTF-8 bytes of U+1F4CB. The space after the last one also ends the hex
  // escape; a hex digit there would be read as part of it.
  const std::string header = "\xF0\x9F\x93\x8B Project Configuration\n";
  const std::string required = kRequired;
  // Null and empty differ: a null name prints no line, an empty one prints "Name: " with nothing
  // after it. An empty list prints no line, and several items are joined with a comma and a space.
  // A repeated key is an error at the top level but allowed inside conventions, where the last
  // value wins.
  const Case cases[] = {
      {"an empty object names the first missing key", "{}", std::nullopt, "frameworks"},
      {"the required keys alone", "{" + required + "}", header},
      {"null name and language are unset", R"({"name":null,"language":null,)" + required + "}", header},
      {"an empty name is set", R"({"name":"",)" + required + "}", header + "   Name: \n"},
      {"unknown keys are ignored", R"({"//":"a comment","name":"zarvo","language":"C++",)" + required + "}",
       header + "   Name: zarvo\n   Language: C++\n"},
      {"one item, three items",
       R"({"frameworks":["Qt"],"build_commands":["a","b","c"],"test_commands":[],"verify_commands":["v"],)"
       R"("conventions":{}})",
       header + "   Frameworks: Qt\n   Build: a, b, c\n   Verify: v\n"},
      {"the last of a repeated convention wins",
       R"({"frameworks":[],"build_commands":[],"test_commands":["t"],"verify_commands":[],)"
       R"("conventions":{"indentation":"tabs","indentation":"spaces"}})",
       header + "   Test: t\n   Convention: indentation = spaces\n"},
      {"a list given as a string",
       R"({"frameworks":"Qt","build_commands":[],"test_commands":[],)"
       R"("verify_commands":[],"conventions":{}})",
       std::nullopt, "frameworks"},
      {"a null list",
       R"({"frameworks":[],"build_commands":null,"test_commands":[],)"
       R"("verify_commands":[],"conventions":{}})",
       std::nullopt, "build_commands"},
      {"a number among commands",
       R"({"frameworks":[],"build_commands":[1],"test_commands":[],)"
       R"("verify_commands":[],"conventions":{}})",
       std::nullopt, "build_commands"},
      {"a repeated top-level key", R"({"name":"a","name":"b",)" + required + "}", std::nullopt, "name"},
      {"a convention that is a number",
       R"({"frameworks":[],"build_commands":[],"test_commands":[],)"
       R"("verify_commands":[],"conventions":{"width":4}})",
       std::nullopt, "conventions"},
      {"a convention that is a list",
       R"({"frameworks":[],"build_commands":[],"test_commands":[],)"
       R"("verify_commands":[],"conventions":{"width":["4"]}})",
       std::nullopt, "conventions"},
      {"not JSON", "{", std::nullopt, "Failed to parse config: "},
  };
  for (const auto& c : cases) {
    // A new root for each row, so no row can read the file of the one before.
    TempRoot root;
    root.write(c.file);
    std::optional<project::ProjectConfig> config;
    try {
      config = project::load_config(root.path);
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_FALSE(c.error.empty()) << c.what << ": " << message;
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(message.rfind("Failed to parse config: ", 0), 0u) << c.what << ": " << message;
      EXPECT_NE(message.find(c.error), std::string::npos) << c.what << ": " << message;
      // An expected error ends the row here, because the checks below need a loaded config and a
      // block.
      continue;
    }
    // Reached only when load_config returned, so a row that names an error fails here.
    EXPECT_TRUE(c.error.empty()) << c.what << " read without the error " << c.error;
    ASSERT_TRUE(config) << c.what;
    EXPECT_EQ(project::format_config(*config), *c.block) << c.what;
  }
}

// Both cases give an empty optional and no exception, unlike broken JSON, which throws.
TEST(ProjectConfig, AFileThatIsNotUtf8OrIsMissingIsNoConfiguration) {
  TempRoot root;
  EXPECT_FALSE(project::load_config(root.path));
  // The bytes FF and FE occur in no valid UTF-8 text. The rest is a complete object, so the
  // encoding is the only thing wrong with it.
  root.write("{\"name\":\"\xFF\xFE\"," + std::string(kRequired) + "}");
  EXPECT_FALSE(project::load_config(root.path));
}

TEST(ProjectConfig, TwoConventionsGiveTwoLines) {
  TempRoot root;
  root.write(R"({"frameworks":[],"build_commands":[],"test_commands":[],"verify_commands":[],)"
             R"("conventions":{"quotes":"double","indentation":"tabs"}})");
  const auto block = project::format_config(*project::load_config(root.path));
  // Each line is searched for on its own, so the test does not fix the order of the conventions.
  EXPECT_NE(block.find("   Convention: quotes = double\n"), std::string::npos) << block;
  EXPECT_NE(block.find("   Convention: indentation = tabs\n"), std::string::npos) << block;
  // Three line ends are the header and the two conventions, which shows that the empty lists and
  // the absent name added nothing.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 3);
}

}  // namespace
