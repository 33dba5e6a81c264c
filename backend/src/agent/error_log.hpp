#pragma once
// The failed tool calls of one iteration, shared through the tool context and drained
// into the next iteration's error block.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarvo_backend::agent::error_log {

struct ErrorEntry {
  std::string label;
  std::string message;
  std::string detail;
  std::uint32_t iteration = 0;
  bool operator==(const ErrorEntry&) const = default;
};

class ConversationErrorLog {
 public:
  void push(ErrorEntry entry);
  // Every entry so far, leaving the log empty.
  std::vector<ErrorEntry> drain();

 private:
  std::mutex mutex_;  // guards entries_
  std::vector<ErrorEntry> entries_;
};

}  // namespace zarvo_backend::agent::error_log
