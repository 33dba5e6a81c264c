#include "home.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/log.hpp"

namespace zarvo_desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "zarvo_desktop";
constexpr const char* kLockFileName = "zarvo.lock";
// What a server left running by an earlier run gets to stop: a fast shutdown, then an
// immediate one.
constexpr auto kLeftoverFastStop = std::chrono::seconds(15);
constexpr auto kLeftoverImmediateStop = std::chrono::seconds(10);

// Whether a process exists and has not ended: a zombie waiting for its parent has.
bool process_running(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return !(paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z');
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

enum class PidHolder { OurServer, Other, Unknown };

// Who holds a live pid: a PostgreSQL server on `data_dir` (its program is named "postgres"
// and its working folder is the data folder, which the server moves into at start), some
// other process, or a process this one may not look at.
PidHolder holder_of(pid_t pid, const fs::path& data_dir) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return PidHolder::Unknown;
  std::string name = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name != "postgres") return PidHolder::Other;
  struct stat cwd {};
  struct stat data {};
  if (stat((proc / "cwd").c_str(), &cwd) != 0 || stat(data_dir.c_str(), &data) != 0)
    return PidHolder::Unknown;
  return cwd.st_dev == data.st_dev && cwd.st_ino == data.st_ino ? PidHolder::OurServer : PidHolder::Other;
}

// Stops a server that an earlier run left running on the data folder (the run was killed
// before it could stop it): what its clean quit would have done.
void stop_leftover_server(pid_t pid, const fs::path& data_dir) {
  platform::log::warn(kTarget, "The database server of an earlier run (PID {}) still runs on {}; stopping it",
                      pid, data_dir.string());
  kill(pid, SIGINT);  // fast shutdown: sessions end, the server writes a checkpoint
  if (!wait_until_gone(pid, kLeftoverFastStop)) {
    kill(pid, SIGQUIT);  // immediate shutdown: the next start recovers from the log
    if (!wait_until_gone(pid, kLeftoverImmediateStop)) {
      throw std::runtime_error("The database server left running by an earlier run (process " +
                               std::to_string(pid) +
                               ") does not stop. End that process or restart the computer, then start "
                               "Zarvo again.");
    }
  }
  platform::log::warn(kTarget, "Stopped the database server left running by an earlier run");
}

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80)
      n = 0;
    else if (c >= 0xc2 && c <= 0xdf)
      n = 1;
    else if (c >= 0xe0 && c <= 0xef)
      n = 2;
    else if (c >= 0xf0 && c <= 0xf4)
      n = 3;
    else
      return false;
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    if (n >= 2) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
          (c == 0xf4 && c1 >= 0x90))
        return false;
    }
    i += n + 1;
  }
  return true;
}

std::filesystem::path user_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

std::filesystem::path zarvo_home() {
  if (const char* v = std::getenv("ZARVO_HOME"); v && is_utf8(v)) return std::filesystem::path(v);
  auto home = user_home_dir();
  if (home.empty()) throw std::runtime_error("Could not determine home directory");
  return home / ".zarvo";
}

void ensure_directories(const std::filesystem::path& home) {
  for (const char* name : {"pg", "data", "logs", "snapshots", "lib"}) {
    std::filesystem::create_directories(home / name);
  }
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<HomeLock> lock_home(const fs::path& home) {
  const fs::path path = home / kLockFileName;
  // Close-on-exec: a child (the database server above all) must never keep the lock
  // after this process ends.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error("Could not open " + path.string() + ": " + std::strerror(errno));
  auto lock = std::make_unique<HomeLock>(fd);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      throw std::runtime_error("Could not lock " + path.string() + ": " + std::strerror(errno));
    char buffer[32] = {};
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    std::string_view text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    int pid = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
    const bool named = !text.empty() && err == std::errc() && end == text.data() + text.size() && pid > 0;
    throw std::runtime_error("Zarvo is already running with the home folder " + home.string() +
                             (named ? " (process " + std::to_string(pid) + ")" : std::string()) +
                             ". Use the window that is open, or quit it before starting Zarvo again.");
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    platform::log::warn(kTarget, "Could not write this process's id into {}: {}", path.string(),
                        std::strerror(errno));
  return lock;
}

void cleanup_stale_pidfile(const std::filesystem::path& data_dir) {
  const auto pidfile = data_dir / "postmaster.pid";
  std::error_code ec;
  auto status = std::filesystem::symlink_status(pidfile, ec);
  if (ec || !std::filesystem::exists(status)) return;

  std::ifstream in(pidfile, std::ios::binary);
  std::stringstream buffer;
  if (in) buffer << in.rdbuf();
  if (!in || in.bad()) {
    platform::log::warn(kTarget, "Could not read {}: {} \u2014 proceeding", pidfile.string(),
                        std::strerror(errno ? errno : EIO));
    return;
  }
  std::string content = buffer.str();
  if (!is_utf8(content)) {
    platform::log::warn(kTarget, "Could not read {}: stream did not contain valid UTF-8 \u2014 proceeding",
                        pidfile.string());
    return;
  }
  std::string_view line(content);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.starts_with('+')) {
    line.remove_prefix(1);
    if (line.starts_with('-') || line.starts_with('+')) return;
  }
  std::int32_t pid = 0;
  auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), pid);
  if (line.empty() || err != std::errc() || end != line.data() + line.size()) return;

  if (pid > 0 && process_running(pid)) {
    switch (holder_of(pid, data_dir)) {
      case PidHolder::OurServer:
        stop_leftover_server(pid, data_dir);
        break;
      case PidHolder::Other:
        // The id was given to another process since (after a restart of the computer,
        // for instance): that process is left alone.
        platform::log::warn(
            kTarget, "Stale postmaster.pid (PID {} is not this home's database server) \u2014 removing {}",
            pid, pidfile.string());
        break;
      case PidHolder::Unknown:
        throw std::runtime_error("The database folder " + data_dir.string() +
                                 " is marked as in use by process " + std::to_string(pid) +
                                 ", which Zarvo may not look at. End that process or restart the computer, "
                                 "then start Zarvo again.");
    }
  } else {
    platform::log::warn(kTarget, "Stale postmaster.pid (PID {} not running) \u2014 removing {}", pid,
                        pidfile.string());
  }
  // A server that stopped removed the file itself.
  std::filesystem::remove(pidfile);
}

}  // namespace zarvo_desktop
