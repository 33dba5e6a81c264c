#pragma once
// The vector index of `rag_chunks`, held in the process: one per database. Each chunk has a
// slot (its L2-normalised vector in one contiguous array, beside it the chunk id, the source
// kind, the entity type id and a file chunk's path); a search scores every slot it chooses
// by the dot product with the normalised query (1.0 minus the cosine distance) and keeps the
// best k. Every write of `rag_chunks` this process makes goes through a ChunkWriter inside
// the caller's transaction and reaches the index after the commit, in commit order; writes
// made elsewhere (psql, another process, a restore) fire a trigger's notice, and a listener
// per database reloads the index from the table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
struct Param;
}  // namespace platform::pg

namespace zarvo_backend::services::rag_vector_index {

// Every vector of `rag_chunks` has this many components (the table's check).
inline constexpr std::size_t kDimensions = 1024;

// The channel of the trigger's notices and the setting that marks the writer's own
// transactions, which the trigger skips.
inline constexpr std::string_view kNoticeChannel = "rag_chunks_changed";
inline constexpr std::string_view kWriterSetting = "zarvo.rag_chunks_writer";

// What a search keeps. An absent member keeps everything; the members combine with AND.
struct Filter {
  // "entity" and/or "file"; a present but empty list keeps nothing.
  std::optional<std::vector<std::string>> source_kinds;
  // Keeps chunks whose entity type is listed; applies to every chunk, so no file chunk passes.
  std::optional<std::vector<platform::Uuid>> entity_type_ids;
  // Folder prefixes: a file chunk passes when its path lies under one of them (compared as
  // literal text after the entry's trailing slashes are replaced by one "/"; an empty entry
  // or one of slashes only keeps every path). Entity chunks are not affected; a present but
  // empty list removes every file chunk.
  std::optional<std::vector<std::string>> folder_prefixes;
  // The entity types the caller may read: an entity chunk of any other type never passes.
  // File chunks are not affected.
  std::optional<std::vector<platform::Uuid>> readable_entity_types;

  bool empty() const {
    return !source_kinds && !entity_type_ids && !folder_prefixes && !readable_entity_types;
  }
};

struct Hit {
  platform::Uuid chunk_id;
  double similarity = 0;  // 1.0 minus the cosine distance; 0 for a zero vector
};

struct Stats {
  std::size_t chunks = 0;
  bool loaded = false;
  std::uint64_t loads = 0;           // completed loads and reloads
  std::size_t graph_chunks = 0;      // live chunks of the graph in use; 0 without one
  std::size_t graph_deleted = 0;     // its chunks marked deleted
  bool graph_building = false;       // a graph is being built on its own task
  std::uint64_t graph_builds = 0;    // graphs swapped in
  std::uint64_t graph_searches = 0;  // searches the graph answered
};

// When searches go through an HNSW graph instead of the exact scan. Below `min_chunks` (and
// until a graph is built and swapped in) every search is exact. A filtered search takes the
// graph when the filter keeps at least `min_filter_share` of the chunks (estimated from the
// per-kind and per-type counts): it asks the graph for k / share neighbours, keeps those the
// filter passes and doubles the ask until k pass, all neighbours above the threshold were seen,
// or `max_graph_ask` is reached; a search still short then, or a filter under the share, is exact.
struct GraphSettings {
  std::size_t min_chunks = 100000;
  double min_filter_share = 0.1;
  std::size_t max_graph_ask = 4096;
  double rebuild_deleted_fraction = 0.2;  // marked deletions past this share start a rebuild
  std::size_t m = 16;
  std::size_t ef_construction = 64;
  std::size_t ef_search = 128;
  unsigned build_threads = 0;  // 0: half the processors
};

class Index;

// The index of the database `pool` reaches (by its URL): the same object for every pool on
// that database. Never loads by itself.
std::shared_ptr<Index> index_for(const platform::pg::Pool& pool);
std::shared_ptr<Index> index_for_url(const std::string& database_url);

// Start-up: loads the default database's index (logging "[rag] vector index loaded: N
// chunks in T ms") and starts its listener. Throws when the table cannot be read.
void load_at_startup(const platform::pg::Pool& pool);

// Empties the index of every database; each loads again from its table on its next search.
void clear_all();

// Stops every listener and graph build (at exit and between tests). Indexes keep answering;
// a later load starts its listener again.
void stop_listeners();

class Index : public std::enable_shared_from_this<Index> {
 public:
  explicit Index(std::string database_url);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Loads from the table unless loaded; a call during another's load waits for it.
  void ensure_loaded();
  // Reads the table again and swaps the result in (searches meanwhile answer from the old
  // slots; writes applied meanwhile are replayed onto the new ones). Returns the chunks.
  std::size_t reload();
  // Drops every slot; the next search loads again.
  void clear();

