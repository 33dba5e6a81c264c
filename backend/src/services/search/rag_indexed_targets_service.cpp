/*
 * Keeps the enrolment of entity types and folders and queues the work that follows from it in
 * rag_ingestion_jobs; chunks are counted here but neither written nor deleted. Enrolling and
 * unenrolling change the enrolment row and queue the matching job in one transaction, so neither
 * is committed without the other. A row change queues a job only when its type is enrolled. The
 * views, the retry and the priority changes find jobs by the texts inside target_ref, so the keys
 * written there and the keys read by the queries must stay the same.
 */
#include "services/search/rag_indexed_targets_service.hpp"

#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/log.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::rag_indexed_targets_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using error::with_database_errors;
using platform::Uuid;
using namespace models::rag;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::rag_indexed_targets_service";

// Ends after the table name so that callers can append a WHERE or ORDER BY clause. folder_of reads
// these columns by name.
constexpr std::string_view kFolderColumns =
    "SELECT root_path, recursive, include_glob, extensions, exclude_globs, enabled_at FROM "
    "rag_indexed_folders";

// The values fill RagIndexedFolder by position, so their order here must follow the order of its
// members.
RagIndexedFolder folder_of(const pg::Row& row) {
  return {row.get<std::string>("root_path"),
          row.get<bool>("recursive"),
          row.get<std::optional<std::string>>("include_glob"),
          row.get<std::vector<std::string>>("extensions"),
          row.get<std::vector<std::string>>("exclude_globs"),
          row.get<pg::Timestamp>("enabled_at")};
}

RagIndexedEntityType entity_type_of(const pg::Row& row) {
  return {row.get<Uuid>("entity_type_id"), row.get<pg::Timestamp>("enabled_at")};
}

// The newest backfill of each target (keyed by the target member) that is queued or running
// or has children queued or running: its total and its children done.
struct Progress {
  std::string key;
  // Nothing while the backfill's total_count is null.
  std::optional<std::int64_t> total;
  std::int64_t completed = 0;
};

// `member` becomes part of the SQL text and must therefore be a fixed name from this code, never
// input; `job_kind` is bound as a parameter. DISTINCT ON keeps the first row of each key, and
// PostgreSQL wants ORDER BY to begin with the same expression; enqueued_at DESC after it makes
// that first row the newest. A backfill that is itself done still counts while one of its children
// is queued or running.
std::vector<Progress> backfill_progress(pg::Pool& pool, std::string_view job_kind, std::string_view member) {
  const std::string key = "bj.target_ref->>'" + std::string(member) + "'";
  const std::string sql =
      "SELECT DISTINCT ON (" + key + ") " + key +
      " AS k, bj.total_count, (SELECT COUNT(*)::int FROM rag_ingestion_jobs c WHERE c.parent_job_id = bj.id "
      "AND c.status = 'done') AS completed FROM rag_ingestion_jobs bj WHERE bj.job_kind = $1 AND "
      "(bj.status IN ('queued', 'running') OR EXISTS (SELECT 1 FROM rag_ingestion_jobs c WHERE "
      "c.parent_job_id = bj.id AND c.status IN ('queued', 'running'))) ORDER BY " +
      key + ", bj.enqueued_at DESC";
  std::vector<Progress> out;
  for (const auto& row : pool.exec(sql, {pg::text(job_kind)})) {
    // The key is null when a job's target lacks the member; such a job belongs to no target.
    if (row.is_null(0)) continue;
    Progress p{row.get<std::string>(0), std::nullopt, row.get<std::int32_t>(2)};
    if (!row.is_null(1)) p.total = row.get<std::int32_t>(1);
    out.push_back(std::move(p));
  }
  return out;
}

// The pointer leads into `list` and holds only as long as that vector lives unchanged. Null means
// that the target has no backfill under way.
const Progress* progress_of(const std::vector<Progress>& list, std::string_view key) {
  for (const auto& p : list)
    if (p.key == key) return &p;
  return nullptr;
}

std::unordered_set<std::string> text_set(const pg::Result& result) {
  std::unordered_set<std::string> out;
  for (const auto& row : result)
    if (!row.is_null(0)) out.insert(row.get<std::string>(0));
  return out;
}

}  // namespace

