/*
 * Queues file conversions, runs debug ones directly, and reports, retries, stops and clears the
 * caller's work. An extraction request passes checks on extension, roots, source, output and owner
 * before anything is written; then a document row is marked pending and a job is queued for the
 * engine. extracted_documents has one row per output path and holds the document's state,
 * smart_ingest_jobs holds the queue, and stopping joins the two by the output path inside a job's
 * target_ref. Ownership conditions come from engine::owned_by, whose number must match the user
 * id's place among the parameters.
 */
#include "routes/ingest/smart_ingest.hpp"

#include <cerrno>
#include <filesystem>
#include <variant>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "app_state.hpp"
#include "auth/auth_user.hpp"
#include "connection_registry.hpp"
#include "error.hpp"
#include "long_work.hpp"
#include "platform/json.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "routes/handler_support.hpp"
#include "routes/ingest/smart_ingest_settings.hpp"
#include "routes/ingest/smart_ingest_youtube.hpp"
#include "services/ingest/smart_ingest_engine.hpp"

namespace zarvo_backend::routes::smart_ingest {

ZARVO_JSON_RECORD_IMPL(ExtractRequest, .defaults = {"output_path", "force_vision"})
ZARVO_JSON_RECORD_IMPL(DebugExtractRequest, .defaults = {"force_vision"})
ZARVO_JSON_RECORD_IMPL(ExtractResponse)
ZARVO_JSON_RECORD_IMPL(DebugExtractResponse)
ZARVO_JSON_RECORD_IMPL(SmartIngestStatus)
ZARVO_JSON_RECORD_IMPL(RecentJobsQuery, .defaults = {"limit"})
ZARVO_JSON_RECORD_IMPL(RecentJob)
ZARVO_JSON_RECORD_IMPL(PendingJob)
ZARVO_JSON_RECORD_IMPL(ResetSmartIngestRequest, .defaults = {"delete_files"})
ZARVO_JSON_RECORD_IMPL(ResetResponse)

namespace http = platform::http;
namespace pg = platform::pg;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sf = platform::safe_files;
namespace engine = services::smart_ingest_engine;
using error::AppError;
using platform::Uuid;

namespace {

constexpr const char* kCloudRefusal = "Smart Ingestion is unavailable in cloud mode (local Ollama required).";

// Runs a database step and turns a driver error into the AppError that handlers answer with. Other
// exceptions pass through unchanged, so an AppError thrown inside `fn` keeps its meaning. The
// result is returned by value and outlives the lambda.
template <class Fn>
auto db(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The extension of the last name, or none (no dot, or only a leading one).
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last dot counts, and the result is in lower case without the dot: "/a.b/scan.tar.GZ"
  // gives "gz". ".md" gives none, while "scan." gives an empty extension, which is not the same as
  // none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A short label for a path: "/docs/a.pdf" gives "a.pdf". Where the last name says nothing, as in
// "/docs/" or "/docs/..", the whole path is given, so the label is empty only for an empty path.
std::string last_component_or_whole(std::string_view path) {
  const fs::path p{std::string(path)};
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::string(path);
  return name;
}

// Reads a string member of a JSON value. A value that is no object, a missing key and a member of
// another type all give none, so callers need one test for the three.
std::optional<std::string> member_text(const bj::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  const auto* m = obj ? obj->if_contains(key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Both lists must name a directory, because source and output are each tested against their own
// list.
void check_roots(const std::vector<std::string>& read, const std::vector<std::string>& write) {
  if (read.empty()) throw AppError::bad_request("fs_roots must contain at least one directory.");
  if (write.empty()) throw AppError::bad_request("fs_write_roots must contain at least one directory.");
}

std::string canonical_source(const std::string& source, const std::vector<std::string>& fs_roots) {
  std::error_code ec;
  // canonical() needs the file to exist and resolves links and ".." steps. The root test below
  // therefore judges the real location: a link inside an allowed root that leads outside it is
  // refused. Callers must go on with the returned path and not with the one they were sent.
  const auto canonical = fs::canonical(fs::path(source), ec);
  if (ec)
    throw AppError::bad_request("source_path cannot be canonicalized (" + sf::os_error_text(ec.value()) +
                                "); does the file exist?");
  const std::string text = canonical.string();
  if (!platform::path_scope::path_under_any_root(text, platform::path_scope::usable_roots(fs_roots)))
    throw AppError::bad_request("source_path is outside the supplied Read Allowlist.");
  return text;
}

std::string resolve_output(const std::string& output, const std::vector<std::string>& fs_write_roots) {
  auto resolved =
      platform::path_scope::resolve_write_target(output, platform::path_scope::usable_roots(fs_write_roots));
  // The result holds either the text of a refusal or the resolved target, so once the refusal is
  // ruled out the std::get below cannot throw.
  if (auto* refusal = std::get_if<std::string>(&resolved))
    throw AppError::bad_request("output_path rejected: " + *refusal);
  return std::get<platform::path_scope::ResolvedWriteTarget>(resolved).path;
}

void require_md(std::string_view output) {
  // A path without an extension compares unequal to "md" and is refused too. The comparison is on
  // lower case, so "NOTES.MD" passes.
  if (extension_of(output) != "md") throw AppError::bad_request("output_path must end in .md");
}

void refuse_in_cloud(const AppState& state) {
  // A gateway in the state is what marks cloud mode here.
  if (state.gateway) throw AppError::bad_request(kCloudRefusal);
}

// An output whose partial file no folder can hold would fail every attempt: refused now.
void require_storable_name(const std::string& output) {
  if (auto refusal = engine::output_name_refusal(output)) throw AppError::bad_request(*refusal);
}

// Another user's document at `output` is not the caller's to convert over.
void refuse_other_owner(pg::Pool& pool, const std::string& output, const Uuid& user_id) {
  // Looks for a row at this path that is not the caller's; no row at all lets the request through.
  // The path goes through the same lossy UTF-8 conversion that extract_file applies when it stores
  // one, so the two texts can match.
  const auto rows = db([&] {
    return pool.exec("SELECT 1 FROM extracted_documents WHERE extracted_path = $1 AND NOT " +
                         engine::owned_by("user_id", 2),
                     {pg::text(platform::text::from_utf8_lossy(output)), pg::uuid(user_id)});
  });
  if (!rows.empty())
    throw AppError::bad_request("output_path belongs to another user's document; refusing to overwrite (" +
                                output + ").");
}

// The caller's jobs, the caller being the parameter `param`.
std::string own_jobs(int param) {
  return engine::owned_by("user_id", param);
}

http::Response extract_file(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<ExtractRequest>(request);
  refuse_in_cloud(state);
  validate_extension(body.source_path, "source_path");
  check_roots(body.fs_roots, body.fs_write_roots);
  const std::string source = canonical_source(body.source_path, body.fs_roots);
  std::string output;
  if (body.output_path && !body.output_path->empty()) {
    output = *body.output_path;
  } else {
    // Without an output_path, or with an empty one, the result goes beside the source:
    // "/docs/a.pdf" gives "/docs/a.md". This derived path passes the same checks as a given one,
    // so the source's folder must also lie under a write root.
    fs::path p(source);
    p.replace_extension(".md");
    output = p.string();
  }
  require_md(output);
  output = resolve_output(output, body.fs_write_roots);
  require_storable_name(output);
  // The engine is handed the paths as they are, while the database and the JSON answer need valid
  // UTF-8 and get the converted text.
  const std::string source_text = platform::text::from_utf8_lossy(source);
  const std::string output_text = platform::text::from_utf8_lossy(output);

  // Columns by position: 0 the id, 1 whether the row is locked, 2 whether it is the caller's.
  // Column 2 is tested first, so another user's locked row is answered as another user's and its
  // lock is not mentioned.
  const auto existing = db([&] {
    return pool->exec("SELECT id, locked_at IS NOT NULL, " + engine::owned_by("user_id", 2) +
                          " FROM extracted_documents WHERE extracted_path = $1",
                      {pg::text(output_text), pg::uuid(user.user_id)});
  });
  Uuid document_id;
  if (!existing.empty()) {
    document_id = existing[0].get<Uuid>(0);
    if (!existing[0].get<bool>(2))
      throw AppError::bad_request("output_path belongs to another user's document; refusing to overwrite (" +
                                  output + ").");
    if (existing[0].get<bool>(1))
      throw AppError::bad_request("Lineage row " + document_id.str() +
                                  " is locked; unlock before re-extracting.");
  } else {
    // With no row for this path, a file already there was not recorded by an extraction, and
    // converting would replace it. When a row does exist, this test is skipped, since its output
    // is expected on disk.
    if (sf::occupied(output))
      throw AppError::bad_request(
          "output_path already exists on disk and is not owned by a lineage row; refusing to overwrite (" +
          output + ").");
    document_id = Uuid::v4();
  }
  // On a conflict the existing row keeps its id and user_id and only its source, status and error
  // fields are renewed. RETURNING gives the id of the row that stands, which is why document_id is
  // assigned again.
  document_id = db([&] {
    return pool
        ->exec(
            "INSERT INTO extracted_documents (id, source_path, extracted_path, last_extraction_status, "
            "user_id, updated_at) "
            "VALUES ($1, $2, $3, 'pending', $4, now()) ON CONFLICT (extracted_path) DO UPDATE SET "
            "source_path = EXCLUDED.source_path, last_extraction_status = 'pending', error_message = NULL, "
            "error_kind = NULL, updated_at = now() RETURNING id",
            {pg::uuid(document_id), pg::text(source_text), pg::text(output_text), pg::uuid(user.user_id)})
        .one()
        .get<Uuid>(0);
  });
  // The row is pending before the job exists, so the document can already be listed when a worker
  // takes the job. The answer is 202 because the conversion is only queued.
  const Uuid job_id = engine::enqueue_extract_file(*pool, source, output, body.force_vision, user.user_id);
  return http::Response::json(
      202, platform::json::to_string(ExtractResponse{job_id, document_id, source_text, output_text}));
}

http::Response debug_extract(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<DebugExtractRequest>(request);
  refuse_in_cloud(state);
  validate_extension(body.source_path, "source_path");
  require_md(body.output_path);
  check_roots(body.fs_roots, body.fs_write_roots);
  const std::string source = canonical_source(body.source_path, body.fs_roots);
  const std::string output = resolve_output(body.output_path, body.fs_write_roots);
  require_storable_name(output);
  // Unlike extract_file, this handler writes no document row itself, so the owner check must come
  // before the work is handed to the engine.
  refuse_other_owner(*pool, output, user.user_id);
  engine::Options options;
  options.user_id = user.user_id;
  // The conversion may take minutes per page: it runs on the executor of model calls and answers
  // when done, holding no handler. A client that leaves stops it between pages (the row stays
  // running for a later resume).
  return http::defer_to(
      long_work::models(), http::OnLeave::Stop,
      [pool, source, output, options, force = body.force_vision](std::stop_token stop) {
        try {
          const auto o = engine::extract_one_file(*pool, source, output, force, stop, options);
          return json_ok(DebugExtractResponse{o.document_id, "succeeded", o.model_used, o.provider_used,
                                              o.page_count, o.pages_via_fast_path, o.content_length});
        } catch (const engine::Interrupted&) {
          // An interrupted run is not recorded as a failure.
          throw AppError::internal("extraction interrupted");
        } catch (const AppError& e) {
          // A debug run has one attempt: its failure is the row's last word, as a job's last one is.
          if (!engine::is_user_stop(e) && !engine::is_lock_refusal(e))
            engine::record_final_failure(*pool, source, output, e.display(), options.user_id);
          throw;
        }
      });
}

// Gathers the settings, the caller's job counts and the worker's state. Only the settings query
// can fail the request; errors in the two later queries are swallowed, so the page still gets an
// answer, with those fields left as they were.
http::Response get_smart_ingest_status(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  SmartIngestStatus s;
  const auto settings =
      db([&] { return pool->exec("SELECT model, provider FROM smart_ingest_settings WHERE id = 1"); });
  // With no settings row the model stays unset, so the status reports provider "ollama" and no
  // model configured.
  if (settings.empty()) {
    s.provider = "ollama";
  } else {
    s.model = settings[0].get<std::optional<std::string>>(0);
    s.provider = settings[0].get<std::string>(1);
  }
  // A model name made only of blanks counts as not configured.
  s.model_configured = s.model && !platform::text::trim(*s.model).empty();
  // The caller's jobs only, in one round trip.
  try {
    // Aggregates without GROUP BY give exactly one row even when the caller has no jobs, so one()
    // holds and the counts are then 0. Failures count only for 24 hours after they finished.
    const auto counts =
        pool->exec(
                "SELECT COUNT(*) FILTER (WHERE status = 'queued'), COUNT(*) FILTER (WHERE status = "
                "'running'), "
                "COUNT(*) FILTER (WHERE status = 'failed' AND finished_at > now() - interval '24 hours') "
                "FROM smart_ingest_jobs WHERE " +
                    own_jobs(1),
                {pg::uuid(user.user_id)})
            .one();
    s.queued = counts.get<std::int64_t>(0);
    s.running = counts.get<std::int64_t>(1);
    s.failed_recent = counts.get<std::int64_t>(2);
  } catch (const pg::Error&) {
  }
  try {
    // The latest process of this kind speaks for the worker as a whole, so the query has no owner
    // condition.
    const auto r = pool->exec(
        "SELECT status FROM processes WHERE kind = 'smart_ingest' ORDER BY enqueued_at DESC LIMIT 1");
    if (!r.empty()) s.worker_process_status = r[0].get<std::string>(0);
  } catch (const pg::Error&) {
  }
  return json_ok(s);
}

http::Response list_recent_jobs(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto query = http::read_query<RecentJobsQuery>(request.query);
  // No limit means 20; a given one is held between 1 and 100, so 0 becomes 1 and 500 becomes 100.
  const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, 100) : 20;
  const auto rows = db([&] {
    // The owner is parameter 2 although it stands first in the text, because the limit is bound as
    // $1. Ordering by id after updated_at keeps rows of equal time in a fixed order.
    return pool->exec("SELECT * FROM extracted_documents WHERE " + engine::owned_by("user_id", 2) +
                          " ORDER BY updated_at DESC, id LIMIT $1",
                      {pg::int8(limit), pg::uuid(user.user_id)});
  });
  std::vector<RecentJob> out;
  for (const auto& row : rows) {
    const auto d = db([&] { return models::smart_ingest::document_from_row(row); });
    RecentJob j;
    j.id = d.id;
    // A row with a video id is shown as a YouTube item. Label and address fall back separately: a
    // video without a title is labelled from source_path, yet still shows its own URL if it has
    // one.
    j.source_kind = d.video_id ? "youtube" : "file";
    j.display_label = d.video_title ? *d.video_title : last_component_or_whole(d.source_path);
    j.source_uri = d.video_url ? *d.video_url : d.source_path;
    j.extracted_path = d.extracted_path;
    j.last_extraction_status = d.last_extraction_status;
    j.error_message = d.error_message;
    j.error_kind = d.error_kind;
    j.attempt_count = d.attempt_count;
    j.current_step = d.current_step;
    j.step_started_at = d.step_started_at;
    j.updated_at = d.updated_at;
    out.push_back(std::move(j));
  }
  return json_ok(out);
}

http::Response list_pending_jobs(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto rows = db([&] {
    // Running jobs come first, then queued ones, each group from the oldest enqueued on.
    return pool->exec(
        "SELECT id, target_ref::text, status, attempts, enqueued_at, started_at FROM smart_ingest_jobs "
        "WHERE status IN ('queued', 'running') AND " +
            own_jobs(1) + " ORDER BY CASE status WHEN 'running' THEN 0 ELSE 1 END, enqueued_at, id",
        {pg::uuid(user.user_id)});
  });
  std::vector<PendingJob> out;
  for (const auto& row : rows) {
    bj::error_code ec;
    // Parsing with an error code keeps one unreadable target from failing the whole list. Such a
    // row is left out, as is one of unknown kind or without its url or source_path.
    const auto target = bj::parse(row.get<std::string>(1), ec);
    if (ec) continue;
    const auto kind = member_text(target, "kind");
    if (!kind) continue;
    PendingJob j;
    if (*kind == "extract_youtube_url") {
      const auto url = member_text(target, "url");
      if (!url) continue;
      j.source_kind = "youtube";
      j.display_label = member_text(target, "video_id").value_or(*url);
      j.source_uri = *url;
    } else if (*kind == "extract_file") {
      const auto source = member_text(target, "source_path");
      if (!source) continue;
      j.source_kind = "file";
      j.display_label = last_component_or_whole(*source);
      j.source_uri = *source;
    } else {
      continue;
    }
    j.id = row.get<Uuid>(0);
    j.status = row.get<std::string>(2);
    j.attempts = row.get<std::int32_t>(3);
    j.enqueued_at = row.get<Timestamp>(4);
    j.started_at = row.get<std::optional<Timestamp>>(5);
    out.push_back(std::move(j));
  }
  return json_ok(out);
}

http::Response retry_job(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto changed = db([&] {
    return pool
        ->exec(
            "UPDATE smart_ingest_jobs SET status = 'queued', attempts = 0, started_at = NULL, error = NULL, "
            "run_after = NULL WHERE id = $1 AND status = 'failed' AND " +
                own_jobs(2),
            {pg::uuid(id), pg::uuid(user.user_id)})
        .rows_affected();
  });
  if (changed == 0) throw AppError::not_found("not found");
  return http::Response::empty(204);
}

http::Response stop_document(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto id = http::read_path<Uuid>(request.captures);
  const auto rows = db([&] {
    auto tx = pool->begin();
    // The row lock keeps the engine's start on this row (its upsert) after this decision.
    const auto row = tx.exec("SELECT extracted_path FROM extracted_documents WHERE id = $1 AND " +
                                 engine::owned_by("user_id", 2) +
                                 " AND last_extraction_status IN ('running', 'pending') FOR UPDATE",
                             {pg::uuid(id), pg::uuid(user.user_id)});
    // Returning here leaves the transaction uncommitted, and the empty result becomes "not found"
    // below. That covers an unknown id, another user's document and one that is neither running
    // nor pending.
    if (row.empty()) return pg::Result{};
    const auto output = row[0].get<std::string>(0);
    // The jobs still waiting end here; one already converting sees "stopping" at its next
    // page (or at its start) and stops there.
    tx.exec(
        "UPDATE smart_ingest_jobs SET status = 'failed', finished_at = now(), error = $2 "
        "WHERE status = 'queued' AND target_ref->>'output_path' = $1",
        {pg::text(output), pg::text(std::string(engine::kStoppedByUserText))});
    // Asked after the queued jobs have been ended. If a job is still running, the row becomes
    // 'stopping' and the engine has yet to react; if none is, no one would, so the row goes
    // straight to 'stopped' and drops its partial path.
    const bool converting =
        !tx.exec(
               "SELECT 1 FROM smart_ingest_jobs WHERE status = 'running' AND target_ref->>'output_path' = $1",
               {pg::text(output)})
             .empty();
    auto updated = tx.exec(converting ? "UPDATE extracted_documents SET last_extraction_status = 'stopping', "
                                        "updated_at = now() WHERE id = $1 RETURNING *"
                                      : "UPDATE extracted_documents SET last_extraction_status = 'stopped', "
                                        "partial_extracted_path = NULL, updated_at = now() WHERE id = $1 "
                                        "RETURNING *",
                           {pg::uuid(id)});
    tx.commit();
    return updated;
  });
  if (rows.empty()) throw AppError::not_found("not found");
  return json_ok(db([&] { return models::smart_ingest::document_from_row(rows[0]); }));
}

// Removes the regular file at `path`, reaching its folder without following links; never a
// folder and never what a link points at. True when a file was removed.
bool remove_regular_file(const std::string& path) {
  try {
    const auto split = sf::split_parent(path);
    if (!split) return false;
    const auto dir = sf::open_dir(split->first);
    // The folder is opened once, and the check, the removal and the sync all go through that
    // handle, so they act on the same folder even if its path is renamed meanwhile.
    const auto st = sf::stat_at(dir, split->second);
    // A missing name, a folder and a link all end here with nothing removed.
    if (!st || st->is_dir || st->is_link) return false;
    sf::unlink_at(dir, split->second);
    sf::sync(dir);
    return true;
  } catch (const sf::Failure&) {
    return false;
  }
}

http::Response reset_smart_ingest(const AppState& state, http::Request& request) {
  auto pool = connection_registry::db_pool(request, state);
  const auto user = auth::from_request_parts(request, state);
  const auto body = json_body<ResetSmartIngestRequest>(request);
  // The word must match exactly; "reset" is refused before anything is read or deleted.
  if (body.confirmation != "RESET") throw AppError::bad_request("confirmation must equal \"RESET\".");
  std::vector<std::string> paths;
  if (body.delete_files) {
    // The paths must be collected before the rows are deleted, since nothing else here records
    // where the outputs lie. Without delete_files the list stays empty and the loop at the end
    // does nothing.
    const auto rows = db([&] {
      return pool->exec("SELECT extracted_path FROM extracted_documents WHERE " +
                            engine::owned_by("user_id", 1) + " ORDER BY id",
                        {pg::uuid(user.user_id)});
    });
    for (const auto& r : rows) paths.push_back(r.get<std::string>(0));
  }
  ResetResponse out;
  // The caller's jobs and documents only.
  out.deleted_jobs = db([&] {
    // Failed and finished jobs are kept; only those queued or running are deleted and counted.
    return pool
        ->exec("DELETE FROM smart_ingest_jobs WHERE status IN ('queued', 'running') AND " + own_jobs(1),
               {pg::uuid(user.user_id)})
        .rows_affected();
  });
  out.deleted_rows = db([&] {
    return pool
        ->exec("DELETE FROM extracted_documents WHERE " + engine::owned_by("user_id", 1),
               {pg::uuid(user.user_id)})
        .rows_affected();
  });
  for (const auto& p : paths) {
    // Only outputs really removed are counted. With three documents, two outputs on disk and one
    // partial file, deleted_files is 2, though three files are gone.
    if (remove_regular_file(p)) ++out.deleted_files;
    remove_regular_file(engine::with_partial_path_str(p));
  }
  return json_ok(out);
}

}  // namespace

// Accepts a source by its extension alone, without opening the file; "scan.JPG" passes because
// extension_of gives lower case. `member` names the request field in the message. "notes" is
// refused as missing an extension, "a.tiff" as unsupported.
void validate_extension(std::string_view path, std::string_view member) {
  const auto ext = extension_of(path);
  if (!ext) throw AppError::bad_request(std::string(member) + ": missing file extension.");
  if (*ext == "pdf" || *ext == "png" || *ext == "jpg" || *ext == "jpeg") return;
  throw AppError::bad_request(
      std::string(member) + ": unsupported extension '." + *ext +
      "' (v1 supports [\"png\", \"jpg\", \"jpeg\", \"pdf\"]; multi-page TIFF deferred).");
}

void register_routes(RouteRegistry& registry) {
  registry.add("POST", "/api/smart-ingest/extract", extract_file);
  registry.add("POST", "/api/smart-ingest/debug/extract", debug_extract);
  registry.add("GET", "/api/smart-ingest/status", get_smart_ingest_status);
  registry.add("GET", "/api/smart-ingest/recent-jobs", list_recent_jobs);
  registry.add("GET", "/api/smart-ingest/pending-jobs", list_pending_jobs);
  registry.add("POST", "/api/smart-ingest/jobs/{id}/retry", retry_job);
  registry.add("POST", "/api/smart-ingest/documents/{id}/stop", stop_document);
  registry.add("POST", "/api/smart-ingest/reset", reset_smart_ingest);
  // These four calls add the document, enrollment, YouTube and settings routes, so registering
  // smart ingest takes only this one function.
  register_document_routes(registry);
  register_enrollment_routes(registry);
  register_youtube_routes(registry);
  register_settings_routes(registry);
}

}  // namespace zarvo_backend::routes::smart_ingest
