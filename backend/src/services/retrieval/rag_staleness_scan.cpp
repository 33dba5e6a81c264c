/*
 * Finds indexed content that no longer matches its source and queues jobs for it. Both scans first
 * look at the queue depth, then gather their targets from the database, and hand each one to an
 * enqueue function that inserts nothing if the same job is already waiting. For files the cheap
 * tests come first: time and size, then the content hash, and only then a job. The returned counts
 * cover jobs really inserted, not stale targets found.
 */
#include "services/retrieval/rag_staleness_scan.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_walk.hpp"

namespace zarvo_backend::services::rag_staleness_scan {

namespace pg = platform::pg;
namespace walk = rag_folder_walk;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kScanTarget = "zarvo_backend::services::rag_staleness_scan";

// Only pg::Error is translated; anything else passes through unchanged. It serves callbacks with
// and without a result, as returning a void call is allowed.
template <class Fn>
auto scan_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Jobs in any other status are not counted, so the guard measures the waiting backlog only.
std::int64_t queued_jobs(pg::Pool& pool) {
  return scan_db([&] {
    return pool.exec("SELECT COUNT(*) FROM rag_ingestion_jobs WHERE status = 'queued'")
        .one()
        .get<std::int64_t>(0);
  });
}

struct ScanFolder {
  std::string root_path;
  bool recursive = true;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude_globs;
};

// A file that the last embed recorded as unindexable (too large, binary, unreadable or not
// UTF-8) and that has not changed since.
bool skipped_since(pg::Pool& pool, const std::string& location, platform::Timestamp mtime) {
  // A file skipped at 10:00 and last modified at 09:00 is left alone; once edited at 11:00 its
  // mtime passes skipped_at and it is queued again.
  return scan_db([&] {
    return pool
        .exec(
            "SELECT EXISTS(SELECT 1 FROM rag_skipped_files WHERE file_path = $1 AND skip_reason IN "
            "('too_large', 'binary', 'read_error') AND skipped_at >= $2)",
            {pg::text(location), pg::timestamptz(mtime)})
        .one()
        .get<bool>(0);
  });
}

}  // namespace

ScanIntervals read_scan_intervals(pg::Pool& pool) {
  ScanIntervals out;
  try {
    auto row =
        pool.exec(
                "SELECT staleness_scan_interval_files_secs, staleness_scan_interval_entities_secs FROM "
                "rag_embedding_settings WHERE id = 1")
            .maybe_one();
    if (!row) return out;
    // The floor keeps a small, zero or negative stored value from making the scan run almost
    // without pause: 5 becomes 60.
    out.files = std::chrono::seconds(std::max(row->get<std::int32_t>(0), 60));
    out.entities = std::chrono::seconds(std::max(row->get<std::int32_t>(1), 60));
  } catch (const std::exception&) {
    // Fresh defaults rather than `out`, which may already hold the files value if reading the
    // second column threw.
    return {};
  }
  return out;
}

// Only a queued job blocks the insert. One that has left that status may have read the old
// content, so a later change still gets a job of its own.
bool enqueue_if_absent_path(pg::Pool& pool, std::string_view job_kind, std::string_view location) {
  return scan_db([&] {
    return pool.exec(
                   "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT $1, jsonb_build_object("
                   "'absolute_path', $2::text) WHERE NOT EXISTS (SELECT 1 FROM rag_ingestion_jobs WHERE "
                   "job_kind "
                   "= $1 AND status = 'queued' AND target_ref->>'absolute_path' = $2::text)",
                   {pg::text(job_kind), pg::text(location)})
               .rows_affected() > 0;
  });
}

