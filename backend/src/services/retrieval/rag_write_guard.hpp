#pragma once
// The one way an indexing job writes the chunk store. In the transaction that writes, before any
// chunk statement, it takes the embedding settings row (the store generation the job embedded for
// compared, the model lock set there) and the enrolment row that covers the target FOR SHARE,
// checking the target against that row as it is stored now. A withdrawal, a re-enrolment, an
// exclusion and a reset write those rows, so PostgreSQL orders them with the job's write: a job
// whose target is no longer asked for, or whose store was reset or switched to another model,
// writes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::rag_vector_index {
class ChunkWriter;
}

namespace zarvo_backend::services::rag_write_guard {

enum class Cover {
  Covered,       // written and committed
  NotCovered,    // no enrolment asks for the target any more: nothing written
  StoreChanged,  // the store's generation moved since the job read the settings: nothing written
};

// What the write sees: the transaction, the index's writer inside it, and the covering folder's
// root for a file ("" for the other kinds).
struct Write {
  platform::pg::Transaction& tx;
  rag_vector_index::ChunkWriter& writer;
  const std::string& folder;
};
using WriteFn = std::function<void(const Write&)>;

// A file at `location`: covered by the most specific enrolled folder holding it, when that folder
// walks the file's depth, lists its extension and no exclusion matches it, and the folder's walk
// would not leave it out now (no hidden name on its way, no ignore file naming it or a folder
// above it). With `generation`, the
// store must still be at it and the model lock is set in the same transaction. Runs `write` and
// commits only when covered. Throws AppError (Database) and whatever `write` throws; nothing is
// written then.
Cover write_file(platform::pg::Pool& pool, std::string_view location, std::optional<std::int64_t> generation,
                 const WriteFn& write);

// An entity type's row or rows: covered while the type is enrolled.
Cover write_entity_type(platform::pg::Pool& pool, const platform::Uuid& entity_type_id,
                        std::optional<std::int64_t> generation, const WriteFn& write);

// A folder's own rows (its backfill's children, skips and drops): covered while the folder is
// enrolled with the settings it was walked with; a folder re-enrolled or given an exclusion since
// answers NotCovered, with nothing written, so the caller walks it again.
struct FolderRow {
  std::string root_path;
  bool recursive = true;
  std::vector<std::string> extensions;
  std::vector<std::string> exclude_globs;
  bool operator==(const FolderRow&) const = default;
};
Cover write_folder(platform::pg::Pool& pool, const FolderRow& as_walked, const WriteFn& write);

// The enrolment row of the folder stored as `root`, read without a lock; none when not enrolled.
std::optional<FolderRow> read_folder(platform::pg::Pool& pool, std::string_view root);

// Chunks outside any enrolment (a debug embed of one row): only the store generation is compared.
Cover write_store(platform::pg::Pool& pool, std::int64_t generation, const WriteFn& write);

// Whether the row of a folder asks for the file at `relative` (below its root): its depth, its
// extension (compared lower-cased), no exclusion matching it.
bool folder_asks_for(const FolderRow& folder, std::string_view relative);

}  // namespace zarvo_backend::services::rag_write_guard