// The closing slash keeps siblings apart: "/docs" becomes "/docs/", which "/docs2/a.md" does not
// begin with. "/" stays as it is and an empty path becomes "/".
std::string folder_prefix(std::string_view root_path) {
  std::string prefix(root_path);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Gives the exclusive upper end of the byte range of texts that begin with `prefix`, by raising
// its last byte: "/docs/" gives "/docs0", as '0' follows '/'. Trailing 0xFF bytes cannot be raised
// and are dropped first. If nothing remains, the prefix with one more 0xFF byte has to serve.
std::string prefix_upper_bound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::string(prefix) + "\xFF";
  bound.back() = static_cast<char>(bound.back() + 1);
  return bound;
}

// `prefix` and `bound` are parameter numbers: 1 and 2 give $1 and $2, to be filled with a prefix
// and its prefix_upper_bound. The range is joined with an exact comparison of the leading
// characters, which unlike LIKE gives % and _ in a folder name no special meaning. `expr` goes
// into the SQL as it stands, so it must be fixed text.
std::string begins_with_sql(std::string_view expr, int prefix, int bound) {
  const std::string e(expr), p = "$" + std::to_string(prefix), b = "$" + std::to_string(bound);
  return "(" + e + " >= " + p + " AND " + e + " < " + b + " AND left(" + e + ", length(" + p + ")) = " + p +
         ")";
}

// The savepoint confines a failed insert. Without it PostgreSQL would refuse every further
// statement of the caller's transaction, even after the exception was caught. The job becomes
// visible to others when the caller commits.
void enqueue_job(pg::Transaction& tx, std::string_view job_kind, const bj::value& target) {
  try {
    tx.savepoint([&] {
      tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)",
              {pg::text(job_kind), pg::jsonb(bj::serialize(target))});
    });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void enqueue_job(pg::Pool& pool, std::string_view job_kind, const bj::value& target) {
  try {
    pool.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)",
              {pg::text(job_kind), pg::jsonb(bj::serialize(target))});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// Works inside the caller's transaction but must not spoil it: both database steps run in
// savepoints, and a database error in either ends here instead of reaching the caller. The change
// itself can then still be committed, without a job.
void enqueue_for_row_change(pg::Transaction& tx, const Uuid& entity_type_id, const Uuid& row_id,
                            std::string_view change_type, const Uuid& user_id) {
  bool enrolled = false;
  try {
    enrolled = tx.savepoint([&] {
      return tx
          .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1)",
                {pg::uuid(entity_type_id)})
          .one()
          .get<bool>(0);
    });
  } catch (const pg::Error&) {
    // Whether the type is enrolled is unknown, so nothing is queued.
    return;
  }
  if (!enrolled) return;
  // Creating and updating both lead to embedding the row anew; any other change type than these
  // and "delete" queues nothing.
  std::string_view job_kind;
  if (change_type == "create" || change_type == "update")
    job_kind = "embed_entity_row";
  else if (change_type == "delete")
    job_kind = "delete_chunks";
  else
    return;
  // caller_job_sql looks for this user_id when it decides whose job this is, so it must stay in
  // the target.
  bj::object target;
  target["row_id"] = row_id.str();
  target["user_id"] = user_id.str();
  try {
    // enqueue_job turns database errors into AppError, which is why that type is caught here.
    enqueue_job(tx, job_kind, target);
    platform::log::debug(kTarget, "[rag] enqueued ingestion job for row {} ({})", row_id.str(), change_type);
  } catch (const AppError& e) {
    platform::log::warn(kTarget, "[rag] failed to enqueue ingestion job for row {} ({}): {}", row_id.str(),
                        change_type, e.display());
  }
}

// For callers without a transaction of their own. Beginning and committing can fail too, outside
// the savepoints of the other overload, so exceptions are caught more widely here and logged.
void enqueue_for_row_change(pg::Pool& pool, const Uuid& entity_type_id, const Uuid& row_id,
                            std::string_view change_type, const Uuid& user_id) {
  try {
    auto tx = pool.begin();
    enqueue_for_row_change(tx, entity_type_id, row_id, change_type, user_id);
    tx.commit();
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "[rag] failed to enqueue ingestion job for row {} ({}): {}", row_id.str(),
                        change_type, e.what());
  }
}

// Stands in when an enrolment request names no extensions at all; a list that was sent empty is
// kept empty by enroll_folder. The entries carry no leading dot.
std::vector<std::string> default_extensions() {
  return {"md", "mdx", "markdown", "txt"};
}

