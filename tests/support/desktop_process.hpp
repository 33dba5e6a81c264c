#pragma once
// The built executable (ZARVO_TEST_BINARY) started as a user starts it, in a process group of
// its own that dies with the test process, its standard output and error in one file: wait for a line, for
// /health, signal it, end it with kill -9, read its exit status.
//
//   zarvo_test::TempDir dir;
//   zarvo_test::DesktopProcess desktop(zarvo_test::headless_env(dir.path, {{"ZARVO_OUTBOUND_ALLOW_CIDRS",
//                                                                           "127.0.0.1/32"}}));
//   ASSERT_TRUE(desktop.wait_for_health(std::chrono::seconds(120))) << desktop.output();
//   auto answer = zarvo_test::http_request("GET", desktop.url("/api/me"));
//   desktop.kill9();

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo_test {

// Variables set (a value) or unset (none) for the child, over the test's own environment, of
// which ZARVO_*, QELMAR_*, ENCRYPTION_KEY, ARC_API_KEY, EXA_API_KEY and NO_COLOR are never passed on.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A headless start on a home of its own under `dir` (home, logs), any free database port, a
// free HTTP port chosen here, no display; `extra` is added after (and may override) these.
EnvChanges headless_env(const std::filesystem::path& dir, EnvChanges extra = {});

// A loopback TCP port nobody listens on right now, below the range the system gives out to
// connections of its own.
std::uint16_t free_port();

struct StartOptions {
  // Where standard output and error go; empty: a file the object creates and removes.
  std::filesystem::path output;
  std::filesystem::path cwd = "/";
  // Runs as this account (the test runs as root).
  std::optional<std::string> as_user;
  // The soft RLIMIT_NOFILE the process starts with.
  std::optional<rlim_t> soft_descriptor_limit;
};

class DesktopProcess {
 public:
  explicit DesktopProcess(const EnvChanges& env, StartOptions options = {});
  // Ends the process group with SIGKILL when it still runs.
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // Waits until `text` is in the output; false when the time ran out or the process ended
  // without writing it.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::minutes(5));
  // Waits until the API answers GET /health with 200 on the port the process announced;
  // false when the time ran out or the process ended first.
  bool wait_for_health(std::chrono::milliseconds limit = std::chrono::minutes(5));
  // The HTTP port the process listens on (known once it wrote its listening line; 0 before).
  std::uint16_t port();
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = "");

  void signal(int sig);
  // SIGKILL to the whole process group (the PostgreSQL programs it runs included), reaped.
  void kill9();
  bool running();
  // Waits for the end: the exit status, 128 + the signal for a killed process, -1 after the limit.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::minutes(5));
  pid_t pid() const { return pid_; }

  // Everything written so far.
  std::string output() const;
  // Lines of the output that contain `text`.
  std::vector<std::string> lines_with(std::string_view text) const;

 private:
  bool reap(bool wait);
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::filesystem::path output_;
  std::optional<std::filesystem::path> own_output_dir_;
  std::uint16_t port_ = 0;
};

}  // namespace zarvo_test
