#pragma once
// The staleness scans: enrolled folders and rows of enrolled entity types compared with the
// fingerprints their last indexing left, queuing an embed or a delete job for each target that
// changed, at most one queued job of a kind per target. Nothing is embedded here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_staleness_scan {

struct ScanIntervals {
  std::chrono::seconds files{600};
  std::chrono::seconds entities{3600};
};
// The two intervals of the settings row, each at least 60 s; 600 s and 3600 s when the row
// cannot be read. Never fails.
ScanIntervals read_scan_intervals(platform::pg::Pool& pool);

struct FileScanCounts {
  std::int64_t updates = 0;
  std::int64_t deletes = 0;
};
// Walks every enrolled folder (as the backfill does, nested enrolments left to their own
// folder): a file without a fingerprint or whose content changed queues embed_file; one whose
// time or size changed but not its content gets its fingerprint refreshed; an indexed file no
// longer seen queues delete_chunks. Times are compared at the microsecond the fingerprint
// holds. Skipped while more than 100 jobs are queued. Throws AppError.
FileScanCounts staleness_scan_files(platform::pg::Pool& pool, std::size_t max_file_bytes = 10 * 1024 * 1024);

// Queues embed_entity_row for each row (of a type kept in the shared row table) never indexed
// or changed after its indexing. Skipped while more than 100 jobs are queued. Throws AppError.
std::int64_t staleness_scan_entities(platform::pg::Pool& pool);

// One statement: inserts the job unless a queued job of the kind already targets the same
// location (or row). True when it inserted. Throws AppError.
bool enqueue_if_absent_path(platform::pg::Pool& pool, std::string_view job_kind, std::string_view location);
bool enqueue_if_absent_row(platform::pg::Pool& pool, std::string_view job_kind, const platform::Uuid& row_id,
                           const std::optional<platform::Uuid>& user_id = std::nullopt);

// Above this many queued jobs the sweep and the scans stand aside.
inline constexpr std::int64_t kQueueGuard = 100;

}  // namespace zarvo_backend::services::rag_staleness_scan
