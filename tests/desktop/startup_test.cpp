#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "env_file.hpp"
#include "environment.hpp"
#include "home.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "platform/process.hpp"
#include "startup.hpp"
#include "support/pg_harness.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace {

using zarvo_test::LogLines;
using zarvo_test::read_file;
using zarvo_test::ScopedEnv;
using zarvo_test::TempDir;
using zarvo_test::write_file;

// Empties a lock file without taking its lock.
void ftruncate_lock_file(const fs::path& path) {
  std::ofstream(path, std::ios::trunc).flush();
}

TEST(BackendMode, WebBackendOnlyForTrueInAnyCaseOrOne) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"true", true}, {"TRUE", true}, {"True", true},   {"tRuE", true},   {"1", true},
      {"yes", false}, {"on", false},  {"2", false},     {" true", false}, {"true ", false},
      {"", false},    {"01", false},  {"truee", false}, {nullptr, false},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(zarvo_desktop::web_backend_mode(value), expected) << (value ? value : "(unset)");
}

TEST(PgPort, ReadsAnUnsigned16BitNumberElse5443) {
  const std::vector<std::pair<const char*, std::uint16_t>> cases = {
      {nullptr, 5443},  {"", 5443},      {"abc", 5443},   {"-1", 5443},  {"70000", 5443}, {"65536", 5443},
      {"+6000", 6000},  {"6000 ", 5443}, {" 6000", 5443}, {"+", 5443},   {"++1", 5443},   {"0", 0},
      {"65535", 65535}, {"5443", 5443},  {"6000x", 5443}, {"+-1", 5443},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(zarvo_desktop::pg_port_from(value), expected) << (value ? value : "(unset)");
}

TEST(PgPassword, IsASettingElseTheOneKeptInPgpass) {
  // Unset: no built-in password; the manager settles it from pgpass or makes one.
  EXPECT_EQ(zarvo_desktop::pg_password_from(nullptr), "");
  EXPECT_EQ(zarvo_desktop::pg_password_from(""), "");
  EXPECT_EQ(zarvo_desktop::pg_password_from("p@ss word"), "p@ss word");
  auto settings = zarvo_desktop::postgres_settings("/h", 5443, "p@ss word");
  platform::PostgresManager manager(settings);
  EXPECT_EQ(manager.url("zarvo"), "postgresql://postgres:p%40ss%20word@localhost:5443/zarvo");
}

TEST(DotEnv, ParsesAssignmentsUpToTheFirstBadLine) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\nexport A=1\n", {{"A", "1"}}},
      {"A='single $x'\nB=\"dq \\n \\\" end\"\n", {{"A", "single $x"}, {"B", "dq \n \" end"}}},
      {"A=1 # trailing comment\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}},
      {"A = spaced\r\n", {{"A", "spaced"}}},
      {"A=1\nnot an assignment\nB=2\n", {{"A", "1"}}},
      {"A=\"unterminated\nB=2\n", {}},
      {"1BAD=x\n", {}},
      {"EMPTY=\n", {{"EMPTY", ""}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(zarvo_desktop::parse_env(text), expected) << text;
}

TEST(DotEnv, NearestFileUpwardsIsLoadedAndSetVariablesKeepTheirValues) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "b");
  write_file(dir.path / ".env", "ZARVO_T_NEW=from_file\nZARVO_T_SET=from_file\n");
  EXPECT_EQ(zarvo_desktop::find_env_file(dir.path / "a" / "b"), dir.path / ".env");

  ScopedEnv set("ZARVO_T_SET", "kept");
  ScopedEnv fresh("ZARVO_T_NEW", nullptr);
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path / "a" / "b");
  zarvo_desktop::load_dotenv();
  fs::current_path(old_cwd);
  EXPECT_STREQ(std::getenv("ZARVO_T_NEW"), "from_file");
  EXPECT_STREQ(std::getenv("ZARVO_T_SET"), "kept");
}

