#pragma once
// The embedding settings row of the retrieval index (`rag_embedding_settings`, id 1): its one
// reader, the model lock and the worker's pause switch. Every reader of the row (the embedding
// clients, the process gate, the routes) goes through get_settings, which reads the row afresh
// on every call. Stored keys are kept only encrypted, in the form seal_key makes.

#include <optional>
#include <string>
#include <string_view>

#include "models/rag.hpp"
#include "models/rag_search.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::rag_settings_service {

// The row with its key decrypted. Throws AppError: Database when the row or table is missing or
// the read fails; the encryption helper's Internal error when a stored key cannot be decrypted.
models::rag::RagEmbeddingSettings get_settings(platform::pg::Pool& pool);

// Sets the model lock unless it is set; a second call changes nothing (not even updated_at).
// Throws AppError (Database).
void lock_if_unlocked(platform::pg::Pool& pool);

// Writes the pause switch (and updated_at). Throws AppError (Database).
void set_worker_paused(platform::pg::Pool& pool, bool paused);

// Applies an update in one transaction, the row held FOR UPDATE: present members replace the
// stored values, absent ones keep them (a key given equal to the stored one keeps its stored
// form). While the model lock is set, a present member that differs from the stored value is
// refused with the conflict "Embedding model is locked because chunks exist. Use Reset RAG to
// switch models." and nothing is written. Answers the row after the change. Throws AppError:
// Conflict; Database (the table's provider check, a missing row).
models::rag::RagEmbeddingSettings update_settings(platform::pg::Pool& pool,
                                                  const models::rag::UpdateRagEmbeddingSettings& update);

// Throws the whole index away in one transaction: counts the chunks, empties rag_chunks
// (through the vector index's writer, so the index is emptied at the commit),
// rag_ingestion_jobs, rag_indexed_files and rag_indexed_entity_rows, and lifts the model lock.
// Answers the number of chunks removed. Throws AppError (Database); nothing changes then.
std::int64_t reset_rag(platform::pg::Pool& pool);

// A key as the settings rows store it: base64 of the 12-byte nonce followed by the AES-256-GCM
// ciphertext and tag, under the system's key. A fresh nonce each time, so the same key gives a
// different text (which the model lock counts as a change: write a key only when a new one
// is given). Throws the helper's Internal AppError.
std::string seal_key(std::string_view plain);
// The plain key of a stored text. Throws the helper's Internal AppError ("Decryption failed
// (wrong key or corrupted data)" also for a text that is not of seal_key's form).
std::string open_key(std::string_view stored);
// open_key of a stored key, none staying none.
std::optional<std::string> open_stored_key(const std::optional<std::string>& stored);

}  // namespace zarvo_backend::services::rag_settings_service
