// The built executable (ZARVO_TEST_BINARY) as the user runs it: with the window on
// the test's virtual display, headless, and failing to start.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A safety net against a hung child, not a measure of speed.
constexpr auto kPatience = std::chrono::minutes(5);

// Variables of the test's own environment that would change what the child does.
bool inherited(std::string_view entry) {
  for (std::string_view prefix : {"ZARVO_", "QELMAR_", "ENCRYPTION_KEY=", "ARC_API_KEY=", "NO_COLOR="}) {
    if (entry.starts_with(prefix)) return false;
  }
  return true;
}

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;  // nullopt: unset

// The desktop executable running as a child, its standard output and error on one pipe.
class Desktop {
 public:
  Desktop(const EnvChanges& changes, const fs::path& cwd) {
    const char* binary = std::getenv("ZARVO_TEST_BINARY");
    if (!binary || !*binary) throw std::runtime_error("ZARVO_TEST_BINARY is not set");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool changed = false;
      for (const auto& [name, value] : changes) changed = changed || entry.starts_with(name + "=");
      if (!changed && inherited(entry)) env.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
      if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    const std::string dir = cwd.string();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(fds[1], STDOUT_FILENO);
      dup2(fds[1], STDERR_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Desktop() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads output until `text` has appeared; false when the output ends first.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  bool running() {
    if (exited_) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Reads the rest of the output and returns the exit status (-1 when killed by a signal).
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (read_some(deadline)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

  // Lines of the output that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < output_.size()) {
      std::size_t end = output_.find('\n', start);
      if (end == std::string::npos) end = output_.size();
      std::string line = output_.substr(start, end - start);
      if (line.find(text) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string output_;
};

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "zarvo-desktop-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // The PostgreSQL programs run as an unprivileged account when we are root.
    ::chmod(root_.c_str(), 0711);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  EnvChanges base_env() const {
    return {{"ZARVO_HOME", (root_ / "home").string()},
            {"QELMAR_LOG_DIR", (root_ / "logs").string()},
            {"HOME", root_.string()},
            {"NO_COLOR", "1"}};
  }

  fs::path root_;
};

// --- running and stopping ------------------------------------------------------

struct RunCase {
  std::string name;
  EnvChanges display;                 // how the display is set for the child
  std::vector<std::string> expected;  // lines (after their time stamp) to wait for, in order
  int signal;
  std::string signal_line;
};

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class DesktopRunTest : public DesktopProcessTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(DesktopRunTest, RunsUntilTheSignalThenExitsCleanly) {
  EnvChanges env = base_env();
  env.emplace_back("ZARVO_USE_WEB_BACKEND", "1");
  for (const auto& change : GetParam().display) env.push_back(change);
  Desktop desktop(env, root_);
  for (const auto& line : GetParam().expected) ASSERT_TRUE(desktop.wait_for(line)) << desktop.output();

  desktop.signal(GetParam().signal);
  EXPECT_EQ(desktop.wait_exit(), 0) << desktop.output();
  EXPECT_EQ(desktop.lines_with(GetParam().signal_line).size(), 1u) << desktop.output();
  EXPECT_TRUE(desktop.lines_with("PostgreSQL").empty()) << "web-backend mode has no server to stop";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DesktopRunTest,
    ::testing::Values(
        RunCase{"WindowClosesOnSigterm",
                {},
                {"INFO zarvo_desktop: Opening the window \"main\" on app://host/index.html",
                 "[frontend]  INFO frontend: UI loaded, backend at http://127.0.0.1:3013 source=\"index\""},
                SIGTERM,
                "INFO zarvo_desktop: Received SIGTERM, closing the window"},
        RunCase{"WindowClosesOnSigint",
                {},
                {"[frontend]  INFO frontend: UI loaded, backend at http://127.0.0.1:3013 source=\"index\""},
                SIGINT,
                "INFO zarvo_desktop: Received SIGINT, closing the window"},
        RunCase{"HeadlessWithoutDisplay",
                {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                {"INFO zarvo_desktop: No display: running headless until SIGINT or SIGTERM"},
                SIGTERM,
                "INFO zarvo_desktop: Received SIGTERM, shutting down"},
        RunCase{"HeadlessWhenTheDisplayCannotBeOpened",
                {{"DISPLAY", ":4242"}, {"WAYLAND_DISPLAY", std::nullopt}},
                {"WARN zarvo_desktop: A display is set but cannot be opened; going on without a window",
                 "INFO zarvo_desktop: No display: running headless until SIGINT or SIGTERM"},
                SIGINT,
                "INFO zarvo_desktop: Received SIGINT, shutting down"}),
    [](const auto& info) { return info.param.name; });

// --- a failed start ------------------------------------------------------------

// Holds a loopback port on both 127.0.0.1 and ::1, so PostgreSQL cannot listen on it.
class TakenPort {
 public:
  TakenPort() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      close_all();
      int v4 = listen_on(AF_INET, 0);
      if (v4 < 0) continue;
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      getsockname(v4, reinterpret_cast<sockaddr*>(&addr), &len);
      const std::uint16_t port = ntohs(addr.sin_port);
      fds_.push_back(v4);
      int v6 = listen_on(AF_INET6, port);
      if (v6 == -2) continue;  // ::1 has that port taken already: choose again
      if (v6 >= 0) fds_.push_back(v6);
      port_ = port;
    }
  }
  ~TakenPort() { close_all(); }
  std::uint16_t port() const { return port_; }

 private:
  // The listening socket; -1 when the family is not available, -2 when the port is in use.
  static int listen_on(int family, std::uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      int only = 1;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, 1) != 0) {
      const int err = errno;
      close(fd);
      return err == EADDRINUSE ? -2 : -1;
    }
    return fd;
  }
  void close_all() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

  std::vector<int> fds_;
  std::uint16_t port_ = 0;
};

constexpr std::string_view kFailedLine = "ERROR zarvo_desktop: Failed to start embedded server: ";

class FailedStartTest : public DesktopProcessTest {
 protected:
  EnvChanges failing_env() {
    EnvChanges env = base_env();
    env.emplace_back("ZARVO_PG_PORT", std::to_string(taken_.port()));
    env.emplace_back("ZARVO_USE_WEB_BACKEND", std::nullopt);
    return env;
  }
  // The error text of the one failure line, its line feeds (escaped in the log) restored.
  static std::string failure_text(const Desktop& desktop) {
    auto lines = desktop.lines_with(kFailedLine);
    EXPECT_EQ(lines.size(), 1u) << desktop.output();
    if (lines.empty()) return {};
    std::string text = lines[0].substr(lines[0].find(kFailedLine) + kFailedLine.size());
    for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
      text.replace(at, 2, "\n");
    return text;
  }

