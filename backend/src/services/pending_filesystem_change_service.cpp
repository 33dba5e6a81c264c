/*
 * Reads and updates rows of pending_filesystem_changes and turns them into records. Statements
 * that return a whole change are assembled by sql() around one shared column list and decoded by
 * from_row(), so the list and the decoder must stay in step. The per-session summary and the path
 * lookup select their own columns instead. Each statement binds the user id in its WHERE clause,
 * and a pg::Error raised by a query passes through to the caller, who can hand it to
 * map_unique_violation().
 */
#include "services/pending_filesystem_change_service.hpp"

#include "error.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::pending_filesystem_change_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// The record's columns, in table order.
constexpr std::string_view kColumns =
    "change_id, user_id, path, op, to_path, proposed_content, old_string, new_string, replace_all, "
    "previous_content, previous_sha256, creates_directories, source_type, source_id, "
    "triggering_tool_call_id, intent, self_directed, status, rejection_reason, failure_reason, applied_at, "
    "reviewed_by, reviewed_at, created_at";

// Shown in place of the server's constraint error; it points the reader to `read_file`, so it must
// change if that tool's name or behaviour does.
constexpr std::string_view kPathTaken =
    "A pending change already exists for this path. Wait for it to be approved or rejected before proposing "
    "another. Its proposed content is visible by calling `read_file` on this path (you'll see the proposed "
    "snapshot).";

// Puts the column list between the two pieces. The head must end in a space, or its last word runs
// into "change_id".
std::string sql(std::string_view head, std::string_view tail) {
  std::string s(head);
  s += kColumns;
  s += tail;
  return s;
}

// Reads by column name, so the order of kColumns does not matter, but each name read here must be
// in it. Columns that may be NULL are read as optionals; a column that becomes nullable needs the
// same change here and in the record.
PendingFilesystemChange from_row(const pg::Row& row) {
  PendingFilesystemChange c;
  c.change_id = row.get<platform::Uuid>("change_id");
  c.user_id = row.get<platform::Uuid>("user_id");
  c.path = row.get<std::string>("path");
  c.op = row.get<std::string>("op");
  c.to_path = row.get<std::optional<std::string>>("to_path");
  c.proposed_content = row.get<std::optional<std::string>>("proposed_content");
  c.old_string = row.get<std::optional<std::string>>("old_string");
  c.new_string = row.get<std::optional<std::string>>("new_string");
  c.replace_all = row.get<bool>("replace_all");
  c.previous_content = row.get<std::optional<std::string>>("previous_content");
  c.previous_sha256 = row.get<std::optional<std::string>>("previous_sha256");
  c.creates_directories = row.get<std::vector<std::string>>("creates_directories");
  c.source_type = row.get<std::string>("source_type");
  c.source_id = row.get<std::optional<platform::Uuid>>("source_id");
  c.triggering_tool_call_id = row.get<std::optional<std::string>>("triggering_tool_call_id");
  c.intent = row.get<std::optional<std::string>>("intent");
  c.self_directed = row.get<bool>("self_directed");
  c.status = row.get<std::string>("status");
  c.rejection_reason = row.get<std::optional<std::string>>("rejection_reason");
  c.failure_reason = row.get<std::optional<std::string>>("failure_reason");
  c.applied_at = row.get<std::optional<platform::Timestamp>>("applied_at");
  c.reviewed_by = row.get<std::optional<platform::Uuid>>("reviewed_by");
  c.reviewed_at = row.get<std::optional<platform::Timestamp>>("reviewed_at");
  c.created_at = row.get<platform::Timestamp>("created_at");
  return c;
}

}  // namespace

