#pragma once
// A bounded executor for one kind of long work (tool calls, imports, searches): at most
// `max_running` items run at once, each on a thread of the executor; the others wait in a
// queue in arrival order and hold no thread while they wait. Threads start as work comes
// and stay for the executor's life.
//
//   static platform::Executor searches({.name = "search", .max_running = 4});
//   if (!searches.post([](std::stop_token stop) { work(stop); })) refuse();  // queue full
//
// Every item gets the executor's stop token, which fires when the executor is destroyed;
// items still queued then are dropped without running.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class Executor {
 public:
  struct Options {
    std::string name;
    std::size_t max_running = 4;
    std::size_t max_queued = 10'000;
  };
  using Work = std::function<void(std::stop_token)>;

  explicit Executor(Options options);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  ~Executor();

  // Queues `work`; false (and `work` dropped) when `max_queued` items already wait. An
  // exception escaping `work` is logged.
  bool post(Work work);

  const Options& options() const { return options_; }
  std::size_t running() const;
  std::size_t queued() const;
  // The most items that ran at once.
  std::size_t peak_running() const;

 private:
  void serve();

  const Options options_;
  std::stop_source stop_;
  mutable std::mutex mutex_;  // guards queue_, running_, idle_, peak_, closing_, threads_
  std::condition_variable work_ready_;
  std::deque<Work> queue_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  std::size_t peak_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform
