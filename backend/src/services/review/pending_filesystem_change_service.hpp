#pragma once
// The queue of pending file changes (`pending_filesystem_changes`): proposals, reads, and
// the decisions that follow: approve and apply, reject, retry and revert.
//
// Every operation is scoped by the caller's user id; another user's change behaves as a
// change that does not exist. Database failures come out as platform::pg::Error (the
// router answers them as the database error), refusals as error::AppError.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/filesystem.hpp"
#include "platform/uuid.hpp"
#include "services/review/verification_service.hpp"

namespace platform::pg {
class Pool;
class Error;
}  // namespace platform::pg
namespace zarvo_backend::error {
class AppError;
}

namespace zarvo_backend::services::pending_filesystem_change_service {

using models::filesystem::PendingFilesystemChange;
using models::filesystem::SessionChangeSummary;

// The user's changes, newest proposal first (equal times in no set order), optionally only
// those with exactly this `status` and only those whose `source_id` is `source_id` (a
// conversation, or a workflow run). Unpaged; every change carries its content fields.
std::vector<PendingFilesystemChange> list(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const std::optional<std::string>& status = std::nullopt,
                                          const std::optional<platform::Uuid>& source_id = std::nullopt);

// One line per `source_id` of the user's changes (any status), with the conversation's
// title and entry point when a conversation has that id; the most recently active first.
std::vector<SessionChangeSummary> list_sessions_with_changes(platform::pg::Pool& pool,
                                                             const platform::Uuid& user_id);

// The user's change; AppError not found "not found" when there is none.
PendingFilesystemChange get(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const platform::Uuid& change_id);

// The id of the user's pending change on exactly this path (compared as stored text).
std::optional<platform::Uuid> find_pending_by_path(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                   std::string_view path);

// The user's newest pending change on exactly this path, all its columns.
std::optional<PendingFilesystemChange> find_newest_pending(platform::pg::Pool& pool,
                                                           const platform::Uuid& user_id,
                                                           std::string_view path);

// The user's settled changes (applied, approved, rejected, failed, rolled back) recorded with
// `session_id` as their source, the most recently decided first, at most `limit`.
std::vector<PendingFilesystemChange> list_resolved_for_session(platform::pg::Pool& pool,
                                                               const platform::Uuid& user_id,
                                                               const platform::Uuid& session_id,
                                                               std::int64_t limit);

// The error to report for a failed insert or update of the table: the conflict "A pending
// change already exists for this path. ..." when the server refused it by the one-pending-
// change-per-path index, else the database error unchanged.
error::AppError map_unique_violation(const platform::pg::Error& e);

// Sets the change "failed" with `reason`, whatever its status, and returns it; the review
// fields keep their values. A missing change is the database's row-not-found error.
PendingFilesystemChange mark_failed(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& change_id, std::string_view reason);

// ---- Proposals -------------------------------------------------------------------------------

// A whole-file write proposal. `previous_content` is the file's text when proposed (none for
// a new file); its hash is stored as `previous_sha256`.
struct WriteProposal {
  std::string path;
  std::string proposed_content;
  std::optional<std::string> previous_content;
  std::vector<std::string> creates_directories;  // outermost first
  std::string source_type;
  std::optional<platform::Uuid> source_id;
  std::optional<std::string> triggering_tool_call_id;
  std::optional<std::string> intent;
  bool self_directed = false;
};

// A move of the file or folder `path` to `to_path`; `previous_sha256` is the hash of the
// source's bytes when proposed (none for a folder).
struct MoveProposal {
  std::string path;
  std::string to_path;
  std::optional<std::string> previous_sha256;
  std::vector<std::string> creates_directories;
  std::string source_type;
  std::optional<platform::Uuid> source_id;
  std::optional<std::string> triggering_tool_call_id;
  std::optional<std::string> intent;
  bool self_directed = false;
};

// Insert one pending change; a second pending change of the path (any user's) is the
// conflict of map_unique_violation, other failures the database error.
PendingFilesystemChange enqueue_write(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                      const WriteProposal& proposal);
PendingFilesystemChange enqueue_move(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     const MoveProposal& proposal);

// Merges what a command wrote into the user's pending write of the same file: the command's
// text becomes the proposal and the change becomes a command's change (source type
// "command", already on disk), whose previous content is what the file held before the
// command ran, so that a reject restores it. Not found "not found" when no pending write of
// that id belongs to the user.
PendingFilesystemChange merge_command_output(platform::pg::Pool& pool, const platform::Uuid& change_id,
                                             const platform::Uuid& user_id, std::string_view previous_content,
                                             std::string_view command_output);

// Merges a later proposal into the user's pending change: the proposed text is replaced, a
// new non-empty intent is added on its own line after "— ", and the change stays
// self-directed only while every proposal was. Not found "not found" when no pending change
// of that id belongs to the user.
PendingFilesystemChange update_proposed_content(platform::pg::Pool& pool, const platform::Uuid& change_id,
                                                const platform::Uuid& user_id,
                                                std::string_view proposed_content,
                                                const std::optional<std::string>& intent, bool self_directed);

// The same merge of a text computed from the change's proposal `built_on`, made in one
// conditional statement only while the change is still pending and still proposes exactly
// `built_on`; none when another proposal came first (or the change was decided), and then
// nothing changed: the caller rebuilds its text on the current proposal.
std::optional<PendingFilesystemChange> merge_proposed_content(
    platform::pg::Pool& pool, const platform::Uuid& change_id, const platform::Uuid& user_id,
    std::string_view built_on, std::string_view proposed_content, const std::optional<std::string>& intent,
    bool self_directed);

// ---- Apply helpers -----------------------------------------------------------------------------

// The exact find-and-replace of an edit: the new text, or the refusal's text in `error`
// (empty old string, no match, several matches without `replace_all`). Occurrences are
// counted left to right without overlap.
struct Substitution {
  std::optional<std::string> text;
  std::string error;
};
Substitution apply_substitution(std::string_view base, std::string_view old_string,
                                std::string_view new_string, bool replace_all);

// ---- Decisions ---------------------------------------------------------------------------------

// Approves the user's pending change and applies it at once. Re-checks at this moment what
// the proposal assumed (write roots, the file's hash, UTF-8, the 262144-byte cap), writes
// through a temporary sibling, a flush and one rename, with every folder reached without
// following links, and records the outcome. A refusal is a success whose record is "failed"
// with its `failure_reason`; an already "applied" change comes back unchanged. Errors:
// not found, the conflict for another status or a lost race, database and internal errors
// (after which the change is failed where the database still answers).
PendingFilesystemChange approve_and_apply(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& change_id,
                                          const std::vector<std::string>& write_roots,
                                          verification_service::VerificationAction action);

// The move half of approve_and_apply, for a change already marked "approved".
PendingFilesystemChange apply_move(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                   const PendingFilesystemChange& change,
                                   const std::vector<std::string>& write_roots);

// Withdraws a pending change. With `restore_content`, a change made by a shell command
// (whose file already holds its output) is undone on disk too, but only while the file
// still holds exactly that output: otherwise the conflict, and the file stays as it is.
PendingFilesystemChange reject(platform::pg::Pool& pool, const platform::Uuid& change_id,
                               const platform::Uuid& user_id, const std::optional<std::string>& reason,
                               bool restore_content);

// Puts a failed change back to pending and approves it again.
PendingFilesystemChange retry(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const platform::Uuid& change_id, const std::vector<std::string>& write_roots,
                              verification_service::VerificationAction action);

// Undoes an applied change: the previous content is written back, a created file removed,
// a move renamed back (never over something that now stands at the old path). Refused with
// the conflict when a newer applied change of the path exists or when the file no longer
// holds what this change left there.
PendingFilesystemChange revert(platform::pg::Pool& pool, const platform::Uuid& user_id,
                               const platform::Uuid& change_id);

// Sets the change "rolled_back" with the user as reviewer; not found when there is none.
PendingFilesystemChange mark_rolled_back(platform::pg::Pool& pool, const platform::Uuid& change_id,
                                         const platform::Uuid& user_id);

// At start-up: changes an earlier process left "approved" (stopped half-way) become "failed"
// with "Interrupted by server restart", so that they can be retried. Returns their number;
// a failure is logged.
std::int64_t sweep_interrupted_approvals(platform::pg::Pool& pool);

// For tests: called with the target path after the new content is staged and checked, just
// before the rename that commits it. Empty to remove.
void set_before_commit_hook(std::function<void(std::string_view path)> hook);

}  // namespace zarvo_backend::services::pending_filesystem_change_service
