/*
 * Exercises the desktop program's logging set-up through environment variables: which folder is
 * chosen, when standard output is styled, which records pass the filter and how failures surface.
 * Tests set the variables, call the function under test, then compare its result, the captured
 * streams or the single log file with what is expected. All of this acts on process-wide state, so
 * the fixture restores the environment, and the guard from init_tracing has to be released before
 * logging is set up again, because a second set-up throws while the first is held.
 */
#include "logging.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace plog = platform::log;
using zarvo_test::read_file;

// Saves the variables a test changes and puts them back afterwards; gives each test a
// fresh temporary folder.
class LoggingEnvTest : public ::testing::Test {
 protected:
  // A test that sets another variable must add it here, or the change leaks into later tests in
  // the same process.
  static constexpr const char* kVariables[] = {"QELMAR_LOG_DIR", "HOME", "ZARVO_HOME", "ZARVO_LOG",
                                               "NO_COLOR"};

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // Unset is kept apart from empty, since both the folder rules and NO_COLOR are tested with
      // each of them.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::string templ = (fs::temp_directory_path() / "zarvo-logging-test-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why it gets the string's own
    // mutable buffer and root_ is assigned only afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name, value);
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the tear-down.
    fs::remove_all(root_, ec);
  }

  // nullopt removes the variable, while an empty string leaves it defined with no content.
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // The one log file of the folder.
  static fs::path log_file(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    // A non-fatal check, so an empty folder still reaches the return of an empty path instead of
    // indexing files[0].
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(zarvo-desktop\.\d{4}-\d{2}-\d{2}\.log)")))
        << files[0];
    return files[0];
  }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path root_;
};

// --- log folder -------------------------------------------------------------------

struct DirCase {
  std::string name;
  std::optional<std::string> qelmar_log_dir;  // "@" is replaced by the temp folder
  std::optional<std::string> home;
  std::optional<std::string> zarvo_home;
  std::string expected;
  // Whether the returned path is a directory after the call.
  bool created;
};

TEST_F(LoggingEnvTest, LogFolderRules) {
  const DirCase cases[] = {
      {"variable wins, unchanged and not created", "@/custom/not-there", "@/home", "@/zh",
       "@/custom/not-there", false},
      {"variable not trimmed", "@/ spaced ", "@/home", "@/zh", "@/ spaced ", false},
      {"empty variable gives an empty path", "", "@/home", "@/zh", "", false},
      {"invalid UTF-8 falls back to the home folder's logs", "@/bad\xff", "@/home", "@/zh", "@/zh/logs",
       true},
      {"unset falls back to the home folder's logs", std::nullopt, "@/home", "@/zh", "@/zh/logs", true},
      {"no user home needed", std::nullopt, std::nullopt, "@/zh", "@/zh/logs", true},
      {"uncreatable fallback is returned anyway", std::nullopt, "@/a-file", "@/a-file/zh", "@/a-file/zh/logs",
       false},
  };
  // A regular file in the parent position makes "@/a-file/zh/logs" impossible to create, even for
  // a privileged user.
  std::ofstream(root_ / "a-file") << "x";
  // Only a leading "@" is replaced: "@/zh/logs" becomes the temporary folder plus "/zh/logs", and
  // "" stays empty.
  auto expand = [&](const std::string& s) { return s.starts_with("@") ? root_.string() + s.substr(1) : s; };
  for (const auto& c : cases) {
    set("QELMAR_LOG_DIR", c.qelmar_log_dir ? std::optional(expand(*c.qelmar_log_dir)) : std::nullopt);
    set("HOME", c.home ? std::optional(expand(*c.home)) : std::nullopt);
    set("ZARVO_HOME", c.zarvo_home ? std::optional(expand(*c.zarvo_home)) : std::nullopt);
    const fs::path dir = zarvo_desktop::qelmar_log_dir();
    EXPECT_EQ(dir.string(), expand(c.expected)) << c.name;
    if (!dir.empty()) {
      EXPECT_EQ(fs::is_directory(dir), c.created) << c.name;
    }
    // Nothing of the macOS convention appears on this system.
    EXPECT_FALSE(fs::exists(root_ / "home" / "Library")) << c.name;
  }
}

// --- set-up -----------------------------------------------------------------------

struct StyleCase {
  std::optional<std::string> no_color;
  bool styled;
};

