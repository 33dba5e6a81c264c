/*
 * Keeps proposed file writes, edits and moves as database rows and carries approved ones out on
 * disk. Proposals and merges touch only the table; approve_and_apply claims a pending row, then
 * apply_write or apply_move checks roots and drift and commits with a rename. A refusal travels as
 * a Refused exception and ends as status 'failed', from which retry starts again. A change with
 * source_type 'command' is already on disk, so its approval writes no file and its rejection may
 * restore the old text. Disk and table share no transaction, so step order decides what an
 * interruption leaves.
 */
#include "services/review/pending_filesystem_change_service.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <exception>
#include <mutex>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/path_scope.hpp"
#include "platform/pg.hpp"
#include "platform/safe_files.hpp"
#include "platform/text.hpp"
#include "services/review/file_provenance.hpp"
#include "services/review/fs_ripple_service.hpp"
#include "services/workflows/workflow_change_journal_service.hpp"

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

constexpr std::string_view kPathTaken =
    "A pending change already exists for this path. Wait for it to be approved or rejected before proposing "
    "another. Its proposed content is visible by calling `read_file` on this path (you'll see the proposed "
    "snapshot).";

// Puts kColumns between the two parts, so that each SELECT and RETURNING built here yields what
// from_row reads. The head has to end in a space and a tail that is not empty has to begin with
// one. The column applied_sha256 is not in the list, which is why revert fetches it with a query
// of its own.
std::string sql(std::string_view head, std::string_view tail) {
  std::string s(head);
  s += kColumns;
  s += tail;
  return s;
}

// Reads the columns by name, so their order in the query does not matter. A new field needs a line
// here and its name in kColumns, since the rows handed in come from queries built by sql().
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

std::vector<PendingFilesystemChange> list(pg::Pool& pool, const platform::Uuid& user_id,
                                          const std::optional<std::string>& status,
                                          const std::optional<platform::Uuid>& source_id) {
  // The text is put together once, on the first call, and reused. A null status or source id
  // switches its own condition off, so with both null the user's whole history is returned.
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

std::vector<SessionChangeSummary> list_sessions_with_changes(pg::Pool& pool, const platform::Uuid& user_id) {
  // The LEFT JOIN keeps a source_id that matches no session; its line then has no title and no
  // entry point. Changes without a source_id are left out, and the count covers changes of every
  // status, not just pending ones.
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
  auto row = pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id)}).maybe_one();
  // Another user's change gives the same answer as a missing one. approve_and_apply, retry and
  // revert rely on this as their check of ownership.
  if (!row) throw AppError::not_found("not found");
  return from_row(*row);
}

std::optional<platform::Uuid> find_pending_by_path(pg::Pool& pool, const platform::Uuid& user_id,
                                                   std::string_view path) {
  // Fetches only the id, which spares reading the stored contents; find_newest_pending is the
  // variant that returns the whole record.
  auto row = pool.exec(
                     "SELECT change_id FROM pending_filesystem_changes WHERE user_id = $1 AND path = $2 "
                     "AND status = 'pending' LIMIT 1",
                     {pg::uuid(user_id), pg::text(path)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return row->get<platform::Uuid>(0);
}

std::optional<PendingFilesystemChange> find_newest_pending(pg::Pool& pool, const platform::Uuid& user_id,
                                                           std::string_view path) {
  static const std::string kSql =
      sql("SELECT ",
          " FROM pending_filesystem_changes WHERE user_id = $1 AND path = $2 AND status = 'pending' "
          "ORDER BY created_at DESC LIMIT 1");
  auto row = pool.exec(kSql, {pg::uuid(user_id), pg::text(path)}).maybe_one();
  if (!row) return std::nullopt;
  return from_row(*row);
}

std::vector<PendingFilesystemChange> list_resolved_for_session(pg::Pool& pool, const platform::Uuid& user_id,
                                                               const platform::Uuid& session_id,
                                                               std::int64_t limit) {
  // Sorts by the moment of decision where there is one: a change created at 9:00 and reviewed at
  // 10:05 counts as 10:05. An unreviewed one falls back to applied_at and then created_at. A
  // change in 'approved' is listed too, although its apply may still be running.
  static const std::string kSql =
      sql("SELECT ",
          " FROM pending_filesystem_changes WHERE user_id = $1 AND source_id = $2 "
          "AND status IN ('applied', 'approved', 'rejected', 'failed', 'rolled_back') "
          "ORDER BY COALESCE(reviewed_at, applied_at, created_at) DESC LIMIT $3");
  auto rows = pool.exec(kSql, {pg::uuid(user_id), pg::uuid(session_id), pg::int8(limit)});
  std::vector<PendingFilesystemChange> changes;
  changes.reserve(rows.size());
  for (const auto& row : rows) changes.push_back(from_row(row));
  return changes;
}

// Two proposals for one path can arrive at the same moment, and the table's unique constraint then
// lets one in. That violation is recognised by the constraint's name, so renaming it in the
// database would turn this conflict into a general database error.
AppError map_unique_violation(const pg::Error& e) {
  if (e.kind() == pg::Error::Kind::Database && e.details().constraint == "uq_pending_fs_changes_path_pending")
    return AppError::conflict(std::string(kPathTaken));
  return AppError::database(e);
}

PendingFilesystemChange mark_failed(pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& change_id, std::string_view reason) {
  // No particular status is asked for, so the caller must already hold the claim on the change:
  // run on an undecided or applied one, this would overwrite its status. one() expects the row to
  // exist.
  static const std::string kSql =
      sql("UPDATE pending_filesystem_changes SET status = 'failed', failure_reason = $3 "
          "WHERE change_id = $1 AND user_id = $2 RETURNING ",
          "");
  return from_row(pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(reason)}).one());
}

// ---- Proposals -------------------------------------------------------------------------------