// The join limits the list to types the user owns, as the enrolment table is not asked for an
// owner itself.
std::vector<RagIndexedEntityType> list_indexed_entity_types(pg::Pool& pool, const Uuid& user_id) {
  return with_database_errors([&] {
    std::vector<RagIndexedEntityType> out;
    for (const auto& row : pool.exec(
             "SELECT i.entity_type_id, i.enabled_at FROM rag_indexed_entity_types i JOIN "
             "custom_entity_types t ON t.entity_type_id = i.entity_type_id WHERE t.user_id = $1 ORDER BY "
             "i.enabled_at DESC",
             {pg::uuid(user_id)}))
      out.push_back(entity_type_of(row));
    return out;
  });
}

// Folders are listed for all callers alike; no user takes part in the query.
std::vector<RagIndexedFolder> list_indexed_folders(pg::Pool& pool) {
  return with_database_errors([&] {
    std::vector<RagIndexedFolder> out;
    for (const auto& row : pool.exec(std::string(kFolderColumns) + " ORDER BY enabled_at DESC"))
      out.push_back(folder_of(row));
    return out;
  });
}

// Counts the whole queue, whoever the jobs belong to. A status without jobs yields no group, so
// its field keeps the initial value.
QueueSummary get_queue_summary(pg::Pool& pool) {
  return with_database_errors([&] {
    QueueSummary out;
    for (const auto& row :
         pool.exec("SELECT status, COUNT(*)::bigint FROM rag_ingestion_jobs GROUP BY status")) {
      const auto status = row.get<std::string>(0);
      const auto count = row.get<std::int64_t>(1);
      if (status == "queued")
        out.queued = count;
      else if (status == "running")
        out.running = count;
      else if (status == "done")
        out.done = count;
      else if (status == "failed")
        out.failed = count;
    }
    return out;
  });
}

// Reads the enrolments first, then gathers chunk counts, progress and jobs in flight for all
// targets, and merges them at the end by type id or root path. The queries share no transaction,
// so jobs that move on meanwhile can make the figures differ slightly from one another.
IndexedTargetsResponse get_indexed_targets_view(pg::Pool& pool, const Uuid& user_id) {
  const auto types = list_indexed_entity_types(pool, user_id);
  const auto folders = list_indexed_folders(pool);
  return with_database_errors([&] {
    std::vector<std::pair<std::string, std::int64_t>> type_chunks;
    for (const auto& row : pool.exec(
             "SELECT source_ref->>'entity_type_id' AS et_id, COUNT(*)::bigint AS cnt FROM rag_chunks WHERE "
             "source_kind = 'entity' GROUP BY source_ref->>'entity_type_id'"))
      if (!row.is_null(0)) type_chunks.emplace_back(row.get<std::string>(0), row.get<std::int64_t>(1));
    const auto type_progress = backfill_progress(pool, "backfill_entity_type", "entity_type_id");
    // A type is in flight through a waiting or running job that names it, or through such a child
    // of its backfill. The child is traced by parent_job_id, so its own target need not name the
    // type.
    const auto types_in_flight = text_set(pool.exec(
        "SELECT DISTINCT et_id FROM ( SELECT target_ref->>'entity_type_id' AS et_id FROM rag_ingestion_jobs "
        "WHERE status IN ('queued', 'running') AND target_ref ? 'entity_type_id' UNION ALL SELECT "
        "bj.target_ref->>'entity_type_id' FROM rag_ingestion_jobs cj JOIN rag_ingestion_jobs bj ON "
        "cj.parent_job_id = bj.id WHERE cj.status IN ('queued', 'running') AND bj.job_kind = "
        "'backfill_entity_type' ) AS t WHERE et_id IS NOT NULL"));
    const auto folder_progress = backfill_progress(pool, "backfill_folder", "root_path");
    std::vector<std::pair<std::string, std::int64_t>> skipped;
    for (const auto& row :
         pool.exec("SELECT folder_path, COUNT(*)::bigint FROM rag_skipped_files GROUP BY folder_path"))
      skipped.emplace_back(row.get<std::string>(0), row.get<std::int64_t>(1));
    // A file job counts for a folder when its path begins with the folder's prefix as text.
    const auto folders_in_flight = text_set(pool.exec(
        "SELECT DISTINCT f.root_path FROM rag_indexed_folders f WHERE EXISTS (SELECT 1 FROM "
        "rag_ingestion_jobs j WHERE j.status IN ('queued', 'running') AND ( j.target_ref->>'root_path' = "
        "f.root_path OR j.target_ref->>'folder_path' = f.root_path OR left(j.target_ref->>'absolute_path', "
        "length(rtrim(f.root_path, '/')) + 1) = rtrim(f.root_path, '/') || '/' ) )"));
    // Filled in the order of `folders`, because the merge below pairs the two by index. Each
    // folder is counted on its own: with "/a" and "/a/b" both enrolled, the chunks of "/a/b/x.md"
    // count for both.
    std::vector<std::int64_t> folder_chunks;
    for (const auto& folder : folders) {
      const std::string prefix = folder_prefix(folder.root_path);
      folder_chunks.push_back(
          pool.exec("SELECT COUNT(*)::bigint FROM rag_chunks WHERE source_kind = 'file' AND " +
                        begins_with_sql("source_ref->>'absolute_path'", 1, 2),
                    {pg::text(prefix), pg::text(prefix_upper_bound(prefix))})
              .one()
              .get<std::int64_t>(0));
    }
    IndexedTargetsResponse out;
    out.queue_summary = get_queue_summary(pool);
    for (const auto& type : types) {
      const std::string key = type.entity_type_id.str();
      EnrolledEntityTypeView view{type.entity_type_id, type.enabled_at};
      // A type without chunks has no group in the result, so its count keeps the initial value.
      for (const auto& [id, count] : type_chunks)
        if (id == key) {
          view.chunk_count = count;
          break;
        }
      // Total and completed are set only while a backfill is under way, its children included.
      if (const auto* p = progress_of(type_progress, key)) {
        view.backfill_total = p->total;
        view.backfill_completed = p->completed;
      }
      // The state rests on jobs alone: a type with no chunks and no job in flight is shown as up
      // to date.
      view.state = types_in_flight.contains(key) ? TargetState::Indexing : TargetState::UpToDate;
      out.entity_types.push_back(std::move(view));
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const auto& f = folders[i];
      EnrolledFolderView view{f.root_path,  f.recursive,     f.include_glob,
                              f.extensions, f.exclude_globs, f.enabled_at};
      view.chunk_count = folder_chunks[i];
      for (const auto& [path, count] : skipped)
        if (path == f.root_path) {
          view.skipped_count = count;
          break;
        }
      if (const auto* p = progress_of(folder_progress, f.root_path)) {
        view.backfill_total = p->total;
        view.backfill_completed = p->completed;
      }
      view.state = folders_in_flight.contains(f.root_path) ? TargetState::Indexing : TargetState::UpToDate;
      out.folders.push_back(std::move(view));
    }
    return out;
  });
}

