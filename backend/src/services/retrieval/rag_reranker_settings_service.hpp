#pragma once
// The reranker settings row of retrieval (`rag_reranker_settings`, id 1). It has no lock:
// nothing stored depends on the reranker.

#include "models/rag.hpp"
#include "models/rag_search.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_reranker_settings_service {

// The row with its key decrypted (rag_settings_service::open_key), read afresh on every call.
// Throws AppError: Database for a missing row or a failed read, the helper's Internal error
// for a key that cannot be decrypted.
models::rag::RagRerankerSettings get_settings(platform::pg::Pool& pool);

// Applies an update in one transaction (the row held FOR UPDATE): present members replace the
// stored values, absent ones keep them; a new key is stored encrypted. No lock and no checks of
// its own: the table refuses an unknown provider (AppError Database, the row unchanged).
models::rag::RagRerankerSettings update_settings(platform::pg::Pool& pool,
                                                 const models::rag::UpdateRagRerankerSettings& update);

}  // namespace zarvo_backend::services::rag_reranker_settings_service