PendingFilesystemChange enqueue_write(pg::Pool& pool, const platform::Uuid& user_id, const WriteProposal& p) {
  static const std::string kSql =
      sql("INSERT INTO pending_filesystem_changes (user_id, path, op, proposed_content, previous_content, "
          "previous_sha256, creates_directories, source_type, source_id, triggering_tool_call_id, intent, "
          "self_directed) VALUES ($1, $2, 'write', $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING ",
          "");
  // A path is stored as it is or not at all: a name with its bytes replaced would name another
  // file when the change is applied.
  auto refuse_unless_utf8 = [](const std::string& path) {
    if (!platform::text::is_valid_utf8(path))
      throw AppError::bad_request("path is not valid UTF-8: " + platform::text::from_utf8_lossy(path));
  };
  refuse_unless_utf8(p.path);
  for (const auto& d : p.creates_directories) refuse_unless_utf8(d);
  // Without previous content the hash stays null, which apply_write reads as "this creates a file"
  // and then demands an empty place. An existing but empty file is a different case: its content
  // is "" and it does get a hash.
  std::optional<std::string> previous_sha;
  if (p.previous_content) previous_sha = platform::crypto::sha256_hex(*p.previous_content);
  try {
    return from_row(pool.exec(kSql, {pg::uuid(user_id), pg::text(p.path), pg::text(p.proposed_content),
                                     pg::text(p.previous_content), pg::text(previous_sha),
                                     pg::text_array(p.creates_directories), pg::text(p.source_type),
                                     pg::uuid(p.source_id), pg::text(p.triggering_tool_call_id),
                                     pg::text(p.intent), pg::boolean(p.self_directed)})
                        .one());
  } catch (const pg::Error& e) {
    throw map_unique_violation(e);
  }
}

PendingFilesystemChange enqueue_move(pg::Pool& pool, const platform::Uuid& user_id, const MoveProposal& p) {
  // The caller supplies the hash of the source, and no content is stored because an undo renames
  // the file back. A null hash means that apply_move makes no content comparison.
  static const std::string kSql =
      sql("INSERT INTO pending_filesystem_changes (user_id, path, op, to_path, previous_sha256, "
          "creates_directories, source_type, source_id, triggering_tool_call_id, intent, self_directed) "
          "VALUES ($1, $2, 'move', $3, $4, $5, $6, $7, $8, $9, $10) RETURNING ",
          "");
  try {
    return from_row(
        pool.exec(kSql,
                  {pg::uuid(user_id), pg::text(p.path), pg::text(p.to_path), pg::text(p.previous_sha256),
                   pg::text_array(p.creates_directories), pg::text(p.source_type), pg::uuid(p.source_id),
                   pg::text(p.triggering_tool_call_id), pg::text(p.intent), pg::boolean(p.self_directed)})
            .one());
  } catch (const pg::Error& e) {
    throw map_unique_violation(e);
  }
}

PendingFilesystemChange update_proposed_content(pg::Pool& pool, const platform::Uuid& change_id,
                                                const platform::Uuid& user_id,
                                                std::string_view proposed_content,
                                                const std::optional<std::string>& intent,
                                                bool self_directed) {
  // A new intent is appended to the old one: "fix typo" followed by "add title" becomes "fix
  // typo", a line break, a dash and "add title", while an empty one changes nothing. self_directed
  // can only go from true to false. previous_content and its hash stay as they were, so drift is
  // still measured against the file the first proposal saw.
  static const std::string kSql =
      sql("UPDATE pending_filesystem_changes SET proposed_content = $3, "
          "intent = CASE WHEN $4::TEXT IS NULL OR $4 = '' THEN intent "
          "WHEN intent IS NULL OR intent = '' THEN $4 ELSE intent || E'\\n\\u2014 ' || $4 END, "
          "self_directed = self_directed AND $5 "
          "WHERE change_id = $1 AND user_id = $2 AND status = 'pending' RETURNING ",
          "");
  auto row = pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(proposed_content),
                              pg::text(intent), pg::boolean(self_directed)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return from_row(*row);
}

PendingFilesystemChange merge_command_output(pg::Pool& pool, const platform::Uuid& change_id,
                                             const platform::Uuid& user_id, std::string_view previous_content,
                                             std::string_view command_output) {
  // Turns a pending write or edit into a command's change. The command's output is already in the
  // file, so the baseline is replaced together with its hash, and source_type 'command' makes
  // apply_write skip the disk. The edit fields are cleared because proposed_content now holds the
  // whole text. A pending move does not match and gives not found.
  static const std::string kSql = sql(
      "UPDATE pending_filesystem_changes SET proposed_content = $3, previous_content = $4, "
      "previous_sha256 = $5, source_type = 'command', self_directed = false, op = 'write', "
      "old_string = NULL, new_string = NULL, replace_all = false "
      "WHERE change_id = $1 AND user_id = $2 AND status = 'pending' AND op IN ('write', 'edit') RETURNING ",
      "");
  auto row =
      pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(command_output),
                       pg::text(previous_content), pg::text(platform::crypto::sha256_hex(previous_content))})
          .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return from_row(*row);
}

std::optional<PendingFilesystemChange> merge_proposed_content(
    pg::Pool& pool, const platform::Uuid& change_id, const platform::Uuid& user_id, std::string_view built_on,
    std::string_view proposed_content, const std::optional<std::string>& intent, bool self_directed) {
  // Stores the text only if the proposal still holds what the caller built on. When two callers
  // both start from "A" and the first stores "AB", the second finds that "A" no longer matches and
  // gets none, so the first one's work is not lost. A proposal without content compares as the
  // empty text. None is also the answer when the change is no longer pending.
  static const std::string kSql =
      sql("UPDATE pending_filesystem_changes SET proposed_content = $3, "
          "intent = CASE WHEN $4::TEXT IS NULL OR $4 = '' THEN intent "
          "WHEN intent IS NULL OR intent = '' THEN $4 ELSE intent || E'\\n\\u2014 ' || $4 END, "
          "self_directed = self_directed AND $5 "
          "WHERE change_id = $1 AND user_id = $2 AND status = 'pending' "
          "AND COALESCE(proposed_content, '') = $6 RETURNING ",
          "");
  auto row = pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(proposed_content),
                              pg::text(intent), pg::boolean(self_directed), pg::text(built_on)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return from_row(*row);
}

// ---- Apply -------------------------------------------------------------------------------------

