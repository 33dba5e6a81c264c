/*
 * Supplies a gated worker loop with jobs from rag_ingestion_jobs and clears the index of chunks
 * whose source has gone. run puts leftover running rows back in the queue, has stored roots
 * rewritten, then enters the loop with the hooks built by make_worker: upkeep, pause check and
 * claim. A claim moves one row from queued to running and wraps it in a RagClaimedJob, through
 * which the loop runs it, fails it or hands it back. Job state lives in the table, so it survives
 * a restart; the upkeep timers are held in memory and start afresh.
 */
#include "services/retrieval/rag_ingestion_agent.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/processes/process_gate.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_staleness_scan.hpp"
#include "services/retrieval/rag_vector_index.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace zarvo_backend::services::rag_ingestion_agent {

namespace pg = platform::pg;
namespace bj = boost::json;
namespace scan = rag_staleness_scan;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kAgentTarget = "zarvo_backend::services::rag_ingestion_agent";
constexpr std::size_t kSweepPage = 500;

// Runs a database step and turns pg::Error into AppError, the type the callers here catch. Other
// exceptions pass through unchanged. The return type follows `fn`, so it serves queries and steps
// without a result alike.
template <class Fn>
auto agent_db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Gives the short name shown for a path: "/data/docs/" becomes "docs". The root "/" is returned
// whole, since the trimming stops at one character and nothing follows its slash.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// A target that is not an object, a missing key and a value that is not a string all give none, so
// callers need a single check.
std::optional<std::string> target_string(const bj::value& target, std::string_view key) {
  const auto* obj = target.if_object();
  const auto* m = obj ? obj->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// A user_id that is absent or does not parse falls back to the configured user instead of failing.
Uuid user_of(const bj::value& target, const RagIngestionConfig& config) {
  if (auto text = target_string(target, "user_id"))
    if (auto parsed = Uuid::parse(*text)) return *parsed;
  return config.user_id;
}

// One row already marked running, as the worker loop handles it. It shares the pool and keeps its
// own copies of the configuration and job, so it does not depend on the claim hook's locals.
class RagClaimedJob final : public gated_job_worker::ClaimedJob {
 public:
  RagClaimedJob(std::shared_ptr<pg::Pool> pool, const RagIngestionConfig& config, IngestionJob job)
      : pool_(std::move(pool)), config_(config), job_(std::move(job)) {}

  // Counts the queue afresh at each call. This job is already running by then, so the number
  // covers the jobs waiting behind it.
  std::string label() override { return process_label(queued_count(*pool_)); }
  std::optional<bj::value> detail() override { return build_process_detail(*pool_, config_, job_); }
  JobResult run(std::stop_token stop) override { return run_dequeued_job(*pool_, config_, job_, stop); }
  // The status test in the WHERE clause makes this a no-op on a row that has left the running
  // state, so an outcome recorded elsewhere is not overwritten.
  void fail_unstarted(const std::string& reason) override {
    agent_db([&] {
      pool_->exec(
          "UPDATE rag_ingestion_jobs SET status = 'failed', finished_at = now(), error = $2 WHERE id = $1 "
          "AND "
          "status = 'running'",
          {pg::uuid(job_.id), pg::text(reason)});
    });
    platform::log::warn(kAgentTarget, "[rag-ingest] job {} ({}) {}", job_.id.str(), job_.job_kind, reason);
  }
  // Priority, enqueued_at and attempts stay as they were, so the job returns to its former place
  // in the queue and the aborted start costs it no attempt.
  void requeue_unstarted() override {
    agent_db([&] {
      pool_->exec("UPDATE rag_ingestion_jobs SET status = 'queued' WHERE id = $1 AND status = 'running'",
                  {pg::uuid(job_.id)});
    });
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  RagIngestionConfig config_;
  IngestionJob job_;
};

// The timers of the sweep and the scans, kept between passes (monotonic clock).
struct Timers {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_sweep;
  Clock::time_point last_file_scan;
  Clock::time_point last_entity_scan;
};

// Keeps an AppError from the sweep out of upkeep_pass, so the scans that follow still get their
// turn.
void log_sweep(pg::Pool& pool) {
  try {
    const auto counts = sweep_orphan_chunks(pool);
    if (const auto total = counts.entity + counts.file; total > 0)
      platform::log::info(kAgentTarget, "[rag-sweep] reaped {} orphan chunks ({} entity, {} file)", total,
                          counts.entity, counts.file);
  } catch (const AppError& e) {
    platform::log::warn(kAgentTarget, "[rag-sweep] orphan sweep failed: {}", e.display());
  }
}

void upkeep_pass(pg::Pool& pool, const RagIngestionConfig& config, Timers& t) {
  const auto now = Timers::Clock::now();
  if (now - t.last_sweep >= config.orphan_sweep_interval) {
    log_sweep(pool);
    // Set after the sweep, whether it worked or failed. The interval therefore counts from its
    // end, and a failing sweep waits a full interval instead of repeating on each pass. The two
    // scans below follow the same rule.
    t.last_sweep = Timers::Clock::now();
  }
  // Asked for on each pass, whereas the sweep interval comes from the configuration copied at
  // start.
  const auto intervals = scan::read_scan_intervals(pool);
  // The clock is read again because the sweep may have taken long enough for a scan to fall due;
  // `now` would be stale.
  if (Timers::Clock::now() - t.last_file_scan >= intervals.files) {
    try {
      const auto c = scan::staleness_scan_files(pool, config.max_file_bytes);
      if (c.updates + c.deletes > 0)
        platform::log::info(kAgentTarget, "[rag-scan] files: enqueued {} updates, {} deletes", c.updates,
                            c.deletes);
    } catch (const AppError& e) {
      platform::log::warn(kAgentTarget, "[rag-scan] files: {}", e.display());
    }
    t.last_file_scan = Timers::Clock::now();
  }
  if (Timers::Clock::now() - t.last_entity_scan >= intervals.entities) {
    try {
      if (const auto n = scan::staleness_scan_entities(pool); n > 0)
        platform::log::info(kAgentTarget, "[rag-scan] entities: enqueued {} updates", n);
    } catch (const AppError& e) {
      platform::log::warn(kAgentTarget, "[rag-scan] entities: {}", e.display());
    }
    t.last_entity_scan = Timers::Clock::now();
  }
}

bool worker_paused(pg::Pool& pool) {
  try {
    auto row = pool.exec("SELECT worker_paused FROM rag_embedding_settings WHERE id = 1").maybe_one();
    // A missing settings row counts as not paused, and so does a failed query below: the worker
    // stops claiming only on an explicit true.
    return row && row->get<bool>(0);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Takes every running row without asking who claimed it. It must therefore come before this
// process's first claim, and while no other process works on the same table, or a job in progress
// would be queued a second time.
std::int64_t reset_orphan_running_jobs(pg::Pool& pool) {
  try {
    const auto n =
        pool.exec("UPDATE rag_ingestion_jobs SET status = 'queued' WHERE status = 'running'").rows_affected();
    if (n > 0)
      platform::log::info(kAgentTarget,
                          "[rag-ingest] reset {} orphan 'running' jobs from previous worker crash", n);
    return n;
  } catch (const pg::Error& e) {
    platform::log::warn(kAgentTarget, "[rag-ingest] orphan-running cleanup failed: {}",
                        AppError::database(e).display());
    return 0;
  }
}

// The row lock from the SELECT lasts until the commit, so two claimers cannot take the same job;
// the second skips the locked row and gets the next. Of jobs with priority 5 from 10:00, priority
// 5 from 09:00 and priority 1 from 08:00, the 09:00 one goes first.
std::optional<IngestionJob> dequeue_next_job(pg::Pool& pool) {
  return agent_db([&]() -> std::optional<IngestionJob> {
    auto tx = pool.begin();
    auto row =
        tx.exec(
              "SELECT id, job_kind, target_ref::text, attempts, parent_job_id FROM rag_ingestion_jobs WHERE "
              "status = 'queued' ORDER BY priority DESC, enqueued_at ASC LIMIT 1 FOR UPDATE SKIP LOCKED")
            .maybe_one();
    if (!row) {
      tx.commit();
      return std::nullopt;
    }
    IngestionJob job;
    job.id = row->get<Uuid>("id");
    job.job_kind = row->get<std::string>("job_kind");
    try {
      job.target_ref = bj::parse(row->get<std::string>("target_ref"));
    } catch (const std::exception& e) {
      throw AppError::internal(std::string("undecodable target_ref: ") + e.what());
    }
    job.attempts = row->get<std::int32_t>("attempts");
    job.parent_job_id = row->get<std::optional<Uuid>>("parent_job_id");
    tx.exec("UPDATE rag_ingestion_jobs SET status = 'running', started_at = now() WHERE id = $1",
            {pg::uuid(job.id)});
    tx.commit();
    return job;
  });
}

// The count feeds both the label and the sweep's guard. A failed count reads as an empty queue, so
// it does not hold the sweep back.
std::int64_t queued_count(pg::Pool& pool) {
  try {
    return pool.exec("SELECT COUNT(*) FROM rag_ingestion_jobs WHERE status = 'queued'")
        .one()
        .get<std::int64_t>(0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string process_label(std::int64_t remaining) {
  return "RAG Indexing \u00b7 " + std::to_string(remaining) + " jobs remaining";
}

// Describes a job for display. Files and folders are described from target_ref alone, without
// touching disk or database; entity jobs need lookups for their names.
std::optional<bj::value> build_process_detail(pg::Pool& pool, const RagIngestionConfig& config,
                                              const IngestionJob& job) {
  bj::object d;
  d["job_kind"] = job.job_kind;
  if (job.job_kind == "embed_file" || job.job_kind == "backfill_folder") {
    const bool file = job.job_kind == "embed_file";
    auto path = target_string(job.target_ref, file ? "absolute_path" : "root_path");
    if (!path) return std::nullopt;
    d["target_kind"] = file ? "file" : "folder";
    // The label is the short name and the id the full path: "/data/docs/a.pdf" is shown as
    // "a.pdf".
    d["target_label"] = last_component(*path);
    d["target_id"] = *path;
    return d;
  }
  try {
    if (job.job_kind == "embed_entity_row") {
      const Uuid row_id = parse_uuid(job.target_ref, "row_id");
      const Uuid user = user_of(job.target_ref, config);
      const auto row = entity_row_service::get_entity_row(pool, user, row_id);
      const auto type = entity_type_service::get_entity_type(pool, row.entity_type_id, user);
      const auto fields = models::orchestration::read_field_definitions(type.field_definitions);
      d["target_kind"] = "entity_row";
      d["target_label"] = type.name + " \u00b7 " + pick_display_value(row.data, fields);
      d["target_id"] = row_id.str();
      return d;
    }
    if (job.job_kind == "backfill_entity_type") {
      const Uuid type_id = parse_uuid(job.target_ref, "entity_type_id");
      // The type is read in its owner's name, because the job may concern a type that does not
      // belong to the configured user. That user serves only when no owner row is found.
      auto owner = agent_db([&] {
        return pool
            .exec("SELECT user_id FROM custom_entity_types WHERE entity_type_id = $1", {pg::uuid(type_id)})
            .maybe_one();
      });
      const auto type =
          entity_type_service::get_entity_type(pool, type_id, owner ? owner->get<Uuid>(0) : config.user_id);
      d["target_kind"] = "entity_type";
      d["target_label"] = type.name;
      d["target_id"] = type_id.str();
      return d;
    }
  } catch (const std::exception&) {
    // The detail is only for show, so a deleted row or failed lookup leaves it out and does not
    // disturb the job itself.
    return std::nullopt;
  }
  return std::nullopt;
}

// Works in two stages: two set-based deletes judged by the database alone, then a paged pass that
// checks old file chunks against the disk. The file count adds up both stages.
SweepCounts sweep_orphan_chunks(pg::Pool& pool, std::chrono::seconds min_age) {
  SweepCounts counts;
  // The comparison is strict, so a queue exactly at the guard is still swept.
  if (const auto queued = queued_count(pool); queued > scan::kQueueGuard) {
    platform::log::debug(kAgentTarget, "[rag-sweep] skipping: queue depth is {}", queued);
    return counts;
  }
  // Both deletes go through one writer and one transaction, so they take effect together. The
  // commit is made on the writer rather than on `tx`, because the vector index has to follow the
  // committed deletes.
  agent_db([&] {
    auto tx = pool.begin();
    rag_vector_index::ChunkWriter writer(pool, tx);
    // A missing row condemns a chunk only if its type has no table_name, as rows of a type with
    // its own table are not looked for in custom_entity_rows. A type that is not enrolled condemns
    // the chunk in either case. Ids are compared as text, so a malformed id in source_ref matches
    // nothing instead of raising a cast error.
    counts.entity = static_cast<std::int64_t>(
        writer
            .delete_where("source_kind = 'entity' AND ((NOT EXISTS (SELECT 1 FROM custom_entity_rows r WHERE "
                          "r.row_id::text = rag_chunks.source_ref->>'row_id') AND NOT EXISTS (SELECT 1 FROM "
                          "custom_entity_types t WHERE t.entity_type_id::text = "
                          "rag_chunks.source_ref->>'entity_type_id' "
                          "AND t.table_name IS NOT NULL)) OR NOT EXISTS (SELECT 1 FROM "
                          "rag_indexed_entity_types e WHERE "
                          "e.entity_type_id::text = rag_chunks.source_ref->>'entity_type_id'))",
                          {})
            .size());
    // The SQL twin of lies_inside: the path's first characters must equal the root with one
    // closing slash. For "/data/docs" the prefix "/data/docs/" has 11 characters, and
    // "/data/docs2/a" yields "/data/docs2", which differs. Unlike LIKE, this gives "%" and "_" in
    // folder names no special meaning.
    counts.file = static_cast<std::int64_t>(
        writer
            .delete_where(
                "source_kind = 'file' AND NOT EXISTS (SELECT 1 FROM rag_indexed_folders f WHERE "
                "left(rag_chunks.source_ref->>'absolute_path', length(CASE WHEN right(f.root_path, 1) = '/' "
                "THEN "
                "f.root_path ELSE f.root_path || '/' END)) = CASE WHEN right(f.root_path, 1) = '/' THEN "
                "f.root_path ELSE f.root_path || '/' END)",
                {})
            .size());
    writer.commit();
  });

  // Keyset paging: deleting rows behind the cursor moves nothing the next page reads.
  std::optional<std::pair<platform::Timestamp, Uuid>> after;
  while (true) {
    auto rows = agent_db([&] {
      // The cursor condition compares time and id as a pair, so chunks sharing one indexed_at are
      // neither skipped nor repeated at a page border. It is absent on the first page, which is
      // why the two calls below pass different numbers of parameters.
      const std::string sql =
          "SELECT id, source_ref->>'absolute_path', indexed_at FROM rag_chunks WHERE source_kind = 'file' "
          "AND "
          "indexed_at < now() - make_interval(secs => $1)" +
          std::string(after ? " AND (indexed_at, id) > ($3, $4)" : "") + " ORDER BY indexed_at, id LIMIT $2";
      if (after)
        return pool.exec(sql, {pg::float8(static_cast<double>(min_age.count())),
                               pg::int8(static_cast<std::int64_t>(kSweepPage)), pg::timestamptz(after->first),
                               pg::uuid(after->second)});
      return pool.exec(sql, {pg::float8(static_cast<double>(min_age.count())),
                             pg::int8(static_cast<std::int64_t>(kSweepPage))});
    });
    if (rows.empty()) break;
    std::vector<Uuid> gone;
    for (auto row : rows) {
      const auto path = row.get<std::optional<std::string>>(1);
      if (!path || path->empty()) continue;
      // The disk is checked between transactions, so a slow file system does not keep one open.
      if (rag_folder_walk::file_gone(*path)) gone.push_back(row.get<Uuid>(0));
    }
    const auto last = rows[rows.size() - 1];
    // The cursor advances to the last row read, whether that row is deleted or kept. Without this,
    // a page of chunks whose files all exist would be read again forever.
    after.emplace(last.get<platform::Timestamp>(2), last.get<Uuid>(0));
    if (!gone.empty()) {
      // Each page with missing files commits separately, so a failure on a later page leaves the
      // earlier deletions in place.
      agent_db([&] {
        auto tx = pool.begin();
        rag_vector_index::ChunkWriter writer(pool, tx);
        const pg::Param params[] = {pg::uuid_array(gone)};
        counts.file += static_cast<std::int64_t>(writer.delete_where("id = ANY($1::uuid[])", params).size());
        writer.commit();
      });
    }
    // A short page is the last one: 1200 chunks are read as 500, 500 and 200. With exactly 1000, a
    // third, empty page ends the loop at the check above.
    if (static_cast<std::size_t>(rows.size()) < kSweepPage) break;
  }
  return counts;
}

// Wires the hooks the loop calls. They hold the pool by shared pointer and the configuration by
// value, so the worker stays usable after this function's arguments are gone.
gated_job_worker::Worker make_worker(std::shared_ptr<pg::Pool> pool, const RagIngestionConfig& config,
                                     std::shared_ptr<process_gate::ProcessGate> gate) {
  gated_job_worker::Worker w;
  w.pool = pool;
  w.gate = std::move(gate);
  w.kind = process_gate::ProcessKind::RagIndexing;
  w.user_id = config.user_id;
  w.log_prefix = "[rag-ingest] ";
  w.log_target = std::string(kAgentTarget);
  w.poll_interval = config.poll_interval;
  // The sweep and the scans first run a minute after the start, then once per interval.
  auto timers = std::make_shared<Timers>();
  const auto now = Timers::Clock::now();
  const auto intervals = scan::read_scan_intervals(*pool);
  const auto minute = std::chrono::seconds(60);
  // Backdating makes the first run fall due after a minute whatever the interval. With 600
  // seconds, the last run is placed 540 seconds ago, leaving 60 to wait.
  timers->last_sweep = now - config.orphan_sweep_interval + minute;
  timers->last_file_scan = now - intervals.files + minute;
  timers->last_entity_scan = now - intervals.entities + minute;
  // The stop token is not passed on, so an upkeep pass that has begun runs to its end before a
  // stop takes effect.
  w.upkeep = [pool, config, timers](std::stop_token) { upkeep_pass(*pool, config, *timers); };
  w.paused = [pool] { return worker_paused(*pool); };
  // A null result means nothing is queued. Otherwise the row is already marked running when the
  // object is returned, so a job that is not started must go through requeue_unstarted or
  // fail_unstarted to leave that state.
  w.claim = [pool, config]() -> std::unique_ptr<gated_job_worker::ClaimedJob> {
    auto job = dequeue_next_job(*pool);
    if (!job) return nullptr;
    return std::make_unique<RagClaimedJob>(pool, config, std::move(*job));
  };
  return w;
}

void run(std::shared_ptr<pg::Pool> pool, RagIngestionConfig config,
         std::shared_ptr<process_gate::ProcessGate> gate, std::stop_token stop) {
  platform::log::info(kAgentTarget, "[rag-ingest] worker started (user_id={}, max_attempts={})",
                      config.user_id.str(), config.max_attempts);
  // Has to precede the loop: once claiming begins, this process's own running row would look just
  // like a leftover.
  reset_orphan_running_jobs(*pool);
  try {
    rag_indexed_targets_service::rewrite_stored_roots(*pool);
  } catch (const AppError& e) {
    // A failed rewrite is no reason to stop: indexing goes on with the roots as they are stored.
    platform::log::warn(kAgentTarget, "[rag-ingest] enrolled roots not rewritten: {}", e.display());
  }
  try {
    // Built inside the try block because it already reads the scan intervals through the pool,
    // which can fail like the loop itself.
    const auto worker = make_worker(pool, config, std::move(gate));
    gated_job_worker::run(worker, stop);
  } catch (const std::exception& e) {
    platform::log::error(kAgentTarget, "[rag-ingest] worker ended: {}", e.what());
  }
}

platform::Task start(std::shared_ptr<pg::Pool> pool, RagIngestionConfig config,
                     std::shared_ptr<process_gate::ProcessGate> gate) {
  // The lambda owns the pool and gate for the life of the task. It is mutable because it moves
  // both into run, which also means that it can be called just once.
  return platform::Task(
      [pool = std::move(pool), config, gate = std::move(gate)](std::stop_token stop) mutable {
        run(std::move(pool), config, std::move(gate), stop);
      });
}

}  // namespace zarvo_backend::services::rag_ingestion_agent