  TakenPort taken_;
};

TEST_F(FailedStartTest, WithADisplayShowsTheDialogAndExitsWithOneWhenItIsDismissed) {
  ASSERT_NE(taken_.port(), 0);
  Desktop desktop(failing_env(), root_);
  ASSERT_TRUE(desktop.wait_for(kFailedLine)) << desktop.output();

  // The dialog is a window of its own, titled as the failure; the process waits for it.
  auto found = platform::process::run({.argv = {"/usr/bin/timeout", "120", "/usr/bin/xdotool", "search",
                                                "--sync", "--name", "^Qelmar could not start$"}});
  ASSERT_EQ(found.exit_code, 0) << found.output;
  const std::string window_id = found.output.substr(0, found.output.find('\n'));
  ASSERT_FALSE(window_id.empty());
  EXPECT_TRUE(desktop.running()) << desktop.output();
  auto name = platform::process::run({.argv = {"/usr/bin/xdotool", "getwindowname", window_id}});
  EXPECT_EQ(name.output, "Qelmar could not start\n");

  // OK (the default button) is pressed with the keyboard.
  auto pressed = platform::process::run(
      {.argv = {"/usr/bin/xdotool", "windowfocus", "--sync", window_id, "key", "Return"}});
  ASSERT_EQ(pressed.exit_code, 0) << pressed.output;
  EXPECT_EQ(desktop.wait_exit(), 1) << desktop.output();

  EXPECT_FALSE(failure_text(desktop).empty());
  EXPECT_TRUE(desktop.lines_with("Opening the window").empty()) << "no window after a failed start";
  EXPECT_EQ(desktop.output().find("The embedded database/server failed to start:"), std::string::npos)
      << "with a display the failure is shown in the dialog, not on standard error";
}

TEST_F(FailedStartTest, WithoutADisplayWritesTheFailureToStandardErrorAndExitsWithOne) {
  ASSERT_NE(taken_.port(), 0);
  EnvChanges env = failing_env();
  env.emplace_back("DISPLAY", std::nullopt);
  env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
  Desktop desktop(env, root_);
  EXPECT_EQ(desktop.wait_exit(), 1) << desktop.output();

  const std::string error = failure_text(desktop);
  ASSERT_FALSE(error.empty());
  const std::string expected = "Qelmar could not start\n\nThe embedded database/server failed to start:\n\n" +
                               error + "\n\nDetails are in the log directory:\n" + (root_ / "logs").string() +
                               "\n";
  EXPECT_NE(desktop.output().find(expected), std::string::npos) << desktop.output();
}

}  // namespace
