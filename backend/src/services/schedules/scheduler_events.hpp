#pragma once
// The scheduler's recent history: the latest 200 events of its loop, its sweeps, its runs and the
// claim releases, shared by all users and kept in memory only, so that the UI can tell why a
// schedule did or did not fire. One ring per process, held by AppState.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "models/workflows/workflow_schedule.hpp"

namespace zarvo_backend::services::scheduler_events {

using models::workflow::SchedulerEvent;
using models::workflow::SchedulerEventKind;

inline constexpr std::size_t kCapacity = 200;

class SchedulerEventRing {
 public:
  // Appends an event stamped with the current time, dropping the oldest beyond the capacity.
  void record(SchedulerEventKind kind, std::optional<platform::Uuid> schedule_id,
              std::optional<platform::Uuid> workflow_id, std::string message);
  // A copy of the ring, oldest first.
  std::vector<SchedulerEvent> snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards events_
  std::deque<SchedulerEvent> events_;
};

std::shared_ptr<SchedulerEventRing> new_ring();

// Unix time in milliseconds (UTC) at which the scheduler's latest pass began; 0 before the first
// pass. One word for the whole process, written by the loop and read by the status route.
void store_last_tick_at(std::int64_t unix_ms);
std::int64_t last_tick_at();

}  // namespace zarvo_backend::services::scheduler_events