// Duplicates are judged by kind and row_id alone; user_id plays no part. Without a user the key is
// left out of target_ref instead of being stored as a JSON null.
bool enqueue_if_absent_row(pg::Pool& pool, std::string_view job_kind, const Uuid& row_id,
                           const std::optional<Uuid>& user_id) {
  return scan_db([&] {
    return pool.exec(
                   "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT $1, CASE WHEN $3::text IS "
                   "NULL "
                   "THEN jsonb_build_object('row_id', $2::text) ELSE jsonb_build_object('row_id', $2::text, "
                   "'user_id', $3::text) END WHERE NOT EXISTS (SELECT 1 FROM rag_ingestion_jobs WHERE "
                   "job_kind = "
                   "$1 AND status = 'queued' AND target_ref->>'row_id' = $2::text)",
                   {pg::text(job_kind), pg::text(row_id.str()),
                    user_id ? pg::text(user_id->str()) : pg::null(pg::oid::kText)})
               .rows_affected() > 0;
  });
}

FileScanCounts staleness_scan_files(pg::Pool& pool, std::size_t max_file_bytes) {
  FileScanCounts counts;
  // Exactly 100 queued jobs still let the scan run, 101 do not. The depth is read once, so one
  // scan may itself queue more than that.
  if (const auto queued = queued_jobs(pool); queued > kQueueGuard) {
    platform::log::debug(kScanTarget, "[rag-scan] files: skipping (queue depth {})", queued);
    return counts;
  }
  std::vector<ScanFolder> folders;
  std::vector<std::string> roots;
  scan_db([&] {
    for (auto row :
         pool.exec("SELECT root_path, recursive, extensions, exclude_globs FROM rag_indexed_folders")) {
      folders.push_back({row.get<std::string>(0), row.get<bool>(1), row.get<std::vector<std::string>>(2),
                         row.get<std::vector<std::string>>(3)});
      roots.push_back(folders.back().root_path);
    }
  });

  for (const auto& folder : folders) {
    // A root that is absent, for instance an unmounted disk, must not reach the delete pass below,
    // where each of its indexed files would look removed.
    if (!walk::folder_present(folder.root_path)) continue;
    const auto excludes = walk::ExcludeMatcher::lenient(folder.exclude_globs);
    const std::string prefix = walk::folder_prefix(folder.root_path);
    // With /docs and /docs/api both enrolled, files under /docs/api are judged by that folder's
    // own extensions and excludes, not by those of /docs.
    std::vector<std::string> nested;
    for (const auto& r : roots)
      if (r != folder.root_path && r.starts_with(prefix)) nested.push_back(r);
    const auto in_nested = [&](std::string_view location) {
      return std::any_of(nested.begin(), nested.end(),
                         [&](const std::string& n) { return walk::lies_inside(location, n); });
    };

    std::vector<std::string> candidates;
    const bool readable =
        walk::walk_files(folder.root_path, folder.recursive, [&](const walk::FolderFile& f) {
          if (in_nested(f.location)) return;
          const std::string ext = walk::extension_of(f.location);
          // An empty extension list lets no file through.
          if (std::find(folder.extensions.begin(), folder.extensions.end(), ext) == folder.extensions.end())
            return;
          if (!excludes.empty() && excludes.matches(f.relative)) return;
          candidates.push_back(f.location);
        });
    // A walk that failed may have listed only some of the files; going on would queue deletes for
    // those it did not reach.
    if (!readable) continue;

    // The folder's fingerprints in one read: a scan of unchanged files costs a stat each.
    struct Fingerprint {
      std::string content_hash;
      platform::Timestamp mtime;
      std::int64_t size = 0;
    };
    const std::string with_slash = walk::root_with_slash(folder.root_path);
    std::unordered_map<std::string, Fingerprint> fingerprints;
    // Comparing with left() instead of LIKE keeps any % or _ in a path literal. Rows of nested
    // folders come along too and are passed over in the delete pass.
    scan_db([&] {
      for (auto row :
           pool.exec("SELECT absolute_path, content_hash, mtime, size FROM rag_indexed_files WHERE "
                     "left(absolute_path, length($1::text)) = $1::text",
                     {pg::text(with_slash)}))
        fingerprints.emplace(
            row.get<std::string>(0),
            Fingerprint{row.get<std::string>(1), row.get<platform::Timestamp>(2), row.get<std::int64_t>(3)});
    });

    std::unordered_set<std::string> seen;
    for (const auto& location : candidates) {
      // Marked before the state is read, so a file that was listed but cannot be examined just now
      // is not taken for deleted.
      seen.insert(location);
      const auto state = walk::file_state(location);
      if (!state) continue;
      const auto fp = fingerprints.find(location);
      if (fp == fingerprints.end()) {
        if (skipped_since(pool, location, state->mtime)) continue;
        if (enqueue_if_absent_path(pool, "embed_file", location)) ++counts.updates;
        continue;
      }
      // Both must match for the file to pass unread; an edit that keeps the size is noticed by its
      // time.
      if (fp->second.mtime == state->mtime && fp->second.size == state->size) continue;
      walk::FileRead read;
      try {
        read = walk::read_bounded(location, max_file_bytes);
      } catch (const std::exception&) {
        // The fingerprint stays as it was, so the next scan tries this file again.
        continue;
      }
      // A file over max_file_bytes is not compared by hash and goes straight to embed_file.
      if (!read.too_large && platform::crypto::sha256_hex(read.bytes) == fp->second.content_hash) {
        // Without this refresh a file that was merely touched would be read and hashed on every
        // scan. The state stored is the one returned with the bytes, not the earlier one, which
        // may be out of date by now.
        scan_db([&] {
          pool.exec("UPDATE rag_indexed_files SET mtime = $1, size = $2 WHERE absolute_path = $3",
                    {pg::timestamptz(read.state.mtime), pg::int8(read.state.size), pg::text(location)});
        });
        continue;
      }
      if (enqueue_if_absent_path(pool, "embed_file", location)) ++counts.updates;
    }

    // Candidates have passed the filters, so a file still on disk is dropped from the index too
    // once its extension is removed from the folder or an exclude begins to match it.
    for (const auto& [location, fp] : fingerprints) {
      if (seen.contains(location) || in_nested(location)) continue;
      if (enqueue_if_absent_path(pool, "delete_chunks", location)) ++counts.deletes;
    }
  }
  return counts;
}