// Does not ask who owns the type; reindex_row and the other callers call require_own_type first.
bool is_entity_type_enrolled(pg::Pool& pool, const Uuid& entity_type_id) {
  return with_database_errors([&] {
    return pool
        .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1)",
              {pg::uuid(entity_type_id)})
        .one()
        .get<bool>(0);
  });
}

// A type of another user and a type that does not exist give the same error, so the answer does
// not reveal which ids are in use.
void require_own_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  const bool own = with_database_errors([&] {
    return pool
        .exec("SELECT EXISTS(SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 AND user_id = $2)",
              {pg::uuid(entity_type_id), pg::uuid(user_id)})
        .one()
        .get<bool>(0);
  });
  if (!own) throw AppError::not_found("not found");
}

// Builds the condition that says which jobs a user may act on; `user` is the number of the
// parameter holding the user id. Jobs for files and folders belong to everyone. Others need the
// user's id, an entity type the user owns or, if the target has no user_id, a row the user owns.
// So a job that names another user is not claimed through its row. The outer parentheses let the
// text follow an AND.
std::string caller_job_sql(std::string_view alias, int user) {
  const std::string j(alias), u = "$" + std::to_string(user);
  return "(" + j + ".target_ref ?| array['absolute_path', 'root_path', 'folder_path'] OR " + j +
         ".target_ref->>'user_id' = " + u + "::text OR " + j +
         ".target_ref->>'entity_type_id' IN (SELECT entity_type_id::text FROM custom_entity_types WHERE "
         "user_id "
         "= " +
         u + ") OR (NOT " + j + ".target_ref ? 'user_id' AND " + j +
         ".target_ref->>'row_id' IN (SELECT row_id::text FROM custom_entity_rows WHERE user_id = " + u +
         ")))";
}