Substitution apply_substitution(std::string_view base, std::string_view old_string,
                                std::string_view new_string, bool replace_all) {
  // An empty search text has to be turned away first: find would return the same position again
  // and again, and the loop below would not end.
  if (old_string.empty()) return {std::nullopt, "old_string is empty"};
  std::vector<std::size_t> at;
  // Collects matches from left to right without overlap: "aa" in "aaaa" is found at 0 and 2, not
  // at 1. This count decides whether the edit is ambiguous.
  for (auto pos = base.find(old_string); pos != std::string_view::npos;
       pos = base.find(old_string, pos + old_string.size()))
    at.push_back(pos);
  if (at.empty())
    return {std::nullopt,
            "old_string not found in file. The file may have changed since the change was proposed."};
  if (at.size() > 1 && !replace_all)
    return {std::nullopt, "old_string matches " + std::to_string(at.size()) +
                              " times; pass replace_all=true to replace all occurrences, or provide more "
                              "surrounding context to make the match unique."};
  std::string out;
  std::size_t from = 0;
  // Copies the stretch before each match, then the new text, then continues behind the match. For
  // "a-b-c" with "-" replaced by "+", the matches at 1 and 3 give "a+b+" and the tail adds "c".
  // Inserted text is not searched again, so a new_string that contains old_string does no harm.
  for (auto pos : at) {
    out.append(base.substr(from, pos - from));
    out.append(new_string);
    from = pos + old_string.size();
  }
  out.append(base.substr(from));
  return {std::move(out), {}};
}

namespace {

namespace files = platform::safe_files;
namespace verification = verification_service;
namespace journal = workflow_change_journal_service;
namespace json = boost::json;

constexpr std::string_view kTarget = "zarvo_backend::services::pending_filesystem_change_service";
// Applies to the final content, after apply_write has added any provenance stamp, so a text just
// under the limit can be refused because of the stamp.
constexpr std::size_t kMaxContentBytes = 262144;
// The largest file an apply or an undo compares with what a change recorded: no proposal is
// built from a larger text (the file tools read at most 2 MiB, a command's capture less), so a
// larger file has changed since, whatever the rest of it holds, and is not read further.
constexpr std::size_t kMaxComparedBytes = 2097152;

constexpr std::string_view kFileExists =
    "File now exists but the change was proposed as a new-file create. Reject and have the agent re-propose.";
constexpr std::string_view kFileGone =
    "File no longer exists. The change was proposed against an existing file but it has since been deleted.";
constexpr std::string_view kNotUtf8 =
    "Target file is not valid UTF-8 at apply-time; refusing to write (design Q18b).";
constexpr std::string_view kFileDrift =
    "File changed on disk since the change was proposed. Reject this change and have the agent re-propose "
    "against the current file contents.";
constexpr std::string_view kSourceGone =
    "Source no longer exists. The move was proposed against an existing file but it has since been deleted "
    "or "
    "moved.";
constexpr std::string_view kSourceDrift =
    "Source changed on disk since the move was proposed. Reject this change and have the agent re-propose.";
constexpr std::string_view kNewerApplied =
    "A newer change to this file was applied after this one; reverting would discard that later work. Reject "
    "or "
    "revert the newer change first.";
constexpr std::string_view kEditedSinceApplied =
    "The file was edited after this change was applied; reverting would discard that later work. Nothing was "
    "changed.";
constexpr std::string_view kEditedSinceCommand =
    "The file no longer holds what the command wrote; restoring it would discard later work. Reject without "
    "restoring, or put the file back by hand.";

std::mutex hook_mutex;  // guards before_commit_hook
std::function<void(std::string_view)> before_commit_hook;

// Copies the hook under the lock and calls the copy after releasing it, so a hook may itself call
// set_before_commit_hook without a deadlock. It runs just before the last version check or the
// final rename, the moment at which a change by someone else matters most.
void run_before_commit_hook(std::string_view path) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_commit_hook;
  }
  if (hook) hook(path);
}

// An apply-time refusal: recorded on the change as its failure reason.
struct Refused {
  std::string reason;
};

// Refused derives neither from std::exception nor from files::Failure. A refuse() inside a try
// block therefore passes the Failure handlers around it and reaches the handlers for Refused in
// apply_move or approve_and_apply.
[[noreturn]] void refuse(std::string reason) {
  throw Refused{std::move(reason)};
}

std::string link_reason(std::string_view path) {
  return "A symbolic link now stands on the way to " + std::string(path) +
         "; refusing to follow it. Reject this change and have the agent re-propose.";
}

// A path split into folder and file name. The folder is opened once and the file is then reached
// by name through that handle, so reading, staging and renaming happen in the same folder even if
// the path leads elsewhere meanwhile.
struct Place {
  std::string parent;
  std::string name;
};

std::optional<Place> place_of(std::string_view path) {
  auto split = files::split_parent(path);
  if (!split) return std::nullopt;
  return Place{std::move(split->first), std::move(split->second)};
}

// Longest file name the file systems take.
constexpr std::size_t kMaxNameBytes = 255;

// `name` cut, on a character boundary, where a sibling made of it and `added` more bytes would
// pass the file system's limit: a file whose own name is near the limit can still be replaced
// through a sibling.
std::string_view fitting(std::string_view name, std::size_t added) {
  // With a name of 250 bytes and 50 added, 205 bytes remain for the name. An addition of 255 bytes
  // or more leaves no room, rather than letting the unsigned subtraction wrap round.
  const std::size_t room = added < kMaxNameBytes ? kMaxNameBytes - added : 0;
  if (name.size() <= room) return name;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Stepping back until the first dropped
  // byte is not one of them keeps the last character whole.
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// ".plan.md.zarvo-pending-<ns>.tmp".
std::string pending_temp_name(const std::string& name) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const std::string suffix = ".zarvo-pending-" + std::to_string(ns < 0 ? 0 : ns) + ".tmp";
  // The 1 stands for the leading dot. With a 19-digit time the suffix takes 38 bytes, so names of
  // up to 216 bytes are kept whole and longer ones are cut.
  return "." + std::string(fitting(name, 1 + suffix.size())) + suffix;
}

// The name with its extension replaced by ".<suffix><uuid>": "plan.md" -> "plan..zarvo-undo-<uuid>".
std::string sibling_with_suffix(const std::string& name, std::string_view suffix) {
  // Only the last extension goes: "archive.tar.gz" keeps "archive.tar". A dot in first place
  // starts a hidden name and not an extension, so ".env" stays whole.
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string::npos || dot == 0 ? name : std::string_view(name).substr(0, dot);
  const std::string uuid = platform::Uuid::v4().str();
  return std::string(fitting(stem, 1 + suffix.size() + uuid.size())) + "." + std::string(suffix) + uuid;
}