TEST(HomeFolder, ZarvoHomeIsTakenUnchangedElseTheUserHome) {
  {
    ScopedEnv home("ZARVO_HOME", "relative/place");
    EXPECT_EQ(zarvo_desktop::zarvo_home(), fs::path("relative/place"));
  }
  {
    ScopedEnv home("ZARVO_HOME", "");
    EXPECT_EQ(zarvo_desktop::zarvo_home(), fs::path(""));
  }
  ScopedEnv unset("ZARVO_HOME", nullptr);
  ScopedEnv user_home("HOME", "/somewhere/user");
  EXPECT_EQ(zarvo_desktop::zarvo_home(), fs::path("/somewhere/user/.zarvo"));
}

TEST(HomeFolder, EnsureDirectoriesCreatesOnlyWhatIsMissing) {
  TempDir dir;
  const fs::path home = dir.path / "deep" / "home";
  fs::create_directories(home / "pg");
  write_file(home / "pg" / "keep", "x");
  zarvo_desktop::ensure_directories(home);
  for (const char* name : {"pg", "data", "logs", "snapshots", "lib"})
    EXPECT_TRUE(fs::is_directory(home / name)) << name;
  EXPECT_EQ(read_file(home / "pg" / "keep"), "x");

  // A file where a folder should be stops the loop at that folder.
  const fs::path blocked = dir.path / "blocked";
  fs::create_directories(blocked);
  write_file(blocked / "logs", "not a folder");
  EXPECT_THROW(zarvo_desktop::ensure_directories(blocked), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(blocked / "data"));
  EXPECT_FALSE(fs::exists(blocked / "snapshots"));
}

TEST(StalePidFile, KeepsOrRemovesByWhatTheFirstLineNames) {
  // A child that has exited: its id is free (reaped below).
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);

  struct Case {
    std::string name;
    std::string content;
    bool kept;
    std::string warning;
  };
  // This test process is alive but no database server: its id in the file is a reused one.
  const std::string reused =
      "Stale postmaster.pid (PID " + std::to_string(getpid()) + " is not this home's database server)";
  const std::vector<Case> cases = {
      {"live process that is no server", std::to_string(getpid()) + "\n/data\n", false, reused},
      {"live with spaces and CR", "  " + std::to_string(getpid()) + " \r\nrest", false, reused},
      {"exited process", std::to_string(gone) + "\n", false,
       "Stale postmaster.pid (PID " + std::to_string(gone) + " not running)"},
      {"not a number", "abc\n", true, ""},
      {"empty", "", true, ""},
      {"not utf-8", "\xff\xfe\n", true, "Could not read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path / "postmaster.pid", c.content);
    LogLines logs;
    zarvo_desktop::cleanup_stale_pidfile(dir.path);
    EXPECT_EQ(fs::exists(dir.path / "postmaster.pid"), c.kept);
    EXPECT_EQ(logs.count(" WARN "), c.warning.empty() ? 0 : 1);
    if (!c.warning.empty()) EXPECT_EQ(logs.count(c.warning), 1);
  }
  EXPECT_EQ(kill(getpid(), 0), 0);
  TempDir empty;
  EXPECT_NO_THROW(zarvo_desktop::cleanup_stale_pidfile(empty.path));
}

TEST(StalePidFile, AProcessThatCannotBeLookedAtIsNeverSignalledAndStopsTheStart) {
  if (geteuid() == 0) GTEST_SKIP() << "root may look at every process";
  // pid 1 always exists; as a normal user its program and folder cannot be read.
  TempDir dir;
  write_file(dir.path / "postmaster.pid", "1\n");
  try {
    zarvo_desktop::cleanup_stale_pidfile(dir.path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("is marked as in use by process 1"));
    EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("development")));
  }
  EXPECT_TRUE(fs::exists(dir.path / "postmaster.pid"));
}

