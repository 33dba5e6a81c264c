#pragma once
// The records of semantic search over the retrieval index and of the /api/rag routes around it:
// the search request and answer, the raw nearest-neighbour lookup and the one-row index, the
// two settings updates and the reset's answer.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::models::rag {

// Which chunks a search looks at: "entities" (pieces of rows) or "files".
enum class SearchScope { Entities, Files };
BOOST_DESCRIBE_ENUM(SearchScope, Entities, Files)
ZARVO_JSON_ENUM(SearchScope)

// The body of POST /api/rag/search. Absent members take the defaults of the search; an empty
// list is not the same as an absent one (it keeps nothing of its kind).
struct RagSearchRequest {
  std::string query;
  std::optional<std::int64_t> top_k;
  std::optional<double> threshold;
  std::optional<std::int32_t> parent_depth;
  std::optional<bool> include_siblings;
  std::optional<std::vector<SearchScope>> scope;
  std::optional<std::vector<platform::Uuid>> entity_type_ids;
  std::optional<std::vector<std::string>> folder_paths;
};
BOOST_DESCRIBE_STRUCT(RagSearchRequest, (),
                      (query, top_k, threshold, parent_depth, include_siblings, scope, entity_type_ids,
                       folder_paths))
ZARVO_JSON_RECORD(RagSearchRequest)

// One hit. `rerank_score` is written only when the reranker scored the hit.
struct RagChunkResult {
  platform::Uuid chunk_id;
  std::string source_kind;
  boost::json::value source_ref;
  double similarity = 0;
  std::string content;
  std::string enriched_content;
  std::string title;
  std::optional<std::vector<std::string>> breadcrumbs;
  std::int32_t token_count = 0;
  std::optional<double> rerank_score;
};
BOOST_DESCRIBE_STRUCT(RagChunkResult, (),
                      (chunk_id, source_kind, source_ref, similarity, content, enriched_content, title,
                       breadcrumbs, token_count, rerank_score))
ZARVO_JSON_RECORD(RagChunkResult)

struct RagSearchResponse {
  std::string query;
  std::vector<RagChunkResult> results;
  std::uint64_t total_considered = 0;
  bool rerank_used = false;
  std::optional<std::string> rerank_model;
  std::optional<std::string> rerank_error;
};
BOOST_DESCRIBE_STRUCT(RagSearchResponse, (),
                      (query, results, total_considered, rerank_used, rerank_model, rerank_error))
ZARVO_JSON_RECORD(RagSearchResponse)

// POST /api/rag/debug/search: the nearest `k` chunks (5 when none), without shaping.
struct DebugSearchReq {
  std::string query;
  std::optional<std::int64_t> k;
};
BOOST_DESCRIBE_STRUCT(DebugSearchReq, (), (query, k))
ZARVO_JSON_RECORD(DebugSearchReq)

struct DebugSearchHit {
  platform::Uuid chunk_id;
  double similarity = 0;
  std::string content;
  boost::json::value source_ref;
};
BOOST_DESCRIBE_STRUCT(DebugSearchHit, (), (chunk_id, similarity, content, source_ref))
ZARVO_JSON_RECORD(DebugSearchHit)

// POST /api/rag/debug/index_row: one row embedded at once as a single chunk.
struct DebugIndexReq {
  platform::Uuid row_id;
};
BOOST_DESCRIBE_STRUCT(DebugIndexReq, (), (row_id))
ZARVO_JSON_RECORD(DebugIndexReq)

struct DebugIndexResp {
  platform::Uuid chunk_id;
  std::uint64_t content_length = 0;
  std::uint64_t embedding_dim = 0;
};
BOOST_DESCRIBE_STRUCT(DebugIndexResp, (), (chunk_id, content_length, embedding_dim))
ZARVO_JSON_RECORD(DebugIndexResp)

// PATCH /api/rag/settings: an absent or null member keeps the stored value.
struct UpdateRagEmbeddingSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> api_key;
  std::optional<std::int32_t> output_dim;
  std::optional<std::int32_t> truncate_dim;
};
BOOST_DESCRIBE_STRUCT(UpdateRagEmbeddingSettings, (),
                      (provider, model, endpoint_url, api_key, output_dim, truncate_dim))
ZARVO_JSON_RECORD(UpdateRagEmbeddingSettings)

// PATCH /api/rag/reranker_settings, with the same rule.
struct UpdateRagRerankerSettings {
  std::optional<std::string> provider;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
};
BOOST_DESCRIBE_STRUCT(UpdateRagRerankerSettings, (), (provider, endpoint_url, model, api_key))
ZARVO_JSON_RECORD(UpdateRagRerankerSettings)

struct RagResetResponse {
  std::int64_t deleted_chunks = 0;
};
BOOST_DESCRIBE_STRUCT(RagResetResponse, (), (deleted_chunks))
ZARVO_JSON_RECORD(RagResetResponse)

}  // namespace zarvo_backend::models::rag
