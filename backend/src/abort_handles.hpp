#pragma once
// The stop sources of running agent tasks, by object id (a conversation's turn task
// under its session id), so that a task can be stopped from a request.

#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "platform/uuid.hpp"

namespace zarvo_backend {

class AbortHandles {
 public:
  // Registers a task's stop source; an earlier entry under the id is replaced without
  // stopping its task.
  void insert(const platform::Uuid& id, std::stop_source source) {
    std::lock_guard lock(mutex_);
    handles_.insert_or_assign(id, std::move(source));
  }
  // Registers the source unless a task is registered under the id already; false then.
  bool try_insert(const platform::Uuid& id, std::stop_source source) {
    std::lock_guard lock(mutex_);
    return handles_.try_emplace(id, std::move(source)).second;
  }
  // Takes the entry out for good, so that two callers never both get it.
  std::optional<std::stop_source> take(const platform::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::nullopt;
    std::stop_source source = std::move(it->second);
    handles_.erase(it);
    return source;
  }
  // Removes the entry only while it is still `source` (a newer task's handle stays).
  void remove_if_same(const platform::Uuid& id, const std::stop_source& source) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it != handles_.end() && it->second == source) handles_.erase(it);
  }
  bool contains(const platform::Uuid& id) {
    std::lock_guard lock(mutex_);
    return handles_.contains(id);
  }

 private:
  std::mutex mutex_;  // guards handles_
  std::unordered_map<platform::Uuid, std::stop_source> handles_;
};

}  // namespace zarvo_backend
