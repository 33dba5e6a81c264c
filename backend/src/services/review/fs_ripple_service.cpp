/*
 * Clears what is stored under a path that has gone by walking a fixed table of SQL statements. The
 * flags of each row decide whether it runs, which key it gets and how it is executed; the loop in
 * `cleanup_path_ripple` holds no SQL of its own. Exact and prefix forms alternate in the table, so
 * a folder runs both and a file only the exact ones. Each row has its own try block, so a failure
 * in one does not hold back the next.
 */
#include "services/review/fs_ripple_service.hpp"

#include <exception>
#include <string>

#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_vector_index.hpp"

namespace zarvo_backend::services::fs_ripple_service {

namespace pg = platform::pg;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::fs_ripple_service";

// The flags must agree with the placeholders in `sql`: $1 is the path or folder prefix, and $2,
// the user, is bound only when `per_user` is set. `chunks` is tested first, so a row with both
// flags would get no user.
struct Statement {
  bool prefix;  // runs only for a folder, with the folder prefix as $1
  bool per_user;
  bool chunks;  // a delete of rag_chunks: `sql` is its condition, run through the index's writer
  const char* sql;
  const char* label;
};

// In this order. A prefix match compares the column's first characters with the folder
// prefix as text, so no character of a name acts as a pattern.
constexpr Statement kStatements[] = {
    {false, false, true, "source_kind = 'file' AND source_ref->>'absolute_path' = $1",
     "[fs-cleanup] rag_chunks exact delete failed for "},
    {true, false, true, "source_kind = 'file' AND left(source_ref->>'absolute_path', length($1)) = $1",
     "[fs-cleanup] rag_chunks prefix delete failed for "},
    {false, false, false, "DELETE FROM rag_indexed_files WHERE absolute_path = $1",
     "[fs-cleanup] rag_indexed_files exact delete failed for "},
    {true, false, false, "DELETE FROM rag_indexed_files WHERE left(absolute_path, length($1)) = $1",
     "[fs-cleanup] rag_indexed_files prefix delete failed for "},
    {false, false, false, "DELETE FROM rag_skipped_files WHERE file_path = $1",
     "[fs-cleanup] rag_skipped_files exact delete failed for "},
    {true, false, false, "DELETE FROM rag_skipped_files WHERE left(file_path, length($1)) = $1",
     "[fs-cleanup] rag_skipped_files prefix delete failed for "},
    {false, true, false, "DELETE FROM file_verifications WHERE canonical_path = $1 AND user_id = $2",
     "[fs-cleanup] file_verifications exact delete failed for "},
    {true, true, false,
     "DELETE FROM file_verifications WHERE left(canonical_path, length($1)) = $1 AND user_id = $2",
     "[fs-cleanup] file_verifications prefix delete failed for "},
    {false, true, false,
     "UPDATE pending_filesystem_changes SET status = 'failed', "
     "failure_reason = 'Target path was changed before approval' "
     "WHERE path = $1 AND user_id = $2 AND status = 'pending'",
     "[fs-cleanup] pending_filesystem_changes exact update failed for "},
    {true, true, false,
     "UPDATE pending_filesystem_changes SET status = 'failed', "
     "failure_reason = 'Parent directory was changed before approval' "
     "WHERE left(path, length($1)) = $1 AND user_id = $2 AND status = 'pending'",
     "[fs-cleanup] pending_filesystem_changes prefix update failed for "},
};

}  // namespace

void cleanup_path_ripple(pg::Pool& pool, const platform::Uuid& user_id, std::string_view old_path,
                         bool is_dir) {
  std::string_view trimmed = old_path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Trailing slashes are cut and exactly one is put back, so "/a/b" and "/a/b//" both give
  // "/a/b/". The slash keeps a sibling such as "/a/bc" from matching the prefix.
  const std::string folder_prefix = std::string(trimmed) + "/";
  for (const auto& s : kStatements) {
    if (s.prefix && !is_dir) continue;
    const std::string_view key = s.prefix ? std::string_view(folder_prefix) : old_path;
    try {
      if (s.chunks) {
        const pg::Param params[] = {pg::text(key)};
        // Chunk rows go through the index's writer in a transaction opened for this one statement.
        // The commit comes last, so an exception from the delete skips it.
        auto tx = pool.begin();
        rag_vector_index::ChunkWriter writer(pool, tx);
        writer.delete_where(s.sql, params);
        writer.commit();
      } else if (s.per_user)
        pool.exec(s.sql, {pg::text(key), pg::uuid(user_id)});
      else
        pool.exec(s.sql, {pg::text(key)});
    } catch (const std::exception& e) {
      // The label already ends in "failed for ", so the path follows it directly. The old path is
      // logged even for prefix rows.
      platform::log::warn(kTarget, "{}{}: {}", s.label, old_path, e.what());
    }
  }
}

}  // namespace zarvo_backend::services::fs_ripple_service
