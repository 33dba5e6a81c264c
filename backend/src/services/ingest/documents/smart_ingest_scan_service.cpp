#include "services/ingest/documents/smart_ingest_scan_service.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/ingest/documents/smart_ingest_enrollment_service.hpp"
#include "services/ingest/smart_ingest_engine.hpp"

namespace zarvo_backend::services::smart_ingest_scan_service {

ZARVO_JSON_RECORD_IMPL(ScanNowResponse)

namespace pg = platform::pg;
namespace fs = std::filesystem;
namespace sf = platform::safe_files;
using error::AppError;

namespace {

constexpr std::string_view kScanLog = "zarvo_backend::services::smart_ingest_scan_service";

template <class Fn>
auto scan_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// One mutex per enrollment id, so scans of one enrollment (the periodic task and the scan
// routes) run one after the other. Entries are never removed: one per enrollment ever scanned.
std::shared_ptr<std::mutex> enrollment_scan_mutex(const std::string& id) {
  static std::mutex guard;  // guards `by_id`
  static std::map<std::string, std::shared_ptr<std::mutex>> by_id;
  std::lock_guard lock(guard);
  auto& m = by_id[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The SHA-256 of the regular file `path`, opened without following a link or waiting on a
// pipe, read block by block; none when it cannot be read or `stop` fired.
std::optional<std::string> hash_source(const std::string& path, std::stop_token stop) {
  try {
    const auto file = sf::open_regular(path);
    platform::crypto::Sha256Stream hash;
    for (;;) {
      if (stop.stop_requested()) return std::nullopt;
      const auto block = file.read_up_to(1 << 20);
      if (block.empty()) break;
      hash.update(block);
    }
    return hash.hex();
  } catch (const sf::Failure&) {
    return std::nullopt;
  }
}

bool enqueue_if_new_stoppable(pg::Pool& pool, const std::string& source, const std::string& output,
                              std::stop_token stop) {
  const std::string output_text = platform::text::from_utf8_lossy(output);
  // Steps 1 and 2 in one round trip: the jobs waiting for this output, and its row.
  const auto r = scan_db([&] {
    return pool
        .exec(
            "SELECT (SELECT COUNT(*) FROM smart_ingest_jobs WHERE status IN ('queued', 'running') "
            "AND target_ref->>'output_path' = $1), d.id IS NOT NULL, d.source_hash, d.locked_at IS NOT NULL, "
            "d.last_extraction_status FROM (SELECT 1) AS one LEFT JOIN extracted_documents d "
            "ON d.extracted_path = $1",
            {pg::text(output_text)})
        .one();
  });
  if (r.get<std::int64_t>(0) > 0) return false;
  if (r.get<bool>(1)) {
    if (r.get<bool>(3)) return false;
    const auto status = r.get<std::string>(4);
    if (status == "pending" || status == "running" || status == "blocked_unsaved_edits") return false;
    const auto hash = hash_source(source, stop);
    if (!hash) return false;
    const auto stored = r.get<std::optional<std::string>>(2);
    if (stored && *stored == *hash) return false;
  }
  smart_ingest_engine::enqueue_extract_file(pool, source, output, false);
  return true;
}

// "a\%b": `text` with LIKE's wildcards and its escape character escaped.
std::string like_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

ScanNowResponse scan_one_locked(pg::Pool& pool, const SmartIngestEnrollment& e, std::stop_token stop) {
  std::error_code ec;
  if (!fs::is_directory(e.source_dir, ec))
    throw AppError::bad_request("source_dir is no longer a directory: " + e.source_dir);
  if (!fs::is_directory(e.output_dir, ec))
    throw AppError::bad_request("output_dir is no longer a directory: " + e.output_dir);
  ScanNowResponse counts;
  const fs::path source_root(e.source_dir);
  const fs::path output_root(e.output_dir);
  fs::recursive_directory_iterator it(source_root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (stop.stop_requested()) break;
    std::error_code type_ec;
    // Links are neither followed into nor taken as candidates.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    const auto name = it->path().filename().string();
    if (!is_supported_source(name)) continue;
    fs::path relative = it->path().lexically_relative(source_root);
    relative.replace_extension(".md");
    if (enqueue_if_new_stoppable(pool, it->path().string(), (output_root / relative).string(), stop))
      ++counts.enqueued;
    if (counts.enqueued % kYieldEvery == 0) std::this_thread::yield();
  }
  if (stop.stop_requested()) return counts;
  counts.marked_missing = mark_orphans_source_missing(pool, e.source_dir);
  return counts;
}

bool sleep_seconds(std::stop_token stop, std::int32_t seconds) {
  std::mutex m;  // guards nothing: the wait's own
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

bool is_supported_source(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  if (!platform::text::is_valid_utf8(ext)) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg";
}

std::int32_t effective_interval_seconds(pg::Pool& pool) {
  std::int32_t seconds = kFallbackIntervalSeconds;
  try {
    const auto r =
        pool.exec("SELECT staleness_scan_interval_seconds FROM smart_ingest_settings WHERE id = 1");
    if (!r.empty() && !r[0].is_null(0)) seconds = r[0].get<std::int32_t>(0);
  } catch (const pg::Error&) {
  }
  return std::max(seconds, kMinIntervalSeconds);
}

bool enqueue_if_new(pg::Pool& pool, const std::string& source, const std::string& output) {
  return enqueue_if_new_stoppable(pool, source, output, {});
}

std::int64_t mark_orphans_source_missing(pg::Pool& pool, const std::string& source_dir) {
  const auto rows = scan_db([&] {
    return pool.exec(
        "SELECT id, source_path FROM extracted_documents WHERE source_path LIKE $1 ESCAPE '\\' "
        "AND last_extraction_status NOT IN ('source_missing', 'pending', 'running')",
        {pg::text(like_literal(source_dir) + "/%")});
  });
  std::int64_t marked = 0;
  for (const auto& r : rows) {
    struct stat st {};
    if (::stat(r.get<std::string>(1).c_str(), &st) == 0) continue;
    try {
      // An extraction that started since the select keeps its row.
      pool.exec(
          "UPDATE extracted_documents SET last_extraction_status = 'source_missing', updated_at = now() "
          "WHERE id = $1 AND last_extraction_status NOT IN ('source_missing', 'pending', 'running')",
          {pg::uuid(r.get<platform::Uuid>(0))});
    } catch (const pg::Error&) {
    }
    ++marked;
  }
  return marked;
}

ScanNowResponse scan_one(pg::Pool& pool, const SmartIngestEnrollment& enrollment, std::stop_token stop) {
  const auto m = enrollment_scan_mutex(enrollment.id.str());
  std::lock_guard lock(*m);
  return scan_one_locked(pool, enrollment, stop);
}

ScanNowResponse scan_all(pg::Pool& pool, std::stop_token stop) {
  const auto enrollments = smart_ingest_enrollment_service::list(pool);
  ScanNowResponse totals;
  for (const auto& e : enrollments) {
    if (stop.stop_requested()) break;
    if (!e.enabled) continue;
    try {
      const auto c = scan_one(pool, e, stop);
      totals.enqueued += c.enqueued;
      totals.marked_missing += c.marked_missing;
      if (stop.stop_requested()) break;
      try {
        pool.exec("UPDATE smart_ingest_enrollments SET last_scan_at = now() WHERE id = $1", {pg::uuid(e.id)});
      } catch (const pg::Error&) {
      }
    } catch (const AppError& err) {
      platform::log::warn(kScanLog, "[smart-ingest-scan] enrollment {} failed: {}", e.id.str(),
                          err.display());
    }
  }
  return totals;
}

void run(std::shared_ptr<pg::Pool> pool, std::stop_token stop) {
  platform::log::info(kScanLog, "[smart-ingest-scan] periodic scan task started");
  while (!stop.stop_requested()) {
    const auto interval = effective_interval_seconds(*pool);
    try {
      const auto c = scan_all(*pool, stop);
      if (c.enqueued + c.marked_missing >= 1)
        platform::log::info(kScanLog,
                            "[smart-ingest-scan] enrolled scan: enqueued {} new, marked {} source_missing",
                            c.enqueued, c.marked_missing);
    } catch (const AppError& e) {
      platform::log::warn(kScanLog, "[smart-ingest-scan] {}", e.display());
    } catch (const std::exception& e) {
      platform::log::warn(kScanLog, "[smart-ingest-scan] {}", e.what());
    }
    if (!sleep_seconds(stop, interval)) break;
  }
}

platform::Task start(std::shared_ptr<pg::Pool> pool) {
  return platform::Task([pool = std::move(pool)](std::stop_token stop) { run(pool, stop); });
}

}  // namespace zarvo_backend::services::smart_ingest_scan_service
