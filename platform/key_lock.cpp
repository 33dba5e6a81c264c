#include "platform/key_lock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/busy_keys.hpp"

namespace platform::key_locks {

namespace {

struct Waiter {
  std::uint64_t id;
  KeyMode mode;
};

struct Callback {
  KeyMode mode;
  std::function<void()> ready;
};

struct KeyState {
  std::size_t shared = 0;
  bool exclusive = false;
  std::deque<Waiter> queue;
  std::vector<Callback> callbacks;
  bool unused() const { return shared == 0 && !exclusive && queue.empty() && callbacks.empty(); }
};

struct Registry {
  std::mutex mutex;  // guards keys and next_id
  std::condition_variable_any changed;
  std::unordered_map<std::string, KeyState> keys;
  std::uint64_t next_id = 0;
};

Registry& registry() {
  // Never destroyed: detached work may give a key back while the process exits.
  static auto* r = new Registry;
  return *r;
}

bool compatible(const KeyState& s, KeyMode mode) {
  return mode == KeyMode::Shared ? !s.exclusive : !s.exclusive && s.shared == 0;
}

// Whether the waiter `id` may take the key now: the holders allow it and nobody before it in
// the queue would be passed (shared waiters pass only shared ones).
bool turn_of(const KeyState& s, std::uint64_t id, KeyMode mode) {
  if (!compatible(s, mode)) return false;
  for (const auto& w : s.queue) {
    if (w.id == id) return true;
    if (mode == KeyMode::Exclusive || w.mode == KeyMode::Exclusive) return false;
  }
  return true;
}

void hold(KeyState& s, KeyMode mode) {
  if (mode == KeyMode::Shared)
    ++s.shared;
  else
    s.exclusive = true;
}

// The callbacks the key's state now allows, taken out of it.
std::vector<std::function<void()>> due_callbacks(KeyState& s) {
  std::vector<std::function<void()>> due;
  auto keep = std::partition(s.callbacks.begin(), s.callbacks.end(),
                             [&](const Callback& c) { return !compatible(s, c.mode); });
  for (auto it = keep; it != s.callbacks.end(); ++it) due.push_back(std::move(it->ready));
  s.callbacks.erase(keep, s.callbacks.end());
  return due;
}

// Wakes the waiters and runs the callbacks after a change of `key`. Takes the lock.
void settle(Registry& r, std::unique_lock<std::mutex>& lock, const std::string& key) {
  std::vector<std::function<void()>> due;
  if (auto it = r.keys.find(key); it != r.keys.end()) {
    due = due_callbacks(it->second);
    if (it->second.unused()) r.keys.erase(it);
  }
  lock.unlock();
  r.changed.notify_all();
  for (auto& ready : due) ready();
}

}  // namespace

bool try_take(const std::string& key, KeyMode mode) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& s = r.keys[key];
  if (!compatible(s, mode) || std::any_of(s.queue.begin(), s.queue.end(), [&](const Waiter& w) {
        return mode == KeyMode::Exclusive || w.mode == KeyMode::Exclusive;
      })) {
    if (s.unused()) r.keys.erase(key);
    return false;
  }
  hold(s, mode);
  return true;
}

bool take(const std::string& key, KeyMode mode, std::stop_token stop) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  const std::uint64_t id = ++r.next_id;
  r.keys[key].queue.push_back({id, mode});
  const bool got = r.changed.wait(lock, stop, [&] { return turn_of(r.keys[key], id, mode); });
  auto& s = r.keys[key];
  s.queue.erase(std::find_if(s.queue.begin(), s.queue.end(), [&](const Waiter& w) { return w.id == id; }));
  if (got && !stop.stop_requested()) {
    hold(s, mode);
    lock.unlock();
    r.changed.notify_all();  // a shared waiter behind this one may go too
    return true;
  }
  settle(r, lock, key);  // the waiters behind this one move up
  return false;
}

bool wait_free(const std::string& key, KeyMode mode, std::stop_token stop) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  const bool free = r.changed.wait(lock, stop, [&] {
    auto it = r.keys.find(key);
    return it == r.keys.end() || compatible(it->second, mode);
  });
  return free && !stop.stop_requested();
}

void give_back(const std::string& key, KeyMode mode) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.keys.find(key);
  if (it == r.keys.end()) return;
  if (mode == KeyMode::Shared) {
    if (it->second.shared > 0) --it->second.shared;
  } else {
    it->second.exclusive = false;
  }
  settle(r, lock, key);
}

void when_free(const std::string& key, KeyMode mode, std::function<void()> ready) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  auto& s = r.keys[key];
  if (compatible(s, mode)) {
    if (s.unused()) r.keys.erase(key);
    lock.unlock();
    ready();
    return;
  }
  s.callbacks.push_back({mode, std::move(ready)});
}

namespace {
thread_local std::optional<KeyBusy> met_here;
thread_local bool to_caller = false;
}  // namespace

BusyKeysToCaller::BusyKeysToCaller() : was_(std::exchange(to_caller, true)) {}

BusyKeysToCaller::~BusyKeysToCaller() {
  to_caller = was_;
}

bool busy_keys_go_to_caller() {
  return to_caller;
}

void note_met(const KeyBusy& busy) {
  met_here = busy;
}

std::optional<KeyBusy> take_met() {
  return std::exchange(met_here, std::nullopt);
}

std::size_t users(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.keys.find(key);
  if (it == r.keys.end()) return 0;
  return it->second.shared + (it->second.exclusive ? 1 : 0) + it->second.queue.size();
}

}  // namespace platform::key_locks
