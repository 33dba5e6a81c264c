#pragma once
// The stop sources of running agent tasks, by object id (a conversation's turn task
// under its session id), so that a task can be stopped from a request.
//
// A task's entry stays until the task itself removes it at its end: a task asked to stop
// still stores what it finished before it ends, and a new task for the same id waits for
// that instead of running beside it.

#include <chrono>
#include <condition_variable>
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
    {
      std::lock_guard lock(mutex_);
      handles_.insert_or_assign(id, std::move(source));
    }
    changed_.notify_all();
  }
  // Registers the source unless a task is registered under the id already; false then. A
  // registered task that was asked to stop is waited for, up to `stopping_wait`, since it is
  // still finishing; false when it has not ended by then.
  bool try_insert(const platform::Uuid& id, std::stop_source source,
                  std::chrono::milliseconds stopping_wait = std::chrono::milliseconds(0)) {
    std::unique_lock lock(mutex_);
    const bool settled = changed_.wait_for(lock, stopping_wait, [&] {
      auto it = handles_.find(id);
      return it == handles_.end() || !it->second.stop_requested();
    });
    if (!settled) return false;
    return handles_.try_emplace(id, std::move(source)).second;
  }
  // Asks the task registered under the id to stop; its entry stays until the task ends. True
  // when this call made the request (none registered, or asked before: false), so that two
  // callers never both stop it.
  bool request_stop(const platform::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    return it != handles_.end() && it->second.request_stop();
  }
  // Takes the entry out for good, so that two callers never both get it.
  std::optional<std::stop_source> take(const platform::Uuid& id) {
    std::optional<std::stop_source> out;
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(id);
      if (it == handles_.end()) return std::nullopt;
      out = std::move(it->second);
      handles_.erase(it);
    }
    changed_.notify_all();
    return out;
  }
  // Removes the entry only while it is still `source` (a newer task's handle stays).
  void remove_if_same(const platform::Uuid& id, const std::stop_source& source) {
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(id);
      if (it == handles_.end() || it->second != source) return;
      handles_.erase(it);
    }
    changed_.notify_all();
  }
  bool contains(const platform::Uuid& id) {
    std::lock_guard lock(mutex_);
    return handles_.contains(id);
  }
  // Whether a task is registered under the id and was not asked to stop.
  bool running(const platform::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    return it != handles_.end() && !it->second.stop_requested();
  }

 private:
  std::mutex mutex_;  // guards handles_
  std::condition_variable changed_;
  std::unordered_map<platform::Uuid, std::stop_source> handles_;
};

}  // namespace zarvo_backend
