#include "services/retrieval/rag_write_guard.hpp"

#include <algorithm>

#include "database_errors.hpp"
#include "platform/ignore_walk.hpp"
#include "platform/pg.hpp"
#include "services/retrieval/rag_folder_walk.hpp"
#include "services/retrieval/rag_vector_index.hpp"

namespace zarvo_backend::services::rag_write_guard {

namespace pg = platform::pg;
namespace walk = rag_folder_walk;
using error::with_database_errors;
using platform::Uuid;

namespace {

constexpr std::string_view kFolderColumns = "root_path, recursive, extensions, exclude_globs";

FolderRow folder_of(const pg::Row& row) {
  return {row.get<std::string>(0), row.get<bool>(1), row.get<std::vector<std::string>>(2),
          row.get<std::vector<std::string>>(3)};
}

// The settings row taken before anything else (a reset takes it first too): the lock set when the
// store is still at `generation`, then the row held FOR SHARE and its generation compared.
bool store_unchanged(pg::Transaction& tx, std::int64_t generation) {
  tx.exec(
      "UPDATE rag_embedding_settings SET locked_at = now(), updated_at = now() WHERE id = 1 AND locked_at "
      "IS NULL AND store_generation = $1",
      {pg::int8(generation)});
  const auto row =
      tx.exec("SELECT store_generation FROM rag_embedding_settings WHERE id = 1 FOR SHARE").maybe_one();
  return row && row->get<std::int64_t>(0) == generation;
}

// One transaction: the store compared, the cover taken, then the write and the commit.
Cover guarded(pg::Pool& pool, std::optional<std::int64_t> generation,
              const std::function<std::optional<std::string>(pg::Transaction&)>& cover,
              const WriteFn& write) {
  return with_database_errors([&] {
    auto tx = pool.begin();
    if (generation && !store_unchanged(tx, *generation)) return Cover::StoreChanged;
    const auto folder = cover(tx);
    if (!folder) return Cover::NotCovered;
    rag_vector_index::ChunkWriter writer(pool, tx);
    write(Write{tx, writer, *folder});
    writer.commit();
    return Cover::Covered;
  });
}

}  // namespace

bool folder_asks_for(const FolderRow& folder, std::string_view relative) {
  if (relative.empty()) return false;
  if (!folder.recursive && relative.find('/') != std::string_view::npos) return false;
  const auto extensions = walk::lowered(folder.extensions);
  if (std::find(extensions.begin(), extensions.end(), walk::extension_of(relative)) == extensions.end())
    return false;
  const auto excludes = walk::ExcludeMatcher::lenient(folder.exclude_globs);
  return excludes.empty() || !excludes.matches(relative);
}

Cover write_file(pg::Pool& pool, std::string_view location, std::optional<std::int64_t> generation,
                 const WriteFn& write) {
  return guarded(
      pool, generation,
      [&](pg::Transaction& tx) -> std::optional<std::string> {
        // Every enrolled folder holding the file is held, the most specific one decides: a withdrawal
        // of the inner folder cannot hand the file to the outer one half-way.
        const auto rows =
            tx.exec("SELECT " + std::string(kFolderColumns) +
                        " FROM rag_indexed_folders WHERE left($1::text, length(rtrim(root_path, '/')) + 1) = "
                        "rtrim(root_path, '/') || '/' ORDER BY length(rtrim(root_path, '/')) DESC FOR SHARE",
                    {pg::text(location)});
        if (rows.empty()) return std::nullopt;
        auto folder = folder_of(rows[0]);
        const std::string prefix = walk::folder_prefix(folder.root_path);
        if (!location.starts_with(prefix)) return std::nullopt;
        const auto relative = location.substr(prefix.size());
        if (!folder_asks_for(folder, relative)) return std::nullopt;
        // As the walk judges it now: a file hidden or ignored since it was queued (an ignore file
        // written meanwhile) is not asked for either.
        if (platform::ignore_walk::left_out(folder.root_path, relative)) return std::nullopt;
        return std::move(folder.root_path);
      },
      write);
}

Cover write_entity_type(pg::Pool& pool, const Uuid& entity_type_id, std::optional<std::int64_t> generation,
                        const WriteFn& write) {
  return guarded(
      pool, generation,
      [&](pg::Transaction& tx) -> std::optional<std::string> {
        if (tx.exec("SELECT 1 FROM rag_indexed_entity_types WHERE entity_type_id = $1 FOR SHARE",
                    {pg::uuid(entity_type_id)})
                .empty())
          return std::nullopt;
        return std::string();
      },
      write);
}

Cover write_folder(pg::Pool& pool, const FolderRow& as_walked, const WriteFn& write) {
  return guarded(
      pool, std::nullopt,
      [&](pg::Transaction& tx) -> std::optional<std::string> {
        const auto row = tx.exec("SELECT " + std::string(kFolderColumns) +
                                     " FROM rag_indexed_folders WHERE root_path = $1 FOR SHARE",
                                 {pg::text(as_walked.root_path)})
                             .maybe_one();
        if (!row || folder_of(*row) != as_walked) return std::nullopt;
        return as_walked.root_path;
      },
      write);
}

std::optional<FolderRow> read_folder(pg::Pool& pool, std::string_view root) {
  return with_database_errors([&]() -> std::optional<FolderRow> {
    const auto row =
        pool.exec("SELECT " + std::string(kFolderColumns) + " FROM rag_indexed_folders WHERE root_path = $1",
                  {pg::text(root)})
            .maybe_one();
    if (!row) return std::nullopt;
    return folder_of(*row);
  });
}

Cover write_store(pg::Pool& pool, std::int64_t generation, const WriteFn& write) {
  return guarded(
      pool, generation, [](pg::Transaction&) -> std::optional<std::string> { return std::string(); }, write);
}

}  // namespace zarvo_backend::services::rag_write_guard
