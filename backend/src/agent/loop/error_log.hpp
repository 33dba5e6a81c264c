#pragma once
// The failed tool calls of one iteration, shared through the tool context and drained
// into the next iteration's error block.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo_backend::agent::context_assembly {
struct NextTurnContext;
}

namespace zarvo_backend::agent::error_log {

// A detail longer than this many bytes is cut in the error block.
inline constexpr std::size_t kMaxDetailBytes = 2000;

struct ErrorEntry {
  std::string label;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> iteration;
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

std::shared_ptr<ConversationErrorLog> new_error_log();

// "⚠️ n error(s) from previous iteration:" and the numbered entries, each detail cut to
// 2000 bytes at a character boundary.
std::string format_entries(const std::vector<ErrorEntry>& entries);

// Takes every entry out of the log and, when there was one, inserts the "error_log" block
// (an error result) into the context.
void inject_error_log(context_assembly::NextTurnContext& context, ConversationErrorLog& log);

}  // namespace zarvo_backend::agent::error_log
