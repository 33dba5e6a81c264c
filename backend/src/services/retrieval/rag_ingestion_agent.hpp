#pragma once
// The indexing worker of the retrieval index: the one task that drains `rag_ingestion_jobs`,
// one job at a time under a process-gate permit of kind "rag_indexing", with the orphan sweep
// and the two staleness scans run between jobs. A job's outcome is recorded in its row: done,
// queued again with its attempts raised (after a wait of 2^attempts units, spent without the
// permit), or failed once its attempts are used up.
//
// Chunks of a file or row are replaced in one transaction after every chunk has been embedded,
// through the vector index's writer, so a failure half-way keeps the old chunks and the index
// follows only committed writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "models/entities/orchestration_fields.hpp"
#include "models/rag.hpp"
#include "platform/task.hpp"
#include "platform/uuid.hpp"
#include "services/processes/gated_job_worker.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::process_gate {
class ProcessGate;
}

namespace zarvo_backend::services::rag_ingestion_agent {

using models::rag::IngestionJob;
using models::rag::RagIngestionConfig;
using JobResult = gated_job_worker::JobResult;

// ---- The worker --------------------------------------------------------------------------------

// Logs "[rag-ingest] worker started (user_id=…, max_attempts=…)", queues again the jobs an
// earlier process left running, rewrites enrolled roots stored in an older form to their stored
// form, then runs passes until `stop` fires: the sweep and the scans
// when due, the pause switch, one job. Never throws.
void run(std::shared_ptr<platform::pg::Pool> pool, RagIngestionConfig config,
         std::shared_ptr<process_gate::ProcessGate> gate, std::stop_token stop);

// Starts run on a task of its own; the task stops when the handle is stopped or dropped.
platform::Task start(std::shared_ptr<platform::pg::Pool> pool, RagIngestionConfig config,
                     std::shared_ptr<process_gate::ProcessGate> gate);

// The worker's parts, for tests and for the loop above.
gated_job_worker::Worker make_worker(std::shared_ptr<platform::pg::Pool> pool,
                                     const RagIngestionConfig& config,
                                     std::shared_ptr<process_gate::ProcessGate> gate);

// "UPDATE … SET status = 'queued' WHERE status = 'running'"; answers the rows changed. Logs a
// line when there were any, a warning when the statement fails (answering 0).
std::int64_t reset_orphan_running_jobs(platform::pg::Pool& pool);

// Claims the next queued job (highest priority, then oldest) with FOR UPDATE SKIP LOCKED and
// marks it running, in one transaction. Throws AppError.
std::optional<IngestionJob> dequeue_next_job(platform::pg::Pool& pool);

// The queued jobs; 0 when the count fails.
std::int64_t queued_count(platform::pg::Pool& pool);

// "RAG Indexing · N jobs remaining".
std::string process_label(std::int64_t remaining);

// The process detail of a job ("job_kind", "target_kind", "target_label", "target_id"), or
// none for a delete and whenever the target cannot be read.
std::optional<boost::json::value> build_process_detail(platform::pg::Pool& pool,
                                                       const RagIngestionConfig& config,
                                                       const IngestionJob& job);

struct SweepCounts {
  std::int64_t entity = 0;
  std::int64_t file = 0;
};
// Removes entity chunks whose row is gone (types with their own table excepted) or whose type is
// not enrolled, file chunks under no enrolled folder, and file chunks older than `min_age` whose file is gone
// (paged by (indexed_at, id), 500 at a time). Skipped with zero counts while more than 100 jobs are queued.
// Throws AppError.
SweepCounts sweep_orphan_chunks(platform::pg::Pool& pool,
                                std::chrono::seconds min_age = std::chrono::hours(24 * 7));

// ---- Job execution -----------------------------------------------------------------------------

// Runs one claimed job and records its outcome. Throws AppError only when recording fails.
// When `stop` fires during the job nothing is recorded (Interrupted): the job stays running
// and the next start queues it again.
JobResult run_dequeued_job(platform::pg::Pool& pool, const RagIngestionConfig& config,
                           const IngestionJob& job, std::stop_token stop = {});

// The UUID of target_ref[key]. Throws AppError internal "target_ref missing <key>" or "invalid
// uuid in target_ref.<key>: <reason>".
platform::Uuid parse_uuid(const boost::json::value& target_ref, std::string_view key);

// The trimmed value of the first text or rich-text field that holds a string that is not
// blank; "(untitled)" otherwise.
std::string pick_display_value(const boost::json::value& data,
                               const std::vector<models::orchestration::FieldDefinition>& fields);

// ---- Backfills ---------------------------------------------------------------------------------

// One embed_file child per file of the folder that is neither hidden, ignored, of another
// extension, excluded, inside a separately enrolled folder, nor a link leading outside it;
// skip records for the three reasons that are recorded. Throws AppError.
void handle_backfill_folder(platform::pg::Pool& pool, const platform::Uuid& job_id,
                            const boost::json::value& target_ref);

// One embed_entity_row child per row of the type, listed as the type's owner. Throws AppError.
void handle_backfill_entity_type(platform::pg::Pool& pool, const RagIngestionConfig& config,
                                 const platform::Uuid& job_id, const boost::json::value& target_ref);

}  // namespace zarvo_backend::services::rag_ingestion_agent
