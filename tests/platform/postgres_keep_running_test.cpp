// The private server's life beside this process: started again when it exits on its own,
// watched so that it ends with this process, and left running on purpose when detached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/own_ports.hpp"
#include "platform/pg.hpp"
#include "platform/postgres_manager.hpp"
#include "startup.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;

namespace {

pid_t pid_in_pidfile(const fs::path& data) {
  std::ifstream in(data / "postmaster.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The watcher child (named "zarvo-pg-watch") of this process, or 0.
pid_t watcher_child_of_this_process() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const std::string stat = zarvo_test::read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.find("(zarvo-pg-watch)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != 'Z') return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// The watcher other than `not_this`, waited for: the child names itself just after the fork,
// so right after a start /proc may still show it under this program's name.
pid_t wait_for_watcher(pid_t not_this = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    const pid_t watcher = watcher_child_of_this_process();
    if ((watcher > 0 && watcher != not_this) || std::chrono::steady_clock::now() >= deadline) return watcher;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

TEST(PostgresLife, AServerThatExitsOnItsOwnIsStartedAgainOnItsPort) {
  zarvo_test::TempDir dir;
  platform::PostgresManager manager(zarvo_desktop::postgres_settings(dir.path, 0, "again"));
  manager.setup();
  manager.start();
  EXPECT_TRUE(platform::own_ports::contains(manager.port())) << "outbound screens must know the port";
  const auto url = manager.url("postgres");
  const pid_t first = pid_in_pidfile(dir.path / "data");
  ASSERT_GT(first, 0);
  const pid_t first_watcher = wait_for_watcher();
  EXPECT_GT(first_watcher, 0);
  std::atomic<int> failures{0};
  manager.keep_running([&](const std::string&) { ++failures; });
  zarvo_test::LogLines logs;
  ASSERT_EQ(kill(first, SIGKILL), 0);

  std::unique_ptr<platform::pg::Connection> conn;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!conn && std::chrono::steady_clock::now() < deadline) {
    try {
      if (pid_in_pidfile(dir.path / "data") != first) conn = platform::pg::Connection::connect(url);
    } catch (const platform::pg::Error&) {
    }
    if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(conn) << "the server was not started again";
  EXPECT_EQ(conn->exec("SELECT 1").one().get<std::int32_t>(0), 1);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(logs.count("The database server stopped unexpectedly (signal 9); starting it again"), 1);
  // The old watcher stood down and a new one watches the new server.
  const pid_t watcher = wait_for_watcher(first_watcher);
  EXPECT_GT(watcher, 0);
  EXPECT_NE(watcher, first_watcher);
  conn.reset();
  manager.stop();
  EXPECT_FALSE(fs::exists(dir.path / "data" / "postmaster.pid"));
  EXPECT_EQ(watcher_child_of_this_process(), 0);
}

TEST(PostgresLife, ADetachedServerOutlivesItsManagerAndItsWatcher) {
  zarvo_test::TempDir dir;
  auto settings = zarvo_desktop::postgres_settings(dir.path, 0, "detached");
  ASSERT_TRUE(settings.stop_with_this_process);
  pid_t server = 0;
  std::string url;
  {
    platform::PostgresManager manager(settings);
    manager.setup();
    manager.start();
    url = manager.url("postgres");
    server = pid_in_pidfile(dir.path / "data");
    EXPECT_GT(wait_for_watcher(), 0);
    manager.detach();
    // The watcher was told to stand down and collected.
    EXPECT_EQ(watcher_child_of_this_process(), 0);
  }
  ASSERT_GT(server, 0);
  EXPECT_EQ(platform::pg::Connection::connect(url)->exec("SELECT 1").one().get<std::int32_t>(0), 1);
  kill(server, SIGINT);
  int status = 0;
  EXPECT_EQ(waitpid(server, &status, 0), server);
}