// Avoids a double slash for files directly under the root. The result only goes into error texts;
// the files themselves are reached through their folder handle.
std::string joined(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Records the hash that a later revert compares the file with; a null hash makes revert skip that
// comparison. Call it only once the disk holds the change, since it asks for no particular status.
PendingFilesystemChange mark_applied(pg::Pool& pool, const platform::Uuid& user_id,
                                     const platform::Uuid& change_id,
                                     const std::optional<std::string>& applied_sha256) {
  static const std::string kSql =
      sql("UPDATE pending_filesystem_changes SET status = 'applied', applied_at = now(), applied_sha256 = $3 "
          "WHERE change_id = $1 AND user_id = $2 RETURNING ",
          "");
  return from_row(pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(applied_sha256)}).one());
}

// Creates the recorded folders, each inside a write root, without following links.
void create_directories(const PendingFilesystemChange& c, const std::vector<std::string>& roots) {
  for (const auto& dir : c.creates_directories) {
    // The roots are those passed in for this apply, which may differ from the ones in force when
    // the change was proposed, so each recorded folder is checked again.
    if (!platform::path_scope::path_under_any_root(dir, roots))
      refuse("Recorded auto-create directory " + dir + " is no longer inside an allowed write root.");
    try {
      files::open_dir_creating(dir);
    } catch (const files::Failure& f) {
      if (f.is_link()) refuse(link_reason(dir));
      refuse("Failed to create directory " + dir + ": " + f.what());
    }
  }
}

// The journal entry of a change made for a workflow run; its failures are only logged.
void journal_change(pg::Pool& pool, const platform::Uuid& user_id, const PendingFilesystemChange& c,
                    std::string_view kind, const json::value& previous, const json::value& next) {
  // By now the change is on disk and marked applied, so a journal failure must not surface as a
  // failed approval. A change that belongs to no workflow run gets no entry.
  try {
    auto run = journal::resolve_workflow_run_id(pool, c.source_type, c.source_id);
    if (!run) return;
    journal::record_file_mutation(pool, user_id, *run, c.source_id, c.triggering_tool_call_id, kind, c.path,
                                  previous, next);
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, "journal entry of change {} not written: {}", c.change_id.str(), e.what());
  }
}

// A file as read through its folder, to be replaced only while it stays this version.
struct Current {
  files::Dir dir;
  files::Contents contents;
};

// The file `name` of `dir`, at most one byte past kMaxComparedBytes of it.
files::Contents read_compared(const files::Dir& dir, std::string_view name) {
  return files::read_regular_at(dir, name, kMaxComparedBytes);
}

// True when the file was cut by read_compared: it is not the text any change recorded.
bool past_compared_cap(const files::Contents& contents) {
  return contents.bytes.size() > kMaxComparedBytes;
}

