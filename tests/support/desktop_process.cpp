/*
 * Launches the program with a composed environment by fork and exec, then follows it through its
 * output file and its exit status. The output file yields the announced port, from which url() and
 * the health check are built. reap() is the one place that collects the exit status; it records
 * the end in exited_, which the signalling and waiting methods consult before using the pid.
 */
#include "support/desktop_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_client.hpp"

extern char** environ;

namespace zarvo_test {

namespace fs = std::filesystem;

namespace {

// Prefixes without "=" block a whole family of names, those with it a single name: NO_COLOR=1 is
// dropped, NO_COLORS=1 passes. Variables named in changes are dropped even when they have no
// value, which is how unsetting works, since the constructor adds back only those with one.
bool passed_on(std::string_view entry, const EnvChanges& changes) {
  for (std::string_view prefix :
       {"ZARVO_", "QELMAR_", "ENCRYPTION_KEY=", "ARC_API_KEY=", "EXA_API_KEY=", "NO_COLOR="})
    if (entry.starts_with(prefix)) return false;
  for (const auto& [name, value] : changes)
    if (entry.starts_with(name + "=")) return false;
  return true;
}

// Whether a TCP socket can be bound to `port` on 127.0.0.1 right now.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The socket is closed again right away, so the answer holds for this moment only and reserves
  // nothing.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The lowest port the system hands out as a connection's own (ip_local_port_range).
std::uint16_t lowest_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // A range starting at 11000 or lower would leave at most 1000 ports from 10000 up, or none, so
  // the fallback is used as it is for an unreadable file. With 32768 the candidates are 10000 to
  // 32767.
  if (!(range >> low) || low <= 11000 || low > 65535) return 32768;
  return static_cast<std::uint16_t>(low);
}

}  // namespace

