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
#include "support/desktop_process.hpp"

namespace {

namespace fs = std::filesystem;

using zarvo_test::EnvChanges;

using zarvo_test::DesktopProcess;

// Gives a test its own temporary directory and an environment that points the child's home and
// logs into it. Run tests start the child, wait for its log lines, send a signal and expect exit
// code 0. Failed-start tests hold a port first, so the child cannot start its server, and expect
// exit code 1. Both judge the child by its captured output and exit code.
class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "zarvo-desktop-process-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the writable buffer of
    // templ; the name is read back from templ afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // The PostgreSQL programs run as an unprivileged account when we are root.
    ::chmod(root_.c_str(), 0711);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, so a leftover that cannot be
    // deleted does not fail the test.
    fs::remove_all(root_, ec);
  }

  // Returned by value, so a test can append its own changes. NO_COLOR matters because the tests
  // match log lines as plain text.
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
  // Empty makes no change to the display variables; an entry with std::nullopt stands for a
  // variable the child must not have.
  EnvChanges display;                 // how the display is set for the child
  std::vector<std::string> expected;  // lines (after their time stamp) to wait for, in order
  int signal;
  std::string signal_line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a byte
// dump.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class DesktopRunTest : public DesktopProcessTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(DesktopRunTest, RunsUntilTheSignalThenExitsCleanly) {
  EnvChanges env = base_env();
  env.emplace_back("ZARVO_USE_WEB_BACKEND", "1");
  for (const auto& change : GetParam().display) env.push_back(change);
  DesktopProcess desktop(env, {.cwd = root_});
  // The signal may go out only after these lines have appeared; sent earlier, it could hit the
  // process before it has reached the mode under test.
  for (const auto& line : GetParam().expected) ASSERT_TRUE(desktop.wait_for_output(line)) << desktop.output();

  desktop.signal(GetParam().signal);
  EXPECT_EQ(desktop.wait_exit(), 0) << desktop.output();
  // Counted after the exit, when the output has stopped growing; a second line would mean that the
  // signal was handled twice.
  EXPECT_EQ(desktop.lines_with(GetParam().signal_line).size(), 1u) << desktop.output();
  EXPECT_TRUE(desktop.lines_with("PostgreSQL").empty()) << "web-backend mode has no server to stop";
}

// The signal line tells the modes apart: "closing the window" when there is one, "shutting down"
// when headless. The last argument turns the case name into the test name suffix, so names must be
// unique and made of letters, digits or underscores.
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
  // Port 0 lets the kernel pick a free IPv4 port, which getsockname reads back; the same number is
  // then tried on ::1. If it is in use there, the next attempt picks another. Without IPv6 (-1)
  // the IPv4 socket alone is enough. After 20 failed attempts port() stays 0, which the tests
  // check for.
  TakenPort() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      // Drops the IPv4 socket that an earlier attempt had stored before its ::1 bind failed.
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
      // Set last, so a nonzero port_ means that the sockets are held; it also ends the loop.
      port_ = port;
    }
  }
  ~TakenPort() { close_all(); }
  std::uint16_t port() const { return port_; }

 private:
  // The listening socket; -1 when the family is not available, -2 when the port is in use.
  static int listen_on(int family, std::uint16_t port) {
    // Close-on-exec keeps the started programs from inheriting the socket, so the port is tied to
    // this object's lifetime.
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
      // Limits the socket to IPv6, so it does not compete with the IPv4 socket on the same port.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || listen(fd, 1) != 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      close(fd);
      return err == EADDRINUSE ? -2 : -1;
    }
    return fd;
  }
  void close_all() {
    for (int fd : fds_) close(fd);
    // Clearing keeps a later call, from the next attempt or the destructor, from closing the same
    // descriptors twice.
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
    // Unset in case the test's own environment has it: web-backend mode starts no server, so the
    // taken port would cause no failure.
    env.emplace_back("ZARVO_USE_WEB_BACKEND", std::nullopt);
    return env;
  }
  // The error text of the one failure line, its line feeds (escaped in the log) restored.
  static std::string failure_text(const DesktopProcess& desktop) {
    auto lines = desktop.lines_with(kFailedLine);
    EXPECT_EQ(lines.size(), 1u) << desktop.output();
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value;
    // hence the explicit return before lines[0] is read.
    if (lines.empty()) return {};
    std::string text = lines[0].substr(lines[0].find(kFailedLine) + kFailedLine.size());
    // Two characters become one, so the search goes on at at + 1. In a\nb the match is at 1, and
    // the next search starts at 2, on the b.
    for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
      text.replace(at, 2, "\n");
    return text;
  }

  // Lives as long as the fixture, so the port stays taken until the child, a local of the test
  // body, is gone.
  TakenPort taken_;
};

TEST_F(FailedStartTest, WithADisplayShowsTheDialogAndExitsWithOneWhenItIsDismissed) {
  ASSERT_NE(taken_.port(), 0);
  DesktopProcess desktop(failing_env(), {.cwd = root_});
  ASSERT_TRUE(desktop.wait_for_output(kFailedLine)) << desktop.output();

  // The dialog is a window of its own, titled as the failure; the process waits for it.
  auto found = platform::process::run({.argv = {"/usr/bin/timeout", "120", "/usr/bin/xdotool", "search",
                                                "--sync", "--name", "^Qelmar could not start$"}});
  // The search waits until a window matches, and timeout bounds that wait: it exits with 124 when
  // the 120 seconds run out, which fails here.
  ASSERT_EQ(found.exit_code, 0) << found.output;
  // xdotool prints one window id per line; the first is used.
  const std::string window_id = found.output.substr(0, found.output.find('\n'));
  ASSERT_FALSE(window_id.empty());
  // The error is already logged, so a process still alive here is waiting for the dialog to be
  // dismissed.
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
  // Port 0 would mean that no port is held, and the start would not have to fail.
  ASSERT_NE(taken_.port(), 0);
  EnvChanges env = failing_env();
  env.emplace_back("DISPLAY", std::nullopt);
  env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
  DesktopProcess desktop(env, {.cwd = root_});
  // Neither a signal nor a key press is sent: the process has to end by itself.
  EXPECT_EQ(desktop.wait_exit(), 1) << desktop.output();

  const std::string error = failure_text(desktop);
  ASSERT_FALSE(error.empty());
  // The logged error, with its line feeds restored, must reappear word for word in the message,
  // followed by the log directory set in base_env.
  const std::string expected = "Qelmar could not start\n\nThe embedded database/server failed to start:\n\n" +
                               error + "\n\nDetails are in the log directory:\n" + (root_ / "logs").string() +
                               "\n";
  EXPECT_NE(desktop.output().find(expected), std::string::npos) << desktop.output();
}

}  // namespace