  // The best `k` chunks for `query` (any length; compared as a 1024-vector) that the filter
  // keeps and that score at least `min_similarity`, best first. Loads first when needed.
  std::vector<Hit> search(std::span<const float> query, std::size_t k, const Filter& filter = {},
                          double min_similarity = -2.0);
  // The same by the exact scan alone, graph or not (what the graph's answers are measured by).
  std::vector<Hit> search_exact(std::span<const float> query, std::size_t k, const Filter& filter = {},
                                double min_similarity = -2.0);

  Stats stats() const;
  const std::string& database_url() const { return url_; }

  // Takes effect from the next write, load or build; a graph past its deletion share or no
  // longer wanted is rebuilt or dropped then.
  void set_graph_settings(const GraphSettings& settings);
  GraphSettings graph_settings() const;

  // Starts the listener that reloads on the trigger's notices (idempotent); stop_listener ends it.
  void start_listener();
  void stop_listener();

  struct Change;
  struct State;

 private:
  friend class ChunkWriter;
  // Applies committed changes in order; the commit lock is held by the caller.
  void apply(std::vector<Change>& changes);
  void run_listener();
  std::size_t load_locked();
  // Under the status and exclusive data locks: starts a graph build when one is due.
  void consider_graph_locked();
  void build_graph(std::uint64_t generation);
  std::vector<Hit> search_with(std::span<const float> query, std::size_t k, const Filter& filter,
                               double min_similarity, bool allow_graph);

  std::string url_;
  std::unique_ptr<State> state_;
};

// A chunk to insert. `source_ref` and `metadata` are JSON texts.
struct NewChunk {
  std::string source_kind;  // "entity" or "file"
  std::string source_ref;
  std::string content;
  std::vector<float> embedding;
  std::optional<std::int32_t> token_count;
  std::optional<std::string> metadata;
  std::optional<std::string> content_hash;
};

// The one way this process writes `rag_chunks`: statements run inside the caller's
// transaction, and commit() commits it and then applies them to the index, in commit order
// with every other writer of the database. Dropped without commit(), nothing reaches the
// index (the caller's transaction rolls back when it is dropped). Other statements may run
// in the same transaction before commit().
class ChunkWriter {
 public:
  ChunkWriter(const platform::pg::Pool& pool, platform::pg::Transaction& tx);
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  platform::Uuid insert(const NewChunk& chunk);
  // "DELETE FROM rag_chunks WHERE <condition> RETURNING ..." with the caller's parameters;
  // answers the ids deleted.
  std::vector<platform::Uuid> delete_where(std::string_view condition,
                                           std::span<const platform::pg::Param> params);
  void truncate();
  // Commits the transaction, then applies its writes to the index. Throws the commit's error
  // (nothing applied then).
  void commit();

 private:
  std::shared_ptr<Index> index_;
  platform::pg::Transaction& tx_;
  std::vector<Index::Change> changes_;
};

// Reads one buffer of a binary COPY of (id, source_kind, entity_type_id text, absolute_path
// text, embedding real[]) as libpq hands them out: the file header before the first row, rows,
// the trailer last. Calls `row` for each row read; answers an error text for bytes of any
// other shape. `header_seen` and `ended` carry the stream's state between buffers.
struct CopyRow {
  platform::Uuid id;
  std::string_view source_kind;
  std::optional<std::string_view> entity_type_id;
  std::optional<std::string_view> absolute_path;
  std::span<const std::uint8_t> embedding;  // kDimensions big-endian floats
};
std::optional<std::string> read_copy_buffer(std::string_view bytes, bool& header_seen, bool& ended,
                                            const std::function<void(const CopyRow&)>& row);

}  // namespace zarvo_backend::services::rag_vector_index