// The apply of a write or an edit after approval; returns the applied record.
PendingFilesystemChange apply_write(pg::Pool& pool, const platform::Uuid& user_id,
                                    const PendingFilesystemChange& c, const std::vector<std::string>& roots,
                                    verification::VerificationAction action) {
  if (!platform::path_scope::path_under_any_root(c.path, roots))
    refuse("Path is no longer inside an allowed write root: " + c.path);
  // A command has already written its output, so the drift checks and the write are skipped for
  // it. The root, size, folder, verification and journal steps still apply.
  const bool command = c.source_type == "command";
  const auto place = place_of(c.path);

  // Drift: what the proposal saw must still be there, reached without following a link.
  std::optional<Current> current;
  // No recorded hash means the proposal was for a new file, so the place must be empty. This look
  // only gives an early answer; the rename below, which never replaces in this case, settles it.
  if (!command && !c.previous_sha256) {
    try {
      if (place) {
        auto dir = files::open_dir(place->parent);
        if (files::stat_at(dir, place->name)) refuse(std::string(kFileExists));
      }
    } catch (const files::Failure& f) {
      if (f.is_link()) refuse(link_reason(c.path));
      // Any other failure counts as an empty place.
    }
  } else if (!command) {
    if (!place) refuse(std::string(kFileGone));
    try {
      auto dir = files::open_dir(place->parent);
      auto contents = read_compared(dir, place->name);
      // Keeps the open folder together with what was read, so that the new text is later staged
      // and renamed in the very folder the hash was taken from.
      current.emplace(Current{std::move(dir), std::move(contents)});
    } catch (const files::Failure& f) {
      if (f.is_link()) refuse(link_reason(c.path));
      if (f.is_not_found()) refuse(std::string(kFileGone));
      refuse("Failed to read target file for hash check: " + std::string(f.what()));
    }
    // The size is tested before the encoding: a text cut at the limit can end inside a character
    // and would then be reported as not UTF-8 when it has in fact changed.
    if (past_compared_cap(current->contents)) refuse(std::string(kFileDrift));
    if (!platform::text::is_valid_utf8(current->contents.bytes)) refuse(std::string(kNotUtf8));
    if (platform::crypto::sha256_hex(current->contents.bytes) != *c.previous_sha256)
      refuse(std::string(kFileDrift));
  }

  // The new content.
  std::string content;
  if (c.op == "edit") {
    if (!c.old_string) throw AppError::internal("edit op missing old_string");
    // Works on the recorded previous_content, not on the text just read; the hash check above is
    // what ties the file to the recorded state. A missing new_string counts as empty, so the
    // matched text is deleted.
    auto result = apply_substitution(c.previous_content.value_or(""), *c.old_string,
                                     c.new_string.value_or(""), c.replace_all);
    if (!result.text) refuse(result.error);
    content = std::move(*result.text);
  } else if (c.op == "write") {
    if (!c.proposed_content) throw AppError::internal("write op missing proposed_content");
    content = *c.proposed_content;
  } else {
    refuse("Unknown op: " + c.op);
  }
  // A command's file already holds the unstamped text.
  const std::string command_output_sha = platform::crypto::sha256_hex(content);

  if (file_provenance::is_markdown_path(c.path)) {
    auto verified = verification::get_file_verified_at(pool, user_id, c.path);
    // The validation survives only if the file has been verified and the reviewer chose Keep. A
    // file that was never verified is stamped Invalidate even with Keep. When apply returns
    // nothing, the content stays as it is.
    auto update = verified && action == verification::VerificationAction::Keep
                      ? file_provenance::ValidationUpdate::Keep
                      : file_provenance::ValidationUpdate::Invalidate;
    if (auto stamped = file_provenance::apply(content, {file_provenance::AuthorKind::Agent, "agent"}, update))
      content = std::move(*stamped);
  }
  if (content.size() > kMaxContentBytes)
    refuse("Content too large: " + std::to_string(content.size()) + " bytes (max " +
           std::to_string(kMaxContentBytes) + ").");

  // Folders are created only now, so a change refused for its root, drift, content or size leaves
  // none behind. It has to come before the parent folder is opened below, since that folder may be
  // one of these.
  create_directories(c, roots);

  // The new text goes into a sibling first and then takes the name by a rename. Both are in one
  // folder and thus on one file system, so a reader finds either the old content or the new, not a
  // half-written file.
  if (!command) {
    if (!place) refuse("File has no parent: " + c.path);
    const std::string temp = pending_temp_name(place->name);
    const std::string temp_path = joined(place->parent, temp);
    std::optional<files::Dir> fresh;
    if (!current) {
      try {
        fresh.emplace(files::open_dir(place->parent));
      } catch (const files::Failure& f) {
        if (f.is_link()) refuse(link_reason(c.path));
        refuse("Failed to stage " + temp_path + ": " + f.what());
      }
    }
    // A replacement uses the handle its hash was read through; a new file uses the folder opened
    // just now, after create_directories has run.
    const files::Dir& dir = current ? current->dir : *fresh;
    try {
      // A replacement takes over the old file's mode, so an executable script stays executable. A
      // new file asks for 0644.
      files::write_new_at(dir, temp, content, current ? current->contents.stat.mode : 0644);
    } catch (const files::Failure& f) {
      refuse("Failed to stage " + temp_path + ": " + f.what());
    }
    run_before_commit_hook(c.path);
    // A temporary file that cannot be removed is let go silently: the refusal that follows is what
    // the user has to see.
    auto drop_temp = [&] {
      try {
        files::unlink_at(dir, temp);
      } catch (const files::Failure&) {
      }
    };
    if (current) {
      // The file must still be the version that was hashed.
      std::optional<files::Stat> now;
      try {
        now = files::stat_at(dir, place->name);
      } catch (const files::Failure&) {
      }
      // Compares with the stat taken along with the hashed bytes, which catches an edit made while
      // the new text was being staged. If stat_at fails, `now` stays empty and the file is
      // reported as gone.
      if (!now || !now->same_version(current->contents.stat)) {
        drop_temp();
        refuse(std::string(now ? kFileDrift : kFileGone));
      }
    }
    try {
      // A new file must not replace anything: if one has appeared at the name since the first
      // look, the rename fails with EEXIST and that file is left untouched.
      files::rename_at(dir, temp, dir, place->name, current ? files::Replace::Allow : files::Replace::Never);
    } catch (const files::Failure& f) {
      drop_temp();
      if (!current && f.code() == EEXIST) refuse(std::string(kFileExists));
      refuse("Failed to commit write to " + c.path + ": " + f.what());
    }
    // The rename has already happened, so a failed flush is only logged. Refusing here would mark
    // as failed a change that is in fact on disk.
    try {
      files::sync(dir);
    } catch (const files::Failure& f) {
      platform::log::warn(kTarget, "folder of {} not flushed after the write: {}", c.path, f.what());
    }
  }

  // The hash of the bytes the file holds now: what a revert checks the file against.
  auto applied = mark_applied(pool, user_id, c.change_id,
                              command ? command_output_sha : platform::crypto::sha256_hex(content));
  // Follows mark_applied on purpose: if this call throws, the clean-up in approve_and_apply looks
  // for 'approved', does not match, and the change correctly stays applied.
  verification::apply_file_action(pool, user_id, c.path, action);
  // A created file is journalled with null content and existed false, which keeps it distinct from
  // a file that existed but was empty.
  json::object previous{
      {"content", c.previous_content ? json::value(*c.previous_content) : json::value(nullptr)},
      {"existed", c.previous_content.has_value()}};
  json::object next{{"content", content}, {"existed", true}};
  journal_change(pool, user_id, c, c.op == "edit" ? "file_edit" : "file_write", previous, next);
  return applied;
}

}  // namespace

