#pragma once
// Collects the log lines emitted (by any thread) while it lives.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace zarvo_test {

class LogCapture {
 public:
  LogCapture() {
    id_ = platform::log::add_observer([this](platform::log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { platform::log::remove_observer(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines holding `text`.
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool contains(std::string_view text) { return count(text) > 0; }
  // Every line so far, one per line: what a failed check prints.
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) {
      out += l;
      if (!l.ends_with('\n')) out += '\n';
    }
    return out;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace zarvo_test