TEST_F(LoggingEnvTest, NoColorTurnsStylingOffOnStandardOutputOnly) {
  // An empty NO_COLOR counts as not set, so styling stays on.
  const StyleCase cases[] = {{std::nullopt, true}, {"1", false}, {"", true}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, logs0, logs1 and so on, because log_file expects exactly one
    // file.
    const fs::path dir = root_ / ("logs" + std::to_string(n++));
    set("QELMAR_LOG_DIR", dir.string());
    set("NO_COLOR", c.no_color);
    set("ZARVO_LOG", std::nullopt);
    testing::internal::CaptureStdout();
    // The folder does not exist yet, so set-up reports that on standard error; capturing keeps it
    // out of the test output.
    testing::internal::CaptureStderr();
    // Dropping the guard at once ends this installation before the outputs are read and lets the
    // next case install again.
    zarvo_desktop::init_tracing().reset();
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    const std::string plain_tail =
        " [desktop ]  INFO zarvo_desktop: tracing initialized log_dir=" + dir.string();
    // The escape codes put the field name in italics and the equals sign in dim; the value itself
    // is unstyled.
    const std::string styled_tail =
        " [desktop ]  INFO zarvo_desktop: tracing initialized "
        "\x1b[3mlog_dir\x1b[23m\x1b[2m=\x1b[22m" +
        dir.string();
    // The first 24 characters are skipped without being compared; this check guarantees there is
    // something after them.
    ASSERT_GE(out.size(), 25u);
    EXPECT_EQ(out.substr(24), (c.styled ? styled_tail : plain_tail) + "\n")
        << "NO_COLOR=" << c.no_color.value_or("<unset>");
    const std::string file = read_file(log_file(dir));
    ASSERT_GE(file.size(), 25u);
    // The file gets the plain form in every case, whatever NO_COLOR says.
    EXPECT_EQ(file.substr(24), plain_tail + "\n");
  }
}

struct FilterCase {
  std::optional<std::string> zarvo_log;
  bool initialized_written;
  bool debug_written;
};

TEST_F(LoggingEnvTest, FilterComesFromZarvoLogAndDefaultsToInfo) {
  // Raising only zarvo_backend to debug leaves this target at info, "chatty" behaves like an unset
  // variable, and "error" drops even the initial info record.
  const FilterCase cases[] = {
      {std::nullopt, true, false},
      {"zarvo_desktop=debug", true, true},
      {"info,zarvo_desktop=debug", true, true},
      {"info,zarvo_backend=debug", true, false},
      {"chatty", true, false},
      {"error", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root_ / ("logs" + std::to_string(n++));
    set("QELMAR_LOG_DIR", dir.string());
    set("ZARVO_LOG", c.zarvo_log);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      // The inner scope holds the guard across both records and releases it before the file is
      // read.
      auto guard = zarvo_desktop::init_tracing();
      plog::debug("zarvo_desktop", "No ARC_API_KEY in env or key file");
      plog::error("zarvo_desktop", "always");
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const std::string file = read_file(log_file(dir));
    const std::string label = "ZARVO_LOG=" + c.zarvo_log.value_or("<unset>");
    EXPECT_EQ(file.find("tracing initialized") != std::string::npos, c.initialized_written) << label;
    EXPECT_EQ(file.find("DEBUG zarvo_desktop: No ARC_API_KEY in env or ") != std::string::npos,
              c.debug_written)
        << label;
    // Errors pass every filter in the table, which shows the file is being written even where the
    // other two records are absent.
    EXPECT_NE(file.find("ERROR zarvo_desktop: always"), std::string::npos) << label;
  }
}

TEST_F(LoggingEnvTest, MissingFolderIsReportedAndCreated) {
  // Two levels are missing, so the parent has to be created as well.
  const fs::path dir = root_ / "later" / "logs";
  set("QELMAR_LOG_DIR", dir.string());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  zarvo_desktop::init_tracing().reset();
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The report does not stop the set-up: the log file must still contain the first record.
  EXPECT_TRUE(err.starts_with("Error reading the log directory/files: ")) << err;
  EXPECT_NE(read_file(log_file(dir)).find("tracing initialized"), std::string::npos);
}

TEST_F(LoggingEnvTest, UnwritableFolderAndSecondInstallationFail) {
  std::ofstream(root_ / "a-file") << "x";
  set("QELMAR_LOG_DIR", (root_ / "a-file" / "logs").string());
  testing::internal::CaptureStderr();
  // A try block is used instead of EXPECT_THROW because the message prefix is checked too.
  try {
    zarvo_desktop::init_tracing();
    ADD_FAILURE() << "init_tracing did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("failed to build rolling file appender: "))
        << e.what();
  }
  // Ends the capture on both paths; GoogleTest permits one standard error capture at a time.
  testing::internal::GetCapturedStderr();

  const fs::path ok = root_ / "ok";
  fs::create_directory(ok);
  set("QELMAR_LOG_DIR", ok.string());
  testing::internal::CaptureStdout();
  {
    // The guard must stay alive here, as the next call is expected to fail because of the existing
    // installation.
    auto guard = zarvo_desktop::init_tracing();
    EXPECT_THROW(zarvo_desktop::init_tracing(), std::runtime_error);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