// Does not claim the change: approve_and_apply does so before calling it. Unlike apply_write it
// catches Refused itself, so a caller outside this unit gets a record with status 'failed' instead
// of an exception of a type it cannot name.
PendingFilesystemChange apply_move(pg::Pool& pool, const platform::Uuid& user_id,
                                   const PendingFilesystemChange& c, const std::vector<std::string>& roots) {
  if (!c.to_path) throw AppError::internal("move op missing to_path");
  const std::string& to_path = *c.to_path;
  try {
    if (!platform::path_scope::path_under_any_root(c.path, roots))
      refuse("Source is no longer inside an allowed write root: " + c.path);
    if (!platform::path_scope::path_under_any_root(to_path, roots))
      refuse("Destination is no longer inside an allowed write root: " + to_path);
    const auto from = place_of(c.path);
    const auto to = place_of(to_path);
    if (!from) refuse(std::string(kSourceGone));
    if (!to)
      refuse("Destination already exists: " + to_path +
             ". Reject this change and have the agent propose a different name.");

    // The source, reached without following a link; a link as the source itself is moved
    // as the link, and what it points at decides whether the clean-up covers a folder.
    std::optional<files::Dir> from_dir;
    bool is_dir = false;
    try {
      from_dir.emplace(files::open_dir(from->parent));
      auto st = files::stat_following_at(*from_dir, from->name);
      if (!st) refuse(std::string(kSourceGone));
      is_dir = st->is_dir;
    } catch (const files::Failure& f) {
      if (f.is_link()) refuse(link_reason(c.path));
      if (f.is_not_found()) refuse(std::string(kSourceGone));
      refuse("Cannot stat source " + c.path + ": " + f.what());
    }
    const std::string taken = "Destination already exists: " + to_path +
                              ". Reject this change and have the agent propose a different name.";
    try {
      auto dir = files::open_dir(to->parent);
      // Refuses a taken destination early, before any folder is created. The rename below still
      // uses Replace::Never, because something may appear there in between.
      if (files::stat_at(dir, to->name)) refuse(taken);
    } catch (const files::Failure& f) {
      if (f.is_link()) refuse(link_reason(to_path));
      // Any other failure counts as a free destination.
    }
    std::optional<files::Stat> hashed;
    // Runs only when the proposal recorded a hash. The stat of the bytes that were hashed is kept,
    // so the check just before the rename can tell whether the file changed after this read.
    // Without a recorded hash both checks are skipped.
    if (c.previous_sha256) {
      try {
        auto contents = read_compared(*from_dir, from->name);
        if (past_compared_cap(contents) || platform::crypto::sha256_hex(contents.bytes) != *c.previous_sha256)
          refuse(std::string(kSourceDrift));
        hashed = contents.stat;
      } catch (const files::Failure& f) {
        refuse("Failed to read source for hash check: " + std::string(f.what()));
      }
    }
    create_directories(c, roots);

    const std::string moving = "Failed to move " + c.path + " \u2192 " + to_path + ": ";
    std::optional<files::Dir> to_dir;
    try {
      // Opened only after create_directories, since the destination folder may be one of those
      // just created.
      to_dir.emplace(files::open_dir(to->parent));
    } catch (const files::Failure& f) {
      if (f.is_link()) refuse(link_reason(to_path));
      refuse(moving + f.what());
    }
    run_before_commit_hook(c.path);
    if (hashed) {
      std::optional<files::Stat> now;
      try {
        now = files::stat_at(*from_dir, from->name);
      } catch (const files::Failure&) {
      }
      // Catches a source that was deleted or edited after it was hashed. A stat that fails leaves
      // `now` empty and is reported as a source that is gone.
      if (!now) refuse(std::string(kSourceGone));
      if (!now->same_version(*hashed)) refuse(std::string(kSourceDrift));
    }
    try {
      files::rename_at(*from_dir, from->name, *to_dir, to->name, files::Replace::Never);
    } catch (const files::Failure& f) {
      if (f.code() == EEXIST) refuse(taken);
      refuse(moving + f.what());
    }
    // A rename changes an entry in both folders, so both are flushed. The move already stands at
    // this point, hence a failure is only logged.
    for (const auto* dir : {&*from_dir, &*to_dir}) {
      try {
        files::sync(*dir);
      } catch (const files::Failure& f) {
        platform::log::warn(kTarget, "folder {} not flushed after a move: {}", dir->path(), f.what());
      }
    }
    // A folder is recorded without a hash, and undo_move then moves it back without comparing
    // content. A file keeps the hash from its proposal, as a move does not alter its bytes.
    auto applied = mark_applied(pool, user_id, c.change_id, is_dir ? std::nullopt : c.previous_sha256);
    fs_ripple_service::cleanup_path_ripple(pool, user_id, c.path, is_dir);
    journal_change(pool, user_id, c, "file_move", json::object{{"path", c.path}, {"existed", true}},
                   json::object{{"path", to_path}, {"existed", true}});
    return applied;
  } catch (const Refused& r) {
    return mark_failed(pool, user_id, c.change_id, r.reason);
  }
}

PendingFilesystemChange approve_and_apply(pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& change_id,
                                          const std::vector<std::string>& roots,
                                          verification::VerificationAction action) {
  auto change = get(pool, user_id, change_id);
  // Makes a repeated approval harmless: the applied record is returned again and the disk is not
  // touched a second time.
  if (change.status == "applied") return change;
  if (change.status != "pending")
    throw AppError::conflict("Change is in status '" + change.status +
                             "'; only 'pending' changes can be approved");
  // The status read above may be out of date, so the claim asks for 'pending' once more. Of two
  // approvals that race, one updates a row and goes on while the other updates none and gets the
  // conflict. An approval that meets reject's row lock waits here until the rejection is settled.
  auto approved = pool.exec(
      "UPDATE pending_filesystem_changes SET status = 'approved', reviewed_by = $1, reviewed_at = now() "
      "WHERE change_id = $2 AND user_id = $1 AND status = 'pending'",
      {pg::uuid(user_id), pg::uuid(change_id)});
  if (approved.rows_affected() == 0) throw AppError::conflict("Change is not in 'pending' state");
  try {
    if (change.op == "move") return apply_move(pool, user_id, change, roots);
    return apply_write(pool, user_id, change, roots, action);
  } catch (const Refused& r) {
    // Reached by refusals from apply_write; apply_move has already turned its own into a failed
    // record.
    return mark_failed(pool, user_id, change_id, r.reason);
  } catch (const std::exception& e) {
    // Not left "approved", where nothing could take it again: failed, so it can be retried.
    // Where the status was already "applied" the error came after the apply and it stays.
    std::string text = e.what();
    try {
      pool.exec(
          "UPDATE pending_filesystem_changes SET status = 'failed', failure_reason = $3 "
          "WHERE change_id = $1 AND user_id = $2 AND status = 'approved'",
          {pg::uuid(change_id), pg::uuid(user_id), pg::text("Apply stopped by an error: " + text)});
    } catch (const std::exception& again) {
      platform::log::warn(kTarget, "change {} left approved: {}", change_id.str(), again.what());
    }
    throw;
  }
}

