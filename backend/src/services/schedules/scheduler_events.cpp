/*
 * Keeps the scheduler's recent events in a mutex-guarded queue of bounded length and, apart from
 * it, the start time of the latest pass in one process-wide atomic.
 */
#include "services/schedules/scheduler_events.hpp"

#include <atomic>
#include <chrono>

namespace zarvo_backend::services::scheduler_events {

namespace {
std::atomic<std::int64_t> last_tick_at_ms{0};
}  // namespace

void SchedulerEventRing::record(SchedulerEventKind kind, std::optional<platform::Uuid> schedule_id,
                                std::optional<platform::Uuid> workflow_id, std::string message) {
  // Built before the lock is taken, so other threads wait only for the change to the queue.
  SchedulerEvent event{
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()), kind,
      schedule_id, workflow_id, std::move(message)};
  std::lock_guard lock(mutex_);
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

std::vector<SchedulerEvent> SchedulerEventRing::snapshot() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

std::shared_ptr<SchedulerEventRing> new_ring() {
  return std::make_shared<SchedulerEventRing>();
}

void store_last_tick_at(std::int64_t unix_ms) {
  // The value stands alone: relaxed order keeps the store atomic but orders no other memory.
  last_tick_at_ms.store(unix_ms, std::memory_order_relaxed);
}

std::int64_t last_tick_at() {
  return last_tick_at_ms.load(std::memory_order_relaxed);
}

}  // namespace zarvo_backend::services::scheduler_events
