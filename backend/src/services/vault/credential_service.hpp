#pragma once
// The integration credentials of a user (table integration_credentials): one secret per
// service name ("gmail", "telegram", "linkedin_config", ...), stored encrypted with the
// secret encryption helper, with a credential type and metadata kept in clear beside it.
// Every operation is scoped by the user id it is given. Failures throw AppError: the
// helper's internal errors (no key, a key that does not fit, a failed decryption) and
// the database variant; no error text ever holds the secret.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/vault/integration_credential.hpp"
#include "platform/uuid.hpp"
#include "services/llm/llm_key_service.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::credential_service {

using models::integration_credential::CredentialInfo;

// The secret encryption helper, under this module's name.
using llm_key_service::decrypt;
using llm_key_service::encrypt;
using llm_key_service::get_encryption_key;

// One credential with its secret decrypted. The secret's bytes are wiped when it goes.
struct DecryptedCredential {
  std::string service_name;
  std::string credential_type;
  std::string secret;
  boost::json::value metadata;

  DecryptedCredential() = default;
  DecryptedCredential(const DecryptedCredential&) = default;
  DecryptedCredential(DecryptedCredential&&) = default;
  DecryptedCredential& operator=(const DecryptedCredential&) = default;
  DecryptedCredential& operator=(DecryptedCredential&&) = default;
  ~DecryptedCredential();
};

// The user's credential of that service name, decrypted; none when there is none. It
// always decrypts, so a row that cannot be read is an error here.
std::optional<DecryptedCredential> get_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                  std::string_view service_name);

// Encrypts the secret under a fresh nonce and inserts the row, or replaces the type,
// ciphertext, nonce, hint and metadata of the user's row of that name (its credential_id
// and created_at kept, updated_at now), in one statement. Absent metadata is {}.
CredentialInfo store_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                std::string_view service_name, std::string_view credential_type,
                                std::string_view secret, const std::optional<boost::json::value>& metadata);

// Removes the user's row of that name; none there is no error.
void delete_credential(platform::pg::Pool& pool, const platform::Uuid& user_id,
                       std::string_view service_name);

// The user's rows ordered by service name; nothing is decrypted.
std::vector<CredentialInfo> list_credentials(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The display hint of a secret: "" for an empty one, "****" below 9 characters, else its
// first four characters, "..." and its last four (whole characters, never split bytes).
std::string mask_secret(std::string_view secret);

}  // namespace zarvo_backend::services::credential_service
