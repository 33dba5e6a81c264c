/*
 * Turns enrolled folders into extraction jobs. The periodic loop passes over the enabled
 * enrollments, and each scan holds that enrollment's mutex while it walks the source tree, decides
 * file by file whether to queue a job, and then marks the rows whose source has gone. One stop
 * token travels down the whole path, into the hashing as well, and a stopped pass returns the
 * counts reached so far. The map of mutexes is the state that scans share in memory; it orders
 * scans within this process only.
 */
#include "services/ingest/documents/smart_ingest_scan_service.hpp"

#include <condition_variable>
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
namespace sf = platform::safe_files;
using error::AppError;

namespace {

constexpr std::string_view kScanLog = "zarvo_backend::services::smart_ingest_scan_service";

// Database errors must become AppError here, because scan_all catches only that type when it logs
// one enrollment's failure and goes on to the next.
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
  // A new id gets an empty pointer, filled while `guard` is still held, so two first callers
  // receive the same mutex. `guard` is released on return, so waiting for one enrollment does not
  // hold up the others.
  auto& m = by_id[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Goes from cheap to costly: the database can rule a file out before its content is read. An
// output without a row skips the hashing and goes straight to the name check.
bool enqueue_if_new_stoppable(pg::Pool& pool, const std::string& source, const std::string& output,
                              const std::optional<platform::Uuid>& user_id, std::stop_token stop) {
  const std::string output_text = platform::text::from_utf8_lossy(output);
  // Steps 1 and 2 in one round trip: the jobs waiting for this output, and its row.
  const auto r = scan_db([&] {
    // Joining from a one-row select yields a row even when no document exists for the output, so
    // one() has something to return; the second column is then false and the document's columns
    // are null.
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
    // Rows in these states are left alone even if the source has changed; a later scan looks at
    // them again.
    if (status == "pending" || status == "running" || status == "blocked_unsaved_edits") return false;
    // Without a hash there is nothing to compare, so the file is left for a later scan.
    const auto hash = smart_ingest_engine::hash_source(source, stop);
    if (!hash) return false;
    const auto stored = r.get<std::optional<std::string>>(2);
    // A row that has no stored hash counts as changed and is queued.
    if (stored && *stored == *hash) return false;
  }
  // An output whose partial file no folder can hold never converts: its row says so once.
  if (auto refusal = smart_ingest_engine::output_name_refusal(output)) {
    smart_ingest_engine::record_final_failure(pool, source, output, *refusal, user_id);
    return false;
  }
  smart_ingest_engine::enqueue_extract_file(pool, source, output, false, user_id);
  return true;
}

// The enrolled folder, opened from "/" without following a link: a stored folder that has
// become a link (or a path through one) refuses the scan.
sf::Dir open_enrolled(const std::string& dir, std::string_view member) {
  try {
    return sf::open_dir(dir);
  } catch (const sf::Failure& e) {
    if (e.is_link())
      throw AppError::bad_request(std::string(member) + " is reached through a symbolic link now: " + dir);
    throw AppError::bad_request(std::string(member) + " is no longer a directory: " + dir);
  }
}

// Empty both when the enrollment has been deleted since it was listed and when its user_id is
// null; the jobs are then queued without a user.
std::optional<platform::Uuid> enrollment_owner(pg::Pool& pool, const platform::Uuid& id) {
  const auto r = scan_db([&] {
    return pool.exec("SELECT user_id FROM smart_ingest_enrollments WHERE id = $1", {pg::uuid(id)});
  });
  if (r.empty()) return std::nullopt;
  return r[0].get<std::optional<platform::Uuid>>(0);
}

// The caller must hold the enrollment's mutex. Between the check for a waiting job and the
// queueing nothing else here keeps a second scan from queueing the same output.
ScanNowResponse scan_one_locked(pg::Pool& pool, const SmartIngestEnrollment& e, std::stop_token stop) {
  const auto source_root = open_enrolled(e.source_dir, "source_dir");
  // The handle is dropped at once: opening it only proves that the output folder is still there
  // before jobs are aimed at it.
  open_enrolled(e.output_dir, "output_dir");
  const auto owner = enrollment_owner(pool, e.id);
  ScanNowResponse counts;
  // Each folder entered from its parent's descriptor: links are neither followed into nor
  // taken as candidates, and a folder swapped for one during the scan is not entered.
  sf::walk_tree(source_root, [&](const sf::TreeEntry& entry) {
    if (stop.stop_requested()) return sf::Visit::Stop;
    if (!entry.stat.is_regular || !is_supported_source(entry.name)) return sf::Visit::Continue;
    std::string relative = entry.relative;
    // is_supported_source has made sure of a dot inside the file name, so rfind finds one and it
    // belongs to the last path component: "a.b/scan.PDF" becomes "a.b/scan.md".
    const auto dot = relative.rfind('.');
    relative = relative.substr(0, dot) + ".md";
    const std::string source = e.source_dir + "/" + entry.relative;
    // An output folder of "/" is dropped from the join, giving "/scan.md" and not "//scan.md",
    // since the path is compared as text with the stored one.
    const std::string output = (e.output_dir == "/" ? "" : e.output_dir) + "/" + relative;
    if (enqueue_if_new_stoppable(pool, source, output, owner, stop)) ++counts.enqueued;
    if (counts.enqueued % kYieldEvery == 0) std::this_thread::yield();
    return sf::Visit::Continue;
  });
  if (stop.stop_requested()) return counts;
  counts.marked_missing = mark_orphans_source_missing(pool, e.source_dir);
  return counts;
}

// Waits on the stop token as well as the clock, so a shutdown need not sit out the interval. The
// predicate stays false, so a spurious wake-up goes back to waiting. False means that a stop was
// requested.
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
  // Lower-cases ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg";
}

// A failed query, a missing row and a null all leave the fallback of 300 in place. The minimum is
// applied last, so a stored 10, or a negative number, becomes 30.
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

// Queues without a user and with a token that never stops. It takes no enrollment mutex, so the
// ordering between scans does not cover it.
bool enqueue_if_new(pg::Pool& pool, const std::string& source, const std::string& output) {
  return enqueue_if_new_stoppable(pool, source, output, std::nullopt, {});
}

// Covers the rows of every user below the folder. like_literal makes "_" and "%" in the folder
// name match only themselves, and the added slash keeps "/home/a" from matching files in
// "/home/ab".
std::int64_t mark_orphans_source_missing(pg::Pool& pool, const std::string& source_dir) {
  const auto rows = scan_db([&] {
    return pool.exec(
        "SELECT id, source_path FROM extracted_documents WHERE source_path LIKE $1 ESCAPE '\\' "
        "AND last_extraction_status NOT IN ('source_missing', 'pending', 'running')",
        {pg::text(platform::text::like_literal(source_dir) + "/%")});
  });
  std::int64_t marked = 0;
  for (const auto& r : rows) {
    // Gone, or reached through a link now: either way not the enrolled file.
    std::optional<sf::Stat> st;
    try {
      st = sf::stat_path(r.get<std::string>(1));
    } catch (const sf::Failure&) {
    }
    if (st && st->is_regular) continue;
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

// The lock is held for the whole walk, so a scan requested by a route waits until a periodic scan
// of the same enrollment has finished.
ScanNowResponse scan_one(pg::Pool& pool, const SmartIngestEnrollment& enrollment, std::stop_token stop) {
  const auto m = enrollment_scan_mutex(enrollment.id.str());
  std::lock_guard lock(*m);
  return scan_one_locked(pool, enrollment, stop);
}

ScanNowResponse scan_all(pg::Pool& pool, std::stop_token stop, const std::optional<platform::Uuid>& owner) {
  const auto enrollments = owner ? smart_ingest_enrollment_service::list(pool, *owner)
                                 : smart_ingest_enrollment_service::list(pool);
  ScanNowResponse totals;
  for (const auto& e : enrollments) {
    if (stop.stop_requested()) break;
    if (!e.enabled) continue;
    try {
      const auto c = scan_one(pool, e, stop);
      totals.enqueued += c.enqueued;
      totals.marked_missing += c.marked_missing;
      // Leaves before the stamp, so an interrupted scan does not pass for a finished one in
      // last_scan_at; its counts are already in the totals.
      if (stop.stop_requested()) break;
      // A failed stamp is ignored on its own, since the jobs are already queued and the scan did
      // its work.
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
    // Read anew in each round, so a changed setting takes effect without a restart.
    const auto interval = effective_interval_seconds(*pool);
    try {
      const auto c = scan_all(*pool, stop);
      if (c.enqueued + c.marked_missing >= 1)
        platform::log::info(kScanLog,
                            "[smart-ingest-scan] enrolled scan: enqueued {} new, marked {} source_missing",
                            c.enqueued, c.marked_missing);
    } catch (const AppError& e) {
      // A failed pass is logged and the loop still goes on to its wait, so a database outage costs
      // single passes and not the scanner.
      platform::log::warn(kScanLog, "[smart-ingest-scan] {}", e.display());
    } catch (const std::exception& e) {
      platform::log::warn(kScanLog, "[smart-ingest-scan] {}", e.what());
    }
    if (!sleep_seconds(stop, interval)) break;
  }
}

// The lambda owns a share of the pool, which keeps it alive for as long as the task may use it.
platform::Task start(std::shared_ptr<pg::Pool> pool) {
  return platform::Task([pool = std::move(pool)](std::stop_token stop) { run(pool, stop); });
}

}  // namespace zarvo_backend::services::smart_ingest_scan_service
