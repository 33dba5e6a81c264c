#pragma once
// Queues the re-embedding work of row writes for entity types enrolled for retrieval indexing,
// and the enrolment defaults of folders.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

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
// its own savepoint, so a failure leaves the caller's transaction usable. With `user_id` (the
// row's owner) the target also carries "user_id", as whom the worker reads the row.
void enqueue_for_row_change(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                            const platform::Uuid& row_id, std::string_view change_type,
                            const std::optional<platform::Uuid>& user_id = std::nullopt);
void enqueue_for_row_change(platform::pg::Transaction& tx, const platform::Uuid& entity_type_id,
                            const platform::Uuid& row_id, std::string_view change_type,
                            const std::optional<platform::Uuid>& user_id = std::nullopt);

// The extensions of a folder enrolment that names none: "md", "mdx", "markdown", "txt" (the
// default of the enrolment table's column).
std::vector<std::string> default_extensions();

}  // namespace zarvo_backend::services::rag_indexed_targets_service
