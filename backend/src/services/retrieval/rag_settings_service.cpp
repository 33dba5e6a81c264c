/*
 * Keeps the embedding settings row and the form of its key: reads open the sealed key, updates
 * seal a new one, and callers get plain text. The row also carries two guards. locked_at freezes
 * the model-defining values until reset_rag clears it, and store_generation rises with each reset,
 * so work begun at generation 7 can tell that the store is now at 8. update_settings and reset_rag
 * both take the row FOR UPDATE first, so they run one after the other, while the two small setters
 * are single statements.
 */
#include "services/retrieval/rag_settings_service.hpp"

#include <vector>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_key_service.hpp"
#include "services/retrieval/rag_vector_index.hpp"

namespace zarvo_backend::services::rag_settings_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using models::rag::RagEmbeddingSettings;

namespace {

// open_key cuts here, while seal_key prepends whatever nonce encrypt returned. The two lengths
// must agree, or stored keys no longer open.
constexpr std::size_t kNonceBytes = 12;

// Shared by the reads and by the UPDATE's RETURNING, so every column settings_from_row asks for by
// name must be listed here.
constexpr std::string_view kSettingsColumns =
    "id, provider, model, endpoint_url, api_key, output_dim, truncate_dim, locked_at, created_at, "
    "updated_at, "
    "staleness_scan_interval_files_secs, staleness_scan_interval_entities_secs, store_generation";

constexpr const char* kLockedMessage =
    "Embedding model is locked because chunks exist. Use Reset RAG to switch models.";

// The row as stored: the key still sealed.
RagEmbeddingSettings settings_from_row(const pg::Row& row) {
  // The initialiser is positional: its order must follow the members of RagEmbeddingSettings.
  // Swapping neighbours of one type, such as the two scan intervals, would still compile.
  return RagEmbeddingSettings{row.get<std::int32_t>("id"),
                              row.get<std::string>("provider"),
                              row.get<std::string>("model"),
                              row.get<std::string>("endpoint_url"),
                              row.get<std::optional<std::string>>("api_key"),
                              row.get<std::int32_t>("output_dim"),
                              row.get<std::optional<std::int32_t>>("truncate_dim"),
                              row.get<std::optional<pg::Timestamp>>("locked_at"),
                              row.get<pg::Timestamp>("created_at"),
                              row.get<pg::Timestamp>("updated_at"),
                              row.get<std::int32_t>("staleness_scan_interval_files_secs"),
                              row.get<std::int32_t>("staleness_scan_interval_entities_secs"),
                              row.get<std::int64_t>("store_generation")};
}

}  // namespace