// Puts at most 20 failed jobs back per call, so a long list takes several calls; the returned
// count tells how many were taken. SKIP LOCKED passes over jobs that another transaction holds
// instead of waiting for them. Attempts and error are reset, so a job starts over as if new.
std::int64_t retry_failed_jobs(pg::Pool& pool, const Uuid& user_id) {
  return with_database_errors([&] {
    return pool
        .exec(
            "UPDATE rag_ingestion_jobs SET status = 'queued', attempts = 0, error = NULL, started_at = NULL, "
            "finished_at = NULL WHERE id IN ( SELECT j.id FROM rag_ingestion_jobs j WHERE j.status = "
            "'failed' "
            "AND " +
                caller_job_sql("j", 1) + " LIMIT 20 FOR UPDATE SKIP LOCKED )",
            {pg::uuid(user_id)})
        .rows_affected();
  });
}

// Running jobs are left alone; the result is the number of jobs removed.
std::int64_t clear_queued_jobs(pg::Pool& pool, const Uuid& user_id) {
  return with_database_errors([&] {
    return pool
        .exec("DELETE FROM rag_ingestion_jobs j WHERE j.status = 'queued' AND " + caller_job_sql("j", 1),
              {pg::uuid(user_id)})
        .rows_affected();
  });
}

// The checks go from the type to the row to the enrolment, so someone who does not own the type
// learns nothing about the rest.
void reindex_row(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id, const Uuid& row_id) {
  require_own_type(pool, user_id, entity_type_id);
  // The caller's row, wherever its type keeps its rows (NotFound when there is none).
  if (entity_row_service::get_entity_row(pool, user_id, row_id).entity_type_id != entity_type_id)
    throw AppError::not_found("not found");
  // Without this check the call would seem to succeed, since enqueue_for_row_change quietly does
  // nothing for a type that is not enrolled.
  if (!is_entity_type_enrolled(pool, entity_type_id))
    throw AppError::bad_request("entity type " + entity_type_id.str() + " is not enrolled for RAG");
  // "update" queues the same embed_entity_row job as a real change. A database failure in this
  // step is logged and not thrown.
  enqueue_for_row_change(pool, entity_type_id, row_id, "update", user_id);
}

// May be repeated: an existing enrolment keeps its row and its enabled_at, but each call queues
// another backfill.
RagIndexedEntityType enroll_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  require_own_type(pool, user_id, entity_type_id);
  return with_database_errors([&] {
    auto tx = pool.begin();
    tx.exec(
        "INSERT INTO rag_indexed_entity_types (entity_type_id) VALUES ($1) ON CONFLICT (entity_type_id) DO "
        "NOTHING",
        {pg::uuid(entity_type_id)});
    tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('backfill_entity_type', $1)",
            {pg::jsonb(bj::serialize(bj::object{{"entity_type_id", entity_type_id.str()}}))});
    // Read back separately because the insert touches no row when the type was already enrolled.
    // The transaction sees its own insert, so there is a row either way.
    auto row = entity_type_of(
        tx.exec("SELECT entity_type_id, enabled_at FROM rag_indexed_entity_types WHERE entity_type_id = $1",
                {pg::uuid(entity_type_id)})
            .one());
    tx.commit();
    return row;
  });
}

// The chunks do not vanish with the enrolment; the job queued here is what asks for their removal.
// It is queued even if the type was not enrolled.
void unenroll_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  require_own_type(pool, user_id, entity_type_id);
  with_database_errors([&] {
    auto tx = pool.begin();
    tx.exec("DELETE FROM rag_indexed_entity_types WHERE entity_type_id = $1", {pg::uuid(entity_type_id)});
    tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('delete_chunks', $1)",
            {pg::jsonb(bj::serialize(bj::object{{"entity_type_id", entity_type_id.str()}}))});
    tx.commit();
  });
}

