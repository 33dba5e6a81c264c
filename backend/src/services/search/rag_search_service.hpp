#pragma once
// Semantic search over the retrieval index, and chunks fetched by id for the chat routes that
// attach them to a conversation.
//
// A search embeds the query, asks the in-process vector index for the nearest 50 chunks (100
// when a reranker is configured) that pass the threshold and the filters, loads their rows by
// id in one statement, keeps one hit per file section or row field, reranks when a reranker is
// configured (a failed rerank is reported and the cosine order stays), picks the final hits by
// maximal marginal relevance, and surrounds each with its neighbouring text. The chunk table
// has no owner column: entity chunks of types the caller does not own never come back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "models/rag.hpp"
#include "models/rag_search.hpp"
#include "platform/uuid.hpp"
#include "services/retrieval/embedding_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_search_service {

// A chunk's short label: a file chunk's file name (after the last "/" or "\"), an entity
// chunk's bracketed label from its first line (the part after a ":" in it, or the text after
// the brackets when there is any), else "(untitled)".
std::string extract_title(std::string_view source_kind, const boost::json::value& source_ref,
                          std::string_view content);

// The chunks of the ids that exist, in the order of the ids (an id given twice counts at its
// last place), each once. The chunk table has no owner column, so an entity chunk is kept only
// when its row (`source_ref` "row_id") is one of the user's rows; file chunks are kept as
// they are. An empty list reads nothing. A failed read is the database variant of AppError.
std::vector<models::rag::AttachableChunk> fetch_chunks_for_attach(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const std::vector<platform::Uuid>& chunk_ids);

// One candidate. Its score is `rerank_score` when the reranker scored it, else `similarity`.
struct RawHit {
  platform::Uuid chunk_id;
  std::string source_kind;
  boost::json::value source_ref;
  std::string content;
  std::optional<std::int32_t> token_count;
  double similarity = 0;
  std::optional<double> rerank_score;

  double score() const { return rerank_score.value_or(similarity); }
};

// A neighbouring chunk loaded for enrichment.
struct ChunkLite {
  std::string content;
  boost::json::value source_ref;
};
// Chunks by file path or by row id, each list in the database's order.
using ChunkGroups = std::unordered_map<std::string, std::vector<ChunkLite>>;

// One hit per file section (path and heading chain) or row field (type, row, field): the first
// of each key stays unless a later one scores strictly higher. Order of arrival kept.
std::vector<RawHit> collapse_by_section(std::vector<RawHit> hits);

// The distinct words of a text: Unicode lower-cased, cut at every character that is neither
// alphabetic nor numeric, runs shorter than 3 UTF-8 bytes dropped.
std::unordered_set<std::string> word_set(std::string_view text);

// The weight of word overlap in the marginal value: 1 - 0.7 as computed in doubles.
inline constexpr double kMmrRelevance = 0.7;
inline constexpr double kMmrRedundancy = 1.0 - 0.7;

// At most top_k hits, unchanged when there are no more; else the first hit, then each next the
// one of largest 0.7 * score - 0.3 * (largest Jaccard overlap of word sets with a picked hit),
// ties to the lower index. In the order picked.
std::vector<RawHit> mmr_rerank(std::vector<RawHit> hits, std::size_t top_k);

// A file result's text with its context: the deepest `parent_depth` ancestor chunks (all when
// negative, none at 0) before it and, with include_siblings, the chunks of its sibling
// sections after it, joined with "\n\n---\n\n".
std::string enrich_file_chunk(const models::rag::RagChunkResult& result, const ChunkGroups& files,
                              std::int32_t parent_depth, bool include_siblings);

// An entity result's text followed by the row's other fields (title chunk and its own chunk
// left out), in field-name order, within a budget of 500 estimated tokens.
std::string enrich_entity_chunk(const models::rag::RagChunkResult& result, const ChunkGroups& rows);

// Limits of the outside calls of a search.
struct SearchLimits {
  embedding_service::RequestLimits embed;
  std::chrono::milliseconds rerank_timeout{std::chrono::seconds(2)};
};

// The search of `request` for `user_id`. Throws AppError: BadRequest "query must not be empty"
// before any statement; the errors of the reranker settings read and of the embedding; Database
// for a failed statement or a query vector of another width than the index's. A failed rerank
// is no error: it is logged and reported in `rerank_error`. With `readable_entity_types` (a
// conversation's scope) entity chunks of other types are left out too; file chunks are not
// affected (unlike the request's `entity_type_ids`, which keeps only chunks of the listed types).
models::rag::RagSearchResponse search(
    platform::pg::Pool& pool, const platform::Uuid& user_id, const models::rag::RagSearchRequest& request,
    const SearchLimits& limits = {}, std::stop_token stop = {},
    const std::optional<std::vector<platform::Uuid>>& readable_entity_types = std::nullopt);

// The nearest `k` chunks (5 when none; clamped to 1..50) to the query, nearest first, with no
// threshold, collapse, rerank or enrichment; entity chunks of types the caller does not own are
// left out as in search. Throws AppError: BadRequest "query must not be empty"; the embedding's
// errors; Database.
std::vector<models::rag::DebugSearchHit> debug_search(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                      std::string_view query, std::optional<std::int64_t> k,
                                                      const embedding_service::RequestLimits& limits = {},
                                                      std::stop_token stop = {});

// The text of a row that the one-row index embeds: its string fields in key order (UTF-8
// bytes), each trimmed and non-empty, as "key: value\n" lines.
std::string serialize_row_for_embedding(const boost::json::value& data);

// Embeds the caller's row at once and stores it as one chunk (through the index's writer),
// after taking the model lock. Throws AppError: NotFound "not found"; BadRequest "row <id> has
// no string-shaped fields to embed"; the embedding's errors; Database.
models::rag::DebugIndexResp debug_index_row(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                            const platform::Uuid& row_id,
                                            const embedding_service::RequestLimits& limits = {},
                                            std::stop_token stop = {});

}  // namespace zarvo_backend::services::rag_search_service