namespace {

// Replaces the file `current` was read from by `content` through a "<name>..zarvo-<word>-<uuid>"
// sibling, or removes it when there is no content, only while it is still the version read
// (else the conflict `changed`, the file untouched). A failed removal is not an error.
void put_back(const Current& current, const Place& place, const std::string& path,
              const std::optional<std::string>& content, const std::string& word, std::string_view changed) {
  const auto& dir = current.dir;
  // Asks for the file's present state on each call. A Failure from stat_at is not handled here but
  // passes to the callers, which turn it into an internal error.
  auto still_read_version = [&] {
    auto now = files::stat_at(dir, place.name);
    return now && now->same_version(current.contents.stat);
  };
  // Having no content and having empty content are different: "" puts an empty file back, while
  // none means the change had created the file and it has to go.
  if (content) {
    const std::string temp = sibling_with_suffix(place.name, ".zarvo-" + word + "-");
    try {
      files::write_new_at(dir, temp, *content, current.contents.stat.mode);
    } catch (const files::Failure& f) {
      throw AppError::internal("Failed to write " + word + " file '" + joined(place.parent, temp) +
                               "': " + f.what());
    }
    run_before_commit_hook(path);
    // Checked after staging and as close to the rename as possible, to narrow the time in which an
    // edit could be overwritten. The staged sibling is removed before the conflict is thrown.
    if (!still_read_version()) {
      files::unlink_at(dir, temp);
      throw AppError::conflict(std::string(changed));
    }
    try {
      files::rename_at(dir, temp, dir, place.name, files::Replace::Allow);
    } catch (const files::Failure& f) {
      throw AppError::internal("Failed to rename " + word + " file to '" + path + "': " + f.what());
    }
  } else {
    run_before_commit_hook(path);
    if (!still_read_version()) throw AppError::conflict(std::string(changed));
    try {
      files::unlink_at(dir, place.name);
    } catch (const files::Failure&) {
    }
  }
  // The file has been put back or removed by now, so a failed flush does not turn the undo into an
  // error.
  try {
    files::sync(dir);
  } catch (const files::Failure&) {
  }
}

// The file at `place` read through its folder; none when it or its folder is not there.
std::optional<Current> read_current(const Place& place) {
  try {
    auto dir = files::open_dir(place.parent);
    auto contents = read_compared(dir, place.name);
    return Current{std::move(dir), std::move(contents)};
  } catch (const files::Failure& f) {
    // Only a missing file or folder becomes none. A link or a read error passes on, because
    // restore_command_output and undo_write answer those differently.
    if (f.is_not_found()) return std::nullopt;
    throw;
  }
}

// Puts back what a command's change replaced (or removes the file it created), only while
// the file still holds exactly the command's output.
void restore_command_output(const PendingFilesystemChange& c) {
  const auto place = place_of(c.path);
  if (!place) throw AppError::conflict(std::string(kEditedSinceCommand));
  std::optional<Current> current;
  try {
    current = read_current(*place);
  } catch (const files::Failure&) {
    // A link on the way or an unreadable file gets the same conflict as an edited one: in none of
    // these cases can the command's output be confirmed, so nothing is restored.
    throw AppError::conflict(std::string(kEditedSinceCommand));
  }
  if (!current) {
    // A created file that is gone already is fine; content over a deleted file is not put back.
    if (c.previous_content) throw AppError::conflict(std::string(kEditedSinceCommand));
    return;
  }
  // proposed_content is read without a test because reject calls this only when it is set. A file
  // longer than the comparison limit is taken as edited without being hashed.
  if (past_compared_cap(current->contents) || platform::crypto::sha256_hex(current->contents.bytes) !=
                                                  platform::crypto::sha256_hex(*c.proposed_content))
    throw AppError::conflict(std::string(kEditedSinceCommand));
  try {
    put_back(*current, *place, c.path, c.previous_content, "restore", kEditedSinceCommand);
  } catch (const files::Failure& f) {
    throw AppError::internal("Failed to restore " + c.path + ": " + f.what());
  }
}

}  // namespace

PendingFilesystemChange reject(pg::Pool& pool, const platform::Uuid& change_id, const platform::Uuid& user_id,
                               const std::optional<std::string>& reason, bool restore_content) {
  // The change is held from the status check to the decision, the restore on disk included:
  // an approval meanwhile waits for the lock and then finds the change rejected, instead of
  // keeping a command's output that the restore has just undone.
  static const std::string kLock =
      sql("SELECT ", " FROM pending_filesystem_changes WHERE change_id = $1 AND user_id = $2 FOR UPDATE");
  auto tx = pool.begin();
  auto locked = tx.exec(kLock, {pg::uuid(change_id), pg::uuid(user_id)}).maybe_one();
  if (!locked) throw AppError::not_found("not found");
  const auto c = from_row(*locked);
  if (c.status != "pending")
    throw AppError::conflict("Change is in status '" + c.status +
                             "'; only 'pending' changes can be rejected");
  // Only a command's change is on disk before approval.
  if (restore_content && c.source_type == "command" && c.op == "write" && c.proposed_content)
    restore_command_output(c);
  // Comes after the restore: if that throws, this update is not reached and the change stays
  // pending, to be decided again. It needs no condition on the status because the row has been
  // locked since the check.
  static const std::string kSql = sql(
      "UPDATE pending_filesystem_changes SET status = 'rejected', rejection_reason = $3, reviewed_by = $2, "
      "reviewed_at = now() WHERE change_id = $1 AND user_id = $2 RETURNING ",
      "");
  auto rejected = from_row(tx.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id), pg::text(reason)}).one());
  tx.commit();
  return rejected;
}

PendingFilesystemChange retry(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& change_id,
                              const std::vector<std::string>& roots,
                              verification::VerificationAction action) {
  auto c = get(pool, user_id, change_id);
  auto refuse_status = [](const std::string& status) {
    return AppError::conflict("Only 'failed' changes can be retried; this one is '" + status + "'");
  };
  if (c.status != "failed") throw refuse_status(c.status);
  // Conditioned on "failed": two retries at once reset (and apply) the change once.
  auto reset = pool.exec(
      "UPDATE pending_filesystem_changes SET status = 'pending', failure_reason = NULL, reviewed_by = NULL, "
      "reviewed_at = NULL, applied_at = NULL, applied_sha256 = NULL "
      "WHERE change_id = $1 AND user_id = $2 AND status = 'failed'",
      {pg::uuid(change_id), pg::uuid(user_id)});
  // Another retry got here first, so the row is read again to name the status it has now.
  if (reset.rows_affected() == 0) throw refuse_status(get(pool, user_id, change_id).status);
  // The retry goes through the whole approval with fresh checks, so a change that failed because
  // of drift fails again for as long as the file still differs. The reset above is what lets the
  // claim find the change 'pending'.
  return approve_and_apply(pool, user_id, change_id, roots, action);
}

PendingFilesystemChange mark_rolled_back(pg::Pool& pool, const platform::Uuid& change_id,
                                         const platform::Uuid& user_id) {
  // Replaces the reviewer and the review time with those of the rollback. The status is not
  // checked here; revert has done that and undone the file before calling.
  static const std::string kSql = sql(
      "UPDATE pending_filesystem_changes SET status = 'rolled_back', reviewed_by = $2, reviewed_at = now() "
      "WHERE change_id = $1 AND user_id = $2 RETURNING ",
      "");
  auto row = pool.exec(kSql, {pg::uuid(change_id), pg::uuid(user_id)}).maybe_one();
  if (!row) throw AppError::not_found("not found");
  return from_row(*row);
}

