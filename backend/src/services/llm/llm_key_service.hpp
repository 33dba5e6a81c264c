#pragma once
// The secret encryption helper: AES-256-GCM under the one key held (as base64) in
// the environment variable ENCRYPTION_KEY, and the start-up step that loads or
// creates that key in the key file. Every secret the system stores goes through
// encrypt and comes back through decrypt. Failures throw AppError::internal.
//
// And each user's stored LLM keys (table user_llm_keys, one encrypted key per
// provider), the active provider (users.active_llm_provider) and the pinned cloud
// model (users.active_cloud_model_id).
//
// The functions keep no state and may run on any number of threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
class Transaction;
}  // namespace platform::pg

namespace zarvo_backend::services::llm_key_service {

// A stored secret: the ciphertext with its 16-byte tag at the end, and the 12-byte
// nonce it was made with. Both go to their own byte columns.
struct EncryptedValue {
  std::vector<std::uint8_t> ciphertext;
  std::vector<std::uint8_t> nonce;
};

// The 32-byte key decoded from ENCRYPTION_KEY, read anew on every call.
std::array<std::uint8_t, 32> get_encryption_key();

// Encrypts the text's UTF-8 bytes under a fresh random nonce.
EncryptedValue encrypt(std::string_view plaintext, const std::array<std::uint8_t, 32>& key);

// Verifies and decrypts; the nonce must be 12 bytes and the plaintext UTF-8.
std::string decrypt(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                    const std::array<std::uint8_t, 32>& key);

// Loads the key's base64 text from the key file at `path`, or creates the file
// (and its folders) with a new random key, readable by the owner only. An
// existing file is never rewritten. Called once at start-up.
std::string bootstrap_encryption_key(const std::filesystem::path& path);

// One provider's key, decrypted, with the base URL and model stored beside it (set
// for "custom" only).
struct StoredKey {
  std::string api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};

// One stored key without its secret.
struct KeyInfo {
  std::string provider;
  std::string key_hint;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
};

// The twelve canonical provider names, in the order messages list them.
inline constexpr std::array<std::string_view, 12> kProviderNames = {
    "claude",  "gemini",   "openai",    "groq",   "deepseek", "openrouter",
    "mistral", "together", "fireworks", "ollama", "lmstudio", "custom"};

// The canonical provider name: one of kProviderNames as given, or "claude" for
// "anthropic". Exact and case-sensitive; none for anything else.
std::optional<std::string> canonical_provider(std::string_view name);

// The user's key for the provider, none when no key is stored. Throws AppError
// BadRequest "Unknown provider: <name>" for a name canonical_provider refuses, and
// the helper's error when the key cannot be decrypted.
std::optional<StoredKey> get_decrypted_key(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                           std::string_view provider);

// The user's keys ordered by provider name; nothing is decrypted.
std::vector<KeyInfo> list_keys(platform::pg::Pool& pool, const platform::Uuid& user_id);

// The stored active provider; none for a NULL column or a missing user row.
std::optional<std::string> get_active_provider(platform::pg::Pool& pool, const platform::Uuid& user_id);

// Sets the active provider to the canonical name, or clears it when none is given.
// An unknown name throws "Unknown provider: <name>" and writes nothing.
void set_active_provider(platform::pg::Pool& pool, const platform::Uuid& user_id,
                         const std::optional<std::string>& provider);

// The same inside the caller's transaction.
void set_active_provider(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                         const std::optional<std::string>& provider);

// Refuses (BadRequest "base_url must be an http(s) URL") an LLM endpoint of the user's (a
// custom provider's, a local provider's) that is not an absolute http or https URL with a
// host: the user's key is sent there.
void check_base_url(std::string_view base_url);

// Stores the user's key for the provider, encrypted, with its hint, replacing a stored one
// (its created_at kept), inside the caller's transaction. Refuses (BadRequest) an unknown
// name ("Unknown provider: <name>"), "custom" without a non-empty base URL and model
// ("Custom provider requires both base_url and model") or with a base URL
// check_base_url refuses, and a base URL or model, even empty, for another
// provider ("base_url/model are only valid for provider='custom', not '<canonical>'").
// Encryption failures throw the helper's error.
void save_key(platform::pg::Transaction& tx, const platform::Uuid& user_id, std::string_view provider,
              std::string_view api_key, const std::optional<std::string>& base_url,
              const std::optional<std::string>& model);

// Removes the user's key for the provider and clears the active provider when it named
// that provider, in one transaction. No stored key is no error; an unknown name throws
// "Unknown provider: <name>".
void delete_key(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view provider);

// The pinned cloud model; none for a NULL column or a missing user row.
std::optional<platform::Uuid> get_active_cloud_model_id(platform::pg::Pool& pool,
                                                        const platform::Uuid& user_id);

// Pins a model registry entry as the user's cloud model, or unpins (none). An id that
// names no entry fails with the database's error.
void set_active_cloud_model_id(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                               const std::optional<platform::Uuid>& model_id);

// What the UI is shown of a key: "" for an empty key, "****" for a key shorter than
// 16 bytes, else its first and last four bytes around "..." (each end shortened to
// a character boundary, so a multi-byte character is never split).
std::string mask_key(std::string_view key);

}  // namespace zarvo_backend::services::llm_key_service
