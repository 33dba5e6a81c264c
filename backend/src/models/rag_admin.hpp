#pragma once
// The records of the retrieval index's administration: the queue's health, the enrolled
// targets with their progress, the enrolment requests, one row's index state and the per-file
// listing and states of an enrolled folder.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/rag.hpp"
#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::rag {

struct RagHealthResponse {
  bool embedding_provider_reachable = false;
  std::int64_t queue_depth = 0;
  std::int64_t running_jobs = 0;
  std::int64_t failed_jobs = 0;
  std::optional<std::string> last_error;
  bool worker_paused = false;
};
BOOST_DESCRIBE_STRUCT(RagHealthResponse, (),
                      (embedding_provider_reachable, queue_depth, running_jobs, failed_jobs, last_error,
                       worker_paused))
ZARVO_JSON_RECORD(RagHealthResponse)

// "indexing" while work for a target is queued or running, else "up_to_date".
enum class TargetState { Indexing, UpToDate };
BOOST_DESCRIBE_ENUM(TargetState, Indexing, UpToDate)
ZARVO_JSON_ENUM(TargetState)

struct EnrolledEntityTypeView {
  platform::Uuid entity_type_id;
  Timestamp enabled_at{};
  std::int64_t chunk_count = 0;
  TargetState state = TargetState::UpToDate;
  // The newest backfill with work left: the rows it fanned out to (none before it has) and
  // its children done so far; both none without such a backfill.
  std::optional<std::int64_t> backfill_total;
  std::optional<std::int64_t> backfill_completed;
};
BOOST_DESCRIBE_STRUCT(EnrolledEntityTypeView, (),
                      (entity_type_id, enabled_at, chunk_count, state, backfill_total, backfill_completed))
ZARVO_JSON_RECORD(EnrolledEntityTypeView)

struct EnrolledFolderView {
  std::string root_path;
  bool recursive = true;
  std::optional<std::string> include_glob;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude_globs;
  Timestamp enabled_at{};
  std::int64_t chunk_count = 0;
  std::int64_t skipped_count = 0;
  TargetState state = TargetState::UpToDate;
  std::optional<std::int64_t> backfill_total;
  std::optional<std::int64_t> backfill_completed;
};
BOOST_DESCRIBE_STRUCT(EnrolledFolderView, (),
                      (root_path, recursive, include_glob, extensions, exclude_globs, enabled_at, chunk_count,
                       skipped_count, state, backfill_total, backfill_completed))
ZARVO_JSON_RECORD(EnrolledFolderView)

struct QueueSummary {
  std::int64_t queued = 0;
  std::int64_t running = 0;
  std::int64_t done = 0;
  std::int64_t failed = 0;
};
BOOST_DESCRIBE_STRUCT(QueueSummary, (), (queued, running, done, failed))
ZARVO_JSON_RECORD(QueueSummary)

struct IndexedTargetsResponse {
  std::vector<EnrolledEntityTypeView> entity_types;
  std::vector<EnrolledFolderView> folders;
  QueueSummary queue_summary;
};
BOOST_DESCRIBE_STRUCT(IndexedTargetsResponse, (), (entity_types, folders, queue_summary))
ZARVO_JSON_RECORD(IndexedTargetsResponse)

struct EnrollEntityTypeRequest {
  platform::Uuid entity_type_id;
};
BOOST_DESCRIBE_STRUCT(EnrollEntityTypeRequest, (), (entity_type_id))
ZARVO_JSON_RECORD(EnrollEntityTypeRequest)

struct ReindexRowRequest {
  platform::Uuid row_id;
  platform::Uuid entity_type_id;
};
BOOST_DESCRIBE_STRUCT(ReindexRowRequest, (), (row_id, entity_type_id))
ZARVO_JSON_RECORD(ReindexRowRequest)

struct RagRowStatusResponse {
  bool type_enrolled = false;
  std::int64_t chunk_count = 0;
  std::int64_t pending_jobs = 0;
};
BOOST_DESCRIBE_STRUCT(RagRowStatusResponse, (), (type_enrolled, chunk_count, pending_jobs))
ZARVO_JSON_RECORD(RagRowStatusResponse)