// Chosen below the ephemeral range: a port the system gives out there (to any of the many
// connections the tests open at once) may be taken again before the program binds it.
std::uint16_t free_port() {
  static std::mutex mutex;
  static std::mt19937 pick(std::random_device{}());
  const std::uint16_t high = lowest_ephemeral_port() - 1;
  // The generator is shared by all callers and is not thread-safe, so each draw happens under the
  // lock.
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<unsigned> in_range(10000, high);
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<std::uint16_t>(in_range(pick));
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

EnvChanges headless_env(const fs::path& dir, EnvChanges extra) {
  EnvChanges env{{"ZARVO_HOME", (dir / "home").string()},
                 {"QELMAR_LOG_DIR", (dir / "logs").string()},
                 {"ZARVO_PG_PORT", "0"},
                 {"ZARVO_SERVER_PORT", std::to_string(free_port())},
                 {"NO_COLOR", "1"},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  for (auto& change : extra) {
    // Removing the earlier entry keeps each name unique: a ZARVO_PG_PORT in extra replaces the "0"
    // above instead of standing beside it. If extra repeats a name, its last entry wins.
    std::erase_if(env, [&](const auto& e) { return e.first == change.first; });
    env.push_back(std::move(change));
  }
  return env;
}

// Strings, pointer arrays and the account lookup are prepared before the fork, because the child
// may not allocate memory or take locks there. Setup errors in the parent throw; those in the
// child show up as exit status 126 or 127.
DesktopProcess::DesktopProcess(const EnvChanges& changes, StartOptions options) {
  const char* binary = std::getenv("ZARVO_TEST_BINARY");
  if (!binary || !*binary) throw std::runtime_error("ZARVO_TEST_BINARY is not set");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (passed_on(*e, changes)) env.emplace_back(*e);
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change from here until the exec.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  const std::string cwd = options.cwd.string();

  if (options.output.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "zarvo-desktop-out-XXXXXX").string();
    // mkdtemp() writes the final name into tmpl and lets only the owner enter, hence the wider
    // mode set below.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    own_output_dir_ = fs::path(tmpl);
    ::chmod(tmpl.c_str(), 0755);
    options.output = *own_output_dir_ / "output.txt";
  }
  output_ = options.output;
  std::optional<std::pair<uid_t, gid_t>> ids;
  if (options.as_user) {
    const passwd* pw = ::getpwnam(options.as_user->c_str());
    if (!pw) throw std::runtime_error("no such user " + *options.as_user);
    ids = {pw->pw_uid, pw->pw_gid};
  }
  // Truncating matters when a file is reused: an old listening line would otherwise be taken for
  // this process's port. The descriptor closes on exec, but its copies made by dup2() stay open.
  int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("could not open the output file");
  if (ids && ::fchown(fd, ids->first, ids->second) != 0) throw std::runtime_error("chown failed");
  const auto limit = options.soft_descriptor_limit;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The test process's child itself runs
    // the program, so signals reach it; its own group lets a kill take its children with it.
    ::setpgid(0, 0);
    if (limit) {
      rlimit l{};
      ::getrlimit(RLIMIT_NOFILE, &l);
      // Only the soft limit changes; a value above the hard limit makes setrlimit() fail for an
      // ordinary account.
      l.rlim_cur = *limit;
      if (::setrlimit(RLIMIT_NOFILE, &l) != 0) _exit(126);
    }
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // The order is fixed: once setuid() has given up root, the process may no longer change its
    // groups.
    if (ids && (::setgroups(0, nullptr) != 0 || ::setgid(ids->second) != 0 || ::setuid(ids->first) != 0))
      _exit(126);
    // A test that dies without its destructors (an abort) takes the program with it; the
    // program's own watcher then stops its database server. (Set after the change of account,
    // which would clear it.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv, envp.data());
    // Reached only when the exec failed. _exit() skips the exit handlers and buffered output
    // copied from the test process.
    _exit(127);
  }
  ::close(fd);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

DesktopProcess::~DesktopProcess() {
  if (pid_ > 0 && !exited_) kill9();
  if (own_output_dir_) {
    std::error_code ec;
    fs::remove_all(*own_output_dir_, ec);
  }
}

// Returns whether the process has ended, blocking for it only if wait is set. The first success is
// remembered, since a pid can be waited for once and may be reused afterwards.
bool DesktopProcess::reap(bool wait) {
  if (exited_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  if (r != pid_) return false;
  exited_ = true;
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::string DesktopProcess::output() const {
  std::ifstream in(output_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool DesktopProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Checked before reading the output: if the process had already ended, the read below sees its
    // last words. The reverse order could miss text written between the two steps.
    const bool ended = reap(false);
    if (output().find(text) != std::string::npos) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::uint16_t DesktopProcess::port() {
  // The port is looked up until found and then kept, so later calls do not read the file again.
  if (port_ == 0) {
    std::smatch m;
    const std::string text = output();
    if (std::regex_search(text, m, std::regex("API server listening on http://127\\.0\\.0\\.1:(\\d+)")))
      port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }
  return port_;
}

std::string DesktopProcess::url(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

bool DesktopProcess::wait_for_health(std::chrono::milliseconds limit) {
  // One deadline covers both phases: if the listening line takes one of three minutes, two remain
  // for the health requests.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!wait_for_output("API server listening on http://127.0.0.1:", limit)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return false;
    try {
      if (http_request("GET", url("/health")).status == 200) return true;
    } catch (const std::runtime_error&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Reaches the program alone, not its group as kill9() does, and does nothing once the process is
// reaped.
void DesktopProcess::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

void DesktopProcess::kill9() {
  if (pid_ <= 0 || exited_) return;
  ::kill(-pid_, SIGKILL);
  // Blocks until the program is gone, so its status is recorded on return.
  reap(true);
}

bool DesktopProcess::running() {
  return pid_ > 0 && !reap(false);
}

int DesktopProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process is checked before the clock, so even a zero limit reports one that has already
  // ended.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::vector<std::string> DesktopProcess::lines_with(std::string_view text) const {
  std::vector<std::string> found;
  std::stringstream s(output());
  for (std::string line; std::getline(s, line);)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace zarvo_test
