/*
 * Lists the indexed and skipped files of an enrolled folder, reports index state per directory,
 * and queues the jobs that change single files. Requests that name a folder or directory first
 * have it resolved by lookup_root, because enrolments are matched on the exact stored text. The
 * file actions then check the enrolment, join root and relative path, and write a job row;
 * embedding and chunk removal are left to whoever takes that job. Chunks and skip rows are tied to
 * files by absolute path, so listings cut the folder prefix off to get relative paths.
 */
#include "services/retrieval/rag_folder_files_service.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/glob.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/search/rag_indexed_targets_service.hpp"

namespace zarvo_backend::services::rag_folder_files_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using namespace models::rag;

namespace {

constexpr std::string_view kInsertJob =
    "INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)";

using services::rag_indexed_targets_service::begins_with_sql;
using services::rag_indexed_targets_service::prefix_upper_bound;

// Callers cut this prefix off stored paths by its length, so it must match their leading
// characters exactly, separator included.
std::string prefix_of(std::string_view root) {
  return services::rag_indexed_targets_service::folder_prefix(root);
}

// Serialized rather than concatenated, so a quote or backslash in a file name stays valid JSON.
// The key is the one the chunk queries read from source_ref.
std::string file_target(const std::string& absolute_path) {
  return boost::json::serialize(boost::json::object{{"absolute_path", absolute_path}});
}

// The request with its root as the enrolment stores it.
FileActionRequest resolved(const FileActionRequest& sent) {
  // Only the root is replaced; the relative path stays as sent and is checked later by
  // join_inside_root.
  FileActionRequest out = sent;
  out.root_path = rag_folder_walk::lookup_root(sent.root_path);
  return out;
}

}  // namespace

// Runs on the pool, outside any transaction the caller has open; use the other overload when the
// job must stand or fall with other writes.
void enqueue_job(pg::Pool& pool, std::string_view job_kind, const boost::json::value& target) {
  with_database_errors([&] {
    pool.exec("INSERT INTO rag_ingestion_jobs (job_kind, target_ref) VALUES ($1, $2)",
              {pg::text(job_kind), pg::jsonb(boost::json::serialize(target))});
  });
}

// The job becomes visible to other connections only when the caller commits, and disappears if the
// caller rolls back.
void enqueue_job(pg::Transaction& tx, std::string_view job_kind, const boost::json::value& target) {
  with_database_errors([&] {
    tx.exec(kInsertJob, {pg::text(job_kind), pg::jsonb(boost::json::serialize(target))});
  });
}

void require_enrolled(pg::Pool& pool, std::string_view root) {
  // EXISTS yields one row whether or not a folder matches, so one() has a row to read and a
  // missing enrolment arrives as false.
  const bool enrolled = with_database_errors([&] {
    return pool
        .exec("SELECT EXISTS(SELECT 1 FROM rag_indexed_folders WHERE root_path = $1)", {pg::text(root)})
        .one()
        .get<bool>(0);
  });
  if (!enrolled) throw AppError::not_found("not found");
}

std::string join_inside_root(std::string_view root, std::string_view relative) {
  if (relative.empty()) throw AppError::bad_request("relative_path is empty");
  if (relative.front() == '/') throw AppError::bad_request("relative_path must be relative, not absolute");
  // The bound is <= so that the text after the last "/" is examined too: in "a/.." the segments
  // are "a" (0 to 1) and ".." (2 to 4), and the second throws. Whole segments are compared, so
  // names such as "..notes" or "a..b" pass.
  for (std::size_t start = 0; start <= relative.size();) {
    // Without a further "/" find gives npos, which min turns into the text's length.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == "." || segment == "..")
      throw AppError::bad_request("relative_path may not contain `.` or `..` segments");
    // After the last segment this steps past the size and ends the loop: for "a/b" the last end is
    // 3 and start becomes 4.
    start = end + 1;
  }
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // The root "/" is empty by now, so "/" with "a.md" gives "/a.md", and "/docs//" gives
  // "/docs/a.md".
  std::string joined(root);
  joined += '/';
  joined += relative;
  return joined;
}