// Enrols a folder or, when its root is already enrolled, replaces its settings, and queues a
// backfill in both cases. The root goes through enrolment_root before anything is stored, so the
// row and the job hold the same spelling.
RagIndexedFolder enroll_folder(pg::Pool& pool, const EnrollFolderRequest& sent) {
  EnrollFolderRequest request = sent;
  request.root_path = rag_folder_walk::enrolment_root(sent.root_path);
  // The matcher is built only to have the globs checked and is then dropped. A bad glob is thus
  // refused before the transaction begins.
  try {
    (void)rag_folder_walk::ExcludeMatcher::strict(request.exclude_globs);
  } catch (const AppError& e) {
    throw AppError::bad_request(e.text());
  }
  const auto extensions = request.extensions ? *request.extensions : default_extensions();
  bj::array ext_json, exclude_json;
  for (const auto& e : extensions) ext_json.emplace_back(e);
  for (const auto& e : request.exclude_globs) exclude_json.emplace_back(e);
  // The job carries its own copy of these settings, so a later change of the enrolment does not
  // alter a job already queued.
  const bj::object target{{"root_path", request.root_path},
                          {"recursive", request.recursive},
                          {"extensions", std::move(ext_json)},
                          {"exclude_globs", std::move(exclude_json)}};
  return with_database_errors([&] {
    auto tx = pool.begin();
    // enabled_at is missing from the update, so a folder enrolled again keeps its old time and its
    // place in the list.
    tx.exec(
        "INSERT INTO rag_indexed_folders (root_path, recursive, include_glob, extensions, exclude_globs) "
        "VALUES "
        "($1, $2, $3, $4, $5) ON CONFLICT (root_path) DO UPDATE SET recursive = EXCLUDED.recursive, "
        "include_glob "
        "= EXCLUDED.include_glob, extensions = EXCLUDED.extensions, exclude_globs = EXCLUDED.exclude_globs",
        {pg::text(request.root_path), pg::boolean(request.recursive), pg::text(request.include_glob),
         pg::text_array(extensions), pg::text_array(request.exclude_globs)});
    tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('backfill_folder', $1)",
            {pg::jsonb(bj::serialize(target))});
    auto row = folder_of(
        tx.exec(std::string(kFolderColumns) + " WHERE root_path = $1", {pg::text(request.root_path)}).one());
    tx.commit();
    return row;
  });
}

// The root is brought to its lookup form first, since the DELETE compares texts exactly. A folder
// that is not enrolled raises no error, and its delete_chunks job is queued all the same.
void unenroll_folder(pg::Pool& pool, std::string_view sent) {
  const std::string root_path = rag_folder_walk::lookup_root(sent);
  with_database_errors([&] {
    auto tx = pool.begin();
    tx.exec("DELETE FROM rag_indexed_folders WHERE root_path = $1", {pg::text(root_path)});
    tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('delete_chunks', $1)",
            {pg::jsonb(bj::serialize(bj::object{{"folder_path", root_path}}))});
    tx.commit();
  });
}

// Raises the waiting jobs of one type and returns how many were raised. Jobs at or above the new
// priority are not touched, so nothing is lowered and a second call right after the first finds no
// job to raise.
std::int64_t prioritise_entity_type(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id) {
  require_own_type(pool, user_id, entity_type_id);
  if (!is_entity_type_enrolled(pool, entity_type_id))
    throw AppError::bad_request("entity type " + entity_type_id.str() + " is not enrolled");
  // Jobs for single rows need not name their type. They are found by row_id among the children of
  // the type's backfills, which also reaches a job queued by a row change if that row was part of
  // a backfill.
  return with_database_errors([&] {
    return pool
        .exec(
            "UPDATE rag_ingestion_jobs SET priority = $1 WHERE status = 'queued' AND priority < $1 AND ( "
            "target_ref->>'entity_type_id' = $2 OR target_ref->>'row_id' IN ( SELECT target_ref->>'row_id' "
            "FROM "
            "rag_ingestion_jobs WHERE parent_job_id IN ( SELECT id FROM rag_ingestion_jobs WHERE job_kind = "
            "'backfill_entity_type' AND target_ref->>'entity_type_id' = $2 ) ) )",
            {pg::int2(kPrioritisedPriority), pg::text(entity_type_id.str())})
        .rows_affected();
  });
}

// The same for a folder: its own jobs are matched by root_path or folder_path, file jobs by their
// path.
std::int64_t prioritise_folder(pg::Pool& pool, std::string_view sent) {
  const std::string root_path = rag_folder_walk::lookup_root(sent);
  const bool enrolled = with_database_errors([&] {
    return pool
        .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_folders WHERE root_path = $1)", {pg::text(root_path)})
        .one()
        .get<bool>(0);
  });
  if (!enrolled) throw AppError::bad_request("folder " + std::string(sent) + " is not enrolled");
  // $3 ends in a slash, so for "/docs" the job of "/docs/a.md" is raised and that of "/docs2/a.md"
  // is not.
  return with_database_errors([&] {
    return pool
        .exec(
            "UPDATE rag_ingestion_jobs SET priority = $1 WHERE status = 'queued' AND priority < $1 AND ( "
            "target_ref->>'root_path' = $2 OR target_ref->>'folder_path' = $2 OR "
            "left(target_ref->>'absolute_path', length($3)) = $3 )",
            {pg::int2(kPrioritisedPriority), pg::text(root_path), pg::text(folder_prefix(root_path))})
        .rows_affected();
  });
}

