#pragma once
// The document conversion worker: the one task that drains `smart_ingest_jobs`, oldest job
// first, one job at a time under a process-gate permit of kind "smart_ingest". A job's outcome
// is recorded in its row: succeeded; queued again with its attempts raised, after a wait of
// 2^attempts seconds spent without the permit; or failed once its attempts are used up. A
// user's stop of the extraction, and the refusal of a locked output, end the job failed at
// once: neither is retried.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/json/value.hpp>

#include "models/ingest/smart_ingest.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "services/ingest/smart_ingest_engine.hpp"
#include "services/ingest/smart_ingest_youtube_engine.hpp"
#include "services/processes/gated_job_worker.hpp"

namespace platform::pg {
class Pool;
}
namespace zarvo_backend::services::process_gate {
class ProcessGate;
}

namespace zarvo_backend::services::smart_ingest_worker {

using models::smart_ingest::SmartIngestJob;
using JobResult = gated_job_worker::JobResult;

struct SmartIngestWorkerConfig {
  std::chrono::milliseconds poll_interval{std::chrono::seconds(1)};
  platform::Uuid user_id;  // the built-in local user
  std::int32_t max_attempts = 5;
  // The unit of the retry wait (2^attempts units).
  std::chrono::milliseconds retry_unit{std::chrono::seconds(1)};
  smart_ingest_engine::Options engine;
  // Gemini and the title look-up of video jobs.
  smart_ingest_youtube_engine::Endpoints youtube;
  static SmartIngestWorkerConfig defaults();
};

// Logs "[smart-ingest] worker started (user_id=…, max_attempts=…)", queues again the jobs an
// earlier process left running, ends the documents no job is left for, then runs passes until `stop` fires.
// Never throws.
void run(std::shared_ptr<platform::pg::Pool> pool, SmartIngestWorkerConfig config,
         std::shared_ptr<process_gate::ProcessGate> gate, std::stop_token stop);
// Starts run on a task of its own; the task stops when the handle is stopped or dropped.
platform::Task start(std::shared_ptr<platform::pg::Pool> pool, SmartIngestWorkerConfig config,
                     std::shared_ptr<process_gate::ProcessGate> gate);

gated_job_worker::Worker make_worker(std::shared_ptr<platform::pg::Pool> pool,
                                     const SmartIngestWorkerConfig& config,
                                     std::shared_ptr<process_gate::ProcessGate> gate);

// Jobs left "running" back to "queued"; answers the rows changed (0 when the statement fails).
std::int64_t reset_orphan_running_jobs(platform::pg::Pool& pool);

// The error of a document that was "pending" or "running" when no job was left to convert it.
inline constexpr std::string_view kNoJobLeftText =
    "The conversion ended without finishing (no job is left for it).";
// Documents "pending" or "running" with no queued or running job become "failed" with
// kNoJobLeftText, "stopping" ones "stopped"; answers the rows changed (0 when it fails). Run
// at start-up, after reset_orphan_running_jobs.
std::int64_t fail_rows_without_jobs(platform::pg::Pool& pool);
// The oldest queued job, marked running, with FOR UPDATE SKIP LOCKED in one transaction.
// Throws AppError.
std::optional<SmartIngestJob> dequeue_next_job(platform::pg::Pool& pool);
// "Smart Ingest · N jobs remaining".
std::string process_label(std::int64_t remaining);
// {"job_kind","target_kind","target_label","target_id"} of a job, or none.
std::optional<boost::json::value> build_process_detail(const boost::json::value& target_ref);
// Runs the job by its kind and records the outcome. Throws AppError only when recording fails.
JobResult run_dequeued_job(platform::pg::Pool& pool, const SmartIngestWorkerConfig& config,
                           const SmartIngestJob& job, std::stop_token stop = {});

}  // namespace zarvo_backend::services::smart_ingest_worker