// Unknown text is not an error: like a missing kind it gives nullopt, which get_folder_files takes
// as a request for both lists.
std::optional<FileKind> file_kind_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string lower = *text;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (lower == "indexed") return FileKind::Indexed;
  if (lower == "skipped") return FileKind::Skipped;
  return std::nullopt;
}

// Out-of-range values are adjusted rather than refused: 0 and -5 give 1, 9000 gives 500.
std::int64_t page_limit(const std::optional<std::int64_t>& limit) {
  return limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
}

std::int64_t page_offset(const std::optional<std::int64_t>& offset) {
  return offset && *offset > 0 ? *offset : 0;
}

// For example, 50%_a becomes %50\%\_a%. Letter case is left alone here; the queries apply lower()
// to both sides of the LIKE.
std::string contains_pattern(std::string_view q) {
  std::string out = "%";
  for (char ch : q) {
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

// A file has one row per chunk, so the total counts distinct paths and the page groups by path; a
// plain row count would report chunks as files.
PagedIndexedFiles fetch_indexed(pg::Pool& pool, const std::string& prefix,
                                const std::optional<std::string>& pattern, std::int64_t offset,
                                std::int64_t limit) {
  // $1 the prefix, $2 the pattern or null, $5 the prefix's upper bound: the relative path
  // follows the prefix's characters.
  const std::string where =
      " FROM rag_chunks WHERE source_kind = 'file' AND " +
      begins_with_sql("source_ref->>'absolute_path'", 1, 5) +
      " AND ($2::text IS NULL OR lower(substr(source_ref->>'absolute_path', length($1) + 1)) LIKE lower($2) "
      "ESCAPE "
      "'\\')";
  return with_database_errors([&] {
    PagedIndexedFiles out;
    // The shared condition uses $1, $2 and $5 only. The two nulls fill $3 and $4, which the page
    // query needs for limit and offset, and keep the upper bound at $5.
    out.total = pool.exec("SELECT COUNT(DISTINCT source_ref->>'absolute_path')::bigint" + where,
                          {pg::text(prefix), pg::text(pattern), pg::null(25), pg::null(25),
                           pg::text(prefix_upper_bound(prefix))})
                    .one()
                    .get<std::int64_t>(0);
    // All paths share the prefix, so each group has its own rel_path and the order has no ties
    // that could move a file between pages.
    for (const auto& row :
         pool.exec("SELECT substr(source_ref->>'absolute_path', length($1) + 1) AS rel_path, "
                   "COUNT(*)::bigint AS chunk_count, MAX(indexed_at) AS indexed_at" +
                       where +
                       " GROUP BY source_ref->>'absolute_path' ORDER BY rel_path ASC LIMIT $3 "
                       "OFFSET $4",
                   {pg::text(prefix), pg::text(pattern), pg::int8(limit), pg::int8(offset),
                    pg::text(prefix_upper_bound(prefix))}))
      out.items.push_back({row.get<std::string>("rel_path"), row.get<std::int64_t>("chunk_count"),
                           row.get<pg::Timestamp>("indexed_at")});
    return out;
  });
}

PagedSkippedFiles fetch_skipped(pg::Pool& pool, const std::string& root_path, const std::string& prefix,
                                const std::optional<std::string>& pattern, std::int64_t offset,
                                std::int64_t limit) {
  // Rows are chosen by folder_path alone; the prefix serves only to cut file_path down to the
  // relative part. Files of a nested enrolment therefore appear here too, when the backfill of
  // this root recorded them as "sub_enrollment".
  const std::string where =
      " FROM rag_skipped_files WHERE folder_path = $3 AND ($2::text IS NULL OR lower(substr(file_path, "
      "length($1) "
      "+ 1)) LIKE lower($2) ESCAPE '\\')";
  return with_database_errors([&] {
    PagedSkippedFiles out;
    out.total = pool.exec("SELECT COUNT(*)::bigint" + where,
                          {pg::text(prefix), pg::text(pattern), pg::text(root_path)})
                    .one()
                    .get<std::int64_t>(0);
    for (const auto& row : pool.exec(
             "SELECT substr(file_path, length($1) + 1) AS rel_path, skip_reason, skipped_at" + where +
                 " ORDER BY rel_path ASC LIMIT $4 OFFSET $5",
             {pg::text(prefix), pg::text(pattern), pg::text(root_path), pg::int8(limit), pg::int8(offset)}))
      out.items.push_back({row.get<std::string>("rel_path"), row.get<std::string>("skip_reason"),
                           row.get<pg::Timestamp>("skipped_at")});
    return out;
  });
}

FolderFilesResponse get_folder_files(pg::Pool& pool, const std::string& sent_root,
                                     const FolderFilesFilter& filter) {
  const std::string root_path = rag_folder_walk::lookup_root(sent_root);
  const auto limit = page_limit(filter.limit);
  const auto offset = page_offset(filter.offset);
  std::optional<std::string> pattern;
  // An empty search leaves the pattern null, which switches the LIKE off through the "$2 IS NULL"
  // branch.
  if (filter.q && !filter.q->empty()) pattern = contains_pattern(*filter.q);
  const auto kind = file_kind_from(filter.kind);
  // Checked before listing, so an unknown root is reported as not found instead of looking like a
  // folder without files.
  require_enrolled(pool, root_path);
  const std::string prefix = prefix_of(root_path);
  FolderFilesResponse out{root_path};
  // An absent kind differs from both values, so both fetches run. Offset and limit then apply to
  // each list separately.
  if (kind != FileKind::Skipped) out.indexed = fetch_indexed(pool, prefix, pattern, offset, limit);
  if (kind != FileKind::Indexed) out.skipped = fetch_skipped(pool, root_path, prefix, pattern, offset, limit);
  return out;
}

bool is_dir_in_scope(const std::vector<std::pair<std::string, bool>>& folders, std::string_view dir) {
  for (const auto& [root, recursive] : folders) {
    if (dir == root) return true;
    // A folder enrolled without recursion covers only its own directory: with ("/docs", false),
    // "/docs" is in scope and "/docs/a" is not.
    if (recursive && dir.starts_with(prefix_of(root))) return true;
  }
  return false;
}

FileStatusesResponse get_file_statuses(pg::Pool& pool, const std::string& sent_dir) {
  const std::string dir = rag_folder_walk::lookup_root(sent_dir);
  return with_database_errors([&] {
    std::vector<std::pair<std::string, bool>> folders;
    for (const auto& row : pool.exec("SELECT root_path, recursive FROM rag_indexed_folders"))
      folders.emplace_back(row.get<std::string>(0), row.get<bool>(1));
    FileStatusesResponse out{dir};
    out.in_scope = is_dir_in_scope(folders, dir);
    // Leaves before the chunk and skip queries, with the file and subfolder maps still empty.
    if (!out.in_scope) return out;
    const std::string prefix = prefix_of(dir);
    // DISTINCT matters for the subfolder counts: place adds one per row, so a file with ten chunks
    // would otherwise count ten times.
    const auto chunks = pool.exec(
        "SELECT DISTINCT source_ref->>'absolute_path' AS p FROM rag_chunks WHERE source_kind = 'file' AND " +
            begins_with_sql("source_ref->>'absolute_path'", 1, 2),
        {pg::text(prefix), pg::text(prefix_upper_bound(prefix))});
    // Not limited to one folder_path: skip rows of any enrolment take part when their path lies
    // under the directory.
    const auto skips = pool.exec(
        "SELECT file_path, skip_reason FROM rag_skipped_files WHERE left(file_path, length($1)) = $1",
        {pg::text(prefix)});
    // Files directly in `dir` get an entry; anything deeper counts for its first subfolder.
    auto place = [&](const std::string& path, const std::optional<std::string>& skip_reason) {
      if (!path.starts_with(prefix)) return;
      const std::string_view rest = std::string_view(path).substr(prefix.size());
      // With prefix "/docs/" and path "/docs/a/b/c.md" the rest is "a/b/c.md", so the file counts
      // for "/docs/a", however deep it lies.
      if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        auto& summary = out.subdirs[prefix + std::string(rest.substr(0, slash))];
        ++(skip_reason ? summary.skipped_count : summary.indexed_count);
      } else if (!skip_reason) {
        // Assigning here and using try_emplace for skips lets "indexed" win for a file that has
        // both chunks and a skip row.
        out.files[path] = {"indexed", std::nullopt};
      } else {
        out.files.try_emplace(path, FileStatusEntry{"skipped", skip_reason});
      }
    };
    for (const auto& row : chunks)
      if (!row.is_null(0)) place(row.get<std::string>(0), std::nullopt);
    for (const auto& row : skips) place(row.get<std::string>(0), row.get<std::string>(1));
    return out;
  });
}

void exclude_file(pg::Pool& pool, const FileActionRequest& sent) {
  const auto request = resolved(sent);
  require_enrolled(pool, request.root_path);
  // Joined before anything is written, so a relative path with ".." segments is refused before it
  // can become an exclusion pattern.
  const auto path = join_inside_root(request.root_path, request.relative_path);
  // The name is excluded literally: "x[1].md" is that file, not "x1.md".
  const std::string pattern = platform::glob::escape(request.relative_path);
  with_database_errors([&] {
    auto tx = pool.begin();
    // One statement tests and appends, so two excludes at once add the pattern once.
    const auto changed =
        tx.exec(
              "UPDATE rag_indexed_folders SET exclude_globs = CASE WHEN $2 = ANY(exclude_globs) "
              "THEN exclude_globs ELSE array_append(exclude_globs, $2) END WHERE root_path = $1",
              {pg::text(request.root_path), pg::text(pattern)})
            .rows_affected();
    // A pattern already in the list still counts as an updated row, so zero means the folder's row
    // went away after the enrolment check. Excluding the same file again succeeds and queues
    // another removal.
    if (changed == 0) throw AppError::not_found("not found");
    tx.exec(kInsertJob, {pg::text("delete_chunks"), pg::jsonb(file_target(path))});
    tx.commit();
  });
}

// Neither the exclusion list nor the file's present state is consulted, and each call adds a job.
// The single insert needs no explicit transaction.
void reindex_file(pg::Pool& pool, const FileActionRequest& sent) {
  const auto request = resolved(sent);
  require_enrolled(pool, request.root_path);
  const auto path = join_inside_root(request.root_path, request.relative_path);
  with_database_errors([&] {
    pool.exec(kInsertJob, {pg::text("embed_file"), pg::jsonb(file_target(path))});
  });
}

void retry_skipped_file(pg::Pool& pool, const FileActionRequest& sent) {
  const auto request = resolved(sent);
  require_enrolled(pool, request.root_path);
  const auto path = join_inside_root(request.root_path, request.relative_path);
  with_database_errors([&] {
    auto tx = pool.begin();
    // Locked, so a retry beside another sees the row gone and queues nothing.
    const auto found =
        tx.exec(
              "SELECT skip_reason FROM rag_skipped_files WHERE folder_path = $1 AND file_path = $2 "
              "LIMIT 1 FOR UPDATE",
              {pg::text(request.root_path), pg::text(path)})
            .maybe_one();
    if (!found) throw AppError::not_found("not found");
    const auto reason = found->get<std::string>(0);
    // Other reasons, such as "unsupported_extension" or "excluded_by_glob", follow from the
    // folder's settings, so a retry alone would not change them. Throwing before the delete keeps
    // the skip row.
    if (reason != "read_error")
      throw AppError::bad_request("skip reason '" + reason +
                                  "' is not retryable; only 'read_error' can be retried");
    tx.exec("DELETE FROM rag_skipped_files WHERE folder_path = $1 AND file_path = $2",
            {pg::text(request.root_path), pg::text(path)});
    // Queued in the same transaction as the delete, so the skip row cannot vanish without a job to
    // replace it.
    tx.exec(kInsertJob, {pg::text("embed_file"), pg::jsonb(file_target(path))});
    tx.commit();
  });
}

}  // namespace zarvo_backend::services::rag_folder_files_service
