/*
 * Keeps the single settings row with id 1 and converts its access key between plain and stored
 * form. An update checks the model, raises the interval and seals the key before its one statement
 * runs, so a failure in those steps leaves the row untouched. Reading hands the key back as
 * stored; open_api_key is the counterpart of seal_api_key and must follow its layout exactly.
 */
#include "services/ingest/smart_ingest_settings_service.hpp"

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/ingest/smart_ingest_vision.hpp"
#include "services/llm/llm_key_service.hpp"

namespace zarvo_backend::services::smart_ingest_settings_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// Marks a stored value as sealed; open_api_key takes text without it as a plain key, so changing
// it would make stored sealed keys pass for plain ones.
constexpr std::string_view kSealedKeyPrefix = "enc:v1:";

}  // namespace

SmartIngestSettings get(pg::Pool& pool) {
  return smart_ingest_vision::get_settings(pool);
}

std::string seal_api_key(std::string_view key) {
  auto secret = llm_key_service::get_encryption_key();
  const auto sealed = llm_key_service::encrypt(key, secret);
  platform::crypto::cleanse(secret);
  // Base64 has no colon in its alphabet, so the first colon after the prefix can only be the
  // separator.
  return std::string(kSealedKeyPrefix) + platform::crypto::base64_encode(sealed.nonce) + ":" +
         platform::crypto::base64_encode(sealed.ciphertext);
}

std::string open_api_key(std::string_view stored) {
  if (!stored.starts_with(kSealedKeyPrefix)) return std::string(stored);
  stored.remove_prefix(kSealedKeyPrefix.size());
  const auto colon = stored.find(':');
  if (colon == std::string_view::npos)
    throw AppError::internal("Decryption failed (wrong key or corrupted data)");
  const auto nonce = platform::crypto::base64_decode(stored.substr(0, colon));
  const auto cipher = platform::crypto::base64_decode(stored.substr(colon + 1));
  // The nonce must be 12 bytes, which is 16 base64 characters; another length is refused here,
  // before the secret is fetched.
  if (!nonce || !cipher || nonce->size() != 12)
    throw AppError::internal("Decryption failed (wrong key or corrupted data)");
  auto secret = llm_key_service::get_encryption_key();
  // The secret is wiped on both ways out, and the rethrow keeps the error of decrypt unchanged.
  try {
    auto key = llm_key_service::decrypt(*cipher, *nonce, secret);
    platform::crypto::cleanse(secret);
    return key;
  } catch (...) {
    platform::crypto::cleanse(secret);
    throw;
  }
}

void update(pg::Pool& pool, const UpdateSmartIngestSettings& update) {
  if (update.model && platform::text::trim(platform::text::from_utf8_lossy(*update.model)).empty())
    throw AppError::bad_request(
        "model cannot be blank. Pick a vision model (e.g. \"qwen2.5vl\") or omit the field to leave it "
        "unchanged.");
  std::optional<std::int32_t> interval = update.staleness_scan_interval_seconds;
  // 10, 0 or a negative number becomes 30, and 45 stays 45. An absent interval stays absent and
  // keeps the stored one.
  if (interval && *interval <= kMinScanIntervalSeconds) interval = kMinScanIntervalSeconds;
  std::optional<std::string> sealed;
  // An empty key counts as given: it is sealed and replaces the stored one. Only an absent key
  // leaves the column alone.
  if (update.api_key) sealed = seal_api_key(*update.api_key);
  try {
    // The interval's null carries its type, int4, to match the column. Since null means keep, this
    // statement cannot set a column back to null.
    pool.exec(
        "UPDATE smart_ingest_settings SET provider = COALESCE($1, provider), model = COALESCE($2, model), "
        "endpoint_url = COALESCE($3, endpoint_url), api_key = COALESCE($4, api_key), "
        "staleness_scan_interval_seconds = COALESCE($5, staleness_scan_interval_seconds), updated_at = now() "
        "WHERE id = 1",
        {pg::text(update.provider), pg::text(update.model), pg::text(update.endpoint_url), pg::text(sealed),
         interval ? pg::int4(*interval) : pg::null(pg::oid::kInt4)});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::smart_ingest_settings_service
