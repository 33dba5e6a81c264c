#pragma once
// Queues the re-embedding work of row writes for entity types enrolled for retrieval indexing,
// and the enrolment defaults of folders. Also the administration of what is enrolled: the
// targets view with its progress, the enrolment and withdrawal of entity types and folders
// (each with its job, in one transaction) and the lifting of a target's queued jobs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "models/rag_admin.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::rag_indexed_targets_service {

// Inserts one queued job. Throws AppError (database).
void enqueue_job(platform::pg::Pool& pool, std::string_view job_kind, const boost::json::value& target);
void enqueue_job(platform::pg::Transaction& tx, std::string_view job_kind, const boost::json::value& target);

// For an enrolled type: "create" and "update" queue embed_entity_row, "delete" queues
// delete_chunks, with the target {"row_id": …}; any other word (case counts) queues nothing.
// Nothing de-duplicates: two updates queue two jobs. Never fails: an enrolment query that fails
// or answers false does nothing silently; a failed job insert logs a "[rag] " warning. Inside
// a transaction (the row write's: a rolled-back write queues nothing) each statement runs in
// its own savepoint, so a failure leaves the caller's transaction usable. The target also
// carries "user_id", the row's owner: as whom the worker reads the row, and whose the job is.
void enqueue_for_row_change(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                            const platform::Uuid& row_id, std::string_view change_type,
                            const platform::Uuid& user_id);
void enqueue_for_row_change(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id,
                            const platform::Uuid& row_id, std::string_view change_type,
                            const platform::Uuid& user_id);

// The extensions of a folder enrolment that names none: "md", "mdx", "markdown", "txt" (the
// default of the enrolment table's column).
std::vector<std::string> default_extensions();

// The enrolled types `user_id` owns, and every enrolled folder (folders are shared), newest first.
std::vector<models::rag::RagIndexedEntityType> list_indexed_entity_types(platform::pg::Pool& pool,
                                                                         const platform::Uuid& user_id);
std::vector<models::rag::RagIndexedFolder> list_indexed_folders(platform::pg::Pool& pool);
// The jobs of the whole queue by status.
models::rag::QueueSummary get_queue_summary(platform::pg::Pool& pool);

// The caller's enrolled types and every enrolled folder with its chunk count, its state and the progress of
// its newest backfill with work left, and the queue's summary: ten statements and one chunk count per folder,
// each on its own (the numbers may come from slightly different moments). A folder's files are those whose
// path begins with its root and a "/" as literal text.
models::rag::IndexedTargetsResponse get_indexed_targets_view(platform::pg::Pool& pool,
                                                             const platform::Uuid& user_id);

// Entity-type administration is the owner's: NotFound "not found" unless `user_id` owns the type.
void require_own_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                      const platform::Uuid& entity_type_id);

// The SQL test that the job row `alias` is the caller's ($`user` its id) or a shared file job: a
// job of a file or folder, or one whose target names the caller as owner, one of the caller's
// types or rows.
std::string caller_job_sql(std::string_view alias, int user);

// Queues again up to 20 failed jobs of the caller's (attempts reset); answers how many.
std::int64_t retry_failed_jobs(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Deletes the caller's queued jobs; answers how many.
std::int64_t clear_queued_jobs(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Queues the re-embedding of one of the caller's rows of an enrolled type the caller owns.
// NotFound "not found" for a type not the caller's or a row not of that type; BadRequest
// "entity type <id> is not enrolled for RAG".
void reindex_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                 const platform::Uuid& entity_type_id, const platform::Uuid& row_id);

bool is_entity_type_enrolled(platform::pg::Pool& pool, const platform::Uuid& entity_type_id);

// Enrols the type (an enrolled one keeps its first enabled_at) and queues its backfill, both or
// neither. Returns the enrolment row. NotFound unless `user_id` owns the type. Throws AppError.
models::rag::RagIndexedEntityType enroll_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                     const platform::Uuid& entity_type_id);
// Withdraws the caller's type, enrolled or not, and queues the removal of its chunks, both or
// neither. NotFound unless `user_id` owns the type.
void unenroll_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const platform::Uuid& entity_type_id);

// Upserts the folder under its stored form (rag_folder_walk::enrolment_root: BadRequest for a
// relative, missing or linked root; its enabled_at kept) with the request's settings, the
// extensions settled to the default list when none are given, and queues its backfill with
// root_path, recursive, extensions and exclude_globs; both or neither. An exclude pattern that
// does not compile is refused (BadRequest) before anything is written. Returns the stored row.
models::rag::RagIndexedFolder enroll_folder(platform::pg::Pool& pool,
                                            const models::rag::EnrollFolderRequest& request);
// Withdraws the folder (the root looked up as rag_folder_walk::lookup_root resolves it) and
// queues the removal of its chunks, both or neither.
void unenroll_folder(platform::pg::Pool& pool, std::string_view root_path);

// The priority a lifted job gets.
inline constexpr std::int16_t kPrioritisedPriority = 10;

// Lifts to 10 the queued jobs below 10 of an enrolled type: its own jobs and every job of a
// row that one of its backfills fanned out. Returns how many. BadRequest "entity type <id> is
// not enrolled" otherwise.
std::int64_t prioritise_entity_type(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& entity_type_id);
// The same for an enrolled folder (its root looked up as withdrawal does): its backfill, its removal and
// every job of a file whose path begins with the root and a "/" as literal text. BadRequest "folder <root> is
// not enrolled" otherwise.
std::int64_t prioritise_folder(platform::pg::Pool& pool, std::string_view root_path);

// Whether `type_id` is enrolled, and the row's entity chunks and its embed jobs still queued or
// running. The row itself is not looked up. NotFound unless `user_id` owns the type.
models::rag::RagRowStatusResponse get_row_status(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                 const platform::Uuid& type_id, const platform::Uuid& row_id);

// Start-up: every enrolled root stored in another form than its stored form (a trailing "/", a
// "..", a symbolic link on the way) is rewritten to it, a duplicate of an existing root dropped.
// Answers the rows changed. Throws AppError (database).
std::int64_t rewrite_stored_roots(platform::pg::Pool& pool);

// The root as a folder prefix: itself when it ends with "/", else followed by "/".
std::string folder_prefix(std::string_view root_path);
// The first text above every text that begins with the folder prefix: its last byte (the "/")
// raised by one. With the cluster's byte-ordered collation, `x >= prefix AND x < bound` is the
// range of an index that holds those texts; the literal test stays beside it.
std::string prefix_upper_bound(std::string_view prefix);
// The SQL test that `expr` begins with the prefix bound to $`prefix` (upper bound $`bound`),
// served by a btree index on `expr`.
std::string begins_with_sql(std::string_view expr, int prefix, int bound);

}  // namespace zarvo_backend::services::rag_indexed_targets_service
