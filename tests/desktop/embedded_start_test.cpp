// Runs the built executable end to end: a private PostgreSQL brought up, migrated and
// stopped once, as root and as an unprivileged user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zarvo-e2e-XXXXXX";
    path = mkdtemp(tmpl);
    fs::permissions(path, fs::perms::all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The executable, started with extra environment variables and its output in a file.
class Desktop {
 public:
  Desktop(const std::map<std::string, std::string>& env, const fs::path& output,
          std::optional<std::string> as_user = std::nullopt) {
    const char* binary = std::getenv("ZARVO_TEST_BINARY");
    if (!binary) throw std::runtime_error("ZARVO_TEST_BINARY is not set");
    std::vector<std::string> args;
    if (as_user) args = {"/usr/sbin/runuser", "-u", *as_user, "--"};
    args.push_back(binary);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      std::string name = kv.substr(0, kv.find('='));
      if (env.count(name) || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "ENCRYPTION_KEY" ||
          name == "ZARVO_USE_WEB_BACKEND")
        continue;
      envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start the executable");
  }
  ~Desktop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the process ends; its exit status, or -1 after the time limit.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
};

bool wait_for_text(const fs::path& file, const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_file(file).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::map<std::string, std::string> env_for(const TempDir& dir) {
  return {{"ZARVO_HOME", (dir.path / "home").string()},
          {"QELMAR_LOG_DIR", (dir.path / "logs").string()},
          {"ZARVO_PG_PORT", "0"},
          {"ZARVO_SERVER_PORT", "0"},
          {"NO_COLOR", "1"}};
}

// One start to "Migrations complete" and a SIGTERM; returns the log file's text.
std::string start_and_stop(const TempDir& dir, std::optional<std::string> as_user = std::nullopt) {
  const fs::path out = dir.path / "stdout.txt";
  Desktop desktop(env_for(dir), out, as_user);
  EXPECT_TRUE(wait_for_text(out, "Migrations complete", std::chrono::seconds(90))) << read_file(out);
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait(std::chrono::seconds(60)), 0) << read_file(out);
  std::string log;
  for (const auto& entry : fs::directory_iterator(dir.path / "logs")) log += read_file(entry.path());
  return log;
}

void expect_clean_run(const std::string& log, bool first_start) {
  auto lines = lines_of(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.front(), ::testing::HasSubstr("[desktop ]  INFO zarvo_desktop: tracing initialized log_dir="));
  EXPECT_EQ(count(log, "Database ready"), 1);
  EXPECT_EQ(count(log, "Migrations complete"), 1);
  EXPECT_EQ(count(log, "Creating database 'zarvo'..."), first_start ? 1 : 0);
  EXPECT_EQ(count(log, "Stopping embedded PostgreSQL..."), 1);
  EXPECT_EQ(count(log, "PostgreSQL stopped"), 1);
  EXPECT_LT(log.find("Database ready"), log.find("Migrations complete"));
}

TEST(EmbeddedStart, FirstAndSecondStartOnOneHomeFolder) {
  TempDir dir;
  {
    SCOPED_TRACE("first start");
    expect_clean_run(start_and_stop(dir), /*first_start=*/true);
  }
  fs::remove_all(dir.path / "logs");
  {
    SCOPED_TRACE("second start");
    std::string log = start_and_stop(dir);
    expect_clean_run(log, /*first_start=*/false);
    EXPECT_EQ(count(log, "Installing PostgreSQL"), 0);
  }
  EXPECT_FALSE(fs::exists(dir.path / "home" / "data" / "postmaster.pid"));
  EXPECT_EQ(read_file(dir.path / "home" / "pgpass"), "vexa_hostdb");
}

TEST(EmbeddedStart, RunsAsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  ASSERT_EQ(chown(dir.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  expect_clean_run(start_and_stop(dir, "nobody"), /*first_start=*/true);
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "home" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

TEST(EmbeddedStart, ATakenDatabasePortEndsTheStartWithStatusOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  TempDir dir;
  auto env = env_for(dir);
  env["ZARVO_PG_PORT"] = std::to_string(ntohs(addr.sin_port));
  const fs::path out = dir.path / "stdout.txt";
  Desktop desktop(env, out);
  EXPECT_EQ(desktop.wait(std::chrono::seconds(90)), 1);
  close(fd);
  std::string text = read_file(out);
  EXPECT_EQ(count(text, "Failed to start embedded server: "), 1) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("Qelmar could not start"));
  EXPECT_THAT(text, ::testing::HasSubstr("Details are in the log directory:\n" + (dir.path / "logs").string()));
  // The server that could not bind left no pid file behind for the next start.
  EXPECT_FALSE(fs::exists(dir.path / "home" / "data" / "postmaster.pid"));
}

}  // namespace