// An absent filter is bound as NULL, which makes its condition true for each row. With status
// "pending" and no source_id, the $2 test compares the status while the $3 test lets everything
// through, so one statement serves all four combinations.
std::vector<PendingFilesystemChange> list(pg::Pool& pool, const platform::Uuid& user_id,
                                          const std::optional<std::string>& status,
                                          const std::optional<platform::Uuid>& source_id) {
  // Built on the first call and reused, as the text depends on no argument.
  static const std::string kSql =
      sql("SELECT ",
          " FROM pending_filesystem_changes WHERE user_id = $1 AND ($2::TEXT IS NULL OR status = $2) "
          "AND ($3::UUID IS NULL OR source_id = $3) ORDER BY created_at DESC");
  auto rows = pool.exec(kSql, {pg::uuid(user_id), pg::text(status), pg::uuid(source_id)});
  std::vector<PendingFilesystemChange> changes;
  changes.reserve(rows.size());
  for (const auto& row : rows) changes.push_back(from_row(row));
  return changes;
}

// Changes without a source_id are left out, since they belong to no group. The LEFT JOIN keeps a
// source_id that matches no session, such as a workflow run's; its title and entry point are then
// NULL, hence the optionals below. Both are in GROUP BY because they are selected without an
// aggregate.
std::vector<SessionChangeSummary> list_sessions_with_changes(pg::Pool& pool, const platform::Uuid& user_id) {
  auto rows = pool.exec(
      "SELECT c.source_id AS session_id, s.title AS title, s.entry_point AS entry_point, "
      "COUNT(*) AS change_count, MAX(c.created_at) AS last_change_at "
      "FROM pending_filesystem_changes c LEFT JOIN agent_sessions s ON s.session_id = c.source_id "
      "WHERE c.user_id = $1 AND c.source_id IS NOT NULL "
      "GROUP BY c.source_id, s.title, s.entry_point ORDER BY last_change_at DESC",
      {pg::uuid(user_id)});
  std::vector<SessionChangeSummary> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    lines.push_back({row.get<platform::Uuid>("session_id"), row.get<std::optional<std::string>>("title"),
                     row.get<std::optional<std::string>>("entry_point"),
                     row.get<std::int64_t>("change_count"), row.get<platform::Timestamp>("last_change_at")});
  }
  return lines;
}

PendingFilesystemChange get(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& change_id) {
  static const std::string kSql =
      sql("SELECT ", " FROM pending_filesystem_changes WHERE change_id = $1 AND user_id = $2");
  // The user id is part of the lookup, so another user's change gives no row and ends in the same
  // error as an unknown id.
  auto row = pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id)}).maybe_one();
  if (!row) throw AppError::not_found("not found");
  return from_row(*row);
}

// Changes with any other status do not count, so a path whose earlier change was rejected or
// failed is free again.
std::optional<platform::Uuid> find_pending_by_path(pg::Pool& pool, const platform::Uuid& user_id,
                                                   std::string_view path) {
  auto row = pool.exec(
                     "SELECT change_id FROM pending_filesystem_changes WHERE user_id = $1 AND path = $2 "
                     "AND status = 'pending' LIMIT 1",
                     {pg::uuid(user_id), pg::text(path)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return row->get<platform::Uuid>(0);
}

// Matches on the constraint's name, so renaming that index in the schema without changing this
// string would turn the conflict into a plain database error. Other unique violations also take
// the database path.
AppError map_unique_violation(const pg::Error& e) {
  if (e.kind() == pg::Error::Kind::Database && e.details().constraint == "uq_pending_fs_changes_path_pending")
    return AppError::conflict(std::string(kPathTaken));
  return AppError::database(e);
}

// RETURNING hands back the row as it stands after the update, which saves a second read; the
// column list therefore closes the statement. An earlier failure_reason is overwritten.
PendingFilesystemChange mark_failed(pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& change_id, std::string_view reason) {
  static const std::string kSql =
      sql("UPDATE pending_filesystem_changes SET status = 'failed', failure_reason = $3 "
          "WHERE change_id = $1 AND user_id = $2 RETURNING ",
          "");
  return from_row(pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(reason)}).one());
}

}  // namespace zarvo_backend::services::pending_filesystem_change_service
