#pragma once
// The loop of a background worker that drains a job table one job at a time under the process
// gate: between jobs its own upkeep, then the pause switch, the claim of one job, the process
// row and the permit, the job, and the wait before a retry. The rules that keep it sound:
//
// - A job never runs without a permit. When the process row cannot be made, the job goes back
//   to its queue and the worker waits 5 s; when the user stopped the queued process (acquire
//   refused), the job ends failed with "Cancelled by user before start".
// - A retry's wait runs after the permit has been let go, so other workloads use the slot.
// - Every sleep ends when the stop token fires; a stop while the job runs leaves the job to
//   the worker's next start (the worker finds it running and queues it again).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/json/value.hpp>

#include "platform/uuid.hpp"
#include "services/processes/process_gate.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::gated_job_worker {

inline constexpr const char* kCancelledBeforeStartText = "Cancelled by user before start";

// How a job's run ended, as far as the loop cares.
struct JobResult {
  enum class Kind {
    Done,         // finished (and recorded)
    Retry,        // recorded as queued again; wait `retry_wait` before the next claim
    Failed,       // recorded as failed for good
    Interrupted,  // the stop token fired; nothing recorded
  };
  Kind kind = Kind::Done;
  std::chrono::milliseconds retry_wait{0};
};

// One claimed job, in the state its table calls running.
class ClaimedJob {
 public:
  virtual ~ClaimedJob() = default;
  // The process row's label and detail.
  virtual std::string label() = 0;
  virtual std::optional<boost::json::value> detail() = 0;
  // Runs the job and records its outcome. An exception means the recording itself failed.
  virtual JobResult run(std::stop_token stop) = 0;
  // Ends the job failed with `reason` without running it.
  virtual void fail_unstarted(const std::string& reason) = 0;
  // Puts the job back in the queue as it was claimed (attempts unchanged).
  virtual void requeue_unstarted() = 0;
};

struct Worker {
  std::shared_ptr<platform::pg::Pool> pool;
  std::shared_ptr<process_gate::ProcessGate> gate;
  process_gate::ProcessKind kind = process_gate::ProcessKind::RagIndexing;
  platform::Uuid user_id;
  // "[rag-ingest] " and the like: the start of every line the loop logs.
  std::string log_prefix;
  std::string log_target;
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  std::chrono::milliseconds error_pause{std::chrono::seconds(5)};
  // Run at the start of every pass (sweeps, scans); never while a job runs.
  std::function<void(std::stop_token)> upkeep;
  // True while the worker must not claim.
  std::function<bool()> paused;
  // One job, or none when the queue is empty. Throws AppError when the claim fails.
  std::function<std::unique_ptr<ClaimedJob>()> claim;
};

// Sleeps `d` unless `stop` fires first; false when it fired.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d);

// Runs passes until `stop` fires. Never throws.
void run(const Worker& worker, std::stop_token stop);

// One pass: the upkeep, the pause switch, at most one job. Answers what the pass did, for the
// loop and for tests that drive single passes.
enum class PassResult { Paused, Empty, ClaimFailed, Ran, Stopped };
PassResult run_pass(const Worker& worker, std::stop_token stop);

}  // namespace zarvo_backend::services::gated_job_worker
