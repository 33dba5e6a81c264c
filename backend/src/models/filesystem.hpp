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

// The file browser under /api/filesystem: bodies and answers. Every body carries `roots`,
// the folders the request may act in (empty strings are dropped). Locations in answers are
// text, bytes that are not UTF-8 replaced by U+FFFD.
// Lists `path` (the first root when absent or empty); `limit` none means 500, else 1..2000.
struct ListDirectoryRequest {
  std::optional<std::string> path;
  std::vector<std::string> roots;
  bool include_hidden = false;
  std::optional<std::uint64_t> limit;
};
BOOST_DESCRIBE_STRUCT(ListDirectoryRequest, (), (path, roots, include_hidden, limit))
ZARVO_JSON_RECORD(ListDirectoryRequest)

// One entry of a folder, by its own metadata (a link is not followed); `size` none for a
// folder.
struct FsEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
};
BOOST_DESCRIBE_STRUCT(FsEntry, (), (name, path, is_dir, size))
ZARVO_JSON_RECORD(FsEntry)

struct DirectoryListing {
  std::string path;
  std::uint64_t total_entries = 0;
  bool truncated = false;
  std::vector<FsEntry> entries;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(DirectoryListing, (), (path, total_entries, truncated, entries, roots))
ZARVO_JSON_RECORD(DirectoryListing)

// A window of lines: `offset` is 1-based (0 counts as 1), `limit` none means all.
struct ReadFileRequest {
  std::string path;
  std::vector<std::string> roots;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
BOOST_DESCRIBE_STRUCT(ReadFileRequest, (), (path, roots, offset, limit))
ZARVO_JSON_RECORD(ReadFileRequest)

// `version` names the bytes that were read ("sha256:" and the hex digest of the whole
// file); a write given it as `expected_version` refuses to replace any other content.
struct FileContents {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t total_lines = 0;
  std::uint64_t offset = 1;
  std::uint64_t limit = 0;
  std::string content;
  bool truncated = false;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(FileContents, (), (path, size, total_lines, offset, limit, content, truncated, version))
ZARVO_JSON_RECORD(FileContents)

// The body of write (an existing file) and of create_file (a new one). With
// `expected_version` (the `version` a read or write answered) a write answers 409 when the
// file holds anything else by then; create_file ignores it.
struct WriteFileRequest {
  std::string path;
  std::string content;
  std::vector<std::string> roots;
  std::optional<std::string> expected_version;
};
BOOST_DESCRIBE_STRUCT(WriteFileRequest, (), (path, content, roots, expected_version))
ZARVO_JSON_RECORD(WriteFileRequest)

struct CreateFolderRequest {
  std::string path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(CreateFolderRequest, (), (path, roots))
ZARVO_JSON_RECORD(CreateFolderRequest)

struct WriteFileResponse {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t total_lines = 0;
  std::string version;  // of the content now in the file
};
BOOST_DESCRIBE_STRUCT(WriteFileResponse, (), (path, size, total_lines, version))
ZARVO_JSON_RECORD(WriteFileResponse)

struct FsOpResponse {
  std::string path;
  bool is_dir = false;
};
BOOST_DESCRIBE_STRUCT(FsOpResponse, (), (path, is_dir))
ZARVO_JSON_RECORD(FsOpResponse)

struct MoveRequest {
  std::string from_path;
  std::string to_path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(MoveRequest, (), (from_path, to_path, roots))
ZARVO_JSON_RECORD(MoveRequest)

struct MoveResponse {
  std::string from_path;
  std::string to_path;
  bool is_dir = false;
};
BOOST_DESCRIBE_STRUCT(MoveResponse, (), (from_path, to_path, is_dir))
ZARVO_JSON_RECORD(MoveResponse)

// Deletes `path` (the item a link names): into the Trash, or for good only when
// `permanent` is true. When the Trash cannot take the item the delete is refused.
struct DeleteRequest {
  std::string path;
  std::vector<std::string> roots;
  bool permanent = false;
};
BOOST_DESCRIBE_STRUCT(DeleteRequest, (), (path, roots, permanent))
ZARVO_JSON_RECORD(DeleteRequest)

struct DeleteResponse {
  std::string path;
  bool is_dir = false;
  bool trashed = false;
};
BOOST_DESCRIBE_STRUCT(DeleteResponse, (), (path, is_dir, trashed))
ZARVO_JSON_RECORD(DeleteResponse)

// The client frames of the file-change WebSocket, after their "type" ("subscribe" or
// "unsubscribe") was read.
struct FsSubscribeMessage {
  std::string path;
  std::vector<std::string> roots;
};
BOOST_DESCRIBE_STRUCT(FsSubscribeMessage, (), (path, roots))
ZARVO_JSON_RECORD(FsSubscribeMessage)

struct FsUnsubscribeMessage {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FsUnsubscribeMessage, (), (path))
ZARVO_JSON_RECORD(FsUnsubscribeMessage)

// The folders whose code symbols are wanted, inside `roots` (empty strings dropped).
struct SymbolCatalogRequest {
  std::vector<std::string> roots;
  std::vector<std::string> folders;
};
BOOST_DESCRIBE_STRUCT(SymbolCatalogRequest, (), (roots, folders))
ZARVO_JSON_RECORD(SymbolCatalogRequest)

// The UID routes: the file behind a UID, the repair pass of the index, and the rows that
// reference one file.
struct FindByUidResponse {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(FindByUidResponse, (), (path))
ZARVO_JSON_RECORD(FindByUidResponse)

struct RebuildIndexRequest {
  std::vector<std::string> roots;
  bool force = false;
};
BOOST_DESCRIBE_STRUCT(RebuildIndexRequest, (), (roots, force))
ZARVO_JSON_RECORD(RebuildIndexRequest)

struct RebuildIndexResponse {
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
};
BOOST_DESCRIBE_STRUCT(RebuildIndexResponse, (), (indexed, skipped))
ZARVO_JSON_RECORD(RebuildIndexResponse)

struct ReferencingRowsRequest {
  std::vector<std::string> roots;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(ReferencingRowsRequest, (), (roots, path))
ZARVO_JSON_RECORD(ReferencingRowsRequest)

}  // namespace zarvo_backend::models::filesystem
