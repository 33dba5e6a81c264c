// The config.toml reader: defaults of present and missing tables, the type and range
// checks, and where the file is looked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "error.hpp"
#include "routes/llm/llm_settings_config.hpp"
#include "support/test_util.hpp"

namespace {

namespace settings = zarvo_backend::routes::llm_settings;
using ::testing::StartsWith;
using zarvo_backend::error::AppError;

// Returns the text of the error that parsing must raise. If the text parses after all, the test is
// marked as failed and the empty result also fails the caller's prefix check.
std::string failure_of(const std::string& text) {
  try {
    settings::parse_config(text);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Internal);
    return e.text();
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(TomlConfigReader, MissingTablesAreEmptyAndMissingKeysTakeTheirDefaults) {
  // A missing table yields plain empty values, not the defaults: the server port is 0, while an
  // empty [server] table below gives 3003. A port of 0 therefore does not tell a missing table
  // from a written 0.
  auto none = settings::parse_config("");
  EXPECT_EQ(none.database.port, 0);
  EXPECT_EQ(none.server.port, 0);
  EXPECT_EQ(none.server.host, "");
  EXPECT_FALSE(none.server.open_browser);
  EXPECT_EQ(none.llm.provider, "");
  EXPECT_EQ(none.llm.api_key, "");

  // Unknown tables, and unknown keys such as extra below, are ignored.
  auto present = settings::parse_config("[database]\n[server]\n[llm]\n[other]\nx = 1\n");
  EXPECT_EQ(present.database.port, 5433);
  EXPECT_EQ(present.server.port, 3003);
  EXPECT_EQ(present.server.host, settings::default_host());
  EXPECT_EQ(settings::default_host(), "127.0.0.1");
  EXPECT_TRUE(present.server.open_browser);
  EXPECT_EQ(present.llm.api_key, "");

  auto full = settings::parse_config(
      "[database]\nport = 0\n[server]\nport = 65535\nhost = \"0.0.0.0\"\nopen_browser = false\nextra = true\n"
      "[llm]\nprovider = \"gemini\"\napi_key = \"k\"\n");
  EXPECT_EQ(full.database.port, 0);
  EXPECT_EQ(full.server.port, 65535);
  EXPECT_EQ(full.server.host, "0.0.0.0");
  EXPECT_FALSE(full.server.open_browser);
  EXPECT_EQ(full.llm.provider, "gemini");
  EXPECT_EQ(full.llm.api_key, "k");
}

TEST(TomlConfigReader, WrongTypesAndPortsOutOfRangeMakeTheFileUnreadable) {
  // -1 and 65536 lie just outside the accepted range of 0 to 65535. Values are not converted, so
  // the string "80" is no port.
  for (std::string text :
       {"[database]\nport = -1\n", "[server]\nport = 65536\n", "[server]\nport = \"80\"\n",
        "[server]\nhost = 1\n", "[server]\nopen_browser = \"yes\"\n", "[llm]\napi_key = 1.5\n",
        "[llm]\nprovider = [\"a\"]\n", "llm = 3\n", "[llm\n", "a = \n"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(failure_of(text), StartsWith("Failed to parse config: "));
  }
}

TEST(TomlConfigReader, FileIsFoundUnderZarvoHomeAndItsAbsenceIsNoError) {
  zarvo_test::TempDir home;
  zarvo_test::ScopedEnv env("ZARVO_HOME", home.path.c_str());
  EXPECT_EQ(settings::config_path(), home.path / "config.toml");
  EXPECT_EQ(settings::read_config().llm.api_key, "");

  // The temporary stream is closed at the end of this statement, so the text is on disk before it
  // is read.
  std::ofstream(home.path / "config.toml") << "[llm]\napi_key = \"from-file\"\n";
  EXPECT_EQ(settings::read_config().llm.api_key, "from-file");

  // The byte c3 opens a two-byte character that 28 cannot complete. The encoding is checked before
  // parsing, hence "read" and not "parse" in the message.
  std::ofstream(home.path / "config.toml", std::ios::trunc) << "[llm]\napi_key = \"\xc3\x28\"\n";
  try {
    settings::read_config();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "Failed to read config: stream did not contain valid UTF-8");
  }

  // A folder where the file should be cannot be read.
  std::filesystem::remove(home.path / "config.toml");
  std::filesystem::create_directory(home.path / "config.toml");
  try {
    settings::read_config();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    // Only the prefix is compared, since the rest depends on how the system reports the failure.
    EXPECT_THAT(e.text(), StartsWith("Failed to read config: "));
  }

  // Hides the ZARVO_HOME set above, so the path falls back to HOME with a .zarvo folder added.
  // That folder does not exist here: the path is only put together, not looked up.
  zarvo_test::ScopedEnv unset("ZARVO_HOME", nullptr);
  zarvo_test::ScopedEnv user_home("HOME", home.path.c_str());
  EXPECT_EQ(settings::config_path(), home.path / ".zarvo" / "config.toml");
}

}  // namespace
