#pragma once
// The folder scanner: keeps every enabled enrolled folder converted. Each scan walks the source
// folder (links are never followed), queues an "extract_file" job for every PDF or image whose
// output is new or whose content changed since its last extraction, and marks the lineage rows
// whose source file has gone "source_missing". Scans of one enrollment run one at a time in
// the process, so two of them cannot queue the same output twice.
//
//   auto task = smart_ingest_scan_service::start(pool);        // the periodic scanner
//   auto counts = smart_ingest_scan_service::scan_all(pool);   // one pass now

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "models/ingest/smart_ingest.hpp"
#include "platform/json_record.hpp"
#include "platform/task.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_scan_service {

using models::smart_ingest::SmartIngestEnrollment;

inline constexpr std::int32_t kMinIntervalSeconds = 30;
inline constexpr std::int32_t kFallbackIntervalSeconds = 300;
// Jobs queued between two yields of a scan.
inline constexpr std::int64_t kYieldEvery = 50;

// What one scan did; the answer of the scan routes.
struct ScanNowResponse {
  std::int64_t enqueued = 0;
  std::int64_t marked_missing = 0;
};
BOOST_DESCRIBE_STRUCT(ScanNowResponse, (), (enqueued, marked_missing))
ZARVO_JSON_RECORD(ScanNowResponse)

// True for a name whose extension (after its last dot, not a leading one), lower-cased, is
// pdf, png, jpg or jpeg.
bool is_supported_source(std::string_view name);

// The interval before the next periodic scan: the stored setting raised to 30 s, or 300 s
// when it cannot be read.
std::int32_t effective_interval_seconds(platform::pg::Pool& pool);

// Scans every enabled enrollment, newest first; a failing one is logged and left out of the
// sums, a successful one gets last_scan_at stamped. Throws AppError only when the list cannot
// be read. A stop ends the pass between files. With `owner`, only that user's enrollments.
ScanNowResponse scan_all(platform::pg::Pool& pool, std::stop_token stop = {},
                         const std::optional<platform::Uuid>& owner = std::nullopt);
// Scans one enrollment whether enabled or not; stamps nothing. Throws AppError: bad_request
// "source_dir is no longer a directory: …" or "output_dir is no longer a directory: …", or the
// database error.
ScanNowResponse scan_one(platform::pg::Pool& pool, const SmartIngestEnrollment& enrollment,
                         std::stop_token stop = {});
// Queues a job for `source` unless one for `output` waits or runs, its row is locked or busy,
// or the source reads the same as at its last extraction (an unreadable source is skipped).
// True when it queued one.
bool enqueue_if_new(platform::pg::Pool& pool, const std::string& source, const std::string& output);
// Marks "source_missing" the rows whose source lies below `source_dir` and is gone. Answers
// how many.
std::int64_t mark_orphans_source_missing(platform::pg::Pool& pool, const std::string& source_dir);

// Logs "[smart-ingest-scan] periodic scan task started", then scans at once and after every
// interval (read again before each wait) until `stop` fires. Never throws.
void run(std::shared_ptr<platform::pg::Pool> pool, std::stop_token stop);
// run on a task of its own.
platform::Task start(std::shared_ptr<platform::pg::Pool> pool);

}  // namespace zarvo_backend::services::smart_ingest_scan_service
