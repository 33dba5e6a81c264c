/*
 * Stores and moves command approvals through their states, and gathers the folder roots known to
 * the database. A pending row can be rejected by its user, while rows still approved when the
 * sweep runs become failed. The state changes are single UPDATE statements, so the database
 * settles competing changes, and execution_error holds the failure text or the reason for a
 * rejection.
 */
#include "services/agent_config/pending_command_approval_service.hpp"

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::services::pending_command_approval_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kApprovalTarget = "zarvo_backend::services::command_approval";

}  // namespace

std::vector<std::string> known_roots(pg::Pool& pool) {
  // UNION drops duplicate roots. In LIKE, "_" needs one character after the slash, so "/" alone,
  // relative paths and nulls fall out while "/a" stays. Shortest first means that the limit cuts
  // off the longest paths.
  auto rows = pool.exec(
      "SELECT root FROM ("
      "SELECT primary_folder AS root FROM agent_sessions "
      "UNION SELECT unnest(write_folders) FROM agent_sessions "
      "UNION SELECT unnest(default_fs_roots) FROM user_agent_defaults "
      "UNION SELECT unnest(project_roots) FROM user_agent_defaults "
      "UNION SELECT unnest(allowed_fs_roots) FROM unified_workflows "
      "UNION SELECT unnest(allowed_fs_write_roots) FROM unified_workflows "
      "UNION SELECT folder_path FROM folder_bindings "
      "UNION SELECT unnest(write_roots) FROM pending_command_approvals WHERE status = 'pending'"
      ") known WHERE root LIKE '/_%' ORDER BY length(root), root LIMIT $1",
      {pg::int8(static_cast<std::int64_t>(kMaxKnownRoots))});
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row.get<std::string>(0));
  return out;
}

std::vector<PendingCommandApproval> list_pending(pg::Pool& pool, const Uuid& user_id,
                                                 const std::optional<std::string>& status) {
  // A null status switches the filter off; the cast gives the parameter a type, which IS NULL
  // alone would not. An unknown status simply matches no row.
  auto rows = pool.exec(
      "SELECT * FROM pending_command_approvals WHERE user_id = $1 AND ($2::text IS NULL OR status = $2) "
      "ORDER BY created_at DESC",
      {pg::uuid(user_id), pg::text(status)});
  std::vector<PendingCommandApproval> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(PendingCommandApproval::from_row(row));
  return out;
}

PendingCommandApproval get(pg::Pool& pool, const Uuid& approval_id, const Uuid& user_id) {
  auto row = pool.exec("SELECT * FROM pending_command_approvals WHERE approval_id = $1 AND user_id = $2",
                       {pg::uuid(approval_id), pg::uuid(user_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return PendingCommandApproval::from_row(*row);
}

// Matches by id alone, whatever the row's user or status, so the caller must already have settled
// both. An id without a row changes nothing and raises no error.
void mark_failed(pg::Pool& pool, const Uuid& approval_id, std::string_view error) {
  pool.exec(
      "UPDATE pending_command_approvals SET status = 'failed', execution_error = $1 WHERE approval_id = $2",
      {pg::text(error), pg::uuid(approval_id)});
}

PendingCommandApproval reject(pg::Pool& pool, const Uuid& user_id, const Uuid& approval_id,
                              const std::optional<std::string>& reason) {
  // The status test sits inside the UPDATE, so two simultaneous decisions cannot both take the
  // row. An approval already decided, another user's and an unknown one all end as the same "not
  // found".
  auto row = pool.exec(
                     "UPDATE pending_command_approvals SET status = 'rejected', reviewed_by = $1, "
                     "reviewed_at = now(), execution_error = $3 WHERE approval_id = $2 AND user_id = $1 "
                     "AND status = 'pending' RETURNING *",
                     {pg::uuid(user_id), pg::uuid(approval_id), pg::text(reason)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return PendingCommandApproval::from_row(*row);
}

std::string truncate_for_storage(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The text is longer than the limit here, so text[cut] is in range. With "abcé" (5 bytes) and
  // limit 4, byte 4 continues the "é", so the cut moves back to 3 and "abc" is kept. The marker is
  // added on top, so the result can exceed the limit.
  std::size_t cut = limit;
  // Back to the start of the character that the limit falls into.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "… [truncated to " + std::to_string(cut) + " bytes]";
}

// Takes every approved row, of any user, as interrupted, so it must run before this process starts
// executing approved commands; later it would fail ones still running. A database error is logged
// and gives 0, the same answer as when nothing was left over.
std::int64_t sweep_interrupted(pg::Pool& pool) {
  try {
    auto n = pool.exec(
                     "UPDATE pending_command_approvals SET status = 'failed', execution_error = "
                     "'Interrupted: the backend stopped while the command ran' WHERE status = 'approved'")
                 .rows_affected();
    if (n > 0)
      platform::log::warn(kApprovalTarget, "{} command approvals interrupted by a restart marked failed", n);
    return n;
  } catch (const pg::Error& e) {
    platform::log::warn(kApprovalTarget, "sweep of interrupted command approvals failed: {}", e.what());
    return 0;
  }
}

}  // namespace zarvo_backend::services::pending_command_approval_service
