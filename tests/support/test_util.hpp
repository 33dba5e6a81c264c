#pragma once
// Small helpers shared by the tests: temporary folders and whole files, environment
// variables set for one scope, and the log lines emitted while an object lives.

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.hpp"

namespace zarvo_test {

// The room /dev/shm must have left for a test to put a PostgreSQL cluster there.
inline constexpr std::uintmax_t kMemoryFolderRoom = 4ull << 30;

// Whether /dev/shm has room for one more cluster.
inline bool memory_folder_has_room() {
  std::error_code ec;
  const auto room = std::filesystem::space("/dev/shm", ec);
  return !ec && room.available >= kMemoryFolderRoom;
}

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
  // Asks for the folder in memory (under /dev/shm, when that has room): for a program's home,
  // whose PostgreSQL cluster on a disk waits on every sync (initdb's, each CREATE and DROP
  // DATABASE's checkpoint). A killed process leaves the same files on either.
  struct InMemory {};

  std::filesystem::path path;
  TempDir() : TempDir("/tmp") {}
  explicit TempDir(InMemory) : TempDir(memory_folder_has_room() ? "/dev/shm" : "/tmp") {}
  explicit TempDir(const std::filesystem::path& parent) {
    std::string tmpl = (parent / "zarvo-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Writes `text` to the file `p` whole, creating its missing parent folders.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The whole file `p` (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets (or, with nullptr, unsets) an environment variable until the end of the scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Collects the lines logged (through the filter `filter`) while it lives.
class LogLines {
 public:
  explicit LogLines(const char* filter = "debug") {
    platform::log::set_uninstalled_filter(*platform::log::Filter::parse(filter));
    id_ = platform::log::add_observer([this](platform::log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() {
    platform::log::remove_observer(id_);
    platform::log::set_uninstalled_filter(platform::log::Filter::default_info());
  }
  std::vector<std::string> matching(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  int count(const std::string& needle) const { return static_cast<int>(matching(needle).size()); }

 private:
  int id_;
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace zarvo_test
