/*
 * Moves rows of smart_ingest_jobs through queued, running, succeeded and failed, and keeps the
 * matching extracted_documents rows in step. make_worker gives the generic gated loop a claim
 * function; that wraps the row taken by dequeue_next_job in a SmartIngestClaimedJob, whose run
 * goes through run_dequeued_job and dispatch to one of the two engines. The engines report failure
 * by throwing, and run_dequeued_job alone turns that into a retry or a final failure. The two
 * tables are tied by text: target_ref->>'output_path' must equal extracted_path. At start-up, rows
 * left over from an earlier process are settled before the first claim.
 */
#include "services/ingest/smart_ingest_worker.hpp"

#include <boost/json/object.hpp>

#include "auth/auth_user.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_prompt_template_service.hpp"
#include "services/processes/process_gate.hpp"

namespace zarvo_backend::services::smart_ingest_worker {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kWorkerLog = "zarvo_backend::services::smart_ingest_worker";

// A target that is no object, an absent key and a value of another type, JSON null included, all
// read as none, so callers need not tell them apart. An empty string does count as present.
std::optional<std::string> member_text(const bj::value& target, std::string_view key) {
  const auto* obj = target.if_object();
  const auto* m = obj ? obj->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Feeds the process label and nothing else, so a failed count reads as 0 instead of failing the
// job. Jobs waiting out a retry pause are included, as run_after is not looked at.
std::int64_t queued_count(pg::Pool& pool) {
  try {
    return pool.exec("SELECT COUNT(*) FROM smart_ingest_jobs WHERE status = 'queued'")
        .one()
        .get<std::int64_t>(0);
  } catch (const pg::Error&) {
    return 0;
  }
}

// The job's own prompt when it is not blank, else its template's, else the default template's.
std::string resolve_youtube_prompt(pg::Pool& pool, const bj::value& target) {
  // The blank test works on a trimmed copy; the override itself is handed on untrimmed.
  if (auto own = member_text(target, "system_prompt_override");
      own && !platform::text::trim(platform::text::from_utf8_lossy(*own)).empty())
    return *own;
  std::optional<Uuid> template_id;
  // Text that does not parse as a Uuid leaves template_id empty, so the default template is used
  // just as if no id had been given.
  if (auto text = member_text(target, "template_id")) template_id = Uuid::parse(*text);
  if (template_id) return smart_ingest_prompt_template_service::get(pool, *template_id).content;
  auto fallback = smart_ingest_prompt_template_service::get_default(pool);
  if (!fallback)
    throw AppError::bad_request(
        "No default prompt template configured and no override provided. Set a default in Settings \u2192 "
        "Smart "
        "Ingestion \u2192 YouTube or include a system_prompt_override.");
  return fallback->content;
}

void handle_extract_youtube_url(pg::Pool& pool, const SmartIngestWorkerConfig& config,
                                const SmartIngestJob& job, std::stop_token stop) {
  smart_ingest_youtube_engine::YoutubeJob run;
  // Runs before the engine is called, so a missing member fails the attempt without touching the
  // document row. An empty string passes.
  auto required = [&](std::string_view key) {
    auto text = member_text(job.target_ref, key);
    if (!text) throw AppError::internal("extract_youtube_url: missing " + std::string(key));
    return std::move(*text);
  };
  run.url = required("url");
  run.video_id = required("video_id");
  run.output_path = required("output_path");
  run.model = required("model");
  // The submitting user's key; jobs queued without one spend the configured user's.
  std::optional<Uuid> owner;
  if (auto text = member_text(job.target_ref, "user_id")) owner = Uuid::parse(*text);
  // The first one present wins: the target's user_id, then the job row's, then the configured
  // user. A user_id that does not parse counts as absent.
  run.user_id = owner.value_or(job.user_id.value_or(config.user_id));
  run.system_prompt = resolve_youtube_prompt(pool, job.target_ref);
  // The empty braces are the progress sink: steps of a queued job are seen through the document
  // row's current_step only.
  smart_ingest_youtube_engine::extract_one_youtube_url(pool, run, config.youtube, {}, stop);
}

// A normal return means success; every other outcome, a stop included, leaves as an exception that
// run_dequeued_job sorts.
void dispatch(pg::Pool& pool, const SmartIngestWorkerConfig& config, const SmartIngestJob& job,
              std::stop_token stop) {
  // A missing kind becomes the empty string, matches neither branch and ends in the throw at the
  // bottom.
  const std::string kind = member_text(job.target_ref, "kind").value_or("");
  if (kind == "extract_file") {
    const auto source = member_text(job.target_ref, "source_path");
    if (!source) throw AppError::internal("extract_file: missing source_path");
    const auto output = member_text(job.target_ref, "output_path");
    if (!output) throw AppError::internal("extract_file: missing output_path");
    // Only a JSON boolean is taken; the string "true", for example, leaves this false.
    bool force_vision = false;
    if (const auto* obj = job.target_ref.if_object())
      if (const auto* f = obj->if_contains("force_vision"); f && f->is_bool()) force_vision = f->get_bool();
    // A copy, because the user set on the next line belongs to this job and must not stay in the
    // shared configuration.
    auto options = config.engine;
    options.user_id = job.user_id;
    smart_ingest_engine::extract_one_file(pool, *source, *output, force_vision, stop, options);
    return;
  }
  if (kind == "extract_youtube_url") {
    handle_extract_youtube_url(pool, config, job, stop);
    return;
  }
  throw AppError::internal("[smart-ingest] unknown job kind: " + kind);
}

// Owns one row that dequeue_next_job has already marked running. Until run, fail_unstarted or
// requeue_unstarted moves it on, no claim will pick that row up again.
class SmartIngestClaimedJob final : public gated_job_worker::ClaimedJob {
 public:
  SmartIngestClaimedJob(std::shared_ptr<pg::Pool> pool, const SmartIngestWorkerConfig& config,
                        SmartIngestJob job)
      : pool_(std::move(pool)), config_(config), job_(std::move(job)) {}

  std::string label() override { return process_label(queued_count(*pool_)); }
  std::optional<bj::value> detail() override { return build_process_detail(job_.target_ref); }
  JobResult run(std::stop_token stop) override { return run_dequeued_job(*pool_, config_, job_, stop); }
  void fail_unstarted(const std::string& reason) override {
    try {
      // Order matters: this job must be out of 'running' before the document update below, whose
      // NOT EXISTS would otherwise find this very job and leave the document pending. Another
      // queued or running job for the same output still keeps the document as it is.
      pool_->exec(
          "UPDATE smart_ingest_jobs SET status = 'failed', finished_at = now(), error = $2 WHERE id = $1 "
          "AND status = 'running'",
          {pg::uuid(job_.id), pg::text(reason)});
      // Its document was waiting for it: the user's cancel stops it.
      if (const auto output = member_text(job_.target_ref, "output_path"))
        pool_->exec(
            "UPDATE extracted_documents SET last_extraction_status = 'stopped', updated_at = now() "
            "WHERE extracted_path = $1 AND last_extraction_status IN ('pending', 'stopping') AND NOT EXISTS "
            "(SELECT 1 FROM smart_ingest_jobs j WHERE j.status IN ('queued', 'running') AND "
            "j.target_ref->>'output_path' = $1)",
            {pg::text(*output)});
    } catch (const pg::Error& e) {
      platform::log::error(kWorkerLog, "[smart-ingest] failed to mark job {} cancelled: {}", job_.id.str(),
                           e.what());
      throw AppError::database(e);
    }
  }
  void requeue_unstarted() override {
    try {
      // attempts and enqueued_at stay untouched, so a job handed back loses neither a try nor its
      // place in the queue. started_at is overwritten at the next claim.
      pool_->exec("UPDATE smart_ingest_jobs SET status = 'queued' WHERE id = $1 AND status = 'running'",
                  {pg::uuid(job_.id)});
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  // Held by value, so the job does not depend on the lifetime of the caller's configuration.
  SmartIngestWorkerConfig config_;
  SmartIngestJob job_;
};

}  // namespace

SmartIngestWorkerConfig SmartIngestWorkerConfig::defaults() {
  SmartIngestWorkerConfig c;
  // The result is dereferenced unchecked, so kDefaultUserId must be text that Uuid::parse accepts.
  c.user_id = *Uuid::parse(auth::kDefaultUserId);
  return c;
}

std::int64_t fail_rows_without_jobs(pg::Pool& pool) {
  try {
    // SQL evaluates every CASE against the row as it was before the update, so each can still test
    // for 'stopping' although the first one changes that status. A stopping row keeps its error
    // fields and loses its partial path; a pending or running one gets the error text and keeps
    // the partial path.
    const auto n =
        pool.exec(
                "UPDATE extracted_documents d SET last_extraction_status = CASE d.last_extraction_status "
                "WHEN 'stopping' THEN 'stopped' ELSE 'failed' END, error_message = CASE "
                "d.last_extraction_status WHEN 'stopping' THEN d.error_message ELSE $1 END, error_kind = "
                "CASE "
                "d.last_extraction_status WHEN 'stopping' THEN d.error_kind ELSE 'other' END, "
                "partial_extracted_path = CASE d.last_extraction_status WHEN 'stopping' THEN NULL ELSE "
                "d.partial_extracted_path END, updated_at = now() "
                "WHERE d.last_extraction_status IN ('pending', 'running', 'stopping') AND NOT EXISTS (SELECT "
                "1 "
                "FROM smart_ingest_jobs j WHERE j.status IN ('queued', 'running') AND "
                "j.target_ref->>'output_path' = d.extracted_path)",
                {pg::text(std::string(kNoJobLeftText))})
            .rows_affected();
    if (n > 0) platform::log::info(kWorkerLog, "[smart-ingest] ended {} documents left without a job", n);
    return n;
  } catch (const pg::Error& e) {
    platform::log::warn(kWorkerLog, "[smart-ingest] ending documents without a job failed: {}", e.what());
    return 0;
  }
}

// The WHERE has no owner or age test and takes every running row, so this must come before the
// first claim and while no other worker is on the table. attempts is not raised.
std::int64_t reset_orphan_running_jobs(pg::Pool& pool) {
  try {
    const auto n =
        pool.exec("UPDATE smart_ingest_jobs SET status = 'queued' WHERE status = 'running'").rows_affected();
    if (n > 0)
      platform::log::info(kWorkerLog,
                          "[smart-ingest] reset {} orphan 'running' jobs from previous worker crash", n);
    return n;
  } catch (const pg::Error& e) {
    platform::log::warn(kWorkerLog, "[smart-ingest] orphan-running cleanup failed: {}", e.what());
    return 0;
  }
}

std::optional<SmartIngestJob> dequeue_next_job(pg::Pool& pool) {
  try {
    // Select and update share one transaction: the row lock lasts until the commit, so two
    // claimers cannot take the same job, and SKIP LOCKED lets the second go on to the next row.
    // The id in the ORDER BY settles equal enqueued_at values.
    auto tx = pool.begin();
    // The oldest job that is due: one waiting out a retry's pause lets the others by.
    const auto r = tx.exec(
        "SELECT id, target_ref, attempts, user_id FROM smart_ingest_jobs WHERE status = 'queued' "
        "AND (run_after IS NULL OR run_after <= now()) ORDER BY enqueued_at, id LIMIT 1 FOR UPDATE SKIP "
        "LOCKED");
    if (r.empty()) {
      tx.commit();
      return std::nullopt;
    }
    auto job = models::smart_ingest::job_from_row(r[0]);
    job.user_id = r[0].get<std::optional<Uuid>>("user_id");
    // run_after may stay set: it has already passed, so it will not hold the row back if it is
    // queued again.
    tx.exec("UPDATE smart_ingest_jobs SET status = 'running', started_at = now() WHERE id = $1",
            {pg::uuid(job.id)});
    tx.commit();
    return job;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::string process_label(std::int64_t remaining) {
  return "Smart Ingest \u00b7 " + std::to_string(remaining) + " jobs remaining";
}

// Any missing piece gives none instead of an error; complaining about a bad target is left to
// dispatch.
std::optional<bj::value> build_process_detail(const bj::value& target_ref) {
  const auto kind = member_text(target_ref, "kind");
  if (!kind) return std::nullopt;
  bj::object d;
  if (*kind == "extract_file") {
    const auto source = member_text(target_ref, "source_path");
    if (!source) return std::nullopt;
    std::string label = *source;
    // Takes the part after the last slash: "/a/b/report.pdf" gives "report.pdf". A path that ends
    // in a slash would give an empty label, so it is kept whole.
    if (const auto slash = source->rfind('/'); slash != std::string::npos && slash + 1 < source->size())
      label = source->substr(slash + 1);
    d["job_kind"] = "extract_file";
    d["target_kind"] = "file";
    d["target_label"] = label;
    d["target_id"] = *source;
    return d;
  }
  if (*kind == "extract_youtube_url") {
    const auto url = member_text(target_ref, "url");
    if (!url) return std::nullopt;
    d["job_kind"] = "extract_youtube_url";
    d["target_kind"] = "youtube_video";
    d["target_label"] = member_text(target_ref, "video_id").value_or(*url);
    d["target_id"] = *url;
    return d;
  }
  return std::nullopt;
}

// Works in two stages, first the work and then the record of it. The failure is carried between
// them in an optional, so a database error while recording is not mistaken for a failed
// conversion.
JobResult run_dequeued_job(pg::Pool& pool, const SmartIngestWorkerConfig& config, const SmartIngestJob& job,
                           std::stop_token stop) {
  std::optional<AppError> failure;
  try {
    dispatch(pool, config, job, stop);
  } catch (const smart_ingest_engine::Interrupted&) {
    // Nothing is written here: an interruption is no attempt. A row still marked running at the
    // next start is queued again by reset_orphan_running_jobs.
    return {JobResult::Kind::Interrupted, {}};
  } catch (const AppError& e) {
    // Kept as the AppError it is, since is_user_stop and is_lock_refusal have to judge it below.
    failure = e;
  } catch (const std::exception& e) {
    failure = AppError::internal(e.what());
  }
  try {
    if (!failure) {
      pool.exec(
          "UPDATE smart_ingest_jobs SET status = 'succeeded', finished_at = now(), error = NULL WHERE id = "
          "$1",
          {pg::uuid(job.id)});
      platform::log::debug(kWorkerLog, "[smart-ingest] job {} done", job.id.str());
      return {JobResult::Kind::Done, {}};
    }
    // Counts the attempt that has just failed, so the first failure gives 1.
    const std::int32_t n = job.attempts + 1;
    const std::string text = failure->display();
    // A user's stop ends the job: it is what the user asked for, not a fault to retry. So does
    // a locked output: no retry gets past the lock.
    if (n < config.max_attempts && !smart_ingest_engine::is_user_stop(*failure) &&
        !smart_ingest_engine::is_lock_refusal(*failure)) {
      // With the default unit of one second and five attempts, failures 1 to 4 wait 2, 4, 8 and 16
      // seconds; the fifth is final. n is the shift count, so max_attempts must stay well below
      // 63.
      const auto wait = config.retry_unit * (std::int64_t{1} << n);
      // The pause is the job's: it is due again after it, and the worker goes on with others.
      pool.exec(
          "UPDATE smart_ingest_jobs SET status = 'queued', started_at = NULL, attempts = $1, error = $2, "
          "run_after = now() + $4 * interval '1 millisecond' WHERE id = $3",
          {pg::int4(n), pg::text(text), pg::uuid(job.id),
           pg::int8(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
      platform::log::warn(kWorkerLog, "[smart-ingest] job {} attempt {}/{} failed, retrying after {}s: {}",
                          job.id.str(), n, config.max_attempts,
                          std::chrono::duration_cast<std::chrono::seconds>(wait).count(), text);
      // Zero, because the wait is already in the row's run_after.
      return {JobResult::Kind::Retry, std::chrono::milliseconds(0)};
    }
    pool.exec(
        "UPDATE smart_ingest_jobs SET status = 'failed', finished_at = now(), attempts = $1, error = $2 "
        "WHERE id = $3",
        {pg::int4(n), pg::text(text), pg::uuid(job.id)});
    platform::log::error(kWorkerLog, "[smart-ingest] job {} FAILED after {} attempts: {}", job.id.str(), n,
                         text);
    // The lineage row ends with the job, so nothing stays "pending" or "running" for ever.
    if (member_text(job.target_ref, "kind") == "extract_file") {
      const auto source = member_text(job.target_ref, "source_path");
      const auto output = member_text(job.target_ref, "output_path");
      if (source && output)
        smart_ingest_engine::record_final_failure(pool, *source, *output, text, job.user_id);
    } else if (const auto output = member_text(job.target_ref, "output_path")) {
      // Limited to unfinished statuses, so a more exact end is kept: after mark_failed has set
      // 'failed' with "missing_api_key", this matches no row. It does catch failures the engine
      // leaves unmarked, such as one while writing the file.
      pool.exec(
          "UPDATE extracted_documents SET last_extraction_status = 'failed', error_message = $2, "
          "error_kind = 'other', updated_at = now() WHERE extracted_path = $1 AND "
          "last_extraction_status IN ('pending', 'running', 'stopping')",
          {pg::text(*output), pg::text(text)});
    }
    return {JobResult::Kind::Failed, {}};
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

gated_job_worker::Worker make_worker(std::shared_ptr<pg::Pool> pool, const SmartIngestWorkerConfig& config,
                                     std::shared_ptr<process_gate::ProcessGate> gate) {
  gated_job_worker::Worker w;
  w.pool = pool;
  w.gate = std::move(gate);
  w.kind = process_gate::ProcessKind::SmartIngest;
  w.user_id = config.user_id;
  w.log_prefix = "[smart-ingest] ";
  w.log_target = std::string(kWorkerLog);
  w.poll_interval = config.poll_interval;
  // Pool and configuration are captured by value because the function is called long after
  // make_worker has returned. A null pointer means that no job is due.
  w.claim = [pool, config]() -> std::unique_ptr<gated_job_worker::ClaimedJob> {
    auto job = dequeue_next_job(*pool);
    if (!job) return nullptr;
    return std::make_unique<SmartIngestClaimedJob>(pool, config, std::move(*job));
  };
  return w;
}

void run(std::shared_ptr<pg::Pool> pool, SmartIngestWorkerConfig config,
         std::shared_ptr<process_gate::ProcessGate> gate, std::stop_token stop) {
  platform::log::info(kWorkerLog, "[smart-ingest] worker started (user_id={}, max_attempts={})",
                      config.user_id.str(), config.max_attempts);
  // Both clean-ups swallow database errors, so a failure there does not keep the loop from
  // starting.
  reset_orphan_running_jobs(*pool);
  fail_rows_without_jobs(*pool);
  try {
    gated_job_worker::run(make_worker(pool, config, std::move(gate)), stop);
  } catch (const std::exception& e) {
    // The loop is not started again here; after this line the task ends.
    platform::log::error(kWorkerLog, "[smart-ingest] worker ended: {}", e.what());
  }
}

platform::Task start(std::shared_ptr<pg::Pool> pool, SmartIngestWorkerConfig config,
                     std::shared_ptr<process_gate::ProcessGate> gate) {
  // The lambda is mutable because it moves its captures into run, which also means it can be
  // called only once.
  return platform::Task(
      [pool = std::move(pool), config, gate = std::move(gate)](std::stop_token stop) mutable {
        run(std::move(pool), config, std::move(gate), stop);
      });
}

}  // namespace zarvo_backend::services::smart_ingest_worker
