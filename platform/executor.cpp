#include "platform/executor.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace platform {

Executor::Executor(Options options) : options_(std::move(options)) {}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  stop_.request_stop();
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

bool Executor::post(Work work) {
  std::lock_guard lock(mutex_);
  if (closing_ || queue_.size() >= options_.max_queued) return false;
  queue_.push_back(std::move(work));
  // An idle thread counts as idle until it has taken an item, so items posted one after another
  // may all have woken the same few: past those, an item that no idle thread will take gets a
  // thread of its own while the executor has fewer than its limit.
  if (idle_ > 0) work_ready_.notify_one();
  if (queue_.size() > idle_ && threads_.size() < std::max<std::size_t>(options_.max_running, 1))
    threads_.emplace_back([this] { serve(); });
  return true;
}

void Executor::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    work_ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    --idle_;
    if (closing_) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    peak_ = std::max(peak_, ++running_);
    lock.unlock();
    try {
      work(stop_.get_token());
    } catch (const std::exception& e) {
      log::error("platform::executor", "work of the {} executor failed: {}", options_.name, e.what());
    } catch (...) {
      log::error("platform::executor", "work of the {} executor failed", options_.name);
    }
    work = nullptr;  // what the item captured goes before it counts as done
    lock.lock();
    --running_;
  }
}

std::size_t Executor::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t Executor::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t Executor::peak_running() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace platform
