#pragma once
// The reranker settings row of retrieval (`rag_reranker_settings`, id 1). It has no lock:
// nothing stored depends on the reranker.

#include "models/rag.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_reranker_settings_service {

// The row with its key decrypted (rag_settings_service::open_key), read afresh on every call.
// Throws AppError: Database for a missing row or a failed read, the helper's Internal error
// for a key that cannot be decrypted.
models::rag::RagRerankerSettings get_settings(platform::pg::Pool& pool);

}  // namespace zarvo_backend::services::rag_reranker_settings_service
