#pragma once
// Keyed locks inside the process: one entity type's import, one connector's upsert. Waiters
// queue on the key in arrival order and hold nothing else while they wait; a key is held
// shared (many holders) or exclusive (one).
//
//   if (!platform::key_locks::take(key, KeyMode::Exclusive, stop)) return;  // stopped
//   ... work ...
//   platform::key_locks::give_back(key, KeyMode::Exclusive);
//
// The database's advisory lock of the same key (platform::pg::with_key_lock) covers other
// processes; this registry lets the ones of this process wait without a connection.

#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

namespace platform {

enum class KeyMode { Shared, Exclusive };

// Thrown where work meets a key that other work holds while it holds a connection: the
// connection goes back (the transaction is rolled back), the work waits for the key off the
// connection and runs again.
class KeyBusy : public std::runtime_error {
 public:
  // `elsewhere`: another process holds it (this process's registry cannot say when it frees).
  KeyBusy(std::string key, KeyMode mode, bool elsewhere)
      : std::runtime_error(key + " is busy with other work"),
        key_(std::move(key)),
        mode_(mode),
        elsewhere_(elsewhere) {}
  const std::string& key() const { return key_; }
  KeyMode mode() const { return mode_; }
  bool elsewhere() const { return elsewhere_; }

 private:
  std::string key_;
  KeyMode mode_;
  bool elsewhere_;
};

namespace key_locks {

// Takes the key when nobody holds it in a conflicting mode and nobody queues before.
bool try_take(const std::string& key, KeyMode mode);
// Queues on the key and takes it in turn; false once `stop` fired (the place in the queue is
// given up).
bool take(const std::string& key, KeyMode mode, std::stop_token stop);
void give_back(const std::string& key, KeyMode mode);
// Runs `ready` (once, on the thread that frees it, or here when it is free now) when the key
// could be taken in `mode`. It must not block; it does not take the key.
void when_free(const std::string& key, KeyMode mode, std::function<void()> ready);
// Holders and waiters of the key (0 when unknown).
std::size_t users(const std::string& key);

}  // namespace key_locks

// A key taken for the life of the guard.
class KeyGuard {
 public:
  KeyGuard() = default;
  KeyGuard(std::string key, KeyMode mode) : key_(std::move(key)), mode_(mode), held_(true) {}
  KeyGuard(KeyGuard&& o) noexcept
      : key_(std::move(o.key_)), mode_(o.mode_), held_(std::exchange(o.held_, false)) {}
  KeyGuard& operator=(KeyGuard&& o) noexcept {
    if (this != &o) {
      release();
      key_ = std::move(o.key_);
      mode_ = o.mode_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  ~KeyGuard() { release(); }
  void release() {
    if (std::exchange(held_, false)) key_locks::give_back(key_, mode_);
  }
  const std::string& key() const { return key_; }
  KeyMode mode() const { return mode_; }

 private:
  std::string key_;
  KeyMode mode_ = KeyMode::Exclusive;
  bool held_ = false;
};

}  // namespace platform
