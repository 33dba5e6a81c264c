#pragma once
// The secret encryption helper: AES-256-GCM under the one key held (as base64) in
// the environment variable ENCRYPTION_KEY, and the start-up step that loads or
// creates that key in the key file. Every secret the system stores goes through
// encrypt and comes back through decrypt. Failures throw AppError::internal.
//
// The functions keep no state and may run on any number of threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace zarvo_backend::services::llm_key_service
