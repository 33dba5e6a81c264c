/*
 * Defines the JSON conversion that the header declares for the search records; a hit without a
 * rerank score is written without that key.
 */
#include "models/rag_search.hpp"

#include "platform/json_record.hpp"

namespace zarvo_backend::models::rag {

// The tags pair with the enumerators by position, so reordering either list changes the JSON.
ZARVO_JSON_ENUM_IMPL_TAGS(SearchScope, "entities", "files")
ZARVO_JSON_RECORD_IMPL(RagSearchRequest)
ZARVO_JSON_RECORD_IMPL(RagChunkResult, .skip_if_none = {"rerank_score"})
ZARVO_JSON_RECORD_IMPL(RagSearchResponse)
ZARVO_JSON_RECORD_IMPL(DebugSearchReq)
ZARVO_JSON_RECORD_IMPL(DebugSearchHit)
ZARVO_JSON_RECORD_IMPL(DebugIndexReq)
ZARVO_JSON_RECORD_IMPL(DebugIndexResp)
ZARVO_JSON_RECORD_IMPL(UpdateRagEmbeddingSettings)
ZARVO_JSON_RECORD_IMPL(UpdateRagRerankerSettings)
ZARVO_JSON_RECORD_IMPL(RagResetResponse)

}  // namespace zarvo_backend::models::rag