// One statement yields all three values, so they describe the same moment. A type that is not
// enrolled is no error here but shows as false. Pending counts embedding jobs that are queued or
// running; a waiting deletion is not among them.
RagRowStatusResponse get_row_status(pg::Pool& pool, const Uuid& user_id, const Uuid& type_id,
                                    const Uuid& row_id) {
  require_own_type(pool, user_id, type_id);
  return with_database_errors([&] {
    const auto row =
        pool.exec(
                "SELECT EXISTS(SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1) AS "
                "type_enrolled, "
                "COALESCE((SELECT COUNT(*) FROM rag_chunks WHERE source_ref->>'row_id' = $2::text AND "
                "source_kind = "
                "'entity'), 0) AS chunk_count, COALESCE((SELECT COUNT(*) FROM rag_ingestion_jobs WHERE "
                "target_ref->>'row_id' = $2::text AND job_kind = 'embed_entity_row' AND status IN ('queued', "
                "'running')), 0) AS pending_jobs",
                {pg::uuid(type_id), pg::uuid(row_id)})
            .one();
    return RagRowStatusResponse{row.get<bool>("type_enrolled"), row.get<std::int64_t>("chunk_count"),
                                row.get<std::int64_t>("pending_jobs")};
  });
}

// Brings stored roots to the form lookup_root gives, which the other functions search by, and
// returns how many rows were moved or dropped. Each root has its own transaction, so a failure
// leaves those already done in place and a later run can take up the rest.
std::int64_t rewrite_stored_roots(pg::Pool& pool) {
  std::vector<std::string> roots;
  with_database_errors([&] {
    for (const auto& row : pool.exec("SELECT root_path FROM rag_indexed_folders"))
      roots.push_back(row.get<std::string>(0));
  });
  std::int64_t changed = 0;
  for (const auto& root : roots) {
    const std::string stored = rag_folder_walk::lookup_root(root);
    if (stored == root) continue;
    changed += with_database_errors([&] {
      auto tx = pool.begin();
      // The row of the stored form wins; a second spelling of it goes, its chunks to the sweep.
      const auto moved = tx.exec(
                               "UPDATE rag_indexed_folders SET root_path = $2 WHERE root_path = $1 AND NOT "
                               "EXISTS (SELECT 1 FROM rag_indexed_folders WHERE root_path = $2)",
                               {pg::text(root), pg::text(stored)})
                             .rows_affected();
      // Nothing moved means that the stored form already has a row, perhaps one moved earlier in
      // this loop. root_path must stay unique, so this spelling is removed.
      if (moved == 0) tx.exec("DELETE FROM rag_indexed_folders WHERE root_path = $1", {pg::text(root)});
      // The skipped files go over in either case, so the view finds them under the remaining root.
      tx.exec("UPDATE rag_skipped_files SET folder_path = $2 WHERE folder_path = $1",
              {pg::text(root), pg::text(stored)});
      // Chunks stored under the old spelling's text go; under the same prefix they are the stored
      // form's own already.
      if (folder_prefix(root) != rag_folder_walk::folder_prefix(stored))
        tx.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ('delete_chunks', $1)",
                {pg::jsonb(bj::serialize(bj::object{{"folder_path", root}}))});
      // Only a moved row needs a new backfill, built from the settings it brought along; a row
      // that already had the stored form is left as it was.
      if (moved > 0)
        tx.exec(
            "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) SELECT 'backfill_folder', "
            "jsonb_build_object('root_path', root_path, 'recursive', recursive, 'extensions', extensions, "
            "'exclude_globs', exclude_globs) FROM rag_indexed_folders WHERE root_path = $1",
            {pg::text(stored)});
      tx.commit();
      return std::int64_t{1};
    });
    platform::log::info(kTarget, "[rag] enrolled folder {} is now stored as {}", root, stored);
  }
  return changed;
}

}  // namespace zarvo_backend::services::rag_indexed_targets_service
