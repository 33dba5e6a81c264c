#include "home.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/log.hpp"

namespace zarvo_desktop {

namespace {
constexpr std::string_view kTarget = "zarvo_desktop";
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80) n = 0;
    else if (c >= 0xc2 && c <= 0xdf) n = 1;
    else if (c >= 0xe0 && c <= 0xef) n = 2;
    else if (c >= 0xf0 && c <= 0xf4) n = 3;
    else return false;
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

  // Signal 0 delivers nothing; it only asks whether the process exists. A refusal
  // (EPERM) means it exists but belongs to someone else: it is alive.
  if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
    throw std::runtime_error("Embedded Postgres already running as PID " + std::to_string(pid) + " (per " +
                             pidfile.string() +
                             "). Quit that process before starting the development build, or stop it with "
                             "the development tooling's stop target.");
  }
  platform::log::warn(kTarget, "Stale postmaster.pid (PID {} not running) \u2014 removing {}", pid,
                      pidfile.string());
  std::filesystem::remove(pidfile);
}

}  // namespace zarvo_desktop