namespace {

// Renames the moved file or folder back from `to_path`, never over what now stands at `path`.
void undo_move(const PendingFilesystemChange& c, const std::optional<std::string>& applied_sha) {
  const auto from = place_of(c.path);
  const auto to = place_of(c.to_path.value_or(""));
  if (!from || !to) throw AppError::internal("move without a source or destination name");
  const std::string gone = "Nothing to move back: " + *c.to_path + " no longer exists. Nothing was changed.";
  std::optional<files::Dir> to_dir, from_dir;
  std::optional<files::Stat> moved;
  try {
    to_dir.emplace(files::open_dir(to->parent));
    // Looks at the entry itself, so a moved link shows up as a link here and its target is not
    // compared below.
    moved = files::stat_at(*to_dir, to->name);
  } catch (const files::Failure& f) {
    if (f.is_not_found()) throw AppError::conflict(gone);
    if (f.is_link()) throw AppError::conflict(link_reason(*c.to_path));
    throw AppError::internal("Failed to read " + *c.to_path + ": " + f.what());
  }
  if (!moved) throw AppError::conflict(gone);
  // Only a regular file with a recorded hash is compared. A folder was recorded without one, and a
  // link was moved as the link.
  if (applied_sha && !moved->is_dir && !moved->is_link) {
    try {
      auto contents = read_compared(*to_dir, to->name);
      // The last condition makes sure that the bytes hashed belong to the same version as the stat
      // taken before, and not to a file put in its place between the two calls.
      if (past_compared_cap(contents) || platform::crypto::sha256_hex(contents.bytes) != *applied_sha ||
          !contents.stat.same_version(*moved))
        throw AppError::conflict(std::string(kEditedSinceApplied));
    } catch (const files::Failure& f) {
      throw AppError::internal("Failed to read " + *c.to_path + ": " + f.what());
    }
  }
  try {
    from_dir.emplace(files::open_dir(from->parent));
    // The rename fails rather than overwriting a file that has since been created at the old path.
    files::rename_at(*to_dir, to->name, *from_dir, from->name, files::Replace::Never);
  } catch (const files::Failure& f) {
    if (f.code() == EEXIST)
      throw AppError::conflict("Something now exists at " + c.path + "; the move was not undone.");
    if (f.is_link()) throw AppError::conflict(link_reason(c.path));
    throw AppError::internal("Failed to move " + *c.to_path + " back to " + c.path + ": " + f.what());
  }
  for (const auto* dir : {&*from_dir, &*to_dir}) {
    try {
      files::sync(*dir);
    } catch (const files::Failure&) {
    }
  }
}

// Puts back the previous content, or removes the file the change created, only while the
// file still holds what the change left there.
void undo_write(const PendingFilesystemChange& c, const std::optional<std::string>& applied_sha) {
  const auto place = place_of(c.path);
  if (!place) throw AppError::internal("change without a file name: " + c.path);
  std::optional<Current> current;
  try {
    current = read_current(*place);
  } catch (const files::Failure& f) {
    if (f.is_link()) throw AppError::conflict(link_reason(c.path));
    throw AppError::internal("Failed to read " + c.path + ": " + f.what());
  }
  if (!current) {
    // A created file that is gone already is undone; content to put back over a file that
    // was deleted since would undo that deletion.
    if (!c.previous_content) return;
    throw AppError::conflict(std::string(kEditedSinceApplied));
  }
  // Compares with the bytes the apply left, which for a stamped file include the stamp. Without a
  // recorded hash this test is skipped, and put_back still makes sure that the file does not
  // change after it was read.
  if (applied_sha && (past_compared_cap(current->contents) ||
                      platform::crypto::sha256_hex(current->contents.bytes) != *applied_sha))
    throw AppError::conflict(std::string(kEditedSinceApplied));
  put_back(*current, *place, c.path, c.previous_content, "undo", kEditedSinceApplied);
}

}  // namespace

PendingFilesystemChange revert(pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& change_id) {
  auto c = get(pool, user_id, change_id);
  if (c.status != "applied")
    throw AppError::conflict("Change is in status '" + c.status +
                             "'; only 'applied' changes can be reverted");
  static const std::string kOthers =
      sql("SELECT ", " FROM pending_filesystem_changes WHERE user_id = $1 AND path = $2 AND change_id <> $3");
  if (c.applied_at) {
    // Changes to one path are undone newest first. If one was applied at 10:00 and another at
    // 10:05, reverting the first is refused until the second is rolled back and so no longer
    // counts as 'applied'.
    for (const auto& row : pool.exec(kOthers, {pg::uuid(user_id), pg::text(c.path), pg::uuid(change_id)})) {
      auto other = from_row(row);
      if (other.status == "applied" && other.applied_at && *other.applied_at > *c.applied_at)
        throw AppError::conflict(std::string(kNewerApplied));
    }
  }
  auto applied_sha =
      pool.exec("SELECT applied_sha256 FROM pending_filesystem_changes WHERE change_id = $1 AND user_id = $2",
                {pg::uuid(change_id), pg::uuid(user_id)})
          .one()
          .get<std::optional<std::string>>(0);
  // The disk is undone before the status changes: if the undo throws, the change stays 'applied'
  // and the revert can be tried again.
  try {
    if (c.op == "move")
      undo_move(c, applied_sha);
    else
      undo_write(c, applied_sha);
  } catch (const files::Failure& f) {
    throw AppError::internal("Failed to revert " + c.path + ": " + f.what());
  }
  return mark_rolled_back(pool, change_id, user_id);
}

std::int64_t sweep_interrupted_approvals(pg::Pool& pool) {
  try {
    // Takes approved changes of all users, so it has to run before this process begins applying
    // any. As 'failed' they can be retried, and the checks there sort them out: if the new text
    // had already replaced a different one when the process stopped, the old hash no longer
    // matches and the retry is refused.
    auto n = pool.exec(
                     "UPDATE pending_filesystem_changes SET status = 'failed', "
                     "failure_reason = 'Interrupted by server restart' WHERE status = 'approved'")
                 .rows_affected();
    if (n > 0) platform::log::warn(kTarget, "{} file changes interrupted by a restart marked failed", n);
    return n;
  } catch (const pg::Error& e) {
    platform::log::warn(kTarget, "sweep of interrupted file changes failed: {}", e.what());
    return 0;
  }
}

// An empty function removes the hook. The lock covers only the exchange, so a call already running
// goes on with the copy it took.
void set_before_commit_hook(std::function<void(std::string_view path)> hook) {
  std::lock_guard lock(hook_mutex);
  before_commit_hook = std::move(hook);
}

}  // namespace zarvo_backend::services::pending_filesystem_change_service