// `recursive` and `exclude_globs` may be left out but not given as null; `extensions` left out
// or null means the default list, an empty array stays empty.
struct EnrollFolderRequest {
  std::string root_path;
  bool recursive = true;
  std::optional<std::string> include_glob;
  std::optional<std::vector<std::string>> extensions;
  std::vector<std::string> exclude_globs;
};
BOOST_DESCRIBE_STRUCT(EnrollFolderRequest, (),
                      (root_path, recursive, include_glob, extensions, exclude_globs))
ZARVO_JSON_RECORD(EnrollFolderRequest)

struct IndexedFileRow {
  std::string relative_path;
  std::int64_t chunk_count = 0;
  Timestamp indexed_at{};
};
BOOST_DESCRIBE_STRUCT(IndexedFileRow, (), (relative_path, chunk_count, indexed_at))
ZARVO_JSON_RECORD(IndexedFileRow)

struct SkippedFileRow {
  std::string relative_path;
  std::string skip_reason;
  Timestamp skipped_at{};
};
BOOST_DESCRIBE_STRUCT(SkippedFileRow, (), (relative_path, skip_reason, skipped_at))
ZARVO_JSON_RECORD(SkippedFileRow)

// One page of a listing; `total` counts every row that passes the filter.
struct PagedIndexedFiles {
  std::vector<IndexedFileRow> items;
  std::int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(PagedIndexedFiles, (), (items, total))
ZARVO_JSON_RECORD(PagedIndexedFiles)

struct PagedSkippedFiles {
  std::vector<SkippedFileRow> items;
  std::int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(PagedSkippedFiles, (), (items, total))
ZARVO_JSON_RECORD(PagedSkippedFiles)

struct FolderFilesResponse {
  std::string root_path;
  PagedIndexedFiles indexed;
  PagedSkippedFiles skipped;
};
BOOST_DESCRIBE_STRUCT(FolderFilesResponse, (), (root_path, indexed, skipped))
ZARVO_JSON_RECORD(FolderFilesResponse)

struct FileStatusEntry {
  std::string state;  // "indexed" or "skipped"
  std::optional<std::string> skip_reason;
};
BOOST_DESCRIBE_STRUCT(FileStatusEntry, (), (state, skip_reason))
ZARVO_JSON_RECORD(FileStatusEntry)

struct SubdirSummary {
  std::int64_t indexed_count = 0;
  std::int64_t skipped_count = 0;
};
BOOST_DESCRIBE_STRUCT(SubdirSummary, (), (indexed_count, skipped_count))
ZARVO_JSON_RECORD(SubdirSummary)

struct FileStatusesResponse {
  std::string dir;
  bool in_scope = false;
  std::map<std::string, FileStatusEntry> files;
  std::map<std::string, SubdirSummary> subdirs;
};
BOOST_DESCRIBE_STRUCT(FileStatusesResponse, (), (dir, in_scope, files, subdirs))
ZARVO_JSON_RECORD(FileStatusesResponse)

struct FileActionRequest {
  std::string root_path;
  std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(FileActionRequest, (), (root_path, relative_path))
ZARVO_JSON_RECORD(FileActionRequest)

// The body of the prioritisation: one object whose "kind" ("entity_type" or "folder") names
// the variant; members the variant does not declare are ignored.
enum class PrioritiseKind { EntityType, Folder };
BOOST_DESCRIBE_ENUM(PrioritiseKind, EntityType, Folder)
ZARVO_JSON_ENUM(PrioritiseKind)

struct EntityTypeTarget {
  platform::Uuid entity_type_id;
};
BOOST_DESCRIBE_STRUCT(EntityTypeTarget, (), (entity_type_id))
ZARVO_JSON_RECORD(EntityTypeTarget)

struct FolderTarget {
  std::string root_path;
};
BOOST_DESCRIBE_STRUCT(FolderTarget, (), (root_path))
ZARVO_JSON_RECORD(FolderTarget)

struct PrioritiseTargetRequest {
  std::variant<EntityTypeTarget, FolderTarget> target;
};
ZARVO_JSON_RECORD(PrioritiseTargetRequest)

}  // namespace zarvo_backend::models::rag