TEST(StalePidFile, ALiveProgramOrAServerOfAnotherDataFolderIsLeftAlone) {
  TempDir dir;
  // A harmless long-running program working inside the data folder itself, and a database
  // server process of another data folder (the test server's session below).
  const pid_t sleeper = platform::process::spawn({.argv = {"/bin/sleep", "120"}, .cwd = dir.path});
  auto admin = platform::pg::Connection::connect(zarvo_test::admin_url());
  const pid_t backend = admin->exec("SELECT pg_backend_pid()").one().get<std::int32_t>(0);
  for (pid_t pid : {sleeper, backend}) {
    SCOPED_TRACE(pid == sleeper ? "sleep" : "postgres of another data folder");
    write_file(dir.path / "postmaster.pid", std::to_string(pid) + "\n" + dir.path.string() + "\n");
    LogLines logs;
    zarvo_desktop::cleanup_stale_pidfile(dir.path);
    EXPECT_FALSE(fs::exists(dir.path / "postmaster.pid"));
    EXPECT_EQ(logs.count("Stale postmaster.pid (PID " + std::to_string(pid) +
                         " is not this home's database server)"),
              1);
    EXPECT_EQ(logs.count("Stopped the database server"), 0);
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Neither was signalled: the sleeper runs on, the session still answers.
  int status = 0;
  EXPECT_EQ(waitpid(sleeper, &status, WNOHANG), 0);
  EXPECT_EQ(admin->exec("SELECT 1").one().get<std::int32_t>(0), 1);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, &status, 0);
}

TEST(StalePidFile, AServerLeftRunningOnTheDataFolderIsStoppedAndTheNextStartRuns) {
  TempDir dir;
  auto settings = zarvo_desktop::postgres_settings(dir.path, 0, "left-running");
  pid_t left = 0;
  {
    platform::PostgresManager earlier(settings);
    earlier.setup();
    earlier.start();
    std::ifstream(dir.path / "data" / "postmaster.pid") >> left;
    earlier.detach();  // what a killed run leaves: the server on its own
  }
  ASSERT_GT(left, 0);
  ASSERT_EQ(kill(left, 0), 0);
  {
    LogLines logs;
    zarvo_desktop::cleanup_stale_pidfile(dir.path / "data");
    EXPECT_EQ(logs.count("Stopped the database server left running by an earlier run"), 1);
  }
  // It ended (this test process started it, so it is collected here).
  int status = 0;
  EXPECT_EQ(waitpid(left, &status, WNOHANG), left);
  EXPECT_FALSE(fs::exists(dir.path / "data" / "postmaster.pid"));
  platform::PostgresManager next(settings);
  next.setup();
  next.start();
  EXPECT_TRUE(next.database_exists("postgres"));
}

TEST(HomeLock, OneProcessHoldsAHomeAndASecondHoldIsRefusedNamingIt) {
  TempDir dir;
  {
    auto held = zarvo_desktop::lock_home(dir.path);
    EXPECT_EQ(read_file(dir.path / "zarvo.lock"), std::to_string(getpid()) + "\n");
    try {
      zarvo_desktop::lock_home(dir.path);
      FAIL() << "a second hold was given";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Zarvo is already running with the home folder " + dir.path.string() + " (process " +
                    std::to_string(getpid()) +
                    "). Use the window that is open, or quit it before starting Zarvo again.");
    }
    // A child process started meanwhile does not keep the hold.
    const pid_t child = platform::process::spawn({.argv = {"/bin/sleep", "60"}});
    held.reset();
    EXPECT_NO_THROW(zarvo_desktop::lock_home(dir.path));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  // A lock file that names nobody still refuses, without a process id.
  write_file(dir.path / "zarvo.lock", "");
  auto held = zarvo_desktop::lock_home(dir.path);
  ftruncate_lock_file(dir.path / "zarvo.lock");
  try {
    zarvo_desktop::lock_home(dir.path);
    FAIL() << "a second hold was given";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr(dir.path.string() + ". Use the window"));
  }
}

TEST(ArcKey, LoadedFromTheFileWhenUnsetOrBlank) {
  TempDir dir;
  ScopedEnv home("ZARVO_HOME", dir.path.c_str());
  write_file(dir.path / "arc_api_key", "  key-123\n");
  {
    ScopedEnv arc("ARC_API_KEY", "   ");
    zarvo_desktop::load_arc_api_key();
    EXPECT_STREQ(std::getenv("ARC_API_KEY"), "key-123");
  }
  {
    ScopedEnv arc("ARC_API_KEY", "given");
    zarvo_desktop::load_arc_api_key();
    EXPECT_STREQ(std::getenv("ARC_API_KEY"), "given");
  }
  {
    write_file(dir.path / "arc_api_key", " \n");
    ScopedEnv arc("ARC_API_KEY", nullptr);
    LogLines logs;
    zarvo_desktop::load_arc_api_key();
    EXPECT_EQ(std::getenv("ARC_API_KEY"), nullptr);
    EXPECT_EQ(logs.count("No ARC_API_KEY in env or "), 1);
  }
}