std::int64_t staleness_scan_entities(pg::Pool& pool) {
  if (const auto queued = queued_jobs(pool); queued > kQueueGuard) {
    platform::log::debug(kScanTarget, "[rag-scan] entities: skipping (queue depth {})", queued);
    return 0;
  }
  std::vector<std::pair<Uuid, Uuid>> stale;
  // The left join yields a null i.row_id for a row never indexed. The comparison is strict: a row
  // whose updated_at equals the recorded source_updated_at is current. Rows deleted at the source
  // do not appear here, so this scan queues no deletes.
  scan_db([&] {
    for (auto row :
         pool.exec("SELECT r.row_id, r.user_id FROM custom_entity_rows r JOIN rag_indexed_entity_types t ON "
                   "t.entity_type_id = r.entity_type_id JOIN custom_entity_types ct ON ct.entity_type_id = "
                   "r.entity_type_id LEFT JOIN rag_indexed_entity_rows i ON i.row_id = r.row_id WHERE "
                   "ct.table_name IS "
                   "NULL AND (i.row_id IS NULL OR i.source_updated_at < r.updated_at)"))
      stale.emplace_back(row.get<Uuid>(0), row.get<Uuid>(1));
  });
  // Rows that already had a queued job are left out of the count, so it can be lower than the
  // number of stale rows.
  std::int64_t n = 0;
  for (const auto& [row_id, user_id] : stale)
    if (enqueue_if_absent_row(pool, "embed_entity_row", row_id, user_id)) ++n;
  return n;
}

}  // namespace zarvo_backend::services::rag_staleness_scan