// Nonce and ciphertext travel as one text because decryption needs the same nonce again. A 20-byte
// key becomes 12 + 20 + 16 (the tag) = 48 bytes, hence 64 base64 characters.
std::string seal_key(std::string_view plain) {
  const auto key = llm_key_service::get_encryption_key();
  auto sealed = llm_key_service::encrypt(plain, key);
  std::vector<std::uint8_t> packed = std::move(sealed.nonce);
  packed.insert(packed.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return platform::crypto::base64_encode(packed);
}

std::string open_key(std::string_view stored) {
  const auto key = llm_key_service::get_encryption_key();
  auto packed = platform::crypto::base64_decode(stored);
  // Also keeps the span cuts below in range: 12 decoded bytes hold a nonce and nothing else and
  // are refused here, while 13 go on to decrypt, which judges them.
  if (!packed || packed->size() <= kNonceBytes)
    throw AppError::internal("Decryption failed (wrong key or corrupted data)");
  std::span<const std::uint8_t> bytes(*packed);
  return llm_key_service::decrypt(bytes.subspan(kNonceBytes), bytes.first(kNonceBytes), key);
}

std::optional<std::string> open_stored_key(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  return open_key(*stored);
}

RagEmbeddingSettings get_settings(pg::Pool& pool) {
  RagEmbeddingSettings s = with_database_errors([&] {
    return settings_from_row(
        pool.exec("SELECT " + std::string(kSettingsColumns) + " FROM rag_embedding_settings WHERE id = 1")
            .one());
  });
  // A key that does not open fails the whole read here, unlike in update_settings, which must
  // still be able to replace it.
  s.api_key = open_stored_key(s.api_key);
  return s;
}

RagEmbeddingSettings update_settings(pg::Pool& pool, const models::rag::UpdateRagEmbeddingSettings& update) {
  RagEmbeddingSettings s = with_database_errors([&] {
    auto tx = pool.begin();
    // The row lock makes the check of locked_at and the write below act on the same values; a
    // concurrent update or reset waits for the commit.
    const auto current = settings_from_row(tx.exec("SELECT " + std::string(kSettingsColumns) +
                                                   " FROM rag_embedding_settings WHERE id = 1 FOR UPDATE")
                                               .one());
    // A key that no longer opens (the system's key changed) counts as none: a new one replaces it.
    std::optional<std::string> stored_key;
    try {
      stored_key = open_stored_key(current.api_key);
    } catch (const AppError&) {
    }
    // An absent member never differs, so leaving it out is allowed under the lock.
    auto differs = [](const auto& given, const auto& stored) { return given && *given != stored; };
    const bool key_differs = update.api_key && (!stored_key || *update.api_key != *stored_key);
    // A value given where none is stored counts as a change. As absence means keep, this update
    // can set truncate_dim but not return it to NULL.
    const bool truncate_differs =
        update.truncate_dim && (!current.truncate_dim || *update.truncate_dim != *current.truncate_dim);
    // The test is on values, not on presence: with output_dim locked at 1024, sending 1024 again
    // passes and sending 768 is a conflict.
    if (current.locked_at &&
        (differs(update.provider, current.provider) || differs(update.model, current.model) ||
         differs(update.endpoint_url, current.endpoint_url) || key_differs ||
         differs(update.output_dim, current.output_dim) || truncate_differs))
      throw AppError::conflict(kLockedMessage);
    // An unchanged key keeps its stored form: sealing it again would give another text.
    const std::optional<std::string> key =
        key_differs ? std::optional(seal_key(*update.api_key)) : current.api_key;
    const std::optional<std::int32_t> truncate =
        update.truncate_dim ? update.truncate_dim : current.truncate_dim;
    auto row =
        tx.exec(
              "UPDATE rag_embedding_settings SET provider = $1, model = $2, endpoint_url = $3, api_key = $4, "
              "output_dim = $5, truncate_dim = $6, updated_at = now() WHERE id = 1 RETURNING " +
                  std::string(kSettingsColumns),
              {pg::text(update.provider.value_or(current.provider)),
               pg::text(update.model.value_or(current.model)),
               pg::text(update.endpoint_url.value_or(current.endpoint_url)), pg::text(key),
               pg::int4(update.output_dim.value_or(current.output_dim)),
               truncate ? pg::int4(*truncate) : pg::null(pg::oid::kInt4)})
            .one();
    // Converted before the commit, so a row that cannot be read back throws while the change is
    // still uncommitted.
    auto updated = settings_from_row(row);
    tx.commit();
    // RETURNING gave the sealed text; the plain key is already at hand. If the stored key did not
    // open and no new one was given, the answer has no key although the row keeps its sealed text.
    updated.api_key = key_differs ? update.api_key : stored_key;
    return updated;
  });
  return s;
}

std::int64_t reset_rag(pg::Pool& pool) {
  return with_database_errors([&] {
    auto tx = pool.begin();
    // The settings row first, as a job's write takes it first: the two wait on each other in one
    // order only.
    tx.exec("SELECT 1 FROM rag_embedding_settings WHERE id = 1 FOR UPDATE");
    // Counted before the truncation, since TRUNCATE reports no number of rows.
    const auto count = tx.exec("SELECT COUNT(*) FROM rag_chunks").one().get<std::int64_t>(0);
    rag_vector_index::ChunkWriter writer(pool, tx);
    writer.truncate();
    tx.exec("TRUNCATE TABLE rag_ingestion_jobs");
    tx.exec("TRUNCATE TABLE rag_indexed_files");
    tx.exec("TRUNCATE TABLE rag_indexed_entity_rows");
    // A job that embedded before the reset compares this generation when it writes: it finds
    // it raised and writes nothing.
    tx.exec(
        "UPDATE rag_embedding_settings SET locked_at = NULL, store_generation = store_generation + 1, "
        "updated_at = now() WHERE id = 1");
    // Must go through the writer: it commits the transaction and then empties the in-memory index.
    // Committing tx directly would leave the removed chunks in that index.
    writer.commit();
    return count;
  });
}

void lock_if_unlocked(pg::Pool& pool) {
  with_database_errors([&] {
    // Test and write are one statement, so of two concurrent callers only the first sets the time;
    // the second finds the row no longer matching.
    pool.exec(
        "UPDATE rag_embedding_settings SET locked_at = now(), updated_at = now() WHERE id = 1 AND locked_at "
        "IS "
        "NULL");
  });
}

void set_worker_paused(pg::Pool& pool, bool paused) {
  with_database_errors([&] {
    // worker_paused is not among kSettingsColumns, so get_settings does not show this change.
    pool.exec("UPDATE rag_embedding_settings SET worker_paused = $1, updated_at = now() WHERE id = 1",
              {pg::boolean(paused)});
  });
}

}  // namespace zarvo_backend::services::rag_settings_service
