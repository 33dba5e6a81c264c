#pragma once
// Pending file changes: one proposed write, edit or move of a file with its review
// state, the per-conversation summary of the review page, and the list bodies.

#include <boost/describe/class.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"
#include "services/review/verification_service.hpp"

namespace zarvo_backend::models::filesystem {

// One row of `pending_filesystem_changes` (all but its internal `applied_sha256`), in
// table order; the JSON object carries every member, null where a value is absent.
//
// `op` is "write" (whole new content in `proposed_content`), "edit" (find `old_string`
// in `previous_content`, put `new_string`) or "move" (`path` to `to_path`). `status`
// is "pending", "approved" (being applied), "applied", "failed" (`failure_reason`),
// "rejected" (`rejection_reason`) or "rolled_back". `path` is canonical and absolute.
struct PendingFilesystemChange {
  platform::Uuid change_id;
  platform::Uuid user_id;
  std::string path;
  std::string op;
  std::optional<std::string> to_path;
  std::optional<std::string> proposed_content;
  std::optional<std::string> old_string;
  std::optional<std::string> new_string;
  bool replace_all = false;
  std::optional<std::string> previous_content;  // none when the change creates the file
  std::optional<std::string> previous_sha256;   // 64 lower-case hex digits
  std::vector<std::string> creates_directories;
  std::string source_type;                  // "agent", "template", "workflow" or "command"
  std::optional<platform::Uuid> source_id;  // the conversation (agent) or the run (workflow)
  std::optional<std::string> triggering_tool_call_id;
  std::optional<std::string> intent;
  bool self_directed = false;
  std::string status;
  std::optional<std::string> rejection_reason;
  std::optional<std::string> failure_reason;
  std::optional<platform::json::Timestamp> applied_at;
  std::optional<platform::Uuid> reviewed_by;
  std::optional<platform::json::Timestamp> reviewed_at;
  platform::json::Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(PendingFilesystemChange, (),
                      (change_id, user_id, path, op, to_path, proposed_content, old_string, new_string,
                       replace_all, previous_content, previous_sha256, creates_directories, source_type,
                       source_id, triggering_tool_call_id, intent, self_directed, status, rejection_reason,
                       failure_reason, applied_at, reviewed_by, reviewed_at, created_at))
ZARVO_JSON_RECORD(PendingFilesystemChange)

// The changes of one conversation (or workflow run) on the review page.
struct SessionChangeSummary {
  platform::Uuid session_id;
  std::optional<std::string> title;        // none when no conversation has that id
  std::optional<std::string> entry_point;  // likewise
  std::int64_t change_count = 0;           // changes of any status
  platform::json::Timestamp last_change_at;
};
BOOST_DESCRIBE_STRUCT(SessionChangeSummary, (),
                      (session_id, title, entry_point, change_count, last_change_at))
ZARVO_JSON_RECORD(SessionChangeSummary)

struct PendingFilesystemChangeListResponse {
  std::vector<PendingFilesystemChange> data;
};
BOOST_DESCRIBE_STRUCT(PendingFilesystemChangeListResponse, (), (data))
ZARVO_JSON_RECORD(PendingFilesystemChangeListResponse)

struct SessionChangeSummaryListResponse {
  std::vector<SessionChangeSummary> data;
};
BOOST_DESCRIBE_STRUCT(SessionChangeSummaryListResponse, (), (data))
ZARVO_JSON_RECORD(SessionChangeSummaryListResponse)

// Body of approve and retry: the folders the UI allows writing into now, and what to do with
// the file's verification mark.
struct ApplyFilesystemChangeRequest {
  std::vector<std::string> fs_write_roots;
  services::verification_service::VerificationAction verification_action =
      services::verification_service::VerificationAction::Keep;
};
BOOST_DESCRIBE_STRUCT(ApplyFilesystemChangeRequest, (), (fs_write_roots, verification_action))
ZARVO_JSON_RECORD(ApplyFilesystemChangeRequest)

// Body of reject: the reason to store, and whether to put a command's file back.
struct RejectFilesystemChangeRequest {
  std::optional<std::string> reason;
  bool restore_content = false;
};
BOOST_DESCRIBE_STRUCT(RejectFilesystemChangeRequest, (), (reason, restore_content))
ZARVO_JSON_RECORD(RejectFilesystemChangeRequest)

}  // namespace zarvo_backend::models::filesystem
