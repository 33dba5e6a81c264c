#pragma once
// Background work: a thread with a stop token.
//
//   platform::Task task([](std::stop_token stop) { while (!stop.stop_requested()) work(); });
//   task.join();   // or let the handle go
//
// Dropping the handle asks the thread to stop and lets it finish on its own: the
// dropping thread never waits. Work that must be awaited calls join() first.

#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

namespace platform {

class Task {
 public:
  Task() = default;
  template <class F>
  explicit Task(F&& body) : thread_(std::forward<F>(body)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Task() { release(); }

  void request_stop() { thread_.request_stop(); }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }
  bool joinable() const { return thread_.joinable(); }
  // Waits until the body has returned.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void release() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.detach();
  }

  std::jthread thread_;
};

// Logs what escaped the body of a detached task (at error level; `what` is the exception's
// text or "an unknown exception").
void log_escaped_task_failure(std::string_view what) noexcept;

// Starts `body` on a thread of its own that nobody waits for or stops: work that must
// finish even when its starter has gone. The body owns what it uses. An exception that
// escapes the body is logged and ends only that thread, never the process. Throws
// std::system_error when the thread cannot be started (the body is then not run).
template <class F>
void spawn_detached(F&& body) {
  std::thread([body = std::forward<F>(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log_escaped_task_failure(e.what());
    } catch (...) {
      log_escaped_task_failure("an unknown exception");
    }
  }).detach();
}

}  // namespace platform
