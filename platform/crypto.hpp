#pragma once
// Thin layer over OpenSSL 3: random bytes, the strict standard base64 codec, SHA-2
// digests, HMAC-SHA256 and AES-256-GCM. Nothing here keeps state between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// A failure of the cipher itself (not a tag that does not verify). `stage` tells
// whether the cipher refused its setup (key, nonce) or failed while running; the
// text is OpenSSL's reason.
class CipherError : public std::runtime_error {
 public:
  enum class Stage { Init, Operation };
  CipherError(Stage stage, const std::string& reason) : std::runtime_error(reason), stage_(stage) {}
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
};

// `n` bytes from OpenSSL's generator (seeded by the operating system, one
// generator per thread). Throws std::runtime_error when the generator fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Standard base64 (RFC 4648 alphabet with "+" and "/"), "=" padded, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> data);

// Strict decoder of the same form: the length must be a multiple of four with
// canonical "=" padding, unused bits of the last symbol must be zero, and any other
// byte (URL-safe "-" and "_", white space) is refused. On failure returns nullopt
// and, when `error` is given, stores a short reason such as "Invalid padding",
// "Invalid symbol 45, offset 3." or "Invalid input length.".
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string* error = nullptr);

std::array<std::uint8_t, 48> sha384(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 48> sha384(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> data);

// Whether two secrets are equal, in a time that depends on neither's content nor on where they
// differ: both are hashed with SHA-256 and the digests compared with CRYPTO_memcmp, so neither
// a shared prefix nor a length tells a caller anything.
bool equal_constant_time(std::string_view a, std::string_view b);

// AES-256-GCM without associated data. The result is the ciphertext (as long as
// the plaintext) followed by the 16-byte tag. Throws CipherError.
std::vector<std::uint8_t> aes256gcm_encrypt(std::span<const std::uint8_t, kAesKeySize> key,
                                            std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                            std::span<const std::uint8_t> plaintext);

// Reverses aes256gcm_encrypt. Returns nullopt when the tag does not verify (another
// key, a changed byte, or input too short to hold a tag). Throws CipherError only
// when the cipher cannot be set up.
std::optional<std::vector<std::uint8_t>> aes256gcm_decrypt(std::span<const std::uint8_t, kAesKeySize> key,
                                                           std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                                           std::span<const std::uint8_t> ciphertext_and_tag);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits: the one form in which
// file contents, chunks and captured outputs are fingerprinted.
std::string sha256_hex(std::string_view data);

// The same digest fed in pieces, for a file read block by block: after any cut of the input
// into update() calls, hex() equals sha256_hex of the whole. hex() ends the stream.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Overwrites memory that held secret material so the optimiser cannot drop it.
void cleanse(std::span<std::uint8_t> data);

// The oldest reason in this thread's OpenSSL error queue (or `fallback` when it is
// empty); the queue is emptied.
std::string take_openssl_error(std::string_view fallback);

}  // namespace platform::crypto
