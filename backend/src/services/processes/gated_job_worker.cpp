/*
 * Drives a queue worker that runs one job at a time under a permit of the process gate. Each pass
 * claims a job, records a process row for it, waits for a permit, runs the job and gives the
 * permit back. run() repeats passes until the stop token fires and picks the pause between them
 * from the pass's result. A job that was claimed but could not start is handed back to its queue
 * or failed.
 */
#include "services/processes/gated_job_worker.hpp"

#include <condition_variable>
#include <mutex>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::gated_job_worker {

using error::AppError;
namespace gate_ns = process_gate;

// The predicate stays false, so a spurious wake-up does not end the wait early; only the time
// limit or the stop token does. Returns false when a stop was requested, before or during the
// wait.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
  if (stop.stop_requested()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

PassResult run_pass(const Worker& w, std::stop_token stop) {
  if (w.upkeep) w.upkeep(stop);
  // Checked before the claim, so a stop during upkeep takes no job off the queue. Upkeep itself
  // also runs while the worker is paused.
  if (stop.stop_requested()) return PassResult::Stopped;
  if (w.paused && w.paused()) return PassResult::Paused;

  std::unique_ptr<ClaimedJob> job;
  try {
    job = w.claim();
  } catch (const AppError& e) {
    platform::log::error(w.log_target, "{}dequeue failed: {}", w.log_prefix, e.display());
    return PassResult::ClaimFailed;
  } catch (const std::exception& e) {
    platform::log::error(w.log_target, "{}dequeue failed: {}", w.log_prefix, e.what());
    return PassResult::ClaimFailed;
  }
  if (!job) return PassResult::Empty;

  platform::Uuid process_id;
  try {
    process_id =
        w.gate->enqueue(*w.pool, w.user_id, w.kind, std::nullopt, job->label(), std::nullopt, job->detail());
  } catch (const AppError& e) {
    // Without a process row there is no permit: the job waits in its queue.
    platform::log::warn(w.log_target, "{}process enqueue failed: {}", w.log_prefix, e.display());
    try {
      job->requeue_unstarted();
    } catch (const std::exception& r) {
      platform::log::error(w.log_target, "{}requeue failed: {}", w.log_prefix, r.what());
    }
    return PassResult::ClaimFailed;
  }

  std::optional<gate_ns::ProcessPermit> permit;
  try {
    permit.emplace(w.gate->acquire_or_fail_unstarted(*w.pool, process_id, stop));
  } catch (const gate_ns::AcquireCancelled&) {
    // A stop while waiting for the permit is not the job's fault, so it goes back to the queue
    // instead of being failed.
    try {
      job->requeue_unstarted();
    } catch (const std::exception& r) {
      platform::log::error(w.log_target, "{}requeue failed: {}", w.log_prefix, r.what());
    }
    return PassResult::Stopped;
  } catch (const AppError& e) {
    platform::log::warn(w.log_target, "{}gate acquire failed: {}", w.log_prefix, e.display());
    try {
      // A database failure says nothing about the job, so its process row is failed, the job is
      // requeued and the loop pauses. Any other AppError ends the job for good.
      if (e.kind() == AppError::Kind::Database) {
        gate_ns::fail_queued_process(*w.pool, process_id, e.display());
        job->requeue_unstarted();
        return PassResult::ClaimFailed;
      }
      // The process left the queue before it started: the user stopped it.
      job->fail_unstarted(kCancelledBeforeStartText);
    } catch (const std::exception& r) {
      platform::log::error(w.log_target, "{}recording the cancel failed: {}", w.log_prefix, r.what());
    }
    return PassResult::Ran;
  }

  JobResult result;
  try {
    result = job->run(stop);
  } catch (const std::exception& e) {
    const std::string text = [&] {
      if (const auto* app = dynamic_cast<const AppError*>(&e)) return app->display();
      return std::string(e.what());
    }();
    platform::log::error(w.log_target, "{}unexpected loop error: {}", w.log_prefix, text);
    permit->outcome = gate_ns::PermitOutcome::Failed;
    // The permit is destroyed before the pause, so other workloads need not wait for it; the
    // outcome has to be set on it first.
    permit.reset();
    sleep_for(stop, w.error_pause);
    return PassResult::Ran;
  }
  // Only a Failed result marks the process failed; Interrupted and Retry count as done here and
  // differ only in what follows.
  permit->outcome =
      result.kind == JobResult::Kind::Failed ? gate_ns::PermitOutcome::Failed : gate_ns::PermitOutcome::Done;
  permit.reset();
  if (result.kind == JobResult::Kind::Interrupted) return PassResult::Stopped;
  if (result.kind == JobResult::Kind::Retry) sleep_for(stop, result.retry_wait);
  return PassResult::Ran;
}

// After Ran the next pass starts at once, so a full queue is drained without waiting. Empty and
// Paused wait the poll interval, ClaimFailed the error pause.
void run(const Worker& w, std::stop_token stop) {
  while (!stop.stop_requested()) {
    PassResult r = PassResult::Stopped;
    try {
      r = run_pass(w, stop);
    } catch (const std::exception& e) {
      platform::log::error(w.log_target, "{}unexpected loop error: {}", w.log_prefix, e.what());
      // Reached by what run_pass lets through, such as an exception from upkeep; treating it as a
      // failed claim brings the pause that keeps a lasting error from spinning the loop.
      r = PassResult::ClaimFailed;
    }
    switch (r) {
      case PassResult::Paused:
      case PassResult::Empty:
        sleep_for(stop, w.poll_interval);
        break;
      case PassResult::ClaimFailed:
        sleep_for(stop, w.error_pause);
        break;
      case PassResult::Ran:
      case PassResult::Stopped:
        break;
    }
  }
}

}  // namespace zarvo_backend::services::gated_job_worker
