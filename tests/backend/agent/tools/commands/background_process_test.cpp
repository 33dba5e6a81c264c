// Background processes with real children: the gate, stopping a whole process group, the
// log folder and files, the caller's session, the children's environment and the log tail.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "agent/background_process.hpp"
#include "agent/tools/commands/execute_command.hpp"
#include "process_group_support.hpp"
#include "support/test_util.hpp"

namespace {

namespace bg = zarvo_backend::agent::background_process;
namespace shell = zarvo_backend::agent::tools::execute_command;
namespace fs = std::filesystem;
using platform::Uuid;

// Commands run under sh so that the user's profile plays no part.
const std::optional<std::string> kSh = std::string("sh");

// Waits up to five seconds for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Live (not zombie) processes whose process group is `pgid`.
int live_members(pid_t pgid) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = zarvo_command_test::proc_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'Z') ++count;
  }
  return count;
}

// The state letter of /proc/<pid>; 0 when there is no such process.
char process_state(const fs::path& proc) {
  auto stat = zarvo_test::read_file(proc / "stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class BackgroundProcesses : public ::testing::Test {
 protected:
  zarvo_test::TempDir tmp;
  bg::BackgroundProcessRegistry registry{tmp.path / "qelmar"};
  Uuid session = Uuid::v4();
  // The sandbox's write roots: the test's folder.
  std::vector<std::string> roots{tmp.path.string()};
};

TEST_F(BackgroundProcesses, TheNinthStartFindsTheGateFullEvenWhenAllHaveExited) {
  std::vector<std::shared_ptr<bg::ManagedProcess>> started;
  for (int i = 0; i < 8; ++i) started.push_back(registry.start("exit 3", tmp.path, session, kSh, roots));
  for (auto& p : started) ASSERT_TRUE(eventually([&] { return !p->state().running; }));
  EXPECT_EQ(started[0]->exit_code(), 3);
  // An exited leader is kept as a zombie until stop reaps it, so that its pid (the group id
  // stop signals) cannot pass to another process meanwhile.
  const auto proc = fs::path("/proc") / std::to_string(started[0]->process_group());
  EXPECT_EQ(process_state(proc), 'Z');
  try {
    registry.start("true", tmp.path, session, kSh, roots);
    FAIL() << "a ninth process started";
  } catch (const bg::StartError& e) {
    EXPECT_STREQ(e.what(),
                 "Background Process Gate is full (8 concurrent processes). Stop one with "
                 "background_process(action=\"stop\") before starting another.");
  }
  EXPECT_EQ(registry.list_for_session(session).size(), 8u);
  // A permit comes back only when no one holds the record any more.
  EXPECT_TRUE(registry.stop(started[0]->id, session));
  EXPECT_EQ(process_state(proc), 0);
  EXPECT_EQ(started[0]->exit_code(), 3);
  EXPECT_THROW(registry.start("true", tmp.path, session, kSh, roots), bg::StartError);
  started.erase(started.begin());
  EXPECT_NO_THROW(registry.start("true", tmp.path, session, kSh, roots));
}

TEST_F(BackgroundProcesses, TwelveStartsAtOnceGiveEightProcesses) {
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      try {
        registry.start("sleep 300", tmp.path, session, kSh, roots);
        ++started;
      } catch (const bg::StartError&) {
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 8);
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(registry.list_for_session(session).size(), 8u);
  for (const auto& p : registry.list_for_session(session)) EXPECT_TRUE(registry.stop(p->id, session));
}

TEST_F(BackgroundProcesses, StopKillsTheWholeGroupAndAnotherSessionIsRefused) {
  // The shell starts a child of its own that would outlive a kill of the shell alone.
  const std::string mark = "311." + std::to_string(100000 + ::getpid() % 100000);
  auto p = registry.start("sleep " + mark + " & sleep 300; wait", tmp.path, session, kSh, roots);
  const pid_t group = p->process_group();
  ASSERT_TRUE(eventually([&] { return live_members(group) >= 1 && zarvo_command_test::marked_alive(mark); }));
  EXPECT_TRUE(p->state().running);

  const Uuid other = Uuid::v4();
  EXPECT_EQ(registry.get(p->id, other), nullptr);
  EXPECT_TRUE(registry.list_for_session(other).empty());
  EXPECT_FALSE(registry.stop(p->id, other));
  EXPECT_TRUE(p->state().running);
  EXPECT_TRUE(zarvo_command_test::marked_alive(mark));
  EXPECT_EQ(registry.get(p->id, session), p);

  EXPECT_TRUE(registry.stop(p->id, session));
  EXPECT_TRUE(eventually([&] { return live_members(group) == 0; }));
  EXPECT_TRUE(zarvo_command_test::marked_end_within(mark)) << "the shell's child survived the stop";
  EXPECT_EQ(p->exit_code(), -1);
  EXPECT_EQ(registry.get(p->id, session), nullptr);
  EXPECT_FALSE(registry.stop(p->id, session));
  EXPECT_FALSE(registry.stop(Uuid::v4(), session));
}

TEST_F(BackgroundProcesses, DroppingTheLastShareKillsTheGroup) {
  const std::string mark = "312." + std::to_string(100000 + ::getpid() % 100000);
  pid_t group;
  {
    bg::BackgroundProcessRegistry scoped(tmp.path / "scoped");
    auto p = scoped.start("sleep " + mark + " & sleep 300; wait", tmp.path, session, kSh, roots);
    group = p->process_group();
    ASSERT_TRUE(eventually([&] { return zarvo_command_test::marked_alive(mark); }));
  }
  EXPECT_TRUE(eventually([&] { return live_members(group) == 0; }));
  EXPECT_TRUE(zarvo_command_test::marked_end_within(mark)) << "the shell's child survived the drop";
}

TEST_F(BackgroundProcesses, LogsArePrivateAndChildrenDoNotInheritTheSecrets) {
  zarvo_test::ScopedEnv key("ENCRYPTION_KEY", "secret-key");
  zarvo_test::ScopedEnv arc("ARC_API_KEY", "secret-arc");
  zarvo_test::ScopedEnv kept("PROJECT_TEST_KEPT", "visible");
  auto p =
      registry.start("echo key=$ENCRYPTION_KEY arc=$ARC_API_KEY kept=$PROJECT_TEST_KEPT; pwd; echo err >&2",
                     tmp.path, session, kSh, roots);
  ASSERT_TRUE(eventually([&] { return !p->state().running; }));
  EXPECT_EQ(p->exit_code(), 0);
  EXPECT_EQ(p->log_file, registry.log_dir() / (p->id.str() + ".log"));
  EXPECT_EQ(bg::read_log_tail(p->log_file, 4096, std::nullopt),
            "key= arc= kept=visible\n" + fs::canonical(tmp.path).string() + "\nerr\n");
  struct stat st {};
  ASSERT_EQ(stat(p->log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(registry.log_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((tmp.path / "qelmar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BackgroundProcesses, AFolderOpenToOthersIsNotUsedForLogs) {
  fs::create_directories(tmp.path / "open");
  chmod((tmp.path / "open").c_str(), 0777);
  bg::BackgroundProcessRegistry open_registry(tmp.path / "open");
  try {
    open_registry.start("true", tmp.path, session, kSh, roots);
    FAIL() << "started with a shared log folder";
  } catch (const bg::StartError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to create log file " + (tmp.path / "open").string(), 0), 0u)
        << e.what();
  }
  // A link where the folder should be is refused too, and the failed starts gave their
  // permits back.
  fs::create_directories(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", tmp.path / "linked");
  bg::BackgroundProcessRegistry linked(tmp.path / "linked");
  for (int i = 0; i < 9; ++i) {
    try {
      linked.start("true", tmp.path, session, kSh, roots);
      FAIL() << "started with a linked log folder";
    } catch (const bg::StartError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("failed to create log file ", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp.path / "elsewhere"));
}

TEST_F(BackgroundProcesses, AMissingWorkingFolderFailsTheSpawnAndRegistersNothing) {
  try {
    registry.start("true", tmp.path / "missing", session, kSh, roots);
    FAIL();
  } catch (const bg::StartError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to spawn background process: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(registry.list_for_session(session).empty());
}

TEST(LogTail, KeepsTheLastBytesAfterAnElisionLineAndFiltersLines) {
  zarvo_test::TempDir tmp;
  auto log = tmp.path / "p.log";
  std::string body;
  for (int i = 0; body.size() < 20000; ++i) body += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  body.resize(20000);
  zarvo_test::write_file(log, body);
  auto tail = bg::read_log_tail(log, 16384, std::nullopt);
  EXPECT_EQ(tail, "…[3616 earlier bytes elided]…\n" + body.substr(3616));
  EXPECT_EQ(bg::read_log_tail(log, 20000, std::nullopt), body);
  EXPECT_EQ(bg::read_log_tail(log, 30000, std::string()), body);

  EXPECT_EQ(bg::read_log_tail(log, 16384, std::string("no such text")), "");
  EXPECT_EQ(bg::read_log_tail(log, 16384, std::string("elided")), "…[3616 earlier bytes elided]…");
  zarvo_test::write_file(log, "a 1\r\nb 2\na 3\n");
  EXPECT_EQ(bg::read_log_tail(log, 100, std::string("a ")), "a 1\na 3");

  // A cut inside a character gives one replacement character.
  zarvo_test::write_file(log, "x\xC3\xA9y");
  EXPECT_EQ(bg::read_log_tail(log, 2, std::nullopt), "…[2 earlier bytes elided]…\n\xEF\xBF\xBDy");
  EXPECT_EQ(bg::read_log_tail(tmp.path / "missing.log", 10, std::nullopt),
            "(could not read log " + (tmp.path / "missing.log").string() + ": No such file or directory)");
}

TEST(ShellCommand, TheSettingElseBashWithoutStartUpFiles) {
  // $SHELL plays no part: without a setting no start-up file of the user is read.
  zarvo_test::ScopedEnv zsh_env("SHELL", "/bin/zsh");
  auto fallback = shell::build_shell_command("make -j2", std::nullopt);
  EXPECT_EQ(fallback.program, "bash");
  ASSERT_EQ(fallback.args.size(), 4u);
  EXPECT_EQ(fallback.args[0], "--noprofile");
  EXPECT_EQ(fallback.args[1], "--norc");
  EXPECT_EQ(fallback.args[2], "-c");
  EXPECT_EQ(fallback.args[3], std::string(shell::kPathPreamble) + "make -j2\n");
  EXPECT_EQ(shell::kPathPreamble.find(".bashrc"), std::string_view::npos);

  auto zsh = shell::build_shell_command("ls", std::string("  zsh  "));
  EXPECT_EQ(zsh.program, "zsh");
  EXPECT_EQ(zsh.args, (std::vector<std::string>{"-l", "-i", "-c", "ls"}));
  auto sh = shell::build_shell_command("ls", std::string("/bin/sh"));
  EXPECT_EQ(sh.program, "/bin/sh");
  EXPECT_EQ(sh.args, (std::vector<std::string>{"-c", "ls"}));

  // An unusable setting falls back to bash without start-up files.
  for (const char* bad : {"/no/such/zsh", "zsh -l", "   ", "python"}) {
    auto c = shell::build_shell_command("ls", std::string(bad));
    EXPECT_EQ(c.program, "bash") << bad;
    ASSERT_EQ(c.args.size(), 4u) << bad;
    EXPECT_EQ(c.args[0], "--noprofile") << bad;
  }
}

TEST(ShellCommand, ResolvesNamesAndAbsolutePaths) {
  zarvo_test::TempDir tmp;
  zarvo_test::write_file(tmp.path / "myshell", "#!/bin/sh\n");
  struct Case {
    std::string setting;
    std::optional<std::string> program;
    bool login;
  };
  const Case cases[] = {
      {"bash", "bash", true},
      {"fish", "fish", true},
      {"ksh", "ksh", true},
      {"dash", "dash", false},
      {"/bin/sh", "/bin/sh", false},
      {(tmp.path / "myshell").string(), (tmp.path / "myshell").string(), false},
      {"myshell", std::nullopt, false},
      {(tmp.path / "zsh").string(), std::nullopt, false},
      {tmp.path.string(), std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = shell::resolve_shell(c.setting);
    ASSERT_EQ(r.has_value(), c.program.has_value()) << c.setting;
    if (!r) continue;
    EXPECT_EQ(r->program, *c.program);
    EXPECT_EQ(r->login_interactive, c.login) << c.setting;
  }
}

}  // namespace

namespace {

// A process started by a thread that ends at once (as a turn's does) still runs seconds later;
// it ends with the registry, as it does with the program.
TEST(BackgroundProcessLife, AProcessOutlivesTheThreadThatStartedItAndEndsWithTheRegistry) {
  zarvo_test::TempDir tmp;
  const std::string mark = "287." + std::to_string(100000 + ::getpid() % 100000);
  std::shared_ptr<bg::ManagedProcess> process;
  auto registry = std::make_unique<bg::BackgroundProcessRegistry>(tmp.path / "qelmar");
  {
    std::thread turn(
        [&] { process = registry->start("sleep " + mark, tmp.path, Uuid::v4(), kSh, {tmp.path.string()}); });
    turn.join();
  }
  ASSERT_TRUE(process);
  ASSERT_TRUE(eventually([&] { return zarvo_command_test::marked_alive(mark); }));
  // Were bwrap's death signal to follow the starting thread, the sandbox would be gone within a
  // second of the thread's end: twice that later it still runs.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(process->state().running);
  EXPECT_TRUE(zarvo_command_test::marked_alive(mark));
  process.reset();
  registry.reset();
  EXPECT_TRUE(eventually([&] { return !zarvo_command_test::marked_alive(mark); }));
}

}  // namespace
