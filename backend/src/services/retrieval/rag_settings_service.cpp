#include "services/retrieval/rag_settings_service.hpp"

#include <vector>

#include "database_errors.hpp"
#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "services/llm/llm_key_service.hpp"

namespace zarvo_backend::services::rag_settings_service {

namespace pg = platform::pg;
using error::AppError;
using error::with_database_errors;
using models::rag::RagEmbeddingSettings;

namespace {

constexpr std::size_t kNonceBytes = 12;

}  // namespace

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
    auto row =
        pool.exec(
                "SELECT id, provider, model, endpoint_url, api_key, output_dim, truncate_dim, locked_at, "
                "created_at, updated_at, staleness_scan_interval_files_secs, "
                "staleness_scan_interval_entities_secs FROM rag_embedding_settings WHERE id = 1")
            .one();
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
                                row.get<std::int32_t>("staleness_scan_interval_entities_secs")};
  });
  s.api_key = open_stored_key(s.api_key);
  return s;
}

void lock_if_unlocked(pg::Pool& pool) {
  with_database_errors([&] {
    pool.exec(
        "UPDATE rag_embedding_settings SET locked_at = now(), updated_at = now() WHERE id = 1 AND locked_at "
        "IS "
        "NULL");
  });
}

void set_worker_paused(pg::Pool& pool, bool paused) {
  with_database_errors([&] {
    pool.exec("UPDATE rag_embedding_settings SET worker_paused = $1, updated_at = now() WHERE id = 1",
              {pg::boolean(paused)});
  });
}

}  // namespace zarvo_backend::services::rag_settings_service
