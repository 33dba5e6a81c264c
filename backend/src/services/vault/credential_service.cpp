/*
 * Keeps one encrypted secret per user and service name in a database table and hands it back
 * decrypted on request. Storing seals the secret with a key fetched for that call and upserts
 * ciphertext, nonce and a masked hint, while reading fetches the key again and opens the row.
 * Listing uses only the clear columns, so it works without the key. Database errors from the
 * statements are turned into the application's error type, and key buffers are wiped on success
 * and on failure.
 */
#include "services/vault/credential_service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/crypto.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::credential_service {

namespace pg = platform::pg;
using error::AppError;

namespace {

// Four characters at each end show eight, so nine is the shortest secret that still hides at least
// one character.
constexpr std::size_t kMaskMinChars = 9;
constexpr std::size_t kMaskEndChars = 4;
// Shared by the upsert's RETURNING and the listing, and read by name in info_from, so a column
// dropped here breaks both. The ciphertext and nonce are left out.
constexpr const char* kInfoColumns =
    "credential_id, service_name, credential_type, key_hint, metadata, created_at, updated_at";

void wipe(std::string& text) {
  platform::crypto::cleanse({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
}

// A database failure as the caller sees it: the database variant of AppError.
template <class F>
auto credential_statement(F&& run) {
  try {
    // Only database errors are translated; an AppError raised inside the callable, such as one for
    // bad metadata, passes through unchanged.
    return run();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

boost::json::value metadata_of(const pg::Row& row, std::string_view column) {
  boost::system::error_code ec;
  auto value = boost::json::parse(row.raw(row.column(column)), ec);
  if (ec) throw AppError::internal("Stored credential metadata is not JSON: " + ec.message());
  return value;
}

CredentialInfo info_from(const pg::Row& row) {
  return CredentialInfo{row.get<platform::Uuid>("credential_id"),
                        row.get<std::string>("service_name"),
                        row.get<std::string>("credential_type"),
                        row.get<std::string>("key_hint"),
                        metadata_of(row, "metadata"),
                        row.get<pg::Timestamp>("created_at"),
                        row.get<pg::Timestamp>("updated_at")};
}

}  // namespace

DecryptedCredential::~DecryptedCredential() {
  wipe(secret);
}

std::optional<DecryptedCredential> get_credential(pg::Pool& pool, const platform::Uuid& user_id,
                                                  std::string_view service_name) {
  auto row = credential_statement([&] {
    return pool
        .exec(
            "SELECT service_name, credential_type, encrypted_value, nonce, metadata "
            "FROM integration_credentials WHERE user_id = $1 AND service_name = $2",
            {pg::uuid(user_id), pg::text(service_name)})
        .maybe_one();
  });
  if (!row) return std::nullopt;
  auto ciphertext = row->get<std::vector<std::uint8_t>>("encrypted_value");
  auto nonce = row->get<std::vector<std::uint8_t>>("nonce");
  auto key = get_encryption_key();
  DecryptedCredential out;
  // The key must be wiped on both ways out, so a failed decryption cleans it up before the error
  // travels on.
  try {
    out.secret = decrypt(ciphertext, nonce, key);
  } catch (...) {
    platform::crypto::cleanse(key);
    throw;
  }
  platform::crypto::cleanse(key);
  out.service_name = row->get<std::string>("service_name");
  out.credential_type = row->get<std::string>("credential_type");
  out.metadata = metadata_of(*row, "metadata");
  return out;
}

CredentialInfo store_credential(pg::Pool& pool, const platform::Uuid& user_id, std::string_view service_name,
                                std::string_view credential_type, std::string_view secret,
                                const std::optional<boost::json::value>& metadata) {
  auto key = get_encryption_key();
  llm_key_service::EncryptedValue sealed;
  try {
    sealed = encrypt(secret, key);
  } catch (...) {
    platform::crypto::cleanse(key);
    throw;
  }
  platform::crypto::cleanse(key);
  // On a conflict the stored metadata is replaced, not merged, so storing again without metadata
  // resets it to an empty object.
  std::string metadata_json = metadata ? boost::json::serialize(*metadata) : std::string("{}");
  auto row = credential_statement([&] {
    return pool
        .exec(std::string(
                  "INSERT INTO integration_credentials "
                  "(user_id, service_name, credential_type, encrypted_value, nonce, key_hint, metadata) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7) "
                  "ON CONFLICT (user_id, service_name) DO UPDATE SET "
                  "credential_type = EXCLUDED.credential_type, encrypted_value = EXCLUDED.encrypted_value, "
                  "nonce = EXCLUDED.nonce, key_hint = EXCLUDED.key_hint, metadata = EXCLUDED.metadata, "
                  "updated_at = now() RETURNING ") +
                  kInfoColumns,
              {pg::uuid(user_id), pg::text(service_name), pg::text(credential_type),
               pg::bytea(sealed.ciphertext), pg::bytea(sealed.nonce), pg::text(mask_secret(secret)),
               pg::jsonb(metadata_json)})
        .one();
  });
  return info_from(row);
}

void delete_credential(pg::Pool& pool, const platform::Uuid& user_id, std::string_view service_name) {
  credential_statement([&] {
    pool.exec("DELETE FROM integration_credentials WHERE user_id = $1 AND service_name = $2",
              {pg::uuid(user_id), pg::text(service_name)});
  });
}

std::vector<CredentialInfo> list_credentials(pg::Pool& pool, const platform::Uuid& user_id) {
  return credential_statement([&] {
    std::vector<CredentialInfo> out;
    // Rows are converted inside the wrapper, so a database error while reading a column is
    // translated too. One row with unreadable metadata fails the whole list.
    for (auto row : pool.exec(std::string("SELECT ") + kInfoColumns +
                                  " FROM integration_credentials WHERE user_id = $1 ORDER BY service_name",
                              {pg::uuid(user_id)}))
      out.push_back(info_from(row));
    return out;
  });
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  // The length is counted in code points, not bytes, so eight accented letters still give only the
  // stars.
  if (platform::text::code_points(secret) < kMaskMinChars) return "****";
  // For example, "sk-12345abcd" has 12 characters and becomes "sk-1...abcd".
  return platform::text::elide_middle(secret, platform::text::offset_after_chars(secret, kMaskEndChars),
                                      platform::text::offset_of_last_chars(secret, kMaskEndChars));
}

}  // namespace zarvo_backend::services::credential_service
