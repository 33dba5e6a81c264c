/*
 * Gives a browser test its own registry over a fresh temporary folder, and lets it check from
 * outside, through Linux's /proc, which processes run and how they were started. A test takes the
 * browser's pid from a session and passes it to the /proc readers. Processes end some time after
 * the call that ends them, so checks that they are gone go through the polling helper.
 */
#pragma once
// Helpers of the browser tests: a registry over a temporary browser folder, and what /proc
// tells of the browser's processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/uuid.hpp"
#include "services/browser/browser_session.hpp"

namespace zarvo_browser_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("zarvo-browser-" + platform::Uuid::v4().str());
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline zarvo_backend::services::browser::LaunchSettings test_settings() {
  auto s = zarvo_backend::services::browser::launch_settings_from_environment();
  s.call_limit = std::chrono::seconds(15);
  return s;
}

// Member order matters: the folder exists before its path is copied and the registry is built on
// it. Destruction runs backwards, so the fixture lets go of the registry before the folder is
// removed.
struct RegistryFixture {
  TempDir temp;
  fs::path dir = temp.path;
  std::shared_ptr<zarvo_backend::services::browser::BrowserSessionRegistry> registry;
  explicit RegistryFixture(zarvo_backend::services::browser::LaunchSettings settings = test_settings())
      : registry(std::make_shared<zarvo_backend::services::browser::BrowserSessionRegistry>(dir, settings)) {}
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string command_line(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel separates the arguments with NUL bytes; as spaces they can be searched and printed.
  for (auto& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// A line's value of /proc/<pid>/status ("Seccomp" -> "2").
inline std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) {
      auto v = line.substr(name.size() + 1);
      return v.substr(v.find_first_not_of(" \t"));
    }
  return {};
}

inline uid_t uid_of(pid_t pid) {
  // The Uid line lists several ids, the real one first; stoul stops at the tab after it.
  return static_cast<uid_t>(std::stoul(status_field(pid, "Uid")));
}

// The live processes (zombies left out) whose process group is `group`.
inline std::set<pid_t> group_of(pid_t group) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(e.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one: in "12 (a) b) S 1 12" the text read from close + 2 is "S 1
    // 12".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z") out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, so a condition met during the final sleep still counts.
  return done();
}

}  // namespace zarvo_browser_test