TEST(EncryptionKeyBootstrap, EmptyValueCountsAsSetAndAMissingOneIsCreated) {
  TempDir dir;
  ScopedEnv home("ZARVO_HOME", (dir.path / "home").c_str());
  {
    ScopedEnv key("ENCRYPTION_KEY", "");
    zarvo_desktop::bootstrap_encryption_key_env();
    EXPECT_STREQ(std::getenv("ENCRYPTION_KEY"), "");
    EXPECT_FALSE(fs::exists(dir.path / "home" / "encryption_key"));
  }
  ScopedEnv key("ENCRYPTION_KEY", nullptr);
  LogLines logs;
  zarvo_desktop::bootstrap_encryption_key_env();
  ASSERT_NE(std::getenv("ENCRYPTION_KEY"), nullptr);
  EXPECT_EQ(read_file(dir.path / "home" / "encryption_key"), std::getenv("ENCRYPTION_KEY"));
  EXPECT_EQ(logs.count("ENCRYPTION_KEY bootstrapped from \"" +
                       (dir.path / "home" / "encryption_key").string() + "\""),
            1);
}

TEST(FailureDialog, TitleAndBody) {
  EXPECT_EQ(zarvo_desktop::failure_dialog_title(), "Qelmar could not start");
  EXPECT_EQ(zarvo_desktop::failure_dialog_body("port taken", "/var/log/q"),
            "The embedded database/server failed to start:\n\nport taken\n\nDetails are in the log "
            "directory:\n/var/log/q");
}

}  // namespace

namespace {

// Whether the superuser can log in to the server of `manager` with `password`.
bool logs_in(const platform::PostgresManager& manager, const std::string& password) {
  try {
    platform::pg::Connection::connect("postgresql://postgres:" + platform::pg::url_encode(password) +
                                      "@localhost:" + std::to_string(manager.port()) + "/postgres");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

TEST(PgPassword, TheFirstStartMakesARandomPasswordKeptOwnerOnlyAndLaterStartsReadIt) {
  const auto a = platform::random_password();
  const auto b = platform::random_password();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);

  zarvo_test::TempDir dir;
  std::string kept;
  {
    platform::PostgresManager first(zarvo_desktop::postgres_settings(dir.path, 0, ""));
    first.setup();
    first.start();
    kept = zarvo_test::read_file(dir.path / "pgpass");
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "pgpass").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_TRUE(logs_in(first, kept));
    // The old built-in password opens nothing.
    EXPECT_FALSE(logs_in(first, zarvo_desktop::kLegacyPgPassword));
    first.stop();
  }
  // A restart reads it.
  platform::PostgresManager again(zarvo_desktop::postgres_settings(dir.path, 0, ""));
  again.setup();
  again.start();
  EXPECT_NE(again.url("postgres").find(kept), std::string::npos);
  EXPECT_TRUE(logs_in(again, kept));
  again.stop();
  EXPECT_EQ(zarvo_test::read_file(dir.path / "pgpass"), kept);
}

TEST(PgPassword, AFolderMadeWithTheOldConstantKeepsIt) {
  zarvo_test::TempDir dir;
  {
    // What earlier versions did: the constant, written to pgpass at the first start.
    platform::PostgresManager old(
        zarvo_desktop::postgres_settings(dir.path, 0, zarvo_desktop::kLegacyPgPassword));
    old.setup();
  }
  EXPECT_EQ(zarvo_test::read_file(dir.path / "pgpass"), zarvo_desktop::kLegacyPgPassword);
  platform::PostgresManager now(zarvo_desktop::postgres_settings(dir.path, 0, ""));
  now.setup();
  now.start();
  EXPECT_TRUE(logs_in(now, zarvo_desktop::kLegacyPgPassword));
  now.stop();
}
