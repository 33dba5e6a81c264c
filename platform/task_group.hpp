#pragma once
// A group of tasks that run on threads of their own and are collected as they finish, and a
// counting semaphore whose wait can be stopped.
//
//   platform::TaskGroup<int> group;
//   group.spawn([](std::stop_token stop) { return work(stop); });
//   while (auto done = group.join_next())
//     if (auto* value = std::get_if<int>(&*done)) use(*value);
//     else report(std::get<platform::LostMember>(*done).error);
//
// Every member gets the group's one stop token. A member that throws is reported by
// join_next as a lost member with the exception's text. At most `max_threads` members run at
// once; the others wait in spawn order until a thread is free. Destroying the group asks every
// member to stop, drops the members that have not started and waits for the running ones.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// A member that did not return: what it threw.
struct LostMember {
  std::string error;
};

template <class T>
class TaskGroup {
 public:
  using Body = std::function<T(std::stop_token)>;
  using Joined = std::variant<T, LostMember>;

  static constexpr std::size_t kDefaultMaxThreads = 64;

  explicit TaskGroup(std::size_t max_threads = kDefaultMaxThreads)
      : max_threads_(max_threads ? max_threads : 1) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      pending_.clear();
    }
    stop_.request_stop();
    work_ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Queues a member; it starts at once when fewer than `max_threads` members run.
  void spawn(Body body) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(body));
    ++unjoined_;
    // An idle thread counts as idle until it has taken a member, so members spawned one after
    // another may all have woken the same few: past those, a member that no idle thread will
    // take gets a thread of its own while fewer than `max_threads` exist.
    if (idle_ > 0) work_ready_.notify_one();
    if (pending_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { serve(); });
  }

  // The next member to finish, in finish order; none when every member was joined.
  std::optional<Joined> join_next() {
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [&] { return !finished_.empty() || unjoined_ == 0; });
    if (finished_.empty()) return std::nullopt;
    Joined out = std::move(finished_.front());
    finished_.pop_front();
    --unjoined_;
    return out;
  }

  // Members spawned and not joined yet.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return unjoined_;
  }

  void request_stop() { stop_.request_stop(); }
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  // One thread: runs queued members until the group closes.
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      work_ready_.wait(lock, [&] { return closing_ || !pending_.empty(); });
      --idle_;
      if (closing_) return;
      Body body = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      std::optional<Joined> result;
      try {
        result.emplace(std::in_place_index<0>, body(stop_.get_token()));
      } catch (const std::exception& e) {
        result.emplace(LostMember{e.what()});
      } catch (...) {
        result.emplace(LostMember{"unknown exception"});
      }
      body = nullptr;  // what the member captured goes before it counts as finished
      lock.lock();
      finished_.push_back(std::move(*result));
      finished_cv_.notify_all();
    }
  }

  const std::size_t max_threads_;
  std::stop_source stop_;
  mutable std::mutex mutex_;  // guards pending_, finished_, unjoined_, idle_, closing_, threads_
  std::condition_variable work_ready_;
  std::condition_variable finished_cv_;
  std::deque<Body> pending_;
  std::deque<Joined> finished_;
  std::size_t unjoined_ = 0;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// A counting semaphore: acquire waits for a free permit or for the stop token.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}

  // True with a permit taken; false once `stop` has fired, even when a permit is free (the stop
  // itself may have freed it).
  bool acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait(lock, stop, [&] { return available_ > 0; })) return false;
    if (stop.stop_requested()) {
      freed_.notify_one();  // the permit stays for another waiter
      return false;
    }
    --available_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++available_;
    }
    freed_.notify_one();
  }
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  mutable std::mutex mutex_;  // guards available_
  std::condition_variable_any freed_;
  std::size_t available_;
};

// One permit of a shared semaphore, given back when the holder goes.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  Permit(Permit&& o) noexcept : semaphore_(std::move(o.semaphore_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      semaphore_ = std::move(o.semaphore_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Waits for a permit of `semaphore`; none when `stop` fired first.
  static std::optional<Permit> acquire(const std::shared_ptr<Semaphore>& semaphore, std::stop_token stop) {
    if (!semaphore->acquire(std::move(stop))) return std::nullopt;
    return Permit(semaphore);
  }
  void release() {
    if (auto s = std::exchange(semaphore_, nullptr)) s->release();
  }

 private:
  std::shared_ptr<Semaphore> semaphore_;
};

}  // namespace platform
