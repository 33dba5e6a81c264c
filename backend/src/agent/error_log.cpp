/*
 * Collects entries under one mutex, so a push that races with a drain lands wholly in one batch.
 */
#include "agent/error_log.hpp"

namespace zarvo_backend::agent::error_log {

void ConversationErrorLog::push(ErrorEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<ErrorEntry> ConversationErrorLog::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(entries_, {});
}

}  // namespace zarvo_backend::agent::error_log
